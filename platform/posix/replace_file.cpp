// Changing a file as a whole: the writers' lock; temporary file, fsync, rename, fsync of
// the folder.
#include "platform/posix/replace_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>
#include <string_view>

#include "platform/posix/read_checks.h"
#include "platform/temporary_name.h"

namespace os::posix {
namespace {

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

constexpr int kTemporaryNameAttempts = 100;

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

// The writer of a temporary file of `file` named `name` (platform/temporary_name.h), or 0.
pid_t writerOfTemporary(std::string_view name, std::string_view file) {
  if (name.size() <= file.size() || name.substr(0, file.size()) != file) return 0;
  const uint32_t writer = writerOfTemporaryEnding(name.substr(file.size()));
  return writer <= INT_MAX ? static_cast<pid_t>(writer) : 0;
}

bool processIsGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// Removes what writers that were killed while replacing the file left beside it: their
// temporary files, each as large as the file. Only under the writers' lock, so no writer
// that takes it is half-way through; and only those of processes that no longer exist.
void removeStaleTemporaries(const std::string& path) {
  std::string target;
  if (targetOf(path, target) != 0) return;
  const size_t slash = target.rfind('/');
  const std::string file = slash == std::string::npos ? target : target.substr(slash + 1);
  DIR* folder = opendir(folderOf(target).c_str());
  if (folder == nullptr) return;
  const pid_t self = getpid();
  while (const dirent* entry = readdir(folder)) {
    const pid_t writer = writerOfTemporary(entry->d_name, file);
    if (writer > 0 && writer != self && processIsGone(writer))
      unlinkat(dirfd(folder), entry->d_name, 0);
  }
  closedir(folder);
}

}  // namespace

int lockForWriting(const std::string& path) {
  try {
    const int fd = ::open((path + ".lock").c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0) return -1;
    while (flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
      }
    }
    removeStaleTemporaries(path);
    return fd;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
}

int makeFolders(const std::string& folder, mode_t mode) {
  for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string prefix = folder.substr(0, slash);
    if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return errno;
    if (slash == std::string::npos) return 0;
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

    // Private until it has its final owner and mode. A name that is taken was left by an
    // earlier process of the same number (or is someone else's): the next one is tried.
    const std::string prefix = target + ".~" + std::to_string(getpid()) + ".";
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < kTemporaryNameAttempts; ++attempt) {
      temporary = prefix + std::to_string(counter.fetch_add(1)) + ".tmp";
      fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY,
                  replacing ? 0600 : newFileMode);
      if (fd < 0 && errno != EEXIST) return errno;
    }
    if (fd < 0) return EEXIST;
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
