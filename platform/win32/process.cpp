#include "platform/process.h"

#include "platform/win32/win32.h"

namespace os {

uint32_t currentProcessId() { return GetCurrentProcessId(); }
uint32_t currentThreadId() { return GetCurrentThreadId(); }

bool sessionIdOfProcess(uint32_t processId, uint32_t& sessionId) {
  DWORD session = 0;
  if (!ProcessIdToSessionId(processId, &session)) return false;
  sessionId = session;
  return true;
}

LocalTime localTime() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return LocalTime{now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds};
}

void sleepMilliseconds(uint32_t milliseconds) { Sleep(milliseconds); }

// ntdll's RtlDllShutdownInProgress answers true from the moment ExitProcess has ended
// the other threads; a library being unloaded while the process runs on sees false.
bool processEnding() {
  using ShutdownInProgress = BOOLEAN(WINAPI*)();
  const auto query = reinterpret_cast<ShutdownInProgress>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlDllShutdownInProgress")));
  return query != nullptr && query() != FALSE;
}

}  // namespace os
