#include "platform/process.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace os {

namespace {

// The process id asked once (every trace record carries it, and asking is a system call),
// asked again in a child made by fork.
std::atomic<uint32_t> gProcessId{0};

void forgetProcessId() { gProcessId.store(0, std::memory_order_relaxed); }

}  // namespace

uint32_t currentProcessId() {
  uint32_t id = gProcessId.load(std::memory_order_relaxed);
  if (id == 0) {
    static const bool watchingForks = pthread_atfork(nullptr, nullptr, &forgetProcessId) == 0;
    id = static_cast<uint32_t>(getpid());
    if (watchingForks) gProcessId.store(id, std::memory_order_relaxed);
  }
  return id;
}

uint32_t currentThreadId() {
  thread_local const uint32_t id = static_cast<uint32_t>(gettid());
  return id;
}

bool sessionIdOfProcess(uint32_t processId, uint32_t& sessionId) {
  const pid_t session = getsid(static_cast<pid_t>(processId));
  if (session < 0) return false;
  sessionId = static_cast<uint32_t>(session);
  return true;
}

// The calendar fields change once a second at most: each thread keeps those of the last
// second it asked about and converts the clock again only in a new second.
LocalTime localTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  thread_local time_t lastSecond = -1;
  thread_local tm parts{};
  if (now.tv_sec != lastSecond) {
    localtime_r(&now.tv_sec, &parts);
    lastSecond = now.tv_sec;
  }
  return LocalTime{static_cast<uint16_t>(parts.tm_mday), static_cast<uint16_t>(parts.tm_hour),
                   static_cast<uint16_t>(parts.tm_min), static_cast<uint16_t>(parts.tm_sec),
                   static_cast<uint16_t>(now.tv_nsec / 1000000)};
}

void sleepMilliseconds(uint32_t milliseconds) {
  timespec request{static_cast<time_t>(milliseconds / 1000),
                   static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&request, &request) != 0) {
  }
}

bool processEnding() { return false; }

}  // namespace os
