// The registry's store files on POSIX: where each hive's file is, when it is believed,
// reading it (with the descriptor kept between single-value reads), and changing it under
// its lock with an atomic replacement (platform/posix/replace_file.h).
#include "platform/posix/registry_store.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

#include "platform/posix/file_errors.h"
#include "platform/posix/replace_file.h"
#include "platform/posix/user_folders.h"

#ifndef VEX_MACHINE_REGISTRY_FILE
#define VEX_MACHINE_REGISTRY_FILE "/etc/Halvern/registry.reg"
#endif
// Where the machine store was before the vendor's folder was spelt as everywhere else.
#define VEX_FORMER_MACHINE_REGISTRY_FILE "/etc/halvern/registry.reg"

namespace os::posix::registry {
namespace {

constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorNotEnoughQuota = 1816;

uint32_t errorOf(int error) { return posix::windowsErrorOf(error, kErrorRegistryIoFailed); }

// A store's path that leads to no file, because nothing is there or because a folder on
// it is a file: the hive is there all the same, without keys (a change then fails).
bool noStoreThere(int error) { return error == ENOENT || error == ENOTDIR; }

bool onlyTheFormerIsThere(const StoreLocation& location) {
  struct stat status {};
  return !location.formerPath.empty() && lstat(location.path.c_str(), &status) != 0 &&
         errno == ENOENT && lstat(location.formerPath.c_str(), &status) == 0;
}

mode_t fileModeOf(Hive hive) { return hive == Hive::CurrentUser ? 0600 : 0644; }
mode_t folderModeOf(Hive hive) { return hive == Hive::CurrentUser ? 0700 : 0755; }

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Only root, or the caller itself, may be able to change what the machine store says: a
// store that others can write would let any user steer a privileged component.
bool trustworthy(const struct stat& status) {
  return (status.st_uid == 0 || status.st_uid == geteuid()) && (status.st_mode & 022) == 0;
}

bool machineFolderTrusted(const std::string& path) {
  struct stat folder {};
  return stat(folderOf(path).c_str(), &folder) == 0 && trustworthy(folder);
}

// What a store's file must be to be read: a regular file of a sane size; the machine store
// must pass the trust test as well.
uint32_t checkStoreStatus(Hive hive, const std::string& path, const struct stat& status) {
  if (!S_ISREG(status.st_mode)) return kErrorRegistryCorrupt;
  if (hive == Hive::LocalMachine && (!trustworthy(status) || !machineFolderTrusted(path)))
    return kErrorAccessDenied;
  if (static_cast<unsigned long long>(status.st_size) > kMaxStoreBytes)
    return kErrorRegistryCorrupt;
  return kErrorSuccess;
}

// The whole file from its start, however much it has grown since `status` was taken.
uint32_t readWholeFile(int fd, const struct stat& status, std::string& text) {
  text.resize(static_cast<size_t>(status.st_size) + 1);
  size_t filled = 0;
  while (true) {
    if (filled == text.size()) {  // the file grew while being read
      if (text.size() > kMaxStoreBytes) return kErrorRegistryCorrupt;
      text.resize(text.size() * 2);
    }
    const ssize_t got =
        pread(fd, text.data() + filled, text.size() - filled, static_cast<off_t>(filled));
    if (got < 0) {
      if (errno == EINTR) continue;
      return errorOf(errno);
    }
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  text.resize(filled);
  return kErrorSuccess;
}

// ---------------------------------------------------------------------------------------
// The kept files of single-value reads

// The file that single-value reads of a hive last read, kept open to the next one. Each
// read still looks at the store afresh: one stat tells whether the store's path still
// names this file (writers replace the file, which gives it a new inode), and one pread
// takes all its bytes again, so nothing read before is ever reused; what is saved is the
// open and the close. Plain data with a constant initialiser, so that it is usable from
// first load to the last static destructor of the library.
struct KeptStoreFile {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
};

KeptStoreFile gKeptStoreFiles[2];
std::atomic<bool> gKeepStoreFiles{true};

KeptStoreFile& keptStoreFileOf(Hive hive) {
  return gKeptStoreFiles[hive == Hive::LocalMachine ? 1 : 0];
}

void forgetKeptFile(KeptStoreFile& kept) {
  if (kept.fd >= 0) close(kept.fd);
  kept.fd = -1;
}

// Closes the kept files when the library is unloaded (or the process ends), so that a
// host loading and unloading it leaks no descriptor; reads after that open and close.
struct KeptStoreFilesCloser {
  ~KeptStoreFilesCloser() {
    gKeepStoreFiles = false;
    for (KeptStoreFile& kept : gKeptStoreFiles) {
      pthread_mutex_lock(&kept.lock);
      forgetKeptFile(kept);
      pthread_mutex_unlock(&kept.lock);
    }
  }
} gKeptStoreFilesCloser;

class KeptFileLock {
 public:
  explicit KeptFileLock(KeptStoreFile& kept) : kept_(kept) { pthread_mutex_lock(&kept_.lock); }
  ~KeptFileLock() { pthread_mutex_unlock(&kept_.lock); }
  KeptFileLock(const KeptFileLock&) = delete;
  KeptFileLock& operator=(const KeptFileLock&) = delete;

 private:
  KeptStoreFile& kept_;
};

// ---------------------------------------------------------------------------------------
// Changes

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Creates the folders of the store that are missing, with the store's folder mode.
uint32_t makeFolders(const std::string& folder, mode_t mode) {
  for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string prefix = folder.substr(0, slash);
    if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return errorOf(errno);
    if (slash == std::string::npos) return kErrorSuccess;
  }
}

// Replaces the store's file by `text` as a whole (platform/posix/replace_file.h): a reader
// sees the old or the new file, a symbolic link to the store stays one, and the file
// keeps its owner and mode. The store's lock keeps other writers out meanwhile.
uint32_t replaceStoreFile(Hive hive, const std::string& path, const std::string& text) {
  const int error = posix::replaceFile(path, text, fileModeOf(hive), posix::NewFileMode::Exact);
  return error == 0 ? kErrorSuccess : errorOf(error);
}

// Holds <store>.lock exclusively for one change, against writers in this and other
// processes (the settings file's writers take theirs the same way).
class StoreLock {
 public:
  explicit StoreLock(const std::string& path) : file_(posix::lockForWriting(path)) {
    error_ = file_.valid() ? kErrorSuccess : errorOf(errno);
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  uint32_t error() const { return error_; }

 private:
  FileDescriptor file_;  // closing it releases the lock
  uint32_t error_ = kErrorGenFailure;
};

}  // namespace

StoreLocation storeLocation(Hive hive) {
  if (hive == Hive::LocalMachine) {
    const char* override = std::getenv("VEX_REGISTRY_MACHINE_FILE");
    if (override != nullptr && *override != '\0') return {override, {}};
    return {VEX_MACHINE_REGISTRY_FILE, VEX_FORMER_MACHINE_REGISTRY_FILE};
  }
  const char* override = std::getenv("VEX_REGISTRY_USER_FILE");
  if (override != nullptr && *override != '\0') return {override, {}};
  std::string config;
  if (!posix::userConfigFolder(config)) return {};
  return {config + "/Halvern/registry.reg", config + "/halvern/registry.reg"};
}

std::string storePath(Hive hive) {
  StoreLocation location = storeLocation(hive);
  return onlyTheFormerIsThere(location) ? location.formerPath : location.path;
}

uint32_t openStoreFile(Hive hive, const std::string& path, FileDescriptor& file,
                       struct stat& status) {
  if (path.empty()) return kErrorFileNotFound;
  file.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!file.valid()) return noStoreThere(errno) ? kErrorSuccess : errorOf(errno);
  if (fstat(file.get(), &status) != 0) return errorOf(errno);
  return checkStoreStatus(hive, path, status);
}

uint32_t readOpenStore(const FileDescriptor& file, const struct stat& status, std::string& text) {
  text.clear();
  if (!file.valid()) return kErrorSuccess;
  const uint32_t result = readWholeFile(file.get(), status, text);
  return result != kErrorSuccess ? result : checkStoreText(text);
}

uint32_t readStoreText(Hive hive, const StoreLocation& location, char* buffer, size_t room,
                       std::string& spill, std::string_view& text) {
  text = std::string_view();
  std::string path = location.path;
  if (path.empty()) return kErrorFileNotFound;
  KeptStoreFile& kept = keptStoreFileOf(hive);
  {
    KeptFileLock lock(kept);
    struct stat status {};
    // The one stat of the path that every read makes; the former place is only looked at
    // when nothing is at the store's path (storePath's choice, in fewer calls).
    if (stat(path.c_str(), &status) != 0) {
      const int error = errno;
      if (error == ENOENT && !location.formerPath.empty() &&
          stat(location.formerPath.c_str(), &status) == 0 && onlyTheFormerIsThere(location)) {
        path = location.formerPath;
      } else {
        forgetKeptFile(kept);
        return noStoreThere(error) ? kErrorSuccess : errorOf(error);
      }
    }
    uint32_t result = checkStoreStatus(hive, path, status);
    if (result != kErrorSuccess) return result;
    if (kept.fd < 0 || kept.device != status.st_dev || kept.inode != status.st_ino) {
      forgetKeptFile(kept);
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
      if (fd < 0) return noStoreThere(errno) ? kErrorSuccess : errorOf(errno);
      kept.fd = fd;
      // The path may have been given another file since the stat: the opened one counts.
      if (fstat(fd, &status) != 0) {
        forgetKeptFile(kept);
        return errorOf(errno);
      }
      kept.device = status.st_dev;
      kept.inode = status.st_ino;
      result = checkStoreStatus(hive, path, status);
      if (result != kErrorSuccess) return result;
    }
    // A read whose length differs from the file's is taken again from a file opened for
    // it alone: the file is being edited in place, or the descriptor no longer reads it.
    const auto size = static_cast<size_t>(status.st_size);
    bool matches = false;
    if (size < room) {
      ssize_t got;
      do {
        got = pread(kept.fd, buffer, room, 0);
      } while (got < 0 && errno == EINTR);
      matches = got >= 0 && static_cast<size_t>(got) == size;
      if (matches) text = std::string_view(buffer, size);
    } else {
      matches = readWholeFile(kept.fd, status, spill) == kErrorSuccess && spill.size() == size;
      if (matches) text = spill;
    }
    if (!matches || !gKeepStoreFiles) forgetKeptFile(kept);
    if (matches) return checkStoreText(text);
  }
  FileDescriptor file(-1);
  struct stat status {};
  const uint32_t result = openStoreFile(hive, path, file, status);
  if (result != kErrorSuccess) return result;
  const uint32_t read = readOpenStore(file, status, spill);
  if (read == kErrorSuccess) text = spill;
  return read;
}

uint32_t readSnapshot(Hive hive, Snapshot& snapshot) {
  try {
    auto file = std::make_shared<FileDescriptor>(-1);
    struct stat status {};
    uint32_t result = openStoreFile(hive, storePath(hive), *file, status);
    if (result != kErrorSuccess) return result;
    std::string text;
    result = readOpenStore(*file, status, text);
    if (result != kErrorSuccess) return result;
    snapshot.store = std::make_shared<const Store>(parseStore(text, hive));
    snapshot.file = file->valid() ? std::move(file) : nullptr;
    snapshot.status = status;
    return kErrorSuccess;
  } catch (const std::bad_alloc&) {
    return kErrorNotEnoughMemory;
  }
}

bool stillCurrent(Hive hive, const Snapshot& snapshot) {
  if (snapshot.store == nullptr) return false;
  struct stat now {};
  if (snapshot.file == nullptr)
    return stat(storePath(hive).c_str(), &now) != 0 && noStoreThere(errno);
  return fstat(snapshot.file->get(), &now) == 0 && now.st_nlink > 0 &&
         now.st_size == snapshot.status.st_size &&
         sameTime(now.st_mtim, snapshot.status.st_mtim) &&
         sameTime(now.st_ctim, snapshot.status.st_ctim);
}

uint32_t changeStore(Hive hive, const StoreChange& change) {
  try {
    const std::string path = storePath(hive);
    if (path.empty()) return kErrorFileNotFound;
    uint32_t result = makeFolders(folderOf(path), folderModeOf(hive));
    if (result != kErrorSuccess) return result;
    StoreLock lock(path);
    if (lock.error() != kErrorSuccess) return lock.error();
    FileDescriptor file(-1);
    struct stat status {};
    result = openStoreFile(hive, path, file, status);
    if (result != kErrorSuccess) return result;
    // A new machine store must be one that reads will believe: otherwise the change
    // would be made and then refused to every reader, the writer included.
    if (!file.valid() && hive == Hive::LocalMachine && !machineFolderTrusted(path))
      return kErrorAccessDenied;
    std::string text;
    result = readOpenStore(file, status, text);
    if (result != kErrorSuccess) return result;
    Store store = parseStore(text, hive);
    bool changed = false;
    result = change(store, changed);
    if (result != kErrorSuccess || !changed) return result;
    if (!store.fullyUnderstood) return kErrorRegistryCorrupt;
    const std::string changedText = printStore(store, hive);
    // Reads refuse a store over the cap: written, it would lock the scope for good.
    if (changedText.size() > kMaxStoreBytes) return kErrorNotEnoughQuota;
    return replaceStoreFile(hive, path, changedText);
  } catch (const std::bad_alloc&) {
    return kErrorNotEnoughMemory;
  }
}

}  // namespace os::posix::registry
