// CXmlDocument: character references and escaping, in the ANSI code page.
#include <cstring>

#include "platform/codepage.h"
#include "platform/utf.h"
#include "xml/xml_concat.h"
#include "xml/xml_document.h"
#include "xml/xml_tables.h"
#include "xml/xml_tokenizer.h"

namespace {

bool isReferenceStart(unsigned char c) {
  return xmltok::isAsciiLetter(c) || c == '#' || c == ':' || c == '_' || c >= 0x80;
}

bool isReferenceChar(unsigned char c) {
  return xmltok::isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '_' || c >= 0x80;
}

// Length of the well-formed reference at `at` (from "&" to ";" included), or 0.
size_t referenceLength(std::string_view text, size_t at) {
  size_t i = at + 1;
  if (i >= text.size() || !isReferenceStart(static_cast<unsigned char>(text[i]))) return 0;
  ++i;
  while (i < text.size() && isReferenceChar(static_cast<unsigned char>(text[i]))) ++i;
  return (i < text.size() && text[i] == ';') ? i + 1 - at : 0;
}

// The code point of an entity name (in small letters), or 0. Of two names that differ
// only by case (Alpha and alpha) the capitalised one comes first in its chain; a name
// written with a capital takes it, a name in small letters the second one.
uint32_t entityCodePoint(const char* name, size_t length, bool hadCapital) {
  unsigned sum = 0;
  for (size_t i = 0; i < length; ++i) sum += static_cast<unsigned char>(name[i]);
  const char* entry = xmltables::kEntityChains[sum % xmltables::kEntityChainCount];
  uint32_t found = 0;
  bool foundOne = false;
  while (*entry != '\0') {
    const size_t entryLength = static_cast<size_t>(entry[0] - '0');
    const uint32_t codePoint = static_cast<uint32_t>((entry[1] - '0') * 1000 + (entry[2] - '0') * 100 +
                                                     (entry[3] - '0') * 10 + (entry[4] - '0'));
    if (entryLength == length && std::memcmp(entry + 5, name, length) == 0) {
      if (foundOne) return hadCapital ? found : codePoint;
      found = codePoint;
      foundOne = true;
    }
    entry += 5 + entryLength;
  }
  return found;
}

// The code point in the ANSI code page, or false when it has no form there.
bool appendInAnsi(std::string& out, uint32_t codePoint) {
  if (codePoint == 0 || !os::utf::isScalar(codePoint)) return false;
  if (codePoint < 0x80) {  // every ANSI code page keeps ASCII
    out += static_cast<char>(codePoint);
    return true;
  }
  std::u16string wide;
  os::utf::appendUtf16(wide, codePoint);
  std::string bytes;
  bool lost = false;
  if (!os::wideToMultiByte(os::ansiCodePage(), wide, bytes, &lost) || lost || bytes.empty() ||
      bytes.size() > 5)
    return false;
  out += bytes;
  return true;
}

}  // namespace

std::string CXmlDocument::escapeText(std::string_view text, uint32_t options) {
  const auto& lead = os::leadBytesOf(os::ansiCodePage());
  const bool quotes = (options & kEscapeQuotes) != 0;
  std::string out;
  out.reserve(text.size() + text.size() / 10 + 7);
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (lead[c] && i + 1 < text.size()) {
      out += text[i];
      out += text[++i];
      continue;
    }
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': {
        const size_t keep = (options & kEscapeKeepReferences) ? referenceLength(text, i) : 0;
        if (keep != 0) {
          out.append(text.substr(i, keep));
          i += keep - 1;
        } else {
          out += "&amp;";
        }
        break;
      }
      case '\'': out += quotes ? "&apos;" : "'"; break;
      case '"': out += quotes ? "&quot;" : "\""; break;
      default: out += static_cast<char>(c);
    }
  }
  return out;
}

std::string CXmlDocument::decodeText(std::string_view text) {
  const auto& lead = os::leadBytesOf(os::ansiCodePage());
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c != '&') {
      const size_t run = (lead[c] && i + 1 < text.size()) ? 2 : 1;
      out.append(text.substr(i, run));
      i += run;
      continue;
    }
    // Collect up to 9 characters before ";", in small letters.
    char name[9];
    size_t length = 0;
    bool hadCapital = false;
    size_t j = i + 1;
    bool valid = false;
    while (j < text.size()) {
      const auto n = static_cast<unsigned char>(text[j]);
      if (n == ';') {
        valid = length > 0;
        break;
      }
      if (n >= 0x80 || length == sizeof name) break;
      hadCapital = hadCapital || (n >= 'A' && n <= 'Z');
      name[length++] = static_cast<char>(xmltok::lowerAscii(n));
      ++j;
    }
    uint32_t codePoint = 0;
    if (valid && name[0] == '#') {
      size_t k = 1;
      const bool hex = length > 1 && name[1] == 'x';
      if (hex) ++k;
      for (; k < length; ++k) {
        const char d = name[k];
        if (d >= '0' && d <= '9') codePoint = codePoint * (hex ? 16 : 10) + static_cast<uint32_t>(d - '0');
        else if (hex && d >= 'a' && d <= 'f') codePoint = codePoint * 16 + static_cast<uint32_t>(d - 'a' + 10);
        else break;
      }
    } else if (valid) {
      codePoint = entityCodePoint(name, length, hadCapital);
    }
    if (valid && appendInAnsi(out, codePoint)) {
      i = j + 1;
    } else {
      out += '&';
      ++i;
    }
  }
  return out;
}

std::string CXmlDocument::cdataText(std::string_view text) {
  std::string out = "<![CDATA[";
  out.reserve(text.size() + 12);
  size_t from = 0;
  for (size_t at = text.find("]]>"); at != std::string_view::npos; at = text.find("]]>", from)) {
    // "]]" closes this section, ">" goes into the next one.
    out.append(text.substr(from, at - from));
    out += "]]]]><![CDATA[>";
    from = at + 3;
  }
  out.append(text.substr(from));
  out += "]]>";
  return out;
}

std::optional<std::string> CXmlDocument::nodeText(int kind, std::string_view text) {
  switch (kind) {
    case kNodeElement: return xmltext::concat({"<", text, "/>"});
    case kNodeText:
    case kNodeWhitespace: return escapeText(text);
    case kNodeCData:
      if (text.find("]]>") != std::string_view::npos) return std::nullopt;
      return xmltext::concat({"<![CDATA[", text, "]]>"});
    case kNodeProcessingInstruction: return xmltext::concat({"<?", text, "?>"});
    case kNodeComment: return xmltext::concat({"<!--", text, "-->"});
    case kNodeDocumentType: return std::string(text);
    case kNodeLoneEndTag: return xmltext::concat({"</", text, ">"});
    default: return std::string();
  }
}
