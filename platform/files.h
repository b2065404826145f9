// Byte-oriented files with wide-character paths.
//
// Paths are wide text: UTF-16 on Windows, where they go to the system as they are, and
// code points on POSIX, where they are encoded as UTF-8. A failure fills FileError with
// the error number and its message: Windows' GetLastError and FormatMessageA text; on
// POSIX the errno text, with the number mapped to the Windows error of the same meaning
// (2 file not found, 3 path not found, 5 access denied, ...; 31 for the rest), so that
// both platforms report the same numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace os {

struct FileError {
  uint32_t number = 0;
  std::string message;  // the system's text, at most 100 characters, one line
};

// One open file. Readers share the file with other readers and writers, and let it be
// renamed or removed while they read (Windows FILE_SHARE_DELETE: a replace-by-rename
// does not fail because someone reads); a writer has it alone.
class File {
 public:
  enum class Mode {
    Read,    // an existing file
    Write,   // created, or emptied when it exists
    Append,  // created when missing; writes go to the end
  };

  File() = default;
  ~File();  // closes, ignoring errors
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool open(const std::wstring& path, Mode mode, FileError& error);
  bool isOpen() const { return handle_ != kNoHandle; }
  bool size(uint64_t& bytes, FileError& error);
  // Reads up to `bytes`; fewer only at the end of the file.
  bool read(void* buffer, size_t bytes, size_t& bytesRead, FileError& error);
  bool write(const void* data, size_t bytes, FileError& error);
  // Makes the written bytes durable (before a rename that replaces another file).
  bool flushToDisk(FileError& error);
  bool close(FileError& error);

 private:
  friend class RereadFile;  // asks what kind of file it opened
  static constexpr intptr_t kNoHandle = -1;
  intptr_t handle_ = kNoHandle;
};

// An exclusive lock on the file "<path>.lock" (created when missing, and left in place),
// held against every other holder, in this process or another, until release or
// destruction: writers of a file take it around their read-modify-write so that none
// loses another's change. POSIX flock, Windows LockFileEx. Blocks until it is granted.
// Once it is held, the temporary files that writers killed while replacing the file left
// beside it (replaceFileAtomically; those of processes that are gone) are removed.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool acquire(const std::wstring& path, FileError& error);
  void release();
  bool held() const { return handle_ != kNoHandle; }

 private:
  static constexpr intptr_t kNoHandle = -1;
  intptr_t handle_ = kNoHandle;
};

// The whole of a file that is read again and again (the settings file, for every trace
// record). Every read is a fresh read of the file as the path names it now, or proven the
// same as one: a stat of the path before the read (POSIX: device, inode, size,
// modification and change times to the nanosecond; Windows GetFileAttributesExW: size,
// attributes, creation and last write times) is kept with it, and `unchanged` tells from
// one such stat that the file cannot have changed since. A read stands for later ones only
// when the file's times were older than the read's start by the settled margin (below):
// a file written within that margin could be written again within the same time step
// without changing its stamp. A missing or unreadable file, and a file where none was,
// never count as unchanged. POSIX also keeps the file open between reads and reads it
// again from the start while the path names that same file, which spares an open and a
// close; a read whose length differs from the file's (an edit under way, or a descriptor
// some host closed and reused) is done again on a new descriptor. Windows opens the file
// for each read. Files open without blocking, and only a regular file is read (POSIX: a
// FIFO or a device at the path cannot hang the reader).
class RereadFile {
 public:
  // Who may have written a file that is read.
  enum class Writer {
    Anyone,
    // The file speaks for the whole machine: it is read only when it and its folder may
    // speak for it (see fileTrustedForMachine; judged on the file opened), else 5, access
    // denied.
    TrustedForMachine,
  };

  RereadFile();
  ~RereadFile();
  RereadFile(const RereadFile&) = delete;
  RereadFile& operator=(const RereadFile&) = delete;

  // The file's bytes; false, `bytes` untouched, when it cannot be read or holds more than
  // `maxBytes`.
  bool read(const std::wstring& path, uint64_t maxBytes, std::string& bytes, FileError& error,
            Writer writer = Writer::Anyone);
  // Whether the file at `path` is provably what the last read (of that path) returned:
  // that read succeeded and may stand for later ones, and a stat now shows the same stamp.
  bool unchanged(const std::wstring& path);
  void close();

 private:
  struct Kept;  // per platform
  std::unique_ptr<Kept> kept_;
};

// How much older than a read's start a file's times must be for that read to stand for
// later ones (os::RereadFile, the POSIX registry's stores). File times advance in steps: a
// clock tick (at most about 16 ms) on local file systems, 2 s on FAT; a write in the same
// step as the one a read saw leaves the stamp as it was. The margin covers the coarsest
// step and a second of drift between this clock and a file server's.
inline constexpr int64_t kDefaultSettledMarginNs = 3'000'000'000;
int64_t settledMarginNs();
// Test seam: another margin; 0 or less restores the default.
void setSettledMarginNs(int64_t margin);

// The whole file. On failure `bytes` is left as it was.
bool readWholeFile(const std::wstring& path, std::string& bytes, FileError& error);

// Creates or empties the file and writes `bytes`.
bool writeWholeFile(const std::wstring& path, std::string_view bytes, FileError& error);

// Writes `bytes` to a new file in the folder of `path` ("<file>.~<pid>.<n>.tmp",
// platform/temporary_name.h; another <n> when that name is taken), then renames it over
// `path`, so that the file holds either its former content or all of the new one. On
// failure the temporary file is removed and `path` is untouched.
bool replaceFileAtomically(const std::wstring& path, std::string_view bytes, FileError& error);

// Creates an empty file that only its owner may read and write (POSIX mode 0600; Windows:
// the access its folder hands down). Fails, with 80 (file exists), when the path is taken.
bool createPrivateFile(const std::wstring& path, FileError& error);

// Whether a file or folder exists at the path (Windows: PathFileExistsW).
bool pathExists(const std::wstring& path);

// Whether the file at `path` may speak for the whole machine (the machine's settings
// file): nobody but the machine's administration and the process's own user can change it
// or its folder. POSIX: a regular file that, like its folder, is owned by root or the
// process's user and may be written by its owner alone. Windows: a file that, like its
// folder, is owned by SYSTEM, the Administrators group, TrustedInstaller or the process's
// user, and whose access list grants nobody else a right to write, append, delete, or
// change the list or the owner (platform/win32/file_trust.h).
bool fileTrustedForMachine(const std::wstring& path);

// Creates the folder of `path` (the part before its last separator) and the missing
// folders above it, each private to the user (POSIX mode 0700; Windows: the access its
// parent hands down). True when the folder is there afterwards.
bool createPrivateFolderOf(const std::wstring& path, FileError& error);

// The error of an allocation that failed, in this platform's numbers and words.
FileError noMemoryError();

// Removes a file. Answers true when it was removed.
bool removeFile(const std::wstring& path, FileError& error);

// UTF-8 to the platform's wide path form (for paths built from narrow UTF-8 text); what is
// not UTF-8 becomes U+FFFD (platform/utf.h).
std::wstring widePathFromUtf8(std::string_view utf8);

}  // namespace os
