#include <gtest/gtest.h>

#include "platform/event.h"
#include "platform/mutex.h"
#include "platform/thread.h"
#include "runtime/exceptions.h"
#include "runtime/os_wrappers.h"

namespace {

uint32_t holdAndEnd(void* mutex) {
  waitForObject(static_cast<os::Handle>(mutex), os::kInfinite);
  return 0;
}

TEST(OsWrappers, CurrentPlatformIsNotLegacy) { EXPECT_FALSE(isLegacyPlatform()); }

uint32_t canTake(void* mutex) {
  try {
    waitForObject(static_cast<os::Handle>(mutex), 0);
    releaseLockMutex(static_cast<os::Handle>(mutex));
    return 1;
  } catch (const CException&) {
    return 0;
  }
}

uint32_t exitCodeOf(os::ThreadFunction function, os::Handle argument) {
  os::UniqueHandle thread(os::createThread(function, argument));
  waitForObject(thread.get(), 10000);
  uint32_t code = 99;
  os::getExitCodeThread(thread.get(), code);
  return code;
}

TEST(OsWrappers, UnnamedMutexesAreDistinct) {
  os::UniqueHandle a = createLockMutex();
  os::UniqueHandle b = createLockMutex();
  waitForObject(a.get(), 0);
  EXPECT_EQ(exitCodeOf(&canTake, a.get()), 0u);
  EXPECT_EQ(exitCodeOf(&canTake, b.get()), 1u);
  releaseLockMutex(a.get());
}

TEST(OsWrappers, NamedMutexIsSharedByName) {
  os::UniqueHandle a = createLockMutex("wrappers-test");
  os::UniqueHandle b = createLockMutex("wrappers-test");
  os::UniqueHandle holder(os::createThread(&holdAndEnd, a.get()));
  ASSERT_NE(holder.get(), nullptr);
  waitForObject(holder.get(), 10000);
  // The holder ended owning it: through the other handle it is acquired, abandoned.
  EXPECT_NO_THROW(waitForObject(b.get(), 1000));
  releaseLockMutex(b.get());
}

TEST(OsWrappers, WaitTimeoutRaises) {
  os::UniqueHandle event(os::createEvent());
  EXPECT_THROW(waitForObject(event.get(), 5), COSServicesException);
}

TEST(OsWrappers, ReleasingAMutexNotOwnedRaises) {
  os::UniqueHandle mutex = createLockMutex();
  EXPECT_THROW(releaseLockMutex(mutex.get()), COSServicesException);
}

}  // namespace
