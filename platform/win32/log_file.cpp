// The log file on Windows (platform/log_file.h): CreateFileA with FILE_APPEND_DATA alone,
// so that every WriteFile goes to the end of the file in one piece.
#include "platform/log_file.h"

#include "platform/win32/file_errors.h"
#include "platform/win32/win32.h"

namespace os {
namespace {

FileError errorOf(DWORD number) { return win32::fileErrorOf(number); }

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE toHandle(intptr_t value) { return reinterpret_cast<HANDLE>(value); }

}  // namespace

LogFile::~LogFile() { close(); }

bool LogFile::open(const std::string& path, FileError& error) {
  close();
  if (path.empty() || path.find('\0') != std::string::npos) {
    error = errorOf(ERROR_INVALID_NAME);
    return false;
  }
  // A reparse point is opened as itself, and a folder is not opened at all (no backup
  // semantics): either is refused below or by the opening.
  HANDLE handle = CreateFileA(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, kShareAll,
                              nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = errorOf(GetLastError());
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    CloseHandle(handle);
    error = errorOf(ERROR_ACCESS_DENIED);
    return false;
  }
  try {
    path_ = path;
  } catch (...) {
    CloseHandle(handle);
    error = errorOf(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  handle_ = reinterpret_cast<intptr_t>(handle);
  device_ = info.dwVolumeSerialNumber;
  fileIndex_ = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

bool LogFile::stillAtPath() const {
  if (!isOpen()) return false;
  HANDLE named = CreateFileA(path_.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                             nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool same =
      GetFileInformationByHandle(named, &info) && info.dwVolumeSerialNumber == device_ &&
      ((static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow) == fileIndex_;
  CloseHandle(named);
  return same;
}

bool LogFile::appendText(std::string_view text) {
  if (!isOpen()) return false;
  try {
    translated_.clear();
    for (char c : text) {
      if (c == '\n') translated_ += '\r';
      translated_ += c;
    }
  } catch (...) {
    return false;
  }
  if (translated_.size() > MAXDWORD) return false;
  DWORD written = 0;
  return WriteFile(toHandle(handle_), translated_.data(), static_cast<DWORD>(translated_.size()),
                   &written, nullptr) &&
         written == translated_.size();
}

void LogFile::close() {
  if (isOpen()) CloseHandle(toHandle(handle_));
  handle_ = kNoHandle;
  path_.clear();
  device_ = 0;
  fileIndex_ = 0;
}

}  // namespace os
