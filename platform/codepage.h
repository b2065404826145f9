// Code pages: the machine's ANSI code page and conversions between code pages and UTF-16.
//
// Code pages are Windows code page numbers (1252, 932, 65001 for UTF-8, ...). Windows
// converts with MultiByteToWideChar/WideCharToMultiByte; POSIX with iconv, through a table
// from code page to iconv name. UTF-8 (65001) goes through platform/utf.h on both, so that
// it is converted alike everywhere. A code page the platform cannot convert makes the
// conversions answer false.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace os {

inline constexpr uint32_t kCodePageUtf8 = 65001;
inline constexpr uint32_t kCodePageUtf16 = 1200;

// The ANSI code page of this process. Windows: GetACP. POSIX: the character set of the
// environment's locale (LC_ALL, LC_CTYPE, LANG), where UTF-8 and the C/POSIX locale give
// 65001, since file names and texts are UTF-8 in practice.
// A pinned code page overrides both: pinAnsiCodePage, or else the environment variable
// VEX_ANSI_CODEPAGE (a decimal code page, read once at the first question).
uint32_t ansiCodePage();

// Pins the answer of ansiCodePage for this process (tests use it to get a Western or a
// double-byte machine); 0 removes the pin.
void pinAnsiCodePage(uint32_t codePage);

// Whether the platform converts this code page.
bool isCodePageSupported(uint32_t codePage);

// For each byte value, whether it leads a double-byte character of the code page (all
// false for single-byte code pages and UTF-8). The table lives as long as the process.
const std::array<bool, 256>& leadBytesOf(uint32_t codePage);

// Converts bytes in the code page to UTF-16. Bytes without a character become U+FFFD
// (or the code page's own replacement). Returns false, output empty, when the code page
// cannot be converted or the input is too long for the platform.
bool multiByteToWide(uint32_t codePage, std::string_view bytes, std::u16string& out);

// Converts UTF-16 to bytes in the code page. A character without a form in the code page
// becomes the code page's default character and sets *lost (when given) if the platform
// can tell: Windows cannot for 50220, 50221, 50222, 50225, 50227, 50229, 52936, 54936,
// 57002 to 57011 and 65000, where *lost stays false. For 65001 *lost tells whether an
// unpaired surrogate was replaced. Returns false, output empty,
// when the code page cannot be converted or the input is too long for the platform.
bool wideToMultiByte(uint32_t codePage, std::u16string_view text, std::string& out,
                     bool* lost = nullptr);

}  // namespace os
