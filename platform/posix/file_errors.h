// The one translation of a file operation's errno into the Windows error number of the
// same meaning, for every POSIX service that works on files (os::File and its kin in
// platform/posix/files.cpp, the registry's store files in platform/posix/registry_store.cpp),
// so that the same failure answers the same number whichever service met it.
#pragma once

#include <cstdint>

#include "platform/files.h"

namespace os::posix {

// `otherwise` answers an errno without a Windows counterpart: each service has its own
// catch-all (31, ERROR_GEN_FAILURE, for files; 1016, ERROR_REGISTRY_IO_FAILED, for the
// registry).
uint32_t windowsErrorOf(int code, uint32_t otherwise);

// A file service's error: the Windows number (31 for an errno without one) and the errno
// text, cut to 100 characters.
FileError fileErrorOf(int code);

}  // namespace os::posix
