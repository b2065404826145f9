// Changing a file as a whole: the writers' lock; temporary file, fsync, rename, fsync of
// the folder.
#include "platform/posix/replace_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>

namespace os::posix {
namespace {

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The file that a write to `path` changes: `path` itself, or the end of its link.
int targetOf(const std::string& path, std::string& target) {
  struct stat link {};
  if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
    target = path;
    return 0;
  }
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return errno;
  target = resolved;
  std::free(resolved);
  return 0;
}

int writeAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(put);
  }
  return 0;
}

// Gives the new file the owner, group and mode of the one it replaces. An owner the
// process may not give is left (the file is then the caller's): failing the write for it
// would leave the settings unchangeable by their own user.
int takeOverAttributes(int fd, const struct stat& old) {
  struct stat now {};
  if (fstat(fd, &now) != 0) return errno;
  if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
      fchown(fd, old.st_uid, old.st_gid) != 0 &&
      fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
    // Neither: the file stays the caller's, with the caller's group.
  }
  return fchmod(fd, old.st_mode & 07777) == 0 ? 0 : errno;
}

}  // namespace

int lockForWriting(const std::string& path) {
  try {
    const int fd = ::open((path + ".lock").c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0) return -1;
    while (flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
      }
    }
    return fd;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
}

int replaceFile(const std::string& path, std::string_view bytes, mode_t newFileMode,
                NewFileMode how) {
  static std::atomic<unsigned> counter{0};
  try {
    std::string target;
    int error = targetOf(path, target);
    if (error != 0) return error;
    struct stat old {};
    const bool replacing = stat(target.c_str(), &old) == 0;
    if (!replacing && errno != ENOENT) return errno;
    if (replacing && !S_ISREG(old.st_mode)) return S_ISDIR(old.st_mode) ? EISDIR : EINVAL;

    const std::string temporary = target + ".~" + std::to_string(getpid()) + "." +
                                  std::to_string(counter.fetch_add(1)) + ".tmp";
    // Private until it has its final owner and mode.
    const int fd = ::open(temporary.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY,
                          replacing ? 0600 : newFileMode);
    if (fd < 0) return errno;
    if (replacing)
      error = takeOverAttributes(fd, old);
    else if (how == NewFileMode::Exact && fchmod(fd, newFileMode) != 0)
      error = errno;
    if (error == 0) error = writeAll(fd, bytes);
    if (error == 0 && fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && rename(temporary.c_str(), target.c_str()) != 0) error = errno;
    if (error != 0) {
      unlink(temporary.c_str());
      return error;
    }
    // The rename is only durable once the folder is; the new content is in place either
    // way, so a folder that cannot be flushed does not make the write fail.
    const int folder = ::open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
      fsync(folder);
      ::close(folder);
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

}  // namespace os::posix
