// What the POSIX layer checks when it reads a settings file (the registry's stores in
// platform/posix/registry_store.cpp, the settings file through os::RereadFile): opening it
// without blocking, the trust that a file speaking for the whole machine must earn, and
// the stamp that shows, with one stat, that a file cannot have changed since a read.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace os::posix {

// The folder of a path ("." for a bare name, "/" for a name in the root).
std::string folderOf(const std::string& path);

// Opens `path` for reading without blocking (a FIFO or a device put where a settings file
// should be cannot hang the reader) and answers the descriptor of the regular file it is,
// with its status. -1 with errno set otherwise: EISDIR for a folder, EINVAL for any other
// kind of file (the descriptor is closed again).
int openRegularFile(const char* path, struct stat& status);

// Whether only root, or the process's own user, can change what the file or folder says:
// its owner is one of them and neither its group nor others may write it.
bool trustworthy(const struct stat& status);

// The trust a file speaking for the whole machine needs (the machine's registry store, the
// machine's settings file): the file and its folder are trustworthy. Anyone else able to
// change it could steer every user's process, a privileged one included.
bool trustedForMachine(const std::string& path, const struct stat& status);

// What one stat says of a file's content: the same file (device and inode) with the same
// size and modification and change times, to the nanosecond.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  timespec modified{};
  timespec changed{};

  static FileStamp of(const struct stat& status);
  bool matches(const struct stat& status) const;
};

// The time a read starts, on the clock file times are taken from.
timespec readStartTime();
int64_t nanosecondsBetween(const timespec& earlier, const timespec& later);

// What a read of a file saw, kept so that a later read can tell from one stat that the
// file cannot have changed since (the rule git applies to "racily clean" index entries):
// the read stands for later ones only when the stat before it found file times older than
// the read's start by the settled margin (os::settledMarginNs, platform/files.h); a file
// written within that margin of the read could be written again within the same time step
// without changing its stamp.
class ReadStamp {
 public:
  // After a read whose content matched `status` (a stat taken before the content was
  // read, at or after `readStart`).
  void keep(const struct stat& status, const timespec& readStart);
  void forget() { standing_ = false; }
  // Whether `status`, a stat of the path now, shows the file as the kept read saw it, and
  // that read may stand for this one.
  bool stillStands(const struct stat& status) const { return standing_ && stamp_.matches(status); }

 private:
  FileStamp stamp_;
  bool standing_ = false;
};

}  // namespace os::posix
