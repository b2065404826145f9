// Client workers: start-up and remove announcements, in-order execution, dropped
// requests, bounded shutdown, and the contexts a client leaves behind.
#include "channel/client_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "channel/outbox.h"
#include "channel/protocol.h"
#include "runtime/exceptions.h"
#include "tests/rig/fake_pcsc.h"
#include "tests/support/channel_driver.h"
#include "tests/support/timed_call.h"
#include "tests/support/trace_capture.h"

namespace {

using namespace vex::test;
using vex::rig::FakePcsc;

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

// A worker whose thread is inside a PC/SC call is given up after about 30 ms: the removal
// returns to the host at once, also when the whole service hangs (a stopped daemon, a hung
// WinSCard: the release of the client's contexts would not return either), and nothing on
// the host's thread calls the service. The late result never reaches the outbox, and the
// thread releases its client's contexts once the service answers again.
TEST(ClientThreadStop, WorkerInsideACallIsGivenUpAndReleasesItsContextsOnceTheCallReturns) {
  static const struct {
    const char* what;
    bool wholeServiceHangs;
  } cases[] = {
      {"its call held", false},
      {"the whole service hung", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakePcsc pcsc;
    pcsc.addReader("Fake 0");
    auto channel = std::make_unique<ChannelDriver>();
    channel->addClient(5);
    const uint32_t context = channel->call(establish(5)).u32(30);
    const uint32_t kept = channel->call(establish(5)).u32(30);
    const Reply connected = channel->call(wire(3, 16, 5, {handle8(context), text("Fake 0"), le32(2), le32(3)}));
    ASSERT_EQ(connected.result(), 0u);

    pcsc.holdCalls(true);
    channel->send(wire(3, 12, 5, {connected.items()[1]}));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the worker is inside the call
    ASSERT_EQ(pcsc.callsInProgress(), 1);
    if (c.wholeServiceHangs) pcsc.hangCalls(true);
    Reply removed;
    const auto took = timeCallThatMayHang([&] { removed = channel->deliver(wire(3, 8, 5)); }, [&] {
      pcsc.hangCalls(false);
      pcsc.holdCalls(false);
    });
    ASSERT_TRUE(took.has_value()) << "the removal waits for the service";
    EXPECT_LT(*took, std::chrono::milliseconds(200));  // about 30 ms
    std::printf("removal returned after %.1f ms\n", std::chrono::duration<double, std::milli>(*took).count());
    EXPECT_TRUE(removed.empty());

    // The call has been let go: it returns into a worker that is gone.
    for (int i = 0; i < 1000 && (pcsc.callsInProgress() != 0 || !pcsc.openContexts().empty()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(pcsc.openContexts().empty()) << "context " << context << " or " << kept << " left open";
    EXPECT_TRUE(channel->quietFor(50));
    channel.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the thread ends
  }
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
