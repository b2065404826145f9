// Process, thread and session ids, local time and sleeping.
#pragma once

#include <cstdint>

namespace os {

uint32_t currentProcessId();
uint32_t currentThreadId();

// The session of a process (Windows: the terminal-services session; POSIX: the session
// id of getsid). Returns false when it cannot be obtained.
bool sessionIdOfProcess(uint32_t processId, uint32_t& sessionId);

struct LocalTime {
  uint16_t day;          // of the month, 1..31
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t milliseconds;
};
LocalTime localTime();

void sleepMilliseconds(uint32_t milliseconds);

// True while the process is ending on Windows: it has already ended every other thread,
// so nothing may wait for one, nor take a lock one held. POSIX: false (exit() leaves the
// threads running while the statics go).
bool processEnding();

}  // namespace os
