// Files on Windows: CreateFileW, ReadFile, WriteFile; messages from FormatMessageA.
#include "platform/files.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <string_view>
#include <vector>

#include "platform/temporary_name.h"
#include "platform/win32/file_errors.h"
#include "platform/win32/file_trust.h"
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

namespace {

int64_t fileTimeOf(const FILETIME& time) {
  return static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

bool sameStamp(const WIN32_FILE_ATTRIBUTE_DATA& a, const WIN32_FILE_ATTRIBUTE_DATA& b) {
  return a.dwFileAttributes == b.dwFileAttributes &&
         fileTimeOf(a.ftCreationTime) == fileTimeOf(b.ftCreationTime) &&
         fileTimeOf(a.ftLastWriteTime) == fileTimeOf(b.ftLastWriteTime) &&
         a.nFileSizeHigh == b.nFileSizeHigh && a.nFileSizeLow == b.nFileSizeLow;
}

uint64_t sizeOf(const WIN32_FILE_ATTRIBUTE_DATA& data) {
  return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

}  // namespace

struct RereadFile::Kept {
  std::wstring path;
  WIN32_FILE_ATTRIBUTE_DATA seen{};  // what the stat before the last read found
  bool standing = false;             // and whether that read may stand for later ones
  // What `unchanged` found changed, for the read that follows it.
  bool looked = false;
  int64_t lookedAt = 0;
  WIN32_FILE_ATTRIBUTE_DATA now{};
};

namespace {

// How recent a look of `unchanged` must be to serve the read that follows it (100 ns units).
constexpr int64_t kLookStandsIn = 100'000;

int64_t systemTime() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return fileTimeOf(now);
}

}  // namespace

RereadFile::RereadFile() = default;
RereadFile::~RereadFile() { close(); }

void RereadFile::close() {
  if (kept_ == nullptr) return;
  kept_->standing = false;
  kept_->looked = false;
}

bool RereadFile::read(const std::wstring& path, uint64_t maxBytes, std::string& bytes,
                      FileError& error, Writer writer) {
  if (kept_ == nullptr) {
    kept_.reset(new (std::nothrow) Kept);
    if (kept_ == nullptr) {
      error = noMemoryError();
      return false;
    }
  }
  Kept& kept = *kept_;
  const int64_t now = systemTime();
  // (An older look would do as well, but the read it makes could not stand for later ones.)
  const bool looked = kept.looked && kept.path == path && now - kept.lookedAt < kLookStandsIn;
  kept.standing = false;
  kept.looked = false;
  kept.path = path;
  const auto refuse = [&](DWORD code) {
    SetLastError(code);
    error = lastError();
    return false;
  };
  // The look that `unchanged` took just before stands in for this read's own: it was
  // taken after this read's start, and before its content is read.
  int64_t readStart = kept.lookedAt;
  WIN32_FILE_ATTRIBUTE_DATA seen = kept.now;
  if (!looked) {
    readStart = now;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &seen)) {
      error = lastError();
      return false;
    }
  }
  if ((seen.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return refuse(ERROR_ACCESS_DENIED);
  if (sizeOf(seen) > maxBytes) return refuse(ERROR_FILE_TOO_LARGE);
  File file;
  uint64_t size = 0;
  if (!file.open(path, File::Mode::Read, error)) return false;
  // A pipe or a device at the path is no settings file.
  if (GetFileType(toHandle(file.handle_)) != FILE_TYPE_DISK) return refuse(ERROR_ACCESS_DENIED);
  // The file opened is the one judged (a name checked first could be given another file).
  if (writer == Writer::TrustedForMachine &&
      !win32::trustedForMachine(toHandle(file.handle_), path))
    return refuse(ERROR_ACCESS_DENIED);
  if (!file.size(size, error)) return false;
  if (size > maxBytes) return refuse(ERROR_FILE_TOO_LARGE);
  // One byte more than the size: a file that grew in the meantime is seen to be over.
  std::string content(static_cast<size_t>(size) + 1, '\0');
  size_t got = 0;
  if (!file.read(content.data(), content.size(), got, error)) return false;
  if (got > maxBytes) return refuse(ERROR_FILE_TOO_LARGE);
  content.resize(got);
  bytes.swap(content);
  // File times count in 100 ns units.
  const int64_t settledBy = readStart - settledMarginNs() / 100;
  kept.seen = seen;
  kept.standing = got == sizeOf(seen) && fileTimeOf(seen.ftLastWriteTime) < settledBy &&
                  fileTimeOf(seen.ftCreationTime) < settledBy;
  return true;
}

bool RereadFile::unchanged(const std::wstring& path) {
  if (kept_ == nullptr || !kept_->standing || path != kept_->path) return false;
  Kept& kept = *kept_;
  kept.lookedAt = systemTime();
  kept.looked = GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &kept.now) != FALSE;
  if (!kept.looked || !sameStamp(kept.seen, kept.now)) return false;
  kept.looked = false;
  return true;
}

namespace {

// Whether no process can be the one numbered `pid`: none has that number (OpenProcess
// answers ERROR_INVALID_PARAMETER), or the one that has it has ended and is only kept by
// someone's handle, which keeps its number from being given again. A process this one may
// not open (another user's) counts as living, and so does another process that was given
// the number again: the name cannot tell it from the writer.
bool processIsGone(DWORD pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;
  const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
}

// Removes what writers that were killed while replacing the file left beside it: their
// temporary files (platform/temporary_name.h), each as large as the file. Only under the
// writers' lock, so no writer that takes it is half-way through; and only those of
// processes that are gone.
void removeStaleTemporaries(const std::wstring& path) {
  const size_t separator = path.find_last_of(L"\\/");
  const std::wstring folder =
      separator == std::wstring::npos ? std::wstring() : path.substr(0, separator + 1);
  const std::wstring file = path.substr(folder.size());
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileExW((path + L".~*.tmp").c_str(), FindExInfoBasic, &found,
                                   FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return;
  const DWORD self = GetCurrentProcessId();
  do {
    const std::wstring_view name = found.cFileName;
    // Names compare without regard to case, as the file system compares them.
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || name.size() <= file.size() ||
        CompareStringOrdinal(name.data(), static_cast<int>(file.size()), file.data(),
                             static_cast<int>(file.size()), TRUE) != CSTR_EQUAL)
      continue;
    const uint32_t writer = writerOfTemporaryEnding(name.substr(file.size()));
    if (writer != 0 && writer != self && processIsGone(writer))
      DeleteFileW((folder + found.cFileName).c_str());
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

}  // namespace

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
  try {
    removeStaleTemporaries(path);
  } catch (const std::bad_alloc&) {
    // They stay until the next writer's turn.
  }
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
  // A name that is taken was left by an earlier process of the same number (or is
  // someone else's): the next one is tried.
  const std::wstring prefix = path + L".~" + std::to_wstring(GetCurrentProcessId()) + L".";
  std::wstring temporary;
  {
    File file;
    HANDLE handle = INVALID_HANDLE_VALUE;
    for (int attempt = 0; handle == INVALID_HANDLE_VALUE && attempt < 100; ++attempt) {
      temporary = prefix + std::to_wstring(counter.fetch_add(1)) + L".tmp";
      handle = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
      if (handle == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
    }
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

bool fileTrustedForMachine(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
         win32::trustedForMachine(path);
}

bool createPrivateFolderOf(const std::wstring& path, FileError& error) {
  const size_t end = path.find_last_of(L"\\/");
  if (end == std::wstring::npos) return true;  // the current folder
  // Up to the nearest folder that is there, then down again, creating each level.
  std::vector<std::wstring> missing;
  for (std::wstring folder = path.substr(0, end); !folder.empty();) {
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) break;
    missing.push_back(folder);
    const size_t up = folder.find_last_of(L"\\/");
    folder = up == std::wstring::npos ? std::wstring() : folder.substr(0, up);
  }
  for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
    if (!CreateDirectoryW(folder->c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      error = lastError();
      return false;
    }
  }
  return true;
}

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
