#include "platform/posix/file_errors.h"

#include <cerrno>
#include <cstring>

namespace os::posix {

uint32_t windowsErrorOf(int code, uint32_t otherwise) {
  switch (code) {
    case ENOENT: return 2;   // ERROR_FILE_NOT_FOUND
    // A folder on the path that is missing or is no folder: Windows answers
    // ERROR_PATH_NOT_FOUND for both, and ENOENT cannot tell the first from a missing file.
    case ENOTDIR: return 3;  // ERROR_PATH_NOT_FOUND
    case EMFILE: case ENFILE: return 4;  // ERROR_TOO_MANY_OPEN_FILES
    case EACCES: case EPERM: case EISDIR: return 5;  // ERROR_ACCESS_DENIED
    case ENOMEM: return 8;          // ERROR_NOT_ENOUGH_MEMORY
    case EROFS: return 19;          // ERROR_WRITE_PROTECT
    case EBUSY: case ETXTBSY: return 32;  // ERROR_SHARING_VIOLATION
    case EEXIST: return 80;         // ERROR_FILE_EXISTS
    case EINVAL: return 87;         // ERROR_INVALID_PARAMETER
    case ENOSPC: return 112;        // ERROR_DISK_FULL
    case EILSEQ: return 123;        // ERROR_INVALID_NAME
    case ENAMETOOLONG: return 206;  // ERROR_FILENAME_EXCED_RANGE
    case EIO: return 1117;          // ERROR_IO_DEVICE
    default: return otherwise;
  }
}

FileError fileErrorOf(int code) {
  FileError error;
  error.number = windowsErrorOf(code, 31);  // ERROR_GEN_FAILURE otherwise
  std::string message = std::strerror(code);
  if (message.size() > 100) message.resize(100);
  error.message = message;
  return error;
}

}  // namespace os::posix
