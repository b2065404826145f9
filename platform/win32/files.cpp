// Files on Windows: CreateFileW, ReadFile, WriteFile; messages from FormatMessageA.
#include "platform/files.h"

#include <algorithm>
#include <atomic>

#include "platform/win32/file_errors.h"
#include "platform/win32/win32.h"
#include <shlwapi.h>

namespace os {
namespace {

FileError lastError() { return win32::fileErrorOf(GetLastError()); }

HANDLE toHandle(intptr_t value) { return reinterpret_cast<HANDLE>(value); }

// ReadFile and WriteFile take 32-bit counts.
constexpr size_t kMaxChunk = 0x40000000;

}  // namespace

File::~File() {
  if (isOpen()) CloseHandle(toHandle(handle_));
}

bool File::open(const std::wstring& path, Mode mode, FileError& error) {
  if (isOpen()) close(error);
  DWORD access = GENERIC_READ;
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  DWORD disposition = OPEN_EXISTING;
  if (mode == Mode::Write) {
    access = GENERIC_WRITE;
    share = 0;
    disposition = CREATE_ALWAYS;
  } else if (mode == Mode::Append) {
    access = FILE_APPEND_DATA;
    share = 0;
    disposition = OPEN_ALWAYS;
  }
  HANDLE handle = CreateFileW(path.c_str(), access, share, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = lastError();
    return false;
  }
  handle_ = reinterpret_cast<intptr_t>(handle);
  return true;
}

bool File::size(uint64_t& bytes, FileError& error) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(toHandle(handle_), &size)) {
    error = lastError();
    return false;
  }
  bytes = static_cast<uint64_t>(size.QuadPart);
  return true;
}

bool File::read(void* buffer, size_t bytes, size_t& bytesRead, FileError& error) {
  bytesRead = 0;
  auto* out = static_cast<char*>(buffer);
  while (bytesRead < bytes) {
    const DWORD chunk = static_cast<DWORD>(std::min(bytes - bytesRead, kMaxChunk));
    DWORD got = 0;
    if (!ReadFile(toHandle(handle_), out + bytesRead, chunk, &got, nullptr)) {
      error = lastError();
      return false;
    }
    if (got == 0) break;
    bytesRead += got;
  }
  return true;
}

bool File::write(const void* data, size_t bytes, FileError& error) {
  const auto* in = static_cast<const char*>(data);
  size_t done = 0;
  while (done < bytes) {
    const DWORD chunk = static_cast<DWORD>(std::min(bytes - done, kMaxChunk));
    DWORD put = 0;
    if (!WriteFile(toHandle(handle_), in + done, chunk, &put, nullptr)) {
      error = lastError();
      return false;
    }
    done += put;
  }
  return true;
}

bool File::flushToDisk(FileError& error) {
  if (!FlushFileBuffers(toHandle(handle_))) {
    error = lastError();
    return false;
  }
  return true;
}

bool File::close(FileError& error) {
  if (!isOpen()) return true;
  HANDLE handle = toHandle(handle_);
  handle_ = kNoHandle;
  if (!CloseHandle(handle)) {
    error = lastError();
    return false;
  }
  return true;
}

RereadFile::~RereadFile() { close(); }

void RereadFile::close() { handle_ = kNoHandle; }

bool RereadFile::read(const std::wstring& path, uint64_t maxBytes, std::string& bytes,
                      FileError& error) {
  File file;
  uint64_t size = 0;
  if (!file.open(path, File::Mode::Read, error) || !file.size(size, error)) return false;
  if (size > maxBytes) {
    SetLastError(ERROR_FILE_TOO_LARGE);
    error = lastError();
    return false;
  }
  // One byte more than the size: a file that grew in the meantime is seen to be over.
  std::string content(static_cast<size_t>(size) + 1, '\0');
  size_t got = 0;
  if (!file.read(content.data(), content.size(), got, error)) return false;
  if (got > maxBytes) {
    SetLastError(ERROR_FILE_TOO_LARGE);
    error = lastError();
    return false;
  }
  content.resize(got);
  bytes.swap(content);
  return true;
}

FileLock::~FileLock() { release(); }

bool FileLock::acquire(const std::wstring& path, FileError& error) {
  release();
  const std::wstring lockPath = path + L".lock";
  HANDLE handle = CreateFileW(lockPath.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = lastError();
    return false;
  }
  OVERLAPPED whole{};
  if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
    error = lastError();
    CloseHandle(handle);
    return false;
  }
  handle_ = reinterpret_cast<intptr_t>(handle);
  return true;
}

void FileLock::release() {
  if (!held()) return;
  HANDLE handle = toHandle(handle_);
  handle_ = kNoHandle;
  OVERLAPPED whole{};
  UnlockFileEx(handle, 0, MAXDWORD, MAXDWORD, &whole);
  CloseHandle(handle);
}

FileError noMemoryError() {
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return lastError();
}

bool replaceFileAtomically(const std::wstring& path, std::string_view bytes,
                           FileError& error) {
  static std::atomic<unsigned> counter{0};
  const std::wstring temporary = path + L".~" + std::to_wstring(GetCurrentProcessId()) + L"." +
                                 std::to_wstring(counter.fetch_add(1)) + L".tmp";
  {
    File file;
    HANDLE handle = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      error = lastError();
      return false;
    }
    CloseHandle(handle);
    if (!file.open(temporary, File::Mode::Write, error) ||
        !file.write(bytes.data(), bytes.size(), error) || !file.flushToDisk(error) ||
        !file.close(error)) {
      DeleteFileW(temporary.c_str());
      return false;
    }
  }
  if (!MoveFileExW(temporary.c_str(), path.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = lastError();
    DeleteFileW(temporary.c_str());
    return false;
  }
  return true;
}

bool createPrivateFile(const std::wstring& path, FileError& error) {
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = lastError();
    return false;
  }
  CloseHandle(handle);
  return true;
}

bool pathExists(const std::wstring& path) { return PathFileExistsW(path.c_str()) != FALSE; }

bool removeFile(const std::wstring& path, FileError& error) {
  if (!DeleteFileW(path.c_str())) {
    error = lastError();
    return false;
  }
  return true;
}

namespace win32 {

FileError fileErrorOf(uint32_t number) {
  FileError error;
  error.number = number;
  char text[512] = {};
  const DWORD length =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                     number, 0, text, sizeof text, nullptr);
  std::string message(text, length);
  message = message.substr(0, message.find_first_of("\r\n"));
  if (message.size() > 100) message.resize(100);
  error.message = message;
  return error;
}

}  // namespace win32

}  // namespace os
