// Files on POSIX: open, read, write and rename on UTF-8 paths; errno mapped to the
// Windows error numbers of the same meaning (platform/posix/file_errors.h).
#include "platform/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/file_errors.h"
#include "platform/posix/replace_file.h"
#include "platform/utf.h"

namespace os {
namespace {

FileError errorOf(int code) { return posix::fileErrorOf(code); }

// Code points to UTF-8; a value that is no character (it would be replaced) or a zero
// makes the path unusable.
bool utf8PathOf(const std::wstring& path, std::string& out) {
  return path.find(L'\0') == std::wstring::npos && utf::wideToUtf8(path, out) == 0;
}

int openFile(const std::wstring& path, int flags, FileError& error, mode_t mode = 0666) {
  std::string narrow;
  if (!utf8PathOf(path, narrow)) {
    error = errorOf(EILSEQ);
    return -1;
  }
  const int fd = ::open(narrow.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) error = errorOf(errno);
  return fd;
}

}  // namespace

File::~File() {
  if (isOpen()) ::close(static_cast<int>(handle_));
}

bool File::open(const std::wstring& path, Mode mode, FileError& error) {
  if (isOpen()) close(error);
  int flags = O_RDONLY;
  if (mode == Mode::Write) flags = O_WRONLY | O_CREAT | O_TRUNC;
  if (mode == Mode::Append) flags = O_WRONLY | O_CREAT | O_APPEND;
  const int fd = openFile(path, flags, error);
  if (fd < 0) return false;
  struct stat info {};
  if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {  // Windows cannot open folders
    ::close(fd);
    error = errorOf(EISDIR);
    return false;
  }
  handle_ = fd;
  return true;
}

bool File::size(uint64_t& bytes, FileError& error) {
  struct stat info {};
  if (fstat(static_cast<int>(handle_), &info) != 0) {
    error = errorOf(errno);
    return false;
  }
  bytes = static_cast<uint64_t>(info.st_size);
  return true;
}

bool File::read(void* buffer, size_t bytes, size_t& bytesRead, FileError& error) {
  bytesRead = 0;
  auto* out = static_cast<char*>(buffer);
  while (bytesRead < bytes) {
    const ssize_t got = ::read(static_cast<int>(handle_), out + bytesRead, bytes - bytesRead);
    if (got < 0) {
      if (errno == EINTR) continue;
      error = errorOf(errno);
      return false;
    }
    if (got == 0) break;
    bytesRead += static_cast<size_t>(got);
  }
  return true;
}

bool File::write(const void* data, size_t bytes, FileError& error) {
  const auto* in = static_cast<const char*>(data);
  size_t done = 0;
  while (done < bytes) {
    const ssize_t put = ::write(static_cast<int>(handle_), in + done, bytes - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      error = errorOf(errno);
      return false;
    }
    done += static_cast<size_t>(put);
  }
  return true;
}

bool File::flushToDisk(FileError& error) {
  if (fsync(static_cast<int>(handle_)) != 0) {
    error = errorOf(errno);
    return false;
  }
  return true;
}

bool File::close(FileError& error) {
  if (!isOpen()) return true;
  const int fd = static_cast<int>(handle_);
  handle_ = kNoHandle;
  if (::close(fd) != 0) {
    error = errorOf(errno);
    return false;
  }
  return true;
}

FileError noMemoryError() { return errorOf(ENOMEM); }

namespace {

// The file's bytes from the start, asking for one more than `size`: a file that grew in
// the meantime reads longer.
bool readAt(int fd, size_t size, std::string& content) {
  content.assign(size + 1, '\0');
  size_t got = 0;
  while (got < content.size()) {
    const ssize_t n = pread(fd, content.data() + got, content.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  content.resize(got);
  return true;
}

}  // namespace

RereadFile::~RereadFile() { close(); }

void RereadFile::close() {
  if (handle_ != kNoHandle) ::close(static_cast<int>(handle_));
  handle_ = kNoHandle;
}

bool RereadFile::read(const std::wstring& path, uint64_t maxBytes, std::string& bytes,
                      FileError& error) {
  if (path != path_) {
    close();
    std::string narrow;
    path_.clear();
    if (!utf8PathOf(path, narrow)) {
      error = errorOf(EILSEQ);
      return false;
    }
    systemPath_.swap(narrow);
    path_ = path;
  }
  struct stat named {};
  if (stat(systemPath_.c_str(), &named) != 0) {
    error = errorOf(errno);
    close();
    return false;
  }
  if (S_ISDIR(named.st_mode)) {  // Windows cannot open folders
    error = errorOf(EISDIR);
    close();
    return false;
  }
  if (static_cast<uint64_t>(named.st_size) > maxBytes) {
    error = errorOf(EFBIG);
    return false;
  }
  const auto size = static_cast<size_t>(named.st_size);
  std::string content;
  // The open descriptor when the path still names its file. A read whose length differs
  // from the file's (an edit under way, or a descriptor some host closed and reused) is
  // done again on a descriptor opened for it.
  const bool kept = handle_ != kNoHandle && device_ == named.st_dev && inode_ == named.st_ino;
  if (!kept || !readAt(static_cast<int>(handle_), size, content) || content.size() != size) {
    close();
    const int fd = ::open(systemPath_.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat opened {};
    if (fd < 0 || fstat(fd, &opened) != 0) {
      error = errorOf(errno);
      if (fd >= 0) ::close(fd);
      return false;
    }
    handle_ = fd;
    device_ = opened.st_dev;
    inode_ = opened.st_ino;
    if (!readAt(fd, static_cast<size_t>(opened.st_size), content)) {
      error = errorOf(errno);
      close();
      return false;
    }
  }
  if (content.size() > maxBytes) {
    error = errorOf(EFBIG);
    return false;
  }
  bytes.swap(content);
  return true;
}

FileLock::~FileLock() { release(); }

bool FileLock::acquire(const std::wstring& path, FileError& error) {
  release();
  std::string narrow;
  if (!utf8PathOf(path, narrow)) {
    error = errorOf(EILSEQ);
    return false;
  }
  const int fd = posix::lockForWriting(narrow);
  if (fd < 0) {
    error = errorOf(errno);
    return false;
  }
  handle_ = fd;
  return true;
}

void FileLock::release() {
  if (!held()) return;
  // Closing the descriptor drops the lock.
  ::close(static_cast<int>(handle_));
  handle_ = kNoHandle;
}

bool replaceFileAtomically(const std::wstring& path, std::string_view bytes,
                           FileError& error) {
  std::string target;
  if (!utf8PathOf(path, target)) {
    error = errorOf(EILSEQ);
    return false;
  }
  const int failure = posix::replaceFile(target, bytes, 0666, posix::NewFileMode::LessUmask);
  if (failure != 0) error = errorOf(failure);
  return failure == 0;
}

bool createPrivateFile(const std::wstring& path, FileError& error) {
  const int fd = openFile(path, O_WRONLY | O_CREAT | O_EXCL, error, 0600);
  if (fd < 0) return false;
  // The mode asked for is cut by the umask, which never adds permissions.
  ::close(fd);
  return true;
}

bool pathExists(const std::wstring& path) {
  std::string narrow;
  if (!utf8PathOf(path, narrow)) return false;
  struct stat info {};
  return stat(narrow.c_str(), &info) == 0;
}

bool removeFile(const std::wstring& path, FileError& error) {
  std::string narrow;
  if (!utf8PathOf(path, narrow)) {
    error = errorOf(EILSEQ);
    return false;
  }
  if (unlink(narrow.c_str()) != 0) {
    error = errorOf(errno);
    return false;
  }
  return true;
}

}  // namespace os
