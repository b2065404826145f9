// The POSIX stand-ins for Win32 kernel objects behind os::Handle.
//
// Every object is reference-counted: a handle holds one reference, and a thread holds one
// on its own object while it runs, so that a thread that outlives its handle (see
// giveUpThread) never touches freed memory.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/handle.h"

namespace os {

struct Object {
  virtual ~Object() = default;
  virtual WaitResult wait(uint32_t timeoutMs) = 0;
  // os::releaseMutex: a mutex that the caller owns is released (true); anything else
  // answers false. A call of its own, so that the trace writer's lock, released at the
  // end of every record, needs no look at the object's type.
  virtual bool release() { return false; }

  void addReference() { references.fetch_add(1, std::memory_order_relaxed); }
  void dropReference();

  std::atomic<int> references{1};
};

// Hands every mutex the calling thread still owns to the next waiter as abandoned. Runs
// when a thread of this layer returns, before its handle is signalled (as on Windows), and
// at the end of any other thread.
void abandonMutexesHeldByThisThread();

// Waits on cv until ready() holds or the timeout passes; returns false on timeout.
template <typename Predicate>
bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
               uint32_t timeoutMs, Predicate ready) {
  if (timeoutMs == kInfinite) {
    cv.wait(lock, ready);
    return true;
  }
  return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
}

}  // namespace os
