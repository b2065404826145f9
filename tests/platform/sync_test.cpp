// The Win32 semantics of the platform's mutexes, events and threads, on both platforms.
#include <gtest/gtest.h>

#include <atomic>
#include <utility>

#include "platform/event.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace {

uint32_t takeAndEnd(void* mutex) {
  // Ends while owning the mutex.
  return os::waitForSingleObject(static_cast<os::Handle>(mutex), os::kInfinite) ==
                 os::WaitResult::Signalled
             ? 7
             : 1;
}

uint32_t tryTake(void* mutex) {
  return static_cast<uint32_t>(os::waitForSingleObject(static_cast<os::Handle>(mutex), 0));
}

uint32_t returnArgument(void* value) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value)); }

uint32_t waitForEvent(void* event) {
  return static_cast<uint32_t>(os::waitForSingleObject(static_cast<os::Handle>(event), os::kInfinite));
}

void joinThread(os::Handle thread) {
  ASSERT_EQ(os::waitForSingleObject(thread, 10000), os::WaitResult::Signalled);
}

TEST(Mutex, OwnerMayTakeItAgainAndMustReleaseEachTime) {
  os::UniqueHandle mutex{os::createMutex(nullptr)};
  ASSERT_NE(mutex.get(), nullptr);
  EXPECT_EQ(os::waitForSingleObject(mutex.get(), 0), os::WaitResult::Signalled);
  EXPECT_EQ(os::waitForSingleObject(mutex.get(), 0), os::WaitResult::Signalled);
  EXPECT_TRUE(os::releaseMutex(mutex.get()));

  // Still held once: another thread times out.
  os::UniqueHandle other{os::createThread(&tryTake, mutex.get())};
  joinThread(other.get());
  uint32_t code = 0;
  ASSERT_TRUE(os::getExitCodeThread(other.get(), code));
  EXPECT_EQ(code, static_cast<uint32_t>(os::WaitResult::Timeout));

  EXPECT_TRUE(os::releaseMutex(mutex.get()));
  EXPECT_FALSE(os::releaseMutex(mutex.get())) << "released more often than taken";
}

TEST(Mutex, OnlyTheOwnerMayRelease) {
  os::UniqueHandle mutex{os::createMutex(nullptr)};
  os::UniqueHandle owner{os::createThread(&takeAndEnd, mutex.get())};
  joinThread(owner.get());
  // The owner ended while holding it; we are not the owner until we wait.
  EXPECT_FALSE(os::releaseMutex(mutex.get()));
}

TEST(Mutex, AbandonedWhenItsOwnerThreadEnds) {
  os::UniqueHandle mutex{os::createMutex(nullptr)};
  os::UniqueHandle owner{os::createThread(&takeAndEnd, mutex.get())};
  joinThread(owner.get());
  uint32_t code = 0;
  ASSERT_TRUE(os::getExitCodeThread(owner.get(), code));
  ASSERT_EQ(code, 7u);

  EXPECT_EQ(os::waitForSingleObject(mutex.get(), 1000), os::WaitResult::Abandoned);
  EXPECT_TRUE(os::releaseMutex(mutex.get()));
  // Abandonment is reported once.
  EXPECT_EQ(os::waitForSingleObject(mutex.get(), 1000), os::WaitResult::Signalled);
  EXPECT_TRUE(os::releaseMutex(mutex.get()));
}

TEST(Mutex, SameNameGivesTheSameMutexAndOtherNamesDoNot) {
  os::UniqueHandle first{os::createMutex("Local\\VEX>sync-test")};
  os::UniqueHandle second{os::createMutex("Local\\VEX>sync-test")};
  os::UniqueHandle opened{os::openMutex("Local\\VEX>sync-test")};
  os::UniqueHandle other{os::createMutex("Local\\VEX>sync-test-other")};
  ASSERT_NE(first.get(), nullptr);
  ASSERT_NE(second.get(), nullptr);
  ASSERT_NE(opened.get(), nullptr);

  ASSERT_EQ(os::waitForSingleObject(first.get(), 0), os::WaitResult::Signalled);
  for (os::Handle alias : {second.get(), opened.get()}) {
    os::UniqueHandle probe{os::createThread(&tryTake, alias)};
    joinThread(probe.get());
    uint32_t code = 0;
    ASSERT_TRUE(os::getExitCodeThread(probe.get(), code));
    EXPECT_EQ(code, static_cast<uint32_t>(os::WaitResult::Timeout));
  }
  os::UniqueHandle probe{os::createThread(&tryTake, other.get())};
  joinThread(probe.get());
  uint32_t code = 0;
  ASSERT_TRUE(os::getExitCodeThread(probe.get(), code));
  EXPECT_EQ(code, static_cast<uint32_t>(os::WaitResult::Signalled));
  EXPECT_TRUE(os::releaseMutex(first.get()));
}

TEST(Mutex, OpeningAnUnknownNameFails) {
  EXPECT_EQ(os::openMutex("Local\\VEX>no-such-mutex-anywhere"), nullptr);
}

TEST(Event, AutoResetsAfterOneWait) {
  os::UniqueHandle event{os::createEvent()};
  ASSERT_NE(event.get(), nullptr);
  EXPECT_EQ(os::waitForSingleObject(event.get(), 0), os::WaitResult::Timeout);
  ASSERT_TRUE(os::setEvent(event.get()));
  ASSERT_TRUE(os::setEvent(event.get()));  // a second set before the wait is not counted
  EXPECT_EQ(os::waitForSingleObject(event.get(), 0), os::WaitResult::Signalled);
  EXPECT_EQ(os::waitForSingleObject(event.get(), 10), os::WaitResult::Timeout);
}

TEST(Event, WakesAThreadWaitingWithoutTimeout) {
  os::UniqueHandle event{os::createEvent()};
  os::UniqueHandle waiter{os::createThread(&waitForEvent, event.get())};
  os::sleepMilliseconds(20);
  uint32_t code = 0;
  ASSERT_TRUE(os::getExitCodeThread(waiter.get(), code));
  EXPECT_EQ(code, os::kStillActive);
  ASSERT_TRUE(os::setEvent(event.get()));
  joinThread(waiter.get());
  ASSERT_TRUE(os::getExitCodeThread(waiter.get(), code));
  EXPECT_EQ(code, static_cast<uint32_t>(os::WaitResult::Signalled));
}

TEST(Thread, ExitCodeIsStillActiveUntilTheThreadReturns) {
  os::UniqueHandle event{os::createEvent()};
  os::UniqueHandle thread{os::createThread(&waitForEvent, event.get())};
  ASSERT_NE(thread.get(), nullptr);
  EXPECT_EQ(os::waitForSingleObject(thread.get(), 10), os::WaitResult::Timeout);
  uint32_t code = 0;
  ASSERT_TRUE(os::getExitCodeThread(thread.get(), code));
  EXPECT_EQ(code, os::kStillActive);
  os::setEvent(event.get());
  joinThread(thread.get());
}

TEST(Thread, ReturnValueBecomesTheExitCode) {
  os::UniqueHandle thread{
      os::createThread(&returnArgument, reinterpret_cast<void*>(uintptr_t{42}))};
  joinThread(thread.get());
  uint32_t code = 0;
  ASSERT_TRUE(os::getExitCodeThread(thread.get(), code));
  EXPECT_EQ(code, 42u);
}

struct StartedThenWait {
  os::Handle started;
  os::Handle release;
};

uint32_t signalStartedThenWait(void* argument) {
  auto* events = static_cast<StartedThenWait*>(argument);
  os::setEvent(events->started);
  os::waitForSingleObject(events->release, os::kInfinite);
  return 5;
}

TEST(Thread, TerminatedThreadReadsTheGivenExitCode) {
  // Never closed: on POSIX the given-up thread still waits on them until released below.
  static StartedThenWait events{os::createEvent(), os::createEvent()};
  os::UniqueHandle thread{os::createThread(&signalStartedThenWait, &events)};
  // Terminated only once it is inside its wait: a Windows thread ended during its start-up
  // can leave a runtime lock held and hang the process at exit.
  ASSERT_EQ(os::waitForSingleObject(events.started, 10000), os::WaitResult::Signalled);
  ASSERT_TRUE(os::terminateThread(thread.get(), 0));
  EXPECT_EQ(os::waitForSingleObject(thread.get(), 1000), os::WaitResult::Signalled);
  uint32_t code = 1;
  ASSERT_TRUE(os::getExitCodeThread(thread.get(), code));
  EXPECT_EQ(code, 0u);
  os::setEvent(events.release);  // lets a thread that could not be ended finish
}

struct WaitThenMark {
  os::Handle started;
  os::Handle release;
  std::atomic<bool> finished{false};
};

uint32_t signalStartedWaitThenMark(void* argument) {
  auto* task = static_cast<WaitThenMark*>(argument);
  os::setEvent(task->started);
  os::waitForSingleObject(task->release, os::kInfinite);
  task->finished = true;
  return 5;
}

// A thread given up is not ended where it stands, on any platform: it finishes the call it
// is in and runs to its end by itself.
TEST(Thread, GivenUpThreadFinishesItsCallAndEndsByItself) {
  static WaitThenMark task{os::createEvent(), os::createEvent()};  // the thread's own to the end
  os::UniqueHandle thread{os::createThread(&signalStartedWaitThenMark, &task)};
  ASSERT_EQ(os::waitForSingleObject(task.started, 10000), os::WaitResult::Signalled);
  EXPECT_TRUE(os::giveUpThread(thread.get()));
  EXPECT_TRUE(os::threadEndedByForce());
  thread.close();
  os::setEvent(task.release);
  for (int i = 0; i < 5000 && !task.finished.load(); ++i) os::sleepMilliseconds(1);
  EXPECT_TRUE(task.finished.load());
}

TEST(Process, IdsAndTimeAreAvailable) {
  uint32_t session = 0;
  EXPECT_TRUE(os::sessionIdOfProcess(os::currentProcessId(), session));
  EXPECT_NE(os::currentThreadId(), 0u);
  const os::LocalTime now = os::localTime();
  EXPECT_GE(now.day, 1);
  EXPECT_LE(now.day, 31);
  EXPECT_LT(now.milliseconds, 1000);
}

// Under the sanitizers a handle closed twice, or left open, fails the run.
TEST(UniqueHandle, OwnershipMovesOnAndEveryHandleIsClosedOnce) {
  os::UniqueHandle first{os::createEvent()};
  const os::Handle event = first.get();
  ASSERT_NE(event, nullptr);
  os::UniqueHandle second = std::move(first);
  EXPECT_FALSE(first);
  EXPECT_EQ(second.get(), event);
  os::UniqueHandle third{os::createEvent()};
  third = std::move(second);  // closes the event it held
  EXPECT_FALSE(second);
  EXPECT_EQ(third.get(), event);
  EXPECT_TRUE(os::setEvent(third.get()));
  EXPECT_TRUE(third.close());
  EXPECT_FALSE(third);
  EXPECT_TRUE(third.close()) << "an empty owner has nothing to close";
}

}  // namespace
