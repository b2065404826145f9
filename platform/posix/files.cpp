// Files on POSIX: open, read, write and rename on UTF-8 paths; errno mapped to the
// Windows error numbers of the same meaning (platform/posix/file_errors.h).
#include "platform/files.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/file_errors.h"
#include "platform/posix/read_checks.h"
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

// How recent a look of `unchanged` must be to serve the read that follows it.
constexpr int64_t kLookStandsInNs = 10'000'000;

}  // namespace

struct RereadFile::Kept {
  std::wstring path;
  std::string systemPath;  // the path as the system takes it
  int fd = -1;             // the file the last read read, open for the next
  dev_t device = 0;
  ino_t inode = 0;
  posix::ReadStamp stamp;  // and what that read saw of it
  // The stat of the path that `unchanged` found changed, for the read that follows it.
  bool looked = false;
  timespec lookedAt{};
  struct stat seen {};

  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    stamp.forget();
    looked = false;
  }
};

RereadFile::RereadFile() = default;
RereadFile::~RereadFile() { close(); }

void RereadFile::close() {
  if (kept_ != nullptr) kept_->close();
}

bool RereadFile::read(const std::wstring& path, uint64_t maxBytes, std::string& bytes,
                      FileError& error, Writer writer) {
  if (kept_ == nullptr) {
    kept_.reset(new (std::nothrow) Kept);
    if (kept_ == nullptr) {
      error = errorOf(ENOMEM);
      return false;
    }
  }
  Kept& kept = *kept_;
  if (path != kept.path) {
    kept.close();
    std::string narrow;
    kept.path.clear();
    if (!utf8PathOf(path, narrow)) {
      error = errorOf(EILSEQ);
      return false;
    }
    kept.systemPath.swap(narrow);
    kept.path = path;
  }
  const auto refuse = [&](int code) {
    error = errorOf(code);
    kept.close();
    return false;
  };
  // The stat of the path that `unchanged` took just before stands in for this read's own:
  // it was taken after this read's start, and before its content is read. (An older one
  // would do as well, but the read it makes could not stand for later ones.)
  timespec readStart = posix::readStartTime();
  struct stat named = kept.seen;
  const bool justLooked = kept.looked && posix::nanosecondsBetween(kept.lookedAt, readStart) <
                                             kLookStandsInNs;
  kept.looked = false;
  if (justLooked)
    readStart = kept.lookedAt;
  else if (stat(kept.systemPath.c_str(), &named) != 0)
    return refuse(errno);
  // Windows cannot open folders; anything else but a regular file is no settings file.
  if (!S_ISREG(named.st_mode)) return refuse(S_ISDIR(named.st_mode) ? EISDIR : EINVAL);
  if (static_cast<uint64_t>(named.st_size) > maxBytes) return refuse(EFBIG);
  const bool trusted = writer == Writer::Anyone;
  if (!trusted && !posix::trustedForMachine(kept.systemPath, named)) return refuse(EACCES);
  const auto size = static_cast<size_t>(named.st_size);
  std::string content;
  // The open descriptor when the path still names its file and the descriptor still leads
  // to it (a host may have closed it and given its number to another file). A read whose
  // length differs from the file's (an edit under way) is done again on a descriptor
  // opened for it.
  struct stat onDescriptor {};
  const bool same = kept.fd >= 0 && kept.device == named.st_dev && kept.inode == named.st_ino &&
                    fstat(kept.fd, &onDescriptor) == 0 && onDescriptor.st_dev == named.st_dev &&
                    onDescriptor.st_ino == named.st_ino;
  if (same && readAt(kept.fd, size, content) && content.size() == size) {
    kept.stamp.keep(named, readStart);
  } else {
    kept.close();
    struct stat opened {};
    const int fd = posix::openRegularFile(kept.systemPath.c_str(), opened);
    if (fd < 0) return refuse(errno);
    kept.fd = fd;
    kept.device = opened.st_dev;
    kept.inode = opened.st_ino;
    // The path may have been given another file since the stat: the opened one counts.
    if (!trusted && !posix::trustedForMachine(kept.systemPath, opened)) return refuse(EACCES);
    if (!readAt(fd, static_cast<size_t>(opened.st_size), content)) return refuse(errno);
    if (content.size() == static_cast<size_t>(opened.st_size)) kept.stamp.keep(opened, readStart);
  }
  if (content.size() > maxBytes) return refuse(EFBIG);
  bytes.swap(content);
  return true;
}

bool RereadFile::unchanged(const std::wstring& path) {
  if (kept_ == nullptr || kept_->fd < 0 || path != kept_->path) return false;
  Kept& kept = *kept_;
  kept.lookedAt = posix::readStartTime();
  kept.looked = stat(kept.systemPath.c_str(), &kept.seen) == 0;
  if (!kept.looked || !kept.stamp.stillStands(kept.seen)) return false;
  kept.looked = false;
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

bool fileTrustedForMachine(const std::wstring& path) {
  std::string narrow;
  struct stat status {};
  return utf8PathOf(path, narrow) && stat(narrow.c_str(), &status) == 0 &&
         S_ISREG(status.st_mode) && posix::trustedForMachine(narrow, status);
}

bool createPrivateFolderOf(const std::wstring& path, FileError& error) {
  std::string narrow;
  if (!utf8PathOf(path, narrow)) {
    error = errorOf(EILSEQ);
    return false;
  }
  const int failure = posix::makeFolders(posix::folderOf(narrow), 0700);
  if (failure != 0) error = errorOf(failure);
  return failure == 0;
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
