// Operating-system handles and waits.
//
// A Handle names a kernel object: a mutex, an event or a thread. On Windows it is the
// Win32 HANDLE itself; on POSIX it points to an object of this layer that keeps the Win32
// semantics the engine relies on (see posix/objects.h). Every Handle is released with
// closeHandle exactly once: by its UniqueHandle, wherever a handle is kept.
#pragma once

#include <cstdint>

namespace os {

struct Object;            // opaque; defined per platform
using Handle = Object*;

inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

enum class WaitResult {
  Signalled,   // event set, thread ended, mutex acquired
  Abandoned,   // mutex acquired after its owner thread ended while holding it
  Timeout,
  Failed,      // bad handle, or the service failed
};

// Waits until the object is signalled or the timeout (ms, or kInfinite) passes.
WaitResult waitForSingleObject(Handle handle, uint32_t timeoutMs);

// Releases the handle. Returns false when the handle is not valid.
bool closeHandle(Handle handle);

// Owns one Handle and closes it once: when the owner goes, or at close(). Moving passes
// the ownership on.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(Handle handle) : handle_(handle) {}
  ~UniqueHandle() { close(); }
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = other.release();
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  Handle get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

  // Gives the handle up, not closed.
  Handle release() {
    Handle handle = handle_;
    handle_ = nullptr;
    return handle;
  }

  // Closes the handle now and leaves the owner empty; false when closing failed.
  bool close() {
    Handle handle = release();
    return handle == nullptr || closeHandle(handle);
  }

 private:
  Handle handle_ = nullptr;
};

}  // namespace os
