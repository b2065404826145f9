#include "runtime/lockable.h"

#include "platform/handle.h"
#include "platform/mutex.h"
#include "runtime/exceptions.h"

CLockable::~CLockable() {
  if (mutex_ && locked_.exchange(false)) os::releaseMutex(mutex_.get());
}

void CLockable::init() {
  if (mutex_) throw CLockableException();
  name_.clear();
  timeoutMs_ = os::kInfinite;
  mutex_ = createLockMutex(name_.empty() ? nullptr : name_.c_str());
}

void CLockable::lock() {
  waitForObject(mutex_.get(), timeoutMs_);
  locked_.store(true);
}

void CLockable::unlock() {
  // Cleared before the release: once released, another thread may already hold it.
  locked_.store(false);
  releaseLockMutex(mutex_.get());
}
