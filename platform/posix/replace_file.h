// How the POSIX layer changes a file as a whole, shared by the registry's store files
// (platform/posix/registry.cpp) and the settings file (os::FileLock,
// os::replaceFileAtomically): the writers' lock and the replacement.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace os::posix {

// How a file that did not exist before gets its mode.
enum class NewFileMode {
  LessUmask,  // the mode given, less the process's umask (as open creates files)
  Exact,      // the mode given, whatever the umask
};

// Takes the lock that writers of the file at `path` (UTF-8) hold around their
// read-modify-write: an exclusive flock of "<path>.lock" (made with mode 0600 when
// missing, and left in place; a link there is not followed), against holders in this and
// other processes. Blocks until it is granted. Then removes the temporary files that
// writers killed while replacing the file left beside it (those of processes that no
// longer exist; see replaceFile). Answers the descriptor that holds the lock (closing it
// releases the lock), or -1 with errno set.
int lockForWriting(const std::string& path);

// Creates the missing folders of the absolute path `folder` with `mode` (less the umask).
// Answers 0, or the errno of the step that failed.
int makeFolders(const std::string& folder, mode_t mode);

// Replaces the file at `path` (UTF-8) by `bytes`: they are written to a new file in the
// same folder ("<file>.~<pid>.<n>.tmp", another <n> when that name is taken), flushed to
// disk, and renamed over the old file, and the folder is flushed too, so that a reader
// sees the old or the new content whole, also after a crash.
// - A symbolic link stays one: the file it leads to is replaced (in that file's folder).
//   A link that leads nowhere is refused (ENOENT): creating its target would let whoever
//   planted the link choose where the file goes.
// - A replaced file keeps its mode, and its owner and group where the process may give
//   them (root may; others keep the group where they belong to it); a new file gets
//   `newFileMode` as `how` says.
// - Anything but a regular file at the path is refused (EISDIR for a folder, EINVAL else).
// Answers 0, or the errno of the step that failed; on failure the file is as it was and
// no temporary file is left behind.
int replaceFile(const std::string& path, std::string_view bytes, mode_t newFileMode,
                NewFileMode how);

}  // namespace os::posix
