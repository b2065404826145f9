// The engine's own rules over operating-system calls: how its locks are named, waited for
// and released (every failure a COSServicesException, never an error code), and how long
// a stopping worker's end is polled. Everything else the engine calls in os:: directly
// (platform/*.h); handles it keeps are os::UniqueHandle (platform/handle.h).
#pragma once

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

// Polls the thread's exit code at most 10 times, 1 ms apart, until it has ended.
void waitForThreadExit(os::Handle thread);
