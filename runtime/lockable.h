// CLockable: the engine's one kind of lock, on an operating-system mutex (recursive for
// its owner). Owners (the outbox, the client workers) embed one and call init once.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "runtime/os_wrappers.h"

class CLockable {
 public:
  CLockable() = default;
  CLockable(const CLockable&) = delete;
  CLockable& operator=(const CLockable&) = delete;
  // Releases the mutex if it is held and closes it; raises nothing.
  virtual ~CLockable();

  // Creates the mutex. Raises CLockableException when it already exists (the first one
  // stays), COSServicesException when it cannot be created.
  void init();
  bool hasMutex() const { return static_cast<bool>(mutex_); }

  // Raise COSServicesException when the mutex cannot be acquired or released.
  void lock();
  void unlock();

 private:
  std::string name_;
  os::UniqueHandle mutex_;
  std::atomic<bool> locked_{false};
  uint32_t timeoutMs_ = 0;
};

// Holds a CLockable for its own lifetime, so that an error leaving the region releases it.
class CLockableGuard {
 public:
  explicit CLockableGuard(CLockable& lockable) : lockable_(lockable) { lockable_.lock(); }
  ~CLockableGuard() {
    try {
      lockable_.unlock();
    } catch (...) {
    }
  }
  CLockableGuard(const CLockableGuard&) = delete;
  CLockableGuard& operator=(const CLockableGuard&) = delete;

 private:
  CLockable& lockable_;
};
