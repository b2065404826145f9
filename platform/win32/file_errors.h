// The one FileError of a Windows error number, for every file service of platform/win32.
#pragma once

#include <cstdint>

#include "platform/files.h"

namespace os::win32 {

// The number and the system's message for it (FormatMessageA), first line only, at most
// 100 characters.
FileError fileErrorOf(uint32_t number);

}  // namespace os::win32
