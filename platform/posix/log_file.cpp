// The log file on POSIX (platform/log_file.h): opened relative to its folder's descriptor,
// so that what was checked is what is opened, and never blocking.
#include "platform/log_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/file_errors.h"

namespace os {
namespace {

constexpr int kMaxLinksFollowed = 8;
constexpr int kAttempts = 4;  // a file that changes between the look and the opening is looked at again

#ifdef O_PATH
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;  // no read right needed
#else
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
constexpr int kOpenFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

using posix::fileErrorOf;

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Who else may change what the folder holds: anyone in its group or all users when they
// may write it, and its owner when that is neither the process nor root.
bool othersCanWrite(const struct stat& folder, uid_t self) {
  return (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
         (folder.st_uid != self && folder.st_uid != 0);
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens the log file at `path` under the rules of platform/log_file.h; answers the
// descriptor, or -1 with `failure` set to an errno.
int openLog(const std::string& path, int linksFollowed, struct stat& opened, int& failure) {
  if (path.empty()) {
    failure = ENOENT;
    return -1;
  }
  const size_t slash = path.rfind('/');
  const std::string folderPath =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  if (leaf.empty() || leaf == "." || leaf == "..") {
    failure = EISDIR;
    return -1;
  }
  const Descriptor folder(::open(folderPath.c_str(), kFolderFlags));
  struct stat folderInfo {};
  if (folder.get() < 0 || fstat(folder.get(), &folderInfo) != 0) {
    failure = errno;
    return -1;
  }
  const uid_t self = geteuid();
  const bool shared = othersCanWrite(folderInfo, self);

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    struct stat found {};
    if (fstatat(folder.get(), leaf.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) {
        failure = errno;
        return -1;
      }
      // Nothing there: created, but not in a folder that others can write and the process
      // does not own (someone else could have chosen the name for it).
      if (shared && folderInfo.st_uid != self) {
        failure = EACCES;
        return -1;
      }
      Descriptor created(
          ::openat(folder.get(), leaf.c_str(), kOpenFlags | O_CREAT | O_EXCL, 0600));
      if (created.get() < 0) {
        if (errno == EEXIST) continue;  // made by someone else in the meantime
        failure = errno;
        return -1;
      }
      if (fstat(created.get(), &opened) != 0) {
        failure = errno;
        return -1;
      }
      return created.release();
    }
    if (S_ISLNK(found.st_mode)) {
      // Followed only when neither another user nor a folder that others can write could
      // have chosen where it leads.
      if (shared || (found.st_uid != self && found.st_uid != 0)) {
        failure = EACCES;
        return -1;
      }
      if (linksFollowed >= kMaxLinksFollowed) {
        failure = ELOOP;
        return -1;
      }
      char target[4096];
      const ssize_t length = readlinkat(folder.get(), leaf.c_str(), target, sizeof target);
      if (length < 0 || static_cast<size_t>(length) >= sizeof target) {
        failure = length < 0 ? errno : ENAMETOOLONG;
        return -1;
      }
      std::string next(target, static_cast<size_t>(length));
      if (next.empty() || next.front() != '/') next = folderPath + '/' + next;
      return openLog(next, linksFollowed + 1, opened, failure);
    }
    // A FIFO would block the opening, a device would act on it: neither is opened.
    if (!S_ISREG(found.st_mode)) {
      failure = EACCES;
      return -1;
    }
    // In a shared folder, a file of someone else's or a second name of another file (a
    // hard link planted there) is not written.
    if (shared && (found.st_uid != self || found.st_nlink != 1)) {
      failure = EACCES;
      return -1;
    }
    Descriptor file(::openat(folder.get(), leaf.c_str(), kOpenFlags));
    if (file.get() < 0) {
      if (errno == ENOENT || errno == ELOOP) continue;  // replaced in the meantime
      failure = errno;
      return -1;
    }
    if (fstat(file.get(), &opened) != 0) {
      failure = errno;
      return -1;
    }
    if (!sameFile(opened, found)) continue;
    return file.release();
  }
  failure = EAGAIN;  // the name kept changing under us
  return -1;
}

}  // namespace

LogFile::~LogFile() { close(); }

bool LogFile::open(const std::string& path, FileError& error) {
  close();
  if (path.find('\0') != std::string::npos) {
    error = fileErrorOf(EILSEQ);
    return false;
  }
  struct stat opened {};
  int failure = 0;
  const int fd = openLog(path, 0, opened, failure);
  if (fd < 0) {
    error = fileErrorOf(failure);
    return false;
  }
  try {
    path_ = path;
  } catch (...) {
    ::close(fd);
    error = fileErrorOf(ENOMEM);
    return false;
  }
  handle_ = fd;
  device_ = static_cast<uint64_t>(opened.st_dev);
  fileIndex_ = static_cast<uint64_t>(opened.st_ino);
  return true;
}

bool LogFile::stillAtPath() const {
  if (!isOpen()) return false;
  struct stat named {};
  return stat(path_.c_str(), &named) == 0 && static_cast<uint64_t>(named.st_dev) == device_ &&
         static_cast<uint64_t>(named.st_ino) == fileIndex_;
}

bool LogFile::appendText(std::string_view text) {
  if (!isOpen()) return false;
  const int fd = static_cast<int>(handle_);
  // One write carries the whole text; only a write that the system cut short (a full
  // disk, a signal) is carried on with the rest.
  while (!text.empty()) {
    const ssize_t put = ::write(fd, text.data(), text.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (put == 0) return false;
    text.remove_prefix(static_cast<size_t>(put));
  }
  return true;
}

void LogFile::close() {
  if (isOpen()) ::close(static_cast<int>(handle_));
  handle_ = kNoHandle;
  path_.clear();
  device_ = 0;
  fileIndex_ = 0;
}

}  // namespace os
