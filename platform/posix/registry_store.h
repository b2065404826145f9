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

#include "platform/posix/read_checks.h"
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
// Taken from the environment (and the user database, for a user without $HOME) at the
// hive's first use in the process and kept: the environment is the process's own, as the
// settings file's places are taken once, when its backend is made, and reading it for
// every trace record cost a scan of the whole environment per variable.
StoreLocation storeLocation(Hive hive);

// Test seam: the environment changed, take both hives' locations from it again (and
// forget what the single-value reads kept of the stores found there before).
void forgetStoreLocations();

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

// Opens the store's file for reading, without blocking; `file` stays invalid (with
// success) when there is no store yet. Only a regular file is read (else 1015); a machine
// store must pass the trust test (else 5).
uint32_t openStoreFile(Hive hive, const std::string& path, FileDescriptor& file,
                       struct stat& status);

// The whole text of the file `openStoreFile` opened (empty when there is no store).
uint32_t readOpenStore(const FileDescriptor& file, const struct stat& status, std::string& text);

// One value of one key as the store says it, for one look at the store (the answers of
// findValueInText): a stat of the path; when it shows the same file with the same size and
// times as the last look found, and that look may stand for this one
// (platform/posix/read_checks.h, ReadStamp), the text that look found, and the answer it
// gave when the same value is asked again; else a pread of the kept file when the path
// still names it (else the file is opened and kept). A read whose length does not match the
// file's status (an edit in place under way) is made again from a file opened for it
// alone. No store is a store without keys. The file opens without blocking, and only a
// regular file is read (else 1015). What the look finds goes to `answer`, whose result is
// the result; on an error before the value is found `answer` is not called.
class FoundValueAnswer {
 public:
  // Called while the value lies in what the hive's reads keep (the hive's reads wait
  // meanwhile): `found` is valid during the call only, and is not copied for it.
  virtual uint32_t take(const ValueInText& found) = 0;

 protected:
  ~FoundValueAnswer() = default;
};
uint32_t findStoreValue(Hive hive, std::string_view keyPath, std::string_view name,
                        FoundValueAnswer& answer);

// How many times findStoreValue has read the hive's bytes from its file (test seam).
uint64_t storeReads(Hive hive);

// A store as read from its file, with that file kept open: while it is open its inode
// cannot be reused, so finding it unlinked (replaced by a writer) or its size or times
// changed (edited in place) tells that the store changed since. That check is one fstat;
// a snapshot read while the file's times were not yet settled is read again at its next
// use (platform/posix/read_checks.h).
struct Snapshot {
  std::shared_ptr<const Store> store;
  std::shared_ptr<FileDescriptor> file;  // null when there was no store file
  ReadStamp stamp;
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
