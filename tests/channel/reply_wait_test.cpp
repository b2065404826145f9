// The bounded reply wait of Parser::response, through the Parser as an adapter drives it,
// against the scriptable double: a result ready within its request's window is the reply
// to that very delivery, the reply is still the oldest queued message, and no request
// makes the channel thread wait longer than its window or after it has been dealt with.
// The bounds checked are many times the time the code needs, so a loaded machine cannot
// fail them; speed itself is measured by the reply_wait_table benchmark.
#include "channel/reply_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "channel/protocol.h"
#include "tests/rig/fake_pcsc.h"
#include "tests/support/channel_driver.h"
#include "tests/support/environment.h"

namespace {

using namespace vex::test;
using vex::rig::FakePcsc;
using Clock = std::chrono::steady_clock;

constexpr char kLongWindow[] = "1000000";  // 1 s, the largest: a wait not cut short shows
constexpr double kAtOnceMs = 500;          // far above what an answer at once takes

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Bytes transmit(uint32_t client, uint32_t card) {
  return wire(3, 24, client, {handle8(card), concat({le32(2), le32(8)}), Bytes{0}, Bytes{0, 0xB0, 0, 0, 0}, le32(258)});
}

class ReplyWaitTest : public ::testing::Test {
 protected:
  void SetUp() override { pcsc.addReader("Fake A", 0x20, {0x3B, 0x00}); }
  void TearDown() override { pcsc.holdCalls(false); }

  // A Parser whose W is `microseconds` (null: the variable unset).
  void start(const char* microseconds) {
    setEnvironment(kReplyWaitVariable, microseconds);
    channel = std::make_unique<ChannelDriver>();
    setEnvironment(kReplyWaitVariable, nullptr);
  }
  // Adds the client and connects it to the card; returns the card handle.
  uint32_t connected(uint32_t client) {
    channel->addClient(client);
    const uint32_t context = channel->call(wire(3, 26, client, {le32(2)})).u32(30);
    return channel->call(wire(3, 16, client, {handle8(context), text("Fake A"), le32(2), le32(3)})).u32(30);
  }
  void waitUntilQueued() {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (channel->parser.outBox().isEmpty() && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  FakePcsc pcsc;  // outlives the Parser and its workers
  std::unique_ptr<ChannelDriver> channel;
};

TEST_F(ReplyWaitTest, ResultReadyWithinItsWindowIsTheReplyToItsOwnDelivery) {
  start(kLongWindow);
  const uint32_t card1 = connected(1);
  const uint32_t card2 = connected(2);
  // Interleaved clients: every delivery's reply is its own result, one exchange each.
  static const struct {
    uint32_t client;
    uint8_t command;
  } steps[] = {{1, 24}, {2, 24}, {2, 34}, {1, 34}, {1, 24}};
  for (const auto& step : steps) {
    const uint32_t card = step.client == 1 ? card1 : card2;
    const Bytes request = step.command == 24 ? transmit(step.client, card) : wire(3, 34, step.client, {handle8(card)});
    const Reply r = channel->deliver(request);
    EXPECT_EQ(r.cmd(), step.command + 1) << "client " << step.client;
    EXPECT_EQ(r.clientId(), step.client);
    EXPECT_EQ(r.result(), 0u);
  }
  // The remove answer is queued before request() returns: still one exchange.
  EXPECT_EQ(channel->deliver(wire(3, 8, 2)).cmd(), CMD_RESPONSE_MAINTENANCE_REMOVE_CLIENT);
  const auto started = Clock::now();
  EXPECT_TRUE(channel->poll().empty());  // nothing in flight: answered at once
  EXPECT_LT(millisecondsSince(started), kAtOnceMs);
}

TEST_F(ReplyWaitTest, AnyQueuedMessageEndsTheWaitAndTheOldestIsTheReply) {
  start(kLongWindow);
  const uint32_t card = connected(1);
  channel->send(wire(2, 10, 0));  // the status monitor
  ASSERT_EQ(channel->next().cmd(), CMD_RESPONSE_SCARD_GET_STATUS_CHANGE);

  pcsc.holdCalls(true);
  std::thread change([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pcsc.setReaderState("Fake A", 0x10);
  });
  const auto started = Clock::now();
  const Reply first = channel->deliver(transmit(1, card));  // held: the report comes first
  const double waitedMs = millisecondsSince(started);
  change.join();
  EXPECT_EQ(first.cmd(), CMD_RESPONSE_SCARD_GET_STATUS_CHANGE);
  EXPECT_LT(waitedMs, kAtOnceMs);

  pcsc.holdCalls(false);
  const Reply second = channel->poll();  // within the transmit's window: waits for it
  EXPECT_EQ(second.cmd(), CMD_RESPONSE_SCARD_TRANSMIT);
  EXPECT_EQ(second.afterSession(), expectedAfterSession(1, {le32(0), Bytes{0x90, 0x00}}));
  channel->send(wire(2, 11, 0));
}

TEST_F(ReplyWaitTest, RequestDealtWithWithoutReplyClosesItsWindow) {
  start(kLongWindow);
  const uint32_t card = connected(1);
  static const struct {
    const char* what;
    Bytes request;
  } cases[] = {
      {"malformed: flag item of 4 bytes", wire(3, 24, 1, {handle8(card), Bytes(8, 0), le32(0), Bytes{0}, le32(258)})},
      {"malformed: item missing", wire(3, 32, 1, {handle8(card)})},
      {"unknown command", wire(3, 40, 1, {handle8(card)})},
      {"no such client", transmit(9, card)},
  };
  for (const auto& c : cases) {
    const auto started = Clock::now();
    EXPECT_TRUE(channel->deliver(c.request).empty()) << c.what;
    EXPECT_LT(millisecondsSince(started), kAtOnceMs) << c.what;
  }
}

TEST_F(ReplyWaitTest, RemovedWorkerClosesTheWindowsOfTheRequestsItNeverAnswers) {
  start(kLongWindow);
  const uint32_t card = connected(1);
  pcsc.holdCalls(true);
  channel->send(transmit(1, card));                    // the worker stays inside this call
  channel->send(wire(3, 26, 1, {le32(2)}));            // queued behind it
  const auto started = Clock::now();
  const Reply removed = channel->deliver(wire(3, 8, 1));  // the worker is given up
  EXPECT_TRUE(removed.empty());
  EXPECT_TRUE(channel->poll().empty());
  EXPECT_LT(millisecondsSince(started), kAtOnceMs);
  // On POSIX the given-up thread finishes its call in the double: let it, before the
  // double goes.
  pcsc.holdCalls(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

TEST_F(ReplyWaitTest, BlockedRequestCostsTheChannelThreadItsWindowOnce) {
  start("300000");  // 300 ms
  const uint32_t card = connected(1);
  pcsc.holdCalls(true);  // a transaction another program holds
  auto started = Clock::now();
  EXPECT_TRUE(channel->deliver(wire(3, 12, 1, {handle8(card)})).empty());
  EXPECT_GE(millisecondsSince(started), 250.0);  // it did wait for the answer, up to W

  started = Clock::now();
  for (int poll = 0; poll < 20; ++poll) EXPECT_TRUE(channel->poll().empty());
  EXPECT_LT(millisecondsSince(started), 250.0);  // later polls are answered at once

  pcsc.holdCalls(false);
  EXPECT_EQ(channel->next().cmd(), CMD_RESPONSE_SCARD_BEGIN_TRANSACTION);
}

TEST_F(ReplyWaitTest, WaitOffAnswersEachDeliveryWithWhatIsQueuedAtThatMoment) {
  start("0");
  const uint32_t card = connected(1);
  pcsc.holdCalls(true);
  std::vector<Bytes> replies;
  replies.push_back(channel->deliver(transmit(1, card)).afterSession());
  replies.push_back(channel->poll().afterSession());
  pcsc.holdCalls(false);
  waitUntilQueued();
  replies.push_back(channel->poll().afterSession());
  replies.push_back(channel->poll().afterSession());
  const Bytes empty = expectedAfterSession(0, {});
  const std::vector<Bytes> expected = {empty, empty, expectedAfterSession(1, {le32(0), Bytes{0x90, 0x00}}), empty};
  EXPECT_EQ(replies, expected);
}

TEST(ReplyWaitEnvironmentTest, BoundIsReadInMicrosecondsDefaultedAndCapped) {
  static const struct {
    const char* value;  // null: unset
    long long microseconds;
  } cases[] = {
      {nullptr, kDefaultReplyWait.count()}, {"", kDefaultReplyWait.count()},
      {"0", 0},                             {"1500", 1500},
      {"12ms", kDefaultReplyWait.count()},  {"-1", kDefaultReplyWait.count()},
      {"99999999999999999999", kMaxReplyWait.count()},
  };
  for (const auto& c : cases) {
    setEnvironment(kReplyWaitVariable, c.value);
    EXPECT_EQ(replyWaitFromEnvironment().count(), c.microseconds) << (c.value ? c.value : "unset");
  }
  setEnvironment(kReplyWaitVariable, nullptr);
}

}  // namespace
