// Client workers: start-up and remove announcements, in-order execution, dropped
// requests, bounded shutdown, and the contexts a client leaves behind.
#include "channel/client_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "channel/outbox.h"
#include "channel/protocol.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "runtime/exceptions.h"
#include "tests/rig/fake_pcsc.h"
#include "tests/support/channel_driver.h"
#include "tests/support/trace_capture.h"

namespace {

using namespace vex::test;
using vex::rig::FakePcsc;
using Clock = std::chrono::steady_clock;

Bytes establish(uint32_t client, uint32_t scope = 0) { return wire(3, 26, client, {le32(scope)}); }

class ClientThreadTest : public ::testing::Test {
 protected:
  TraceCapture trace;
  FakePcsc pcsc;
  ChannelDriver channel;
};

TEST_F(ClientThreadTest, AddClientIsAnnouncedOnceWithItsIdAndAZeroItem) {
  const Reply r = channel.addClient(5);
  EXPECT_EQ(r.cls(), CLS_MAINTENANCE);
  EXPECT_EQ(r.cmd(), CMD_RESPONSE_MAINTENANCE_ADD_CLIENT);
  EXPECT_EQ(r.afterSession(), expectedAfterSession(5, {le32(0)}));
  EXPECT_TRUE(channel.quietFor(30));
}

TEST_F(ClientThreadTest, RequestsOfOneClientAreAnsweredInQueueOrder) {
  channel.addClient(5);
  channel.send(establish(5));
  channel.send(wire(3, 28, 5, {handle8(0xDEAD)}));  // unknown context
  channel.send(establish(5));
  const Reply first = channel.next();
  const Reply second = channel.next();
  const Reply third = channel.next();
  EXPECT_EQ(first.cmd(), CMD_RESPONSE_SCARD_ESTABLISH_CONTEXT);
  EXPECT_EQ(second.cmd(), CMD_RESPONSE_SCARD_RELEASE_CONTEXT);
  EXPECT_EQ(second.afterSession(), expectedAfterSession(5, {le32(scard::kInvalidHandle)}));
  EXPECT_EQ(third.cmd(), CMD_RESPONSE_SCARD_ESTABLISH_CONTEXT);
  EXPECT_NE(first.items()[1], third.items()[1]);
}

TEST_F(ClientThreadTest, DroppedRequestsGetNoResponseAndTheWorkerGoesOn) {
  static const struct {
    const char* what;
    Bytes request;
    bool traced;
  } cases[] = {
      {"unknown command 22", wire(3, 22, 5, {le32(0)}), true},
      {"odd command", wire(3, 27, 5, {le32(0)}), true},
      {"establish without scope", wire(3, 26, 5), false},
      {"scope longer than 4 bytes", wire(3, 26, 5, {Bytes(5, 0)}), false},
      {"context longer than 8 bytes", wire(3, 28, 5, {Bytes(9, 0)}), false},
      {"list readers without length", wire(3, 30, 5, {handle8(1)}), false},
      {"connect without protocols", wire(3, 16, 5, {handle8(1), text("R"), le32(2)}), false},
      {"transmit flag of 4 bytes",
       wire(3, 24, 5, {handle8(1), concat({le32(2), le32(8)}), le32(0), Bytes{0, 0xA4, 0, 0, 0}, le32(258)}), false},
      {"transmit without receive length",
       wire(3, 24, 5, {handle8(1), concat({le32(2), le32(8)}), Bytes{0}, Bytes{0, 0xA4, 0, 0, 0}}), false},
  };
  channel.addClient(5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    channel.send(c.request);
    EXPECT_TRUE(channel.quietFor(20));
  }
  EXPECT_EQ(channel.call(establish(5)).cmd(), CMD_RESPONSE_SCARD_ESTABLISH_CONTEXT);
  EXPECT_EQ(pcsc.establishCalls(), 1);  // no PC/SC call for any dropped request
  EXPECT_TRUE(trace.contains("Error invalid request"));
}

TEST_F(ClientThreadTest, RemoveRequestIsAnsweredAndTheWorkerIsGoneBeforeRequestReturns) {
  channel.addClient(5);
  const Reply r = channel.deliver(wire(3, 8, 5));
  EXPECT_EQ(r.cmd(), CMD_RESPONSE_MAINTENANCE_REMOVE_CLIENT);
  EXPECT_EQ(r.afterSession(), expectedAfterSession(5, {le32(0)}));
  channel.send(establish(5));
  EXPECT_TRUE(channel.quietFor(50));
}

TEST_F(ClientThreadTest, WorkerWithIdZeroEndsWithoutARemoveResponse) {
  channel.addClient(0);
  EXPECT_TRUE(channel.deliver(wire(3, 8, 0)).empty());
  EXPECT_TRUE(channel.quietFor(30));
}

TEST_F(ClientThreadTest, DestroyingAnIdleWorkerWakesItToAnswerWithARemoveResponse) {
  COutBox& box = channel.parser.outBox();
  {
    CClientThread worker(box, 9);
    worker.init();
    while (box.isEmpty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(box.pop()->getCommand(), CMD_RESPONSE_MAINTENANCE_ADD_CLIENT);
  }
  std::unique_ptr<CMessage> last = box.pop();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->getCommand(), CMD_RESPONSE_MAINTENANCE_REMOVE_CLIENT);
  EXPECT_EQ(last->getClientId(), 9u);
  EXPECT_TRUE(box.isEmpty());
}

TEST_F(ClientThreadTest, PushBeforeInitAndSecondInitRaise) {
  CClientThread worker(channel.parser.outBox(), 3);
  EXPECT_THROW(worker.push(std::make_unique<CMessage>(CLS_SCARD, 26, 3)), CNotInitializedException);
  worker.init();
  EXPECT_THROW(worker.init(), CLockableException);
}

// A worker whose thread is inside a PC/SC call is given up after about 30 ms; the late
// result never reaches the outbox, and the thread still releases its client's contexts
// when the call returns.
TEST_F(ClientThreadTest, WorkerBlockedInACallStopsInBoundedTimeAndDropsItsLateResult) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows terminates the thread inside the call; this is the POSIX give-up path";
#endif
  channel.addClient(5);
  const Reply established = channel.call(establish(5));
  const uint32_t context = established.u32(30);
  channel.call(wire(3, 16, 5, {handle8(context), text("Fake 0"), le32(2), le32(3)}));
  pcsc.addReader("Fake 0");
  const Reply connected = channel.call(wire(3, 16, 5, {handle8(context), text("Fake 0"), le32(2), le32(3)}));
  ASSERT_EQ(connected.result(), 0u);
  const Bytes card = connected.items()[1];

  pcsc.holdCalls(true);
  channel.send(wire(3, 12, 5, {card}));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the worker is inside the call
  const auto start = Clock::now();
  const Reply r = channel.deliver(wire(3, 8, 5));
  const auto took = Clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(500));  // about 30 ms; generous for sanitizers
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(pcsc.openContexts().count(context), 1u);

  pcsc.holdCalls(false);  // the call returns into a worker that is gone
  for (int i = 0; i < 500 && !pcsc.openContexts().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(pcsc.openContexts().empty());
  EXPECT_TRUE(channel.quietFor(50));
}

// Where a thread given up is ended by force (Windows), it never gets to release its
// client's contexts: the worker that ends it releases them, at once.
TEST_F(ClientThreadTest, WorkerEndedByForceInsideACallStillHasItsContextsReleased) {
  if (!os::terminationEndsThreads()) GTEST_SKIP() << "threads are given up here, not ended";
  pcsc.addReader("Fake 0");
  channel.addClient(5);
  const uint32_t context = channel.call(establish(5)).u32(30);
  const uint32_t kept = channel.call(establish(5)).u32(30);
  const Reply connected = channel.call(wire(3, 16, 5, {handle8(context), text("Fake 0"), le32(2), le32(3)}));
  ASSERT_EQ(connected.result(), 0u);
  ASSERT_EQ(pcsc.openContexts(), (std::set<uint32_t>{context, kept}));

  pcsc.holdCalls(true);
  channel.send(wire(3, 12, 5, {connected.items()[1]}));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the worker is inside the call
  const auto start = Clock::now();
  EXPECT_TRUE(channel.deliver(wire(3, 8, 5)).empty());
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_TRUE(pcsc.openContexts().empty());
  pcsc.holdCalls(false);
  EXPECT_TRUE(channel.quietFor(50));
}

// A trace lookup that, once armed, holds the record of every thread but the test's and
// the channel thread's for ever: a worker is then inside a trace record, holding the
// writer's lock, when it is ended by force.
struct HeldTraceFile {
  static inline std::string path;
  static inline std::atomic<bool> armed{false};
  static inline std::atomic<bool> holding{false};
  static inline std::atomic<uint32_t> testThread{0};
  static inline std::atomic<uint32_t> channelThread{0};
  static bool lookup(const char*, std::string& name) {
    const uint32_t self = os::currentThreadId();
    while (armed.load() && self != testThread.load() && self != channelThread.load()) {
      holding = true;
      os::sleepMilliseconds(1000);
    }
    name = path;
    return true;
  }
};

// The channel thread: removes the client, which ends its worker, then writes a record.
uint32_t removeClientFiveAndTrace(void* channel) {
  HeldTraceFile::channelThread = os::currentThreadId();
  static_cast<ChannelDriver*>(channel)->deliver(wire(3, 8, 5));
  gTrace.write("channel thread after the removal");
  return 0;
}

TEST(ClientThreadEndedByForce, InsideATraceRecordLeavesLaterRecordsWritten) {
  if (!os::terminationEndsThreads()) GTEST_SKIP() << "threads are given up here, not ended";
  FakePcsc pcsc;
  ChannelDriver channel;
  channel.addClient(5);
  HeldTraceFile::path = (std::filesystem::temp_directory_path() /
                         ("vex-held-trace-" + std::to_string(os::currentProcessId()) + ".log"))
                            .string();
  std::filesystem::remove(HeldTraceFile::path);
  HeldTraceFile::testThread = os::currentThreadId();
  const CTraceFile::NameLookup replaced = gTrace.setLookup(&HeldTraceFile::lookup);
  HeldTraceFile::armed = true;

  channel.send(establish(5));  // the worker's establish trace stops inside its record
  for (int i = 0; i < 2000 && !HeldTraceFile::holding.load(); ++i) os::sleepMilliseconds(1);
  ASSERT_TRUE(HeldTraceFile::holding.load());
  os::Handle channelThread = os::createThread(&removeClientFiveAndTrace, &channel);
  ASSERT_NE(channelThread, nullptr);
  if (os::waitForSingleObject(channelThread, 5000) != os::WaitResult::Signalled) {
    ADD_FAILURE() << "the channel thread blocks on the trace lock of the ended worker";
    std::fflush(stdout);
    std::_Exit(1);
  }
  os::closeHandle(channelThread);
  HeldTraceFile::armed = false;
  gTrace.setLookup(replaced);
  gTrace.write("");  // closes the file

  std::ifstream in(HeldTraceFile::path, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  EXPECT_NE(written.find("channel thread after the removal"), std::string::npos) << written;
  std::filesystem::remove(HeldTraceFile::path);
}

TEST_F(ClientThreadTest, RemovedClientReleasesTheContextsItLeftOpen) {
  channel.addClient(5);
  channel.call(establish(5));
  const uint32_t kept = channel.call(establish(5)).u32(30);
  const uint32_t released = channel.call(establish(5)).u32(30);
  EXPECT_EQ(channel.call(wire(3, 28, 5, {handle8(released)})).result(), 0u);
  EXPECT_EQ(pcsc.openContexts().size(), 2u);
  EXPECT_EQ(pcsc.openContexts().count(kept), 1u);

  channel.send(wire(3, 8, 5));
  EXPECT_TRUE(pcsc.openContexts().empty());
  EXPECT_EQ(pcsc.releaseCalls(), 3);  // the client's one release, then the two left open
}

TEST(ClientThreadLifetime, ParserDestroyedWithOpenContextsReleasesThem) {
  FakePcsc pcsc;
  {
    ChannelDriver channel;
    channel.addClient(1);
    channel.addClient(2);
    channel.call(establish(1));
    channel.call(establish(2));
    EXPECT_EQ(pcsc.openContexts().size(), 2u);
  }
  EXPECT_TRUE(pcsc.openContexts().empty());
}

}  // namespace
