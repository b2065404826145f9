// Threads with Win32 semantics: a thread handle is signalled when the thread ends, and its
// exit code reads kStillActive until then.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/handle.h"

namespace os {

inline constexpr uint32_t kStillActive = 259;

using ThreadFunction = uint32_t (*)(void* argument);

// Starts a thread running function(argument) at once, on a stack of `stackBytes` (rounded
// up to whole pages; 0: the platform's default, 8 MiB on Linux, 1 MiB on Windows). On
// Windows the size is what the thread reserves of the address space, committed as used.
// Returns nullptr on failure.
Handle createThread(ThreadFunction function, void* argument, size_t stackBytes = 0);

// Reads the thread's exit code: kStillActive while it runs. Returns false on a bad handle.
bool getExitCodeThread(Handle thread, uint32_t& exitCode);

// Ends the thread's claim on the caller. Windows ends the thread where it is. POSIX cannot
// end a thread safely, so the thread is left to finish its current call and end on its
// own; its handle reads exitCode from now on. Returns false on a bad handle.
bool terminateThread(Handle thread, uint32_t exitCode);

// True where terminateThread ends the thread where it is (Windows), false where it only
// gives the thread up (POSIX).
bool terminationEndsThreads();

// True once terminateThread met a thread that was still running: Windows ended it where
// it stood (perhaps holding a lock), POSIX gave it up (it may still run code of this
// module). Process-wide objects such a thread uses are then never destroyed
// (platform/lasting_global.h).
bool threadEndedByForce();

}  // namespace os
