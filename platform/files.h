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
  static constexpr intptr_t kNoHandle = -1;
  intptr_t handle_ = kNoHandle;
};

// An exclusive lock on the file "<path>.lock" (created when missing, and left in place),
// held against every other holder, in this process or another, until release or
// destruction: writers of a file take it around their read-modify-write so that none
// loses another's change. POSIX flock, Windows LockFileEx. Blocks until it is granted.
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
// record). Every read is a fresh read of the file as the path names it now; POSIX keeps the
// file open between reads and reads it again from the start when a stat of the path finds
// that same file (device and inode: a writer's rename, a move or a removal gives the path
// another file or none), which spares an open and a close each time; a read whose length
// differs from the file's (an edit under way, or a descriptor some host closed and
// reused) is done again on a new descriptor. Windows opens the file for each read.
class RereadFile {
 public:
  RereadFile() = default;
  ~RereadFile();
  RereadFile(const RereadFile&) = delete;
  RereadFile& operator=(const RereadFile&) = delete;

  // The file's bytes; false, `bytes` untouched, when it cannot be read or holds more than
  // `maxBytes`.
  bool read(const std::wstring& path, uint64_t maxBytes, std::string& bytes, FileError& error);
  void close();

 private:
  static constexpr intptr_t kNoHandle = -1;
  std::wstring path_;
  std::string systemPath_;  // the path as the system takes it
  intptr_t handle_ = kNoHandle;
  uint64_t device_ = 0;  // POSIX: the open file's identity
  uint64_t inode_ = 0;
};

// The whole file. On failure `bytes` is left as it was.
bool readWholeFile(const std::wstring& path, std::string& bytes, FileError& error);

// Creates or empties the file and writes `bytes`.
bool writeWholeFile(const std::wstring& path, std::string_view bytes, FileError& error);

// Writes `bytes` to a new file in the folder of `path`, then renames it over `path`, so
// that the file holds either its former content or all of the new one. On failure the
// temporary file is removed and `path` is untouched.
bool replaceFileAtomically(const std::wstring& path, std::string_view bytes, FileError& error);

// Creates an empty file that only its owner may read and write (POSIX mode 0600; Windows:
// the access its folder hands down). Fails, with 80 (file exists), when the path is taken.
bool createPrivateFile(const std::wstring& path, FileError& error);

// Whether a file or folder exists at the path (Windows: PathFileExistsW).
bool pathExists(const std::wstring& path);

// The error of an allocation that failed, in this platform's numbers and words.
FileError noMemoryError();

// Removes a file. Answers true when it was removed.
bool removeFile(const std::wstring& path, FileError& error);

// UTF-8 to the platform's wide path form (for paths built from narrow UTF-8 text); what is
// not UTF-8 becomes U+FFFD (platform/utf.h).
std::wstring widePathFromUtf8(std::string_view utf8);

}  // namespace os
