// The engine's own rules over operating-system calls: how its locks are named, waited for
// and released (every failure a COSServicesException, never an error code), and how large
// its threads' stacks are. Everything else the engine calls in os:: directly
// (platform/*.h); handles it keeps are os::UniqueHandle (platform/handle.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/handle.h"

// True on systems older than the NT 5 family (except NT 4.0), which have no "Local\"
// namespace for named objects. Evaluated once per process.
bool isLegacyPlatform();

// A new mutex, not acquired. A name makes it shared by every caller naming it: "Local\VEX>"
// plus the name (current platforms, with a descriptor that lets every account use it) or
// "VEX>" plus the name (legacy platforms). Raises COSServicesException when no handle results.
os::UniqueHandle createLockMutex(const char* name = nullptr);

// Returns when the object is signalled, or the mutex acquired (also when it was
// abandoned). Raises COSServicesException on a timeout or failure.
void waitForObject(os::Handle handle, uint32_t timeoutMs);

// Raises COSServicesException when the mutex cannot be released.
void releaseLockMutex(os::Handle handle);

// The stack of every thread the engine starts (client workers, the status monitor and its
// stopper), besides what the C library keeps there. Their deepest calls (every smart-card
// command, the monitor's listing and wait, each with a trace record whose file name is read
// from the XML settings file) use at most 10 KiB, under ASan too, against pcsc-lite
// (tests/channel/thread_stack_test.cpp): the rest is margin, for WinSCard's own calls among
// others. The default stacks (8 MiB on Linux, 1 MiB on Windows) let a 32-bit client's
// address space run out at about 2000 workers.
inline constexpr size_t kEngineThreadStackBytes = 256 * 1024;

