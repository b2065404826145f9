// CXmlDocument, part three: encodings, conversions and file input and output.
//
// Sections:
//   1. Charset names and code pages
//   2. Conversions between code pages (UTF-8 validation and UTF-32 in platform/utf.h)
//   3. The declared encoding of a text
//   4. Reading and writing files
#include <algorithm>
#include <cstring>

#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/utf.h"
#include "xml/xml_document.h"
#include "xml/xml_index.h"
#include "xml/xml_tables.h"
#include "xml/xml_tokenizer.h"

namespace {

constexpr int32_t kCodePageUtf32 = 65005;
constexpr int32_t kUnknownCodePage = -1;

// ---------------------------------------------------------------------------------------
// 2. Conversions between code pages
// ---------------------------------------------------------------------------------------

// Bytes of one code page to another, through UTF-16 (UTF-32 done here). Answers false
// when the platform cannot convert one of them; `lost` tells whether a character had no
// form in the target.
bool convert(std::string_view bytes, int32_t from, int32_t to, std::string& out, bool& lost) {
  lost = false;
  if (to == kCodePageUtf32 && from == static_cast<int32_t>(os::kCodePageUtf8)) {
    out.clear();
    os::utf::utf8ToUtf32Le(bytes, out);
    return true;
  }
  std::u16string wide;
  if (from == kCodePageUtf32) os::utf::utf32LeToUtf16(bytes, wide);
  else if (!os::multiByteToWide(static_cast<uint32_t>(from), bytes, wide)) return false;
  if (to == kCodePageUtf32) {
    out.clear();
    os::utf::utf16ToUtf32Le(wide, out);
    return true;
  }
  return os::wideToMultiByte(static_cast<uint32_t>(to), wide, out, &lost);
}

std::string_view trimmedToLine(std::string_view text) {
  return text.substr(0, text.find_first_of("\r\n"));
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (xmltok::lowerAscii(a[i]) != xmltok::lowerAscii(b[i])) return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// 1. Charset names and code pages
// ---------------------------------------------------------------------------------------

int32_t CXmlDocument::codePageOf(std::string_view encoding) {
  if (encoding.empty()) return 0;
  if (encoding.substr(0, 6) == "UTF-32") return kCodePageUtf32;
  if (encoding.size() >= 100) return kUnknownCodePage;
  char name[100];
  unsigned sum = 0;
  for (size_t i = 0; i < encoding.size(); ++i) {
    name[i] = static_cast<char>(xmltok::lowerAscii(encoding[i]));
    sum += static_cast<unsigned char>(name[i]);
  }
  for (const char* entry = xmltables::kCharsetChains[sum % xmltables::kCharsetChainCount];
       *entry != '\0';) {
    const size_t length = static_cast<size_t>((entry[0] - '0') * 10 + (entry[1] - '0'));
    if (length == encoding.size() && std::memcmp(entry + 7, name, length) == 0) {
      int32_t codePage = 0;
      for (int k = 2; k < 7; ++k) codePage = codePage * 10 + (entry[k] - '0');
      return codePage;
    }
    entry += 7 + length;
  }
  return kUnknownCodePage;
}

bool CXmlDocument::encodingsDiffer(std::string_view first, std::string_view second) {
  int32_t a = codePageOf(first);
  int32_t b = codePageOf(second);
  if (a == kUnknownCodePage || b == kUnknownCodePage) return false;
  if (a != 0 && b != 0) return a != b;
  const auto ansi = static_cast<int32_t>(os::ansiCodePage());
  if (a == 0) a = ansi;
  if (b == 0) b = ansi;
  return a != b;
}

// ---------------------------------------------------------------------------------------
// 3. The declared encoding of a text
// ---------------------------------------------------------------------------------------

std::string CXmlDocument::encodingFromText(std::string_view text) {
  if (text.size() >= 0xFFFFFFFFu) text = text.substr(0, 0xFFFFFFFEu);
  // The attribute reads of a document over the text: positions need the text inside one.
  CXmlDocument scratch;
  scratch.text_.assign(text.data(), text.size());
  scratch.at(0).length = static_cast<uint32_t>(text.size());
  const xmltok::Tokenizer tokenizer(scratch.text_, os::leadBytesOf(os::ansiCodePage()));
  const auto size = static_cast<uint32_t>(text.size());
  bool seenHtml = false;
  auto attributeOf = [&](const xmltok::Token& token, std::string_view name) {
    Attribute attribute;
    const uint32_t tagEnd = token.offset + token.length;
    const uint32_t scanFrom = token.nameOffset + token.nameLength;
    if (!scratch.findAttribute(token.offset, tagEnd, scanFrom, name, attribute) ||
        !attribute.hasValue)
      return std::string();
    uint32_t from = attribute.valueBegin + (attribute.quoted ? 1 : 0);
    uint32_t to = attribute.valueEnd;
    if (attribute.quoted && to > from && text[to - 1] == text[attribute.valueBegin]) --to;
    return decodeText(text.substr(from, to > from ? to - from : 0));
  };
  for (uint32_t position = 0; position < size;) {
    const xmltok::Token token = tokenizer.next(position, size);
    if (token.kind == xmltok::kEndOfText || token.kind == xmltok::kSyntaxError) break;
    position = token.offset + token.length;
    const std::string_view name = text.substr(token.nameOffset, token.nameLength);
    if (token.kind == xmltok::kProcessingInstruction && token.offset == 0 && name == "xml")
      return attributeOf(token, "encoding");
    if (token.kind == xmltok::kElement) {
      if (!seenHtml) {
        if (!equalsIgnoringCase(name, "html")) return std::string();
        seenHtml = true;
      } else if (equalsIgnoringCase(name, "meta") &&
                 equalsIgnoringCase(attributeOf(token, "http-equiv"), "Content-Type")) {
        const std::string content = attributeOf(token, "content");
        std::string lowered = content;
        for (char& c : lowered) c = static_cast<char>(xmltok::lowerAscii(c));
        size_t at = lowered.find("charset");
        if (at == std::string::npos) return std::string();
        at += 7;
        while (at < content.size() && xmltok::isSpace(content[at])) ++at;
        if (at >= content.size() || content[at] != '=') return std::string();
        ++at;
        while (at < content.size() && xmltok::isSpace(content[at])) ++at;
        size_t end = at;
        while (end < content.size() && !xmltok::isSpace(content[end]) && content[end] != ';' &&
               content[end] != '"' && content[end] != '\'')
          ++end;
        return content.substr(at, end - at);
      }
    } else if (token.kind == xmltok::kEndTag && equalsIgnoringCase(name, "head")) {
      return std::string();
    }
  }
  return std::string();
}

// ---------------------------------------------------------------------------------------
// 4. Reading and writing files
// ---------------------------------------------------------------------------------------

namespace {

struct ByteOrderMark {
  const char* bytes;
  size_t length;
  const char* encoding;
  uint32_t flag;
  size_t unit;  // bytes per code unit
};

// The first entry that matches wins, when reading and when writing.
constexpr ByteOrderMark kMarks[] = {
    {"\xEF\xBB\xBF", 3, "UTF-8", CXmlDocument::kFlagUtf8Mark, 1},
    {"\xFF\xFE", 2, "UTF-16LE", CXmlDocument::kFlagUtf16LeMark, 2},
    {"\xFE\xFF", 2, "UTF-16BE", CXmlDocument::kFlagUtf16BeMark, 2},
};

constexpr size_t kProbeSize = 1024;
// Offsets in the index are 32-bit.
constexpr uint64_t kLargestFile = 0xFFFFFFF0u;

// Code pages that only a wide-character interface takes: Windows converts no 8-bit text
// from or to them, so a file that declares one without carrying its mark keeps its bytes
// on every platform (.NET writes encoding="utf-16" into files it saves as UTF-8).
bool isWideOnly(int32_t codePage) {
  return codePage == 1200 || codePage == 1201 || codePage == 12000 || codePage == 12001;
}

}  // namespace

bool CXmlDocument::fileError(const os::FileError& error) {
  addEvent("file_error", {{"msg", trimmedToLine(error.message)},
                          {"n", std::to_string(error.number)}});
  return false;
}

bool CXmlDocument::readFromFile(const std::wstring& path) {
  report_.clear();
  os::File file;
  os::FileError error;
  uint64_t fileSize = 0;
  if (!file.open(path, os::File::Mode::Read, error) || !file.size(fileSize, error))
    return fileError(error);
  if (fileSize > kLargestFile || fileSize >= SIZE_MAX / 2) return fileError(os::noMemoryError());
  std::string bytes;
  try {
    bytes.resize(static_cast<size_t>(fileSize));
  } catch (const std::bad_alloc&) {
    return fileError(os::noMemoryError());
  }
  size_t got = 0;
  if (!file.read(bytes.data(), bytes.size(), got, error) || !file.close(error))
    return fileError(error);
  bytes.resize(got);
  return decodeFileBytes(std::move(bytes));
}

bool CXmlDocument::readFromBytes(std::string bytes) {
  report_.clear();
  if (bytes.size() > kLargestFile) return fileError(os::noMemoryError());
  return decodeFileBytes(std::move(bytes));
}

bool CXmlDocument::decodeFileBytes(std::string bytes) {
  const size_t probed = std::min(bytes.size(), kProbeSize);
  uint32_t fileFlags = flags_ & ~(kMarkFlags | kFlagLoadLost | kFlagUndeclaredAnsi);
  std::string encoding;
  size_t unit = 1;
  size_t markLength = 0;
  for (const ByteOrderMark& mark : kMarks) {
    if (probed >= mark.length && std::memcmp(bytes.data(), mark.bytes, mark.length) == 0) {
      fileFlags |= mark.flag;
      encoding = mark.encoding;
      unit = mark.unit;
      markLength = mark.length;
      addEvent("bom", {});
      break;
    }
  }
  // A file that declares nothing and starts with "<" is taken for UTF-8, unless its bytes
  // are not UTF-8: then, like any undeclared text that is not, it is ANSI text.
  bool assumedUtf8 = false;
  if (markLength == 0) {
    encoding = encodingFromText(std::string_view(bytes.data(), probed));
    assumedUtf8 = encoding.empty() && probed > 0 && bytes[0] == '<';
    if (assumedUtf8) encoding = "UTF-8";
  }

  bytes.erase(0, markLength);
  if (unit == 2) bytes.resize(bytes.size() & ~size_t{1});
  addEvent("read", {{"encoding", encoding}, {"length", std::to_string(bytes.size() / unit)}});

  std::string result;
  bool lost = false;
  if (unit == 2) {
    const bool bigEndian = (fileFlags & kFlagUtf16BeMark) != 0;
    std::u16string wide;
    wide.reserve(bytes.size() / 2);
    size_t nulls = 0;
    for (size_t i = 0; i < bytes.size(); i += 2) {
      const auto first = static_cast<unsigned char>(bytes[i]);
      const auto second = static_cast<unsigned char>(bytes[i + 1]);
      const auto unitValue = static_cast<char16_t>(bigEndian ? (first << 8 | second) : (second << 8 | first));
      if (unitValue == 0) ++nulls;
      else wide += unitValue;
    }
    if (nulls != 0) addEvent("nulls_removed", {{"count", std::to_string(nulls)}});
    if (bigEndian) addEvent("endian_swap", {});
    if (!os::wideToMultiByte(os::ansiCodePage(), wide, result, &lost))
      os::wideToMultiByte(os::kCodePageUtf8, wide, result, &lost);
    addEvent("converted_to", {{"encoding", ""}, {"length", std::to_string(result.size())}});
  } else {
    const size_t before = bytes.size();
    bytes.erase(std::remove(bytes.begin(), bytes.end(), '\0'), bytes.end());
    if (bytes.size() != before)
      addEvent("nulls_removed", {{"count", std::to_string(before - bytes.size())}});
    auto toAnsi = [&](int32_t from) {
      std::string converted;
      if (!convert(bytes, from, static_cast<int32_t>(os::ansiCodePage()), converted, lost))
        return false;  // a code page the platform lacks: the bytes stay as they are
      result.swap(converted);
      addEvent("converted_to", {{"encoding", ""}, {"length", std::to_string(result.size())}});
      return true;
    };
    bool converted = false;
    if (encoding.empty() || assumedUtf8) {
      const os::utf::Utf8Scan check = os::utf::scanUtf8(bytes);
      if (check.valid && assumedUtf8) {
        if (encodingsDiffer(encoding, "")) converted = toAnsi(codePageOf(encoding));
      } else if (check.valid) {
        updateEvent("read", "encoding", "UTF-8");
        if (check.multiByteSequences != 0 && encodingsDiffer("UTF-8", ""))
          converted = toAnsi(static_cast<int32_t>(os::kCodePageUtf8));
        addEvent("utf8_detection", {});
      } else {
        if (assumedUtf8) updateEvent("read", "encoding", "");
        fileFlags |= kFlagUndeclaredAnsi;
      }
    } else if (encodingsDiffer(encoding, "") && !isWideOnly(codePageOf(encoding))) {
      converted = toAnsi(codePageOf(encoding));
    }
    if (!converted) result.swap(bytes);
  }
  if (lost) {
    addEvent("conversion_loss", {});
    fileFlags |= kFlagLoadLost;
  }

  text_.swap(result);
  clearIndex();
  flags_ = fileFlags & ~(kFlagSegmentedRead | kFlagSegmentedWrite | 0x40u);
  return true;
}

bool CXmlDocument::writeToFile(const std::wstring& path) {
  report_.clear();
  std::string bytes, encoding;
  size_t length = 0;
  if (!encodeText(bytes, encoding, length)) return false;
  os::FileError error;
  if (!os::replaceFileAtomically(path, bytes, error)) return fileError(error);
  addEvent("write", {{"encoding", encoding}, {"length", std::to_string(length)}});
  flags_ &= ~(kFlagSegmentedRead | kFlagSegmentedWrite | 0x40u);
  return true;
}

bool CXmlDocument::encodeForFile(std::string& bytes) {
  report_.clear();
  std::string encoding;
  size_t length = 0;
  if (!encodeText(bytes, encoding, length)) return false;
  addEvent("write", {{"encoding", encoding}, {"length", std::to_string(length)}});
  return true;
}

bool CXmlDocument::encodeText(std::string& out, std::string& encoding, size_t& written) {
  std::string bytes;
  encoding.clear();
  size_t unit = 1;
  bool bigEndian = false;
  for (const ByteOrderMark& mark : kMarks) {
    if (flags_ & mark.flag) {
      bytes.assign(mark.bytes, mark.length);
      encoding = mark.encoding;
      unit = mark.unit;
      bigEndian = mark.flag == kFlagUtf16BeMark;
      break;
    }
  }
  if (bytes.empty()) {
    encoding = encodingFromText(text_);
    // A file read as undeclared ANSI text goes back as such; anything else without a
    // declaration is UTF-8.
    if (encoding.empty() && (flags_ & kFlagUndeclaredAnsi) == 0) encoding = "UTF-8";
  }

  written = 0;
  if (text_.empty()) {
    // Only the mark.
  } else if (unit == 2) {
    std::u16string wide;
    if (!os::multiByteToWide(os::ansiCodePage(), text_, wide))
      os::multiByteToWide(os::kCodePageUtf8, text_, wide);
    addEvent("converted_from", {{"encoding", ""}, {"length", std::to_string(text_.size())}});
    if (bigEndian) addEvent("endian_swap", {});
    bytes.reserve(bytes.size() + wide.size() * 2);
    for (const char16_t u : wide) {
      const char low = static_cast<char>(u & 0xFF);
      const char high = static_cast<char>(u >> 8);
      bytes += bigEndian ? high : low;
      bytes += bigEndian ? low : high;
    }
    written = wide.size();
  } else {
    std::string converted;
    bool lost = false;
    if (encodingsDiffer(encoding, "") && !isWideOnly(codePageOf(encoding)) &&
        convert(text_, static_cast<int32_t>(os::ansiCodePage()), codePageOf(encoding), converted,
                lost)) {
      addEvent("converted_from", {{"encoding", ""}, {"length", std::to_string(text_.size())}});
      if (lost) {
        // Written, the file would hold "?" where the text has a character.
        addEvent("conversion_loss", {});
        return false;
      }
      bytes += converted;
      written = converted.size();
    } else {
      bytes += text_;
      written = text_.size();
    }
  }
  out.swap(bytes);
  return true;
}
