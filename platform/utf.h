// The Unicode transformation formats (UTF-8, UTF-16, UTF-32 little-endian and the
// platform's wide text), converted the same way on every platform and for every user:
// file names, registry names, code page 65001, UTF-16 and UTF-32 documents.
//
// One replacement policy for every conversion here:
// - What is not a character in the input becomes one U+FFFD: in UTF-8 each maximal
//   ill-formed subpart (a lead byte with the continuation bytes that fit it, up to the
//   first that does not; overlong forms, surrogates and values over 0x10FFFF are
//   ill-formed), in UTF-16 an unpaired surrogate, in UTF-32 and wide text a unit that is
//   no Unicode scalar value.
// - Every conversion answers how many replacements it made. A caller that must not
//   change what it was given (a path, a name) refuses when that is not zero; a caller that
//   shows text takes the replacements.
// Code pages other than these go through platform/codepage.h, where a character without
// a form in the target becomes that code page's default character ("?").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace os::utf {

inline constexpr char32_t kReplacement = 0xFFFD;

inline bool isScalar(uint32_t codePoint) {
  return codePoint <= 0x10FFFF && !(codePoint >= 0xD800 && codePoint <= 0xDFFF);
}

// Encoders: a value that is no scalar value is encoded as U+FFFD and counts as replaced.
size_t appendUtf8(std::string& out, uint32_t codePoint);
size_t appendUtf16(std::u16string& out, uint32_t codePoint);

// The character at `at`, which moves behind it (behind the ill-formed subpart for a
// replacement); `replaced` is set when the result is U+FFFD for an ill-formed input.
char32_t decodeUtf8(std::string_view bytes, size_t& at, bool& replaced);
char32_t decodeUtf16(std::u16string_view text, size_t& at, bool& replaced);

// What a look at UTF-8 bytes finds.
struct Utf8Scan {
  bool valid = true;                 // no ill-formed subpart
  bool endedInsideSequence = false;  // the only fault: the input stopped mid-character
  size_t multiByteSequences = 0;     // up to the first fault
};
Utf8Scan scanUtf8(std::string_view bytes);

// Whole texts; each answers the number of replacements and appends to `out`.
size_t utf8ToUtf16(std::string_view bytes, std::u16string& out);
size_t utf16ToUtf8(std::u16string_view text, std::string& out);
size_t utf32LeToUtf16(std::string_view bytes, std::u16string& out);  // a partial last unit is dropped
size_t utf16ToUtf32Le(std::u16string_view text, std::string& out);
size_t utf8ToUtf32Le(std::string_view bytes, std::string& out);

// The platform's wide text: UTF-16 where wchar_t has 16 bits (Windows), code points where
// it has 32 (POSIX).
size_t utf16ToWide(std::u16string_view text, std::wstring& out);
size_t wideToUtf16(std::wstring_view text, std::u16string& out);
size_t utf8ToWide(std::string_view bytes, std::wstring& out);
size_t wideToUtf8(std::wstring_view text, std::string& out);

}  // namespace os::utf
