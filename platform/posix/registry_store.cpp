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
#include "platform/posix/read_checks.h"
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

bool machineFolderTrusted(const std::string& path) {
  struct stat folder {};
  return stat(folderOf(path).c_str(), &folder) == 0 && trustworthy(folder);
}

// What a store's file must be to be read: a regular file of a sane size; the machine store
// must pass the trust test as well (platform/posix/read_checks.h).
uint32_t checkStoreStatus(Hive hive, const std::string& path, const struct stat& status) {
  if (!S_ISREG(status.st_mode)) return kErrorRegistryCorrupt;
  if (hive == Hive::LocalMachine && !trustedForMachine(path, status)) return kErrorAccessDenied;
  if (static_cast<unsigned long long>(status.st_size) > kMaxStoreBytes)
    return kErrorRegistryCorrupt;
  return kErrorSuccess;
}

// Opens the store's file without blocking; a path that leads to no file leaves `fd` at -1
// with success, one that leads to something else than a regular file answers 1015.
uint32_t openStore(const std::string& path, int& fd, struct stat& status) {
  fd = openRegularFile(path.c_str(), status);
  if (fd >= 0) return kErrorSuccess;
  if (noStoreThere(errno)) return kErrorSuccess;
  return errno == EISDIR || errno == EINVAL ? kErrorRegistryCorrupt : errorOf(errno);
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

// The last value looked up in a kept text.
struct KeptAnswer {
  bool asked = false;
  std::string keyPath, name;
  ValueInText found;
};

// The file that single-value reads of a hive last read, kept open to the next one, with
// the text that read found. Each read still looks at the store afresh: one stat tells
// whether the store's path names the same file with the same size and times as the last
// read saw (writers replace the file, which gives it a new inode; an edit in place changes
// its times). When it does, and that read may stand for later ones (its file times were
// settled, platform/posix/read_checks.h), the kept text is the store's; otherwise one pread
// takes all its bytes again. Plain data with a constant initialiser, so that it is usable
// from first load to the last static destructor of the library.
struct KeptStoreFile {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  StoreLocation* location = nullptr;  // where the hive's store is (storeLocation)
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
  std::string* text = nullptr;  // what the last read found (at most kMaxStoreBytes)
  ReadStamp stamp;              // and what proves it still the store's
  KeptAnswer* answer = nullptr;  // the last value looked up in that text
  uint64_t reads = 0;            // the store's bytes read from its file
};

KeptStoreFile gKeptStoreFiles[2];
std::atomic<bool> gKeepStoreFiles{true};

KeptStoreFile& keptStoreFileOf(Hive hive) {
  return gKeptStoreFiles[hive == Hive::LocalMachine ? 1 : 0];
}

void forgetKeptFile(KeptStoreFile& kept) {
  if (kept.fd >= 0) close(kept.fd);
  kept.fd = -1;
  kept.stamp.forget();
}

// Keeps the text a read found for the next reads, and the value looked up in it; what
// cannot be kept is read again.
void keepText(KeptStoreFile& kept, std::string_view text, const struct stat& status,
              const timespec& readStart) {
  kept.stamp.forget();
  try {
    if (kept.text == nullptr) kept.text = new std::string;
    if (kept.answer == nullptr) kept.answer = new KeptAnswer;
    kept.text->assign(text);
    kept.answer->asked = false;
    kept.stamp.keep(status, readStart);
  } catch (const std::bad_alloc&) {
  }
}

// The value in the kept text, from the answer kept with it when that is the one asked.
const ValueInText& valueInKeptText(KeptStoreFile& kept, Hive hive, std::string_view keyPath,
                                   std::string_view name) {
  KeptAnswer& answer = *kept.answer;
  if (!answer.asked || answer.keyPath != keyPath || answer.name != name) {
    answer.asked = false;
    answer.found = findValueInText(*kept.text, hive, keyPath, name);
    answer.keyPath.assign(keyPath);
    answer.name.assign(name);
    answer.asked = true;
  }
  return answer.found;
}

// Closes the kept files when the library is unloaded (or the process ends), so that a
// host loading and unloading it leaks no descriptor; reads after that open and close.
struct KeptStoreFilesCloser {
  ~KeptStoreFilesCloser() {
    gKeepStoreFiles = false;
    for (KeptStoreFile& kept : gKeptStoreFiles) {
      pthread_mutex_lock(&kept.lock);
      forgetKeptFile(kept);
      delete kept.text;
      kept.text = nullptr;
      delete kept.answer;
      kept.answer = nullptr;
      delete kept.location;
      kept.location = nullptr;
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

// Where the hive's store is, as the environment says now.
StoreLocation locateStore(Hive hive) {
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

// The location kept for the hive, taken at its first use; `unkept` holds it when it cannot
// be kept (memory refused, or the library going). The kept file's lock is held.
const StoreLocation& keptLocation(KeptStoreFile& kept, Hive hive, StoreLocation& unkept) {
  if (kept.location != nullptr) return *kept.location;
  unkept = locateStore(hive);
  if (gKeepStoreFiles) kept.location = new (std::nothrow) StoreLocation(unkept);
  return unkept;
}

// ---------------------------------------------------------------------------------------
// Changes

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
  KeptStoreFile& kept = keptStoreFileOf(hive);
  KeptFileLock lock(kept);
  StoreLocation unkept;
  return keptLocation(kept, hive, unkept);
}

void forgetStoreLocations() {
  for (KeptStoreFile& kept : gKeptStoreFiles) {
    KeptFileLock lock(kept);
    forgetKeptFile(kept);
    delete kept.location;
    kept.location = nullptr;
  }
}

std::string storePath(Hive hive) {
  StoreLocation location = storeLocation(hive);
  return onlyTheFormerIsThere(location) ? location.formerPath : location.path;
}

uint32_t openStoreFile(Hive hive, const std::string& path, FileDescriptor& file,
                       struct stat& status) {
  if (path.empty()) return kErrorFileNotFound;
  int fd = -1;
  const uint32_t opened = openStore(path, fd, status);
  file.reset(fd);
  if (opened != kErrorSuccess || !file.valid()) return opened;
  return checkStoreStatus(hive, path, status);
}

uint32_t readOpenStore(const FileDescriptor& file, const struct stat& status, std::string& text) {
  text.clear();
  if (!file.valid()) return kErrorSuccess;
  const uint32_t result = readWholeFile(file.get(), status, text);
  return result != kErrorSuccess ? result : checkStoreText(text);
}

uint32_t findStoreValue(Hive hive, std::string_view keyPath, std::string_view name,
                        FoundValueAnswer& answer) {
  char buffer[4096];
  std::string spill;
  std::string_view text;
  std::string pathToOpen;  // for a read from a file opened for it alone, after the lock
  KeptStoreFile& kept = keptStoreFileOf(hive);
  {
    KeptFileLock lock(kept);
    StoreLocation unkept;
    const StoreLocation& location = keptLocation(kept, hive, unkept);
    const std::string* path = &location.path;
    if (path->empty()) return kErrorFileNotFound;
    const timespec readStart = readStartTime();
    struct stat status {};
    // The one stat of the path that every read makes; the former place is only looked at
    // when nothing is at the store's path (storePath's choice, in fewer calls).
    if (stat(path->c_str(), &status) != 0) {
      const int error = errno;
      if (error == ENOENT && !location.formerPath.empty() &&
          stat(location.formerPath.c_str(), &status) == 0 && onlyTheFormerIsThere(location)) {
        path = &location.formerPath;
      } else {
        forgetKeptFile(kept);
        if (!noStoreThere(error)) return errorOf(error);
        return answer.take(findValueInText(std::string_view(), hive, keyPath, name));
      }
    }
    // The store as the last read found it: the file's trust was judged then, and nobody
    // but whoever that judgement trusted can have changed the file since.
    if (kept.stamp.stillStands(status) && kept.text != nullptr && kept.answer != nullptr) {
      const uint32_t result = checkStoreText(*kept.text);
      if (result != kErrorSuccess) return result;
      return answer.take(valueInKeptText(kept, hive, keyPath, name));
    }
    uint32_t result = checkStoreStatus(hive, *path, status);
    if (result != kErrorSuccess) return result;
    // The kept descriptor must still lead to that file: a host may have closed it and
    // given its number to another (no longer on the path of every read).
    struct stat onDescriptor {};
    if (kept.fd < 0 || kept.device != status.st_dev || kept.inode != status.st_ino ||
        fstat(kept.fd, &onDescriptor) != 0 || onDescriptor.st_dev != status.st_dev ||
        onDescriptor.st_ino != status.st_ino) {
      forgetKeptFile(kept);
      int fd = -1;
      result = openStore(*path, fd, status);
      if (result != kErrorSuccess) return result;
      if (fd < 0) return answer.take(findValueInText(std::string_view(), hive, keyPath, name));
      // The path may have been given another file since the stat: the opened one counts.
      kept.fd = fd;
      kept.device = status.st_dev;
      kept.inode = status.st_ino;
      result = checkStoreStatus(hive, *path, status);
      if (result != kErrorSuccess) return result;
    }
    // A read whose length differs from the file's is taken again from a file opened for
    // it alone: the file is being edited in place, or the descriptor no longer reads it.
    const auto size = static_cast<size_t>(status.st_size);
    bool matches = false;
    ++kept.reads;
    if (size < sizeof buffer) {
      ssize_t got;
      do {
        got = pread(kept.fd, buffer, sizeof buffer, 0);
      } while (got < 0 && errno == EINTR);
      matches = got >= 0 && static_cast<size_t>(got) == size;
      if (matches) text = std::string_view(buffer, size);
    } else {
      matches = readWholeFile(kept.fd, status, spill) == kErrorSuccess && spill.size() == size;
      if (matches) text = spill;
    }
    if (!matches || !gKeepStoreFiles) forgetKeptFile(kept);
    if (matches) {
      result = checkStoreText(text);
      if (result != kErrorSuccess) return result;
      if (gKeepStoreFiles) keepText(kept, text, status, readStart);
      if (kept.stamp.stillStands(status))
        return answer.take(valueInKeptText(kept, hive, keyPath, name));
    } else {
      ++kept.reads;  // the read below
      pathToOpen = *path;
    }
  }
  if (!pathToOpen.empty()) {
    FileDescriptor file(-1);
    struct stat status {};
    const uint32_t result = openStoreFile(hive, pathToOpen, file, status);
    if (result != kErrorSuccess) return result;
    const uint32_t readResult = readOpenStore(file, status, spill);
    if (readResult != kErrorSuccess) return readResult;
    text = spill;
  }
  return answer.take(findValueInText(text, hive, keyPath, name));
}

uint64_t storeReads(Hive hive) {
  KeptStoreFile& kept = keptStoreFileOf(hive);
  KeptFileLock lock(kept);
  return kept.reads;
}

uint32_t readSnapshot(Hive hive, Snapshot& snapshot) {
  try {
    auto file = std::make_shared<FileDescriptor>(-1);
    const timespec readStart = readStartTime();
    struct stat status {};
    uint32_t result = openStoreFile(hive, storePath(hive), *file, status);
    if (result != kErrorSuccess) return result;
    std::string text;
    result = readOpenStore(*file, status, text);
    if (result != kErrorSuccess) return result;
    snapshot.store = std::make_shared<const Store>(parseStore(text, hive));
    snapshot.file = file->valid() ? std::move(file) : nullptr;
    snapshot.stamp.keep(status, readStart);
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
         snapshot.stamp.stillStands(now);
}

uint32_t changeStore(Hive hive, const StoreChange& change) {
  try {
    const std::string path = storePath(hive);
    if (path.empty()) return kErrorFileNotFound;
    const int folders = posix::makeFolders(folderOf(path), folderModeOf(hive));
    if (folders != 0) return errorOf(folders);
    StoreLock lock(path);
    if (lock.error() != kErrorSuccess) return lock.error();
    FileDescriptor file(-1);
    struct stat status {};
    uint32_t result = openStoreFile(hive, path, file, status);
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
