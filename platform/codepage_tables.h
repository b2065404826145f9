// Inside the code-page service: what each platform fills in for the portable
// platform/codepage.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace os {

// The code page the system gives this process: GetACP on Windows, the locale's character
// set on POSIX.
uint32_t systemAnsiCodePage();

// Marks the bytes that lead a double-byte character of the code page; leaves the table
// as it is (all false) for single-byte code pages, UTF-8 and unknown code pages.
void fillLeadBytes(uint32_t codePage, std::array<bool, 256>& table);

// multiByteToWide and wideToMultiByte for every code page but UTF-8, which the portable
// part converts through platform/utf.h.
bool systemMultiByteToWide(uint32_t codePage, std::string_view bytes, std::u16string& out);
bool systemWideToMultiByte(uint32_t codePage, std::u16string_view text, std::string& out,
                           bool* lost);

}  // namespace os
