// The append-only log file that the trace writer keeps open. Its name is a setting, and
// the folder it names may be one that other users can write (a shared folder, /tmp), so
// the file is opened the way a careful daemon opens one:
//
// - never blocking: a FIFO or a device at the path is refused, not waited on (POSIX opens
//   with O_NONBLOCK and checks the file's type before and after opening);
// - a regular file only: anything else (a folder, a FIFO, a device, a socket) is refused;
// - POSIX: never through a final symbolic link that someone else owns (the process's own
//   links and root's are followed, at most 8 in a row), nor through one that sits in a
//   folder others can write (group- or world-writable, or owned by another user than the
//   process or root); in such a folder, a new file is created only when the process owns
//   the folder, and an existing file is used only when the process owns it and it has no
//   other hard link. A new file is created with mode 0600.
// - Windows: a reparse point (symbolic link, junction) at the path is opened as itself,
//   not followed, and refused as not being a regular file; the file is shared for reading,
//   writing and deletion, so that others may read, rotate or remove it while it is open.
//
// Each record goes to the end of the file in one write (POSIX O_APPEND, Windows
// FILE_APPEND_DATA), so that records of several processes never interleave on a local
// file system. A failed write leaves nothing behind that stops the next one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace os {

class LogFile {
 public:
  LogFile() = default;
  ~LogFile();  // closes
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Opens the file at `path` (narrow text as the system takes it: bytes on POSIX, the ANSI
  // code page on Windows), creating it when missing, under the rules above. Closes any file
  // held before. On failure nothing is held and `error` says why (5 for a refused link,
  // folder or file type).
  bool open(const std::string& path, FileError& error);
  bool isOpen() const { return handle_ != kNoHandle; }

  // Whether the path the file was opened by still names the file held (device and inode,
  // Windows volume and file index): false once it was renamed, removed or replaced, or
  // when nothing is held. One stat of the path (Windows: an opening without access).
  bool stillAtPath() const;

  // Writes `text` at the end of the file in one call; line ends ("\n") become the
  // platform's text line ends (Windows CR LF). False when the system refused it or wrote
  // only a part (a full disk); the next call tries afresh.
  bool appendText(std::string_view text);

  void close();

 private:
  static constexpr intptr_t kNoHandle = -1;
  intptr_t handle_ = kNoHandle;
  std::string path_;       // as opened
  uint64_t device_ = 0;    // the held file's identity
  uint64_t fileIndex_ = 0;
  std::string translated_;  // Windows: the text with CR LF line ends, kept for its capacity
};

}  // namespace os
