#include "platform/posix/read_checks.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"

namespace os::posix {
namespace {

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

int64_t nanoseconds(const timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

int openRegularFile(const char* path, struct stat& status) {
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  int error = 0;
  if (fstat(fd, &status) != 0)
    error = errno;
  else if (!S_ISREG(status.st_mode))
    error = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
  if (error == 0) return fd;
  ::close(fd);
  errno = error;
  return -1;
}

bool trustworthy(const struct stat& status) {
  return (status.st_uid == 0 || status.st_uid == geteuid()) && (status.st_mode & 022) == 0;
}

bool trustedForMachine(const std::string& path, const struct stat& status) {
  struct stat folder {};
  return trustworthy(status) && stat(folderOf(path).c_str(), &folder) == 0 && trustworthy(folder);
}

FileStamp FileStamp::of(const struct stat& status) {
  return FileStamp{status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}

bool FileStamp::matches(const struct stat& status) const {
  return device == status.st_dev && inode == status.st_ino && size == status.st_size &&
         sameTime(modified, status.st_mtim) && sameTime(changed, status.st_ctim);
}

int64_t nanosecondsBetween(const timespec& earlier, const timespec& later) {
  return nanoseconds(later) - nanoseconds(earlier);
}

timespec readStartTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

void ReadStamp::keep(const struct stat& status, const timespec& readStart) {
  stamp_ = FileStamp::of(status);
  const int64_t settledBy = nanoseconds(readStart) - os::settledMarginNs();
  standing_ = nanoseconds(status.st_mtim) < settledBy && nanoseconds(status.st_ctim) < settledBy;
}

}  // namespace os::posix
