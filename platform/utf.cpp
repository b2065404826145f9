// The Unicode transformation formats, the same on every platform (see utf.h).
#include "platform/utf.h"

namespace os::utf {
namespace {

// How the first two bytes of a UTF-8 sequence must look (the Unicode standard's table of
// well-formed byte sequences): the number of continuation bytes, and the range the first
// one must lie in, which excludes overlong forms, surrogates and values over 0x10FFFF.
struct Lead {
  size_t trail;  // 0: not a lead byte
  unsigned char low;
  unsigned char high;
};

Lead leadOf(unsigned char byte) {
  if (byte >= 0xC2 && byte <= 0xDF) return {1, 0x80, 0xBF};
  if (byte == 0xE0) return {2, 0xA0, 0xBF};
  if (byte == 0xED) return {2, 0x80, 0x9F};
  if (byte >= 0xE1 && byte <= 0xEF) return {2, 0x80, 0xBF};
  if (byte == 0xF0) return {3, 0x90, 0xBF};
  if (byte >= 0xF1 && byte <= 0xF3) return {3, 0x80, 0xBF};
  if (byte == 0xF4) return {3, 0x80, 0x8F};
  return {0, 0, 0};
}

enum class Step { Character, IllFormed, Truncated };

// One sequence from `at`: the code point and the bytes it takes (for an ill-formed one,
// its maximal subpart, at least one byte).
Step stepUtf8(std::string_view bytes, size_t at, char32_t& codePoint, size_t& used) {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  used = 1;
  if (lead < 0x80) {
    codePoint = lead;
    return Step::Character;
  }
  const Lead form = leadOf(lead);
  if (form.trail == 0) return Step::IllFormed;
  uint32_t value = lead & (0x3F >> form.trail);
  for (size_t k = 1; k <= form.trail; ++k) {
    if (at + k >= bytes.size()) return Step::Truncated;
    const auto next = static_cast<unsigned char>(bytes[at + k]);
    const unsigned char low = k == 1 ? form.low : 0x80;
    const unsigned char high = k == 1 ? form.high : 0xBF;
    if (next < low || next > high) return Step::IllFormed;
    value = (value << 6) | (next & 0x3F);
    used = k + 1;
  }
  codePoint = value;
  return Step::Character;
}

void appendUtf32Le(std::string& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
}

}  // namespace

size_t appendUtf8(std::string& out, uint32_t codePoint) {
  const size_t replaced = isScalar(codePoint) ? 0 : 1;
  if (replaced != 0) codePoint = kReplacement;
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
  return replaced;
}

size_t appendUtf16(std::u16string& out, uint32_t codePoint) {
  const size_t replaced = isScalar(codePoint) ? 0 : 1;
  if (replaced != 0) codePoint = kReplacement;
  if (codePoint < 0x10000) {
    out += static_cast<char16_t>(codePoint);
  } else {
    out += static_cast<char16_t>(0xD800 + ((codePoint - 0x10000) >> 10));
    out += static_cast<char16_t>(0xDC00 + ((codePoint - 0x10000) & 0x3FF));
  }
  return replaced;
}

char32_t decodeUtf8(std::string_view bytes, size_t& at, bool& replaced) {
  char32_t codePoint = 0;
  size_t used = 1;
  const Step step = stepUtf8(bytes, at, codePoint, used);
  at += used;
  replaced = step != Step::Character;
  return replaced ? kReplacement : codePoint;
}

char32_t decodeUtf16(std::u16string_view text, size_t& at, bool& replaced) {
  const uint32_t unit = text[at++];
  replaced = false;
  if (unit < 0xD800 || unit > 0xDFFF) return unit;
  if (unit <= 0xDBFF && at < text.size() && text[at] >= 0xDC00 && text[at] <= 0xDFFF)
    return 0x10000 + ((unit - 0xD800) << 10) + (text[at++] - 0xDC00u);
  replaced = true;
  return kReplacement;
}

Utf8Scan scanUtf8(std::string_view bytes) {
  Utf8Scan scan;
  for (size_t at = 0; at < bytes.size();) {
    char32_t codePoint = 0;
    size_t used = 1;
    const Step step = stepUtf8(bytes, at, codePoint, used);
    if (step != Step::Character) {
      scan.valid = false;
      scan.endedInsideSequence = step == Step::Truncated;
      return scan;
    }
    if (used > 1) ++scan.multiByteSequences;
    at += used;
  }
  return scan;
}

size_t utf8ToUtf16(std::string_view bytes, std::u16string& out) {
  size_t replacements = 0;
  out.reserve(out.size() + bytes.size());
  for (size_t at = 0; at < bytes.size();) {
    bool replaced = false;
    const char32_t codePoint = decodeUtf8(bytes, at, replaced);
    replacements += replaced ? 1 : 0;
    appendUtf16(out, codePoint);
  }
  return replacements;
}

size_t utf16ToUtf8(std::u16string_view text, std::string& out) {
  size_t replacements = 0;
  out.reserve(out.size() + text.size() + text.size() / 2);
  for (size_t at = 0; at < text.size();) {
    bool replaced = false;
    const char32_t codePoint = decodeUtf16(text, at, replaced);
    replacements += replaced ? 1 : 0;
    appendUtf8(out, codePoint);
  }
  return replacements;
}

size_t utf32LeToUtf16(std::string_view bytes, std::u16string& out) {
  size_t replacements = 0;
  out.reserve(out.size() + bytes.size() / 4);
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    uint32_t unit = 0;
    for (int k = 3; k >= 0; --k) unit = (unit << 8) | static_cast<unsigned char>(bytes[i + k]);
    replacements += appendUtf16(out, unit);
  }
  return replacements;
}

size_t utf16ToUtf32Le(std::u16string_view text, std::string& out) {
  size_t replacements = 0;
  out.reserve(out.size() + text.size() * 4);
  for (size_t at = 0; at < text.size();) {
    bool replaced = false;
    const char32_t codePoint = decodeUtf16(text, at, replaced);
    replacements += replaced ? 1 : 0;
    appendUtf32Le(out, codePoint);
  }
  return replacements;
}

size_t utf8ToUtf32Le(std::string_view bytes, std::string& out) {
  size_t replacements = 0;
  out.reserve(out.size() + bytes.size() * 4);
  for (size_t at = 0; at < bytes.size();) {
    bool replaced = false;
    const char32_t codePoint = decodeUtf8(bytes, at, replaced);
    replacements += replaced ? 1 : 0;
    appendUtf32Le(out, codePoint);
  }
  return replacements;
}

// UTF-16 again, with every unpaired surrogate replaced (for a 16-bit wchar_t).
[[maybe_unused]] static size_t wellFormedUtf16(std::u16string_view text, std::u16string& out) {
  size_t replacements = 0;
  out.reserve(out.size() + text.size());
  for (size_t at = 0; at < text.size();) {
    bool replaced = false;
    appendUtf16(out, decodeUtf16(text, at, replaced));
    replacements += replaced ? 1 : 0;
  }
  return replacements;
}

size_t utf16ToWide(std::u16string_view text, std::wstring& out) {
  size_t replacements = 0;
  if constexpr (sizeof(wchar_t) == 2) {
    std::u16string units;
    replacements = wellFormedUtf16(text, units);
    out.append(units.begin(), units.end());
  } else {
    out.reserve(out.size() + text.size());
    for (size_t at = 0; at < text.size();) {
      bool replaced = false;
      out += static_cast<wchar_t>(decodeUtf16(text, at, replaced));
      replacements += replaced ? 1 : 0;
    }
  }
  return replacements;
}

size_t wideToUtf16(std::wstring_view text, std::u16string& out) {
  if constexpr (sizeof(wchar_t) == 2) {
    const std::u16string units(text.begin(), text.end());
    return wellFormedUtf16(units, out);
  } else {
    size_t replacements = 0;
    out.reserve(out.size() + text.size());
    for (const wchar_t character : text)
      replacements += appendUtf16(out, static_cast<uint32_t>(character));
    return replacements;
  }
}

size_t utf8ToWide(std::string_view bytes, std::wstring& out) {
  std::u16string wide;
  const size_t replacements = utf8ToUtf16(bytes, wide);
  return replacements + utf16ToWide(wide, out);
}

size_t wideToUtf8(std::wstring_view text, std::string& out) {
  std::u16string wide;
  const size_t replacements = wideToUtf16(text, wide);
  return replacements + utf16ToUtf8(wide, out);
}

}  // namespace os::utf
