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

// Ends the thread where it stands where the platform can: Windows (TerminateThread), which
// leaves whatever the thread was inside (a lock of a library it called, that library's
// state) as it was. POSIX cannot end a thread safely, so there the thread is given up as by
// giveUpThread, and its handle reads exitCode from now on. Returns false on a bad handle.
bool terminateThread(Handle thread, uint32_t exitCode);

// Gives the thread up, on every platform: the caller waits for it no longer, and the thread
// finishes the call it is in and ends by itself, so everything it still touches must be its
// own (kept alive by reference counts). From the first give-up of a running thread on, the
// module that holds this layer (the plugin) stays loaded for the rest of the process, so
// that a host that unloads it cannot pull its code from under the thread, and
// threadEndedByForce() answers true. The handle must still be closed, and is not to be
// waited for. Returns false where the thread was ended where it stood instead (Windows,
// once moduleStaticsGoing was called, or where the module cannot be kept loaded), so that
// the caller does what the thread's end would have done; true otherwise, also for a thread
// that has ended already or a bad handle. Raises nothing.
bool giveUpThread(Handle thread);

// The statics of the module that holds this layer are going (the host unloads it, or the
// process exits) while its threads may still run. Windows: the module can no longer be
// kept loaded, and a thread left running would return into code about to be unmapped, so
// giveUpThread ends threads where they stand from now on. POSIX: no effect.
void moduleStaticsGoing();

// True once terminateThread or giveUpThread met a thread that was still running: ended
// where it stood (perhaps holding a lock), or given up (it may still run code of this
// module). Process-wide objects such a thread uses are then never destroyed
// (platform/lasting_global.h).
bool threadEndedByForce();

}  // namespace os
