// Inside the code-page service: what each platform fills in for the portable
// platform/codepage.cpp.
#pragma once

#include <array>
#include <cstdint>

namespace os {

// The code page the system gives this process: GetACP on Windows, the locale's character
// set on POSIX.
uint32_t systemAnsiCodePage();

// Marks the bytes that lead a double-byte character of the code page; leaves the table
// as it is (all false) for single-byte code pages, UTF-8 and unknown code pages.
void fillLeadBytes(uint32_t codePage, std::array<bool, 256>& table);

}  // namespace os
