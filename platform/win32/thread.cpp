#include "platform/thread.h"

#include <atomic>
#include <new>

#include "platform/win32/win32.h"

namespace os {
namespace {

struct Start {
  ThreadFunction function;
  void* argument;
};

DWORD WINAPI trampoline(LPVOID parameter) {
  const Start start = *static_cast<Start*>(parameter);
  delete static_cast<Start*>(parameter);
  return start.function(start.argument);
}

}  // namespace

Handle createThread(ThreadFunction function, void* argument) {
  auto* start = new (std::nothrow) Start{function, argument};
  if (start == nullptr) return nullptr;
  HANDLE thread = CreateThread(nullptr, 0, &trampoline, start, 0, nullptr);
  if (thread == nullptr) delete start;
  return fromWin32(thread);
}

bool getExitCodeThread(Handle thread, uint32_t& exitCode) {
  DWORD code = 0;
  if (!GetExitCodeThread(toWin32(thread), &code)) return false;
  exitCode = code;
  return true;
}

namespace {
std::atomic<bool> gEndedByForce{false};
}  // namespace

bool terminateThread(Handle thread, uint32_t exitCode) {
  DWORD code = 0;
  if (GetExitCodeThread(toWin32(thread), &code) && code == STILL_ACTIVE) gEndedByForce = true;
  return TerminateThread(toWin32(thread), exitCode) != FALSE;
}

bool terminationEndsThreads() { return true; }
bool threadEndedByForce() { return gEndedByForce.load(); }

}  // namespace os
