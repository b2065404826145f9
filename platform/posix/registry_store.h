// The registry's store files on POSIX (platform/registry.h gives the locations and the
// guarantees): where a hive's file is, the trust the machine store must earn, reading it,
// and changing it as a whole under its writers' lock. The text inside is
// platform/posix/registry_codec.h's.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/posix/registry_codec.h"

namespace os::posix::registry {

// A store larger than this is not read: it is not one this layer wrote or an
// administrator would keep. No change may make the store larger (1816).
constexpr size_t kMaxStoreBytes = 8u << 20;

// Where a hive's store is: `path`, or `formerPath` when only that one is there (a link
// leading nowhere counts as there): stores made before the vendor's folder was spelt
// "Halvern", as the settings file's folder is, are still read and written where they
// are. `formerPath` is empty for a store the environment names.
struct StoreLocation {
  std::string path;
  std::string formerPath;
};
StoreLocation storeLocation(Hive hive);

// The path of the hive's store file: the location's path, or its former one when only
// that is there. Empty when the user has no home.
std::string storePath(Hive hive);

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Opens the store's file for reading; `file` stays invalid (with success) when there is
// no store yet. A machine store must pass the trust test (else 5).
uint32_t openStoreFile(Hive hive, const std::string& path, FileDescriptor& file,
                       struct stat& status);

// The whole text of the file `openStoreFile` opened (empty when there is no store).
uint32_t readOpenStore(const FileDescriptor& file, const struct stat& status, std::string& text);

// The store's whole text for one look at it: a stat of the path, and a pread of the kept
// file when the path still names it (else the file is opened and kept). A store that fits
// `buffer` is read into it; a larger one, or one whose read does not match its status (an
// edit in place under way), is read into `spill` from a file opened for this read alone.
// `text` views one of the two, and is empty with success when there is no store.
uint32_t readStoreText(Hive hive, const StoreLocation& location, char* buffer, size_t room,
                       std::string& spill, std::string_view& text);

// A store as read from its file, with that file kept open: while it is open its inode
// cannot be reused, so finding it unlinked (replaced by a writer) or its size or times
// changed (edited in place) tells that the store changed since. That check is one fstat.
struct Snapshot {
  std::shared_ptr<const Store> store;
  std::shared_ptr<FileDescriptor> file;  // null when there was no store file
  struct stat status {};
};

uint32_t readSnapshot(Hive hive, Snapshot& snapshot);

// Whether the snapshot still shows the store: one fstat of its file (one stat of the path
// when there was no file).
bool stillCurrent(Hive hive, const Snapshot& snapshot);

// Edits a store's image: answers an error code, and sets `changed` when it changed
// anything.
using StoreChange = std::function<uint32_t(Store& store, bool& changed)>;

// One change of a store: under the lock, read the file again, let `change` edit the
// image, and write the file back when it did. A store with lines that could not be read
// is never rewritten (1015), nor one that would grow over kMaxStoreBytes (1816).
uint32_t changeStore(Hive hive, const StoreChange& change);

}  // namespace os::posix::registry
