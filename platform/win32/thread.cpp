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
std::atomic<bool> gStaticsGoing{false};

bool stillRunning(HANDLE thread) {
  DWORD code = 0;
  return GetExitCodeThread(thread, &code) && code == STILL_ACTIVE;
}

// A thread given up goes on running code of this module (the plugin) until its current call
// returns; a host that unloaded the module meanwhile would pull that code from under it. So
// from the first give-up on the module stays loaded for the rest of the process.
bool keepThisModuleLoaded() {
  static const bool pinned = [] {
    HMODULE self = nullptr;
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                              reinterpret_cast<LPCWSTR>(&gStaticsGoing), &self) != FALSE;
  }();
  return pinned;
}

}  // namespace

bool terminateThread(Handle thread, uint32_t exitCode) {
  if (stillRunning(toWin32(thread))) gEndedByForce = true;
  return TerminateThread(toWin32(thread), exitCode) != FALSE;
}

// Ending a thread inside a call of a library such as WinSCard may leave that library's own
// locks held and its state half changed, for every later caller in the process; a thread
// given up finishes its call instead. Only when its code is about to go is it ended.
bool giveUpThread(Handle thread) {
  if (!stillRunning(toWin32(thread))) return true;
  gEndedByForce = true;
  if (!gStaticsGoing.load() && keepThisModuleLoaded()) return true;
  TerminateThread(toWin32(thread), 0);
  return false;
}

void moduleStaticsGoing() { gStaticsGoing = true; }

bool threadEndedByForce() { return gEndedByForce.load(); }

}  // namespace os
