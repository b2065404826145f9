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

Handle createThread(ThreadFunction function, void* argument, size_t stackBytes) {
  auto* start = new (std::nothrow) Start{function, argument};
  if (start == nullptr) return nullptr;
  // Without the flag the size would be what is committed at once, and the reservation
  // stay the executable's (1 MiB).
  const DWORD flags = stackBytes != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0;
  HANDLE thread = CreateThread(nullptr, stackBytes, &trampoline, start, flags, nullptr);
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
