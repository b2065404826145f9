// The trace file on Windows where the name leads to something that is no file: a named
// pipe whose server never reads would block every record once its buffer is full.
#include "platform/win32/win32.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/process.h"
#include "platform/thread.h"
#include "runtime/trace.h"

namespace {

std::string gName;

bool testLookup(const char*, std::string& name) {
  if (gName.empty()) return false;
  name = gName + '\0';
  return true;
}

uint32_t writeRecords(void* trace) {
  const std::string big(4096, 'x');
  for (int i = 0; i < 4; ++i) static_cast<CTraceFile*>(trace)->write("into a pipe? ") << big;
  return 0;
}

TEST(TraceWin32Test, ANamedPipeAtThePathNeverBlocksAndGetsNothing) {
  const std::string name = "\\\\.\\pipe\\vex-trace-test-" + std::to_string(os::currentProcessId());
  HANDLE server = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT,
                                   1, 1024, 1024, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  CTraceFile trace("k", &testLookup);
  gName = name;
  os::Handle thread = os::createThread(&writeRecords, &trace);
  ASSERT_NE(thread, nullptr);
  if (os::waitForSingleObject(thread, 5000) != os::WaitResult::Signalled) {
    ADD_FAILURE() << "a record blocks writing into a pipe";
    std::fflush(stdout);
    std::_Exit(1);
  }
  os::closeHandle(thread);
  DWORD waiting = 0;
  // Nothing was written: the pipe has no bytes (or was never connected).
  if (PeekNamedPipe(server, nullptr, 0, nullptr, &waiting, nullptr)) {
    EXPECT_EQ(waiting, 0u);
  }
  CloseHandle(server);
  gName.clear();
}

}  // namespace
