// Parser dispatch and the one-reply-per-delivery rule.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "channel/parser.h"
#include "channel/protocol.h"
#include "runtime/allocation.h"
#include "tests/rig/fake_pcsc.h"
#include "tests/support/channel_driver.h"
#include "tests/support/trace_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes delivery(uint8_t cls, uint8_t cmd, uint32_t clientId) {
  Bytes wire = {cls, cmd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '#'};
  for (int i = 0; i < 4; ++i) wire[6 + i] = static_cast<uint8_t>(clientId >> (8 * i));
  return wire;
}

struct Reply {
  uint8_t cls, cmd;
  uint32_t clientId;
  uint32_t length;
};

Reply roundTrip(Parser& parser, const Bytes& wire) {
  parser.request(wire.data(), static_cast<uint32_t>(wire.size()));
  SerializedMessage out = parser.response();
  EXPECT_GE(out.length, 19u);
  CMessage reply(out.bytes.get(), out.length);
  return {reply.getClass(), reply.getCommand(), reply.getClientId(), out.length};
}

class ParserTest : public ::testing::Test {
 protected:
  void SetUp() override { parser.init(); }
  vex::test::TraceCapture trace;
  Parser parser;
};

TEST_F(ParserTest, InitTracesAndSecondInitOnlyTraces) {
  EXPECT_TRUE(trace.contains("in The Parser::init \n") || trace.contains("in The Parser::init \r\n"));
  EXPECT_NO_THROW(parser.init());
}

TEST_F(ParserTest, EmptyDeliveryIsAnsweredWithTheEmptyMessage) {
  const Reply r = roundTrip(parser, delivery(CLS_EMPTY, CMD_EMPTY, 0));
  EXPECT_EQ(r.cls, CLS_EMPTY);
  EXPECT_EQ(r.cmd, CMD_EMPTY);
  EXPECT_EQ(r.clientId, 0u);
  EXPECT_EQ(r.length, 19u);
}

TEST_F(ParserTest, MalformedDeliveryIsDroppedSilentlyAndStillAnswered) {
  const Bytes cut = {3, 24, 0, 0};
  const Reply r = roundTrip(parser, cut);
  EXPECT_EQ(r.cmd, CMD_EMPTY);
  parser.request(nullptr, 0);
  EXPECT_EQ(parser.response().length, 19u);
  EXPECT_FALSE(trace.contains("Error"));
}

TEST_F(ParserTest, QueuedResultsComeOutOldestFirstThenTheEmptyMessage) {
  parser.outBox().push(std::make_unique<CMessage>(CLS_SCARD, CMD_RESPONSE_SCARD_CONNECT, 4));
  parser.outBox().push(std::make_unique<CMessage>(CLS_SCARD, CMD_RESPONSE_SCARD_TRANSMIT, 5));
  const Bytes poll = delivery(CLS_EMPTY, CMD_EMPTY, 0);

  Reply r = roundTrip(parser, poll);
  EXPECT_EQ(r.cmd, CMD_RESPONSE_SCARD_CONNECT);
  EXPECT_EQ(r.clientId, 4u);
  r = roundTrip(parser, poll);
  EXPECT_EQ(r.cmd, CMD_RESPONSE_SCARD_TRANSMIT);
  EXPECT_EQ(r.clientId, 5u);
  EXPECT_EQ(roundTrip(parser, poll).cmd, CMD_EMPTY);
  EXPECT_TRUE(trace.contains("in The Parser::response, CMD = 11"));
  EXPECT_TRUE(trace.contains("in The Parser::response, CMD = 19"));
}

TEST_F(ParserTest, UnknownClassIsTracedAndAnswered) {
  parser.outBox().push(std::make_unique<CMessage>(CLS_SCARD, CMD_RESPONSE_SCARD_STATUS, 2));
  const Reply r = roundTrip(parser, delivery(9, 1, 0));
  EXPECT_EQ(r.cmd, CMD_RESPONSE_SCARD_STATUS);
  EXPECT_TRUE(trace.contains("Error, parser - request - default"));
}

TEST_F(ParserTest, SmartCardRequestForAnUnknownClientHasNoResult) {
  const Reply r = roundTrip(parser, delivery(CLS_SCARD, CMD_REQUEST_SCARD_ESTABLISH_CONTEXT, 77));
  EXPECT_EQ(r.cmd, CMD_EMPTY);
  EXPECT_TRUE(parser.outBox().isEmpty());
  EXPECT_FALSE(trace.contains("Error"));
}

TEST_F(ParserTest, OtherMaintenanceCommandsAndStopWithoutMonitorDoNothing) {
  for (uint8_t command : {CMD_REQUEST_MAINTENANCE_STOP_STATUS_CHANGE, uint8_t{99}}) {
    EXPECT_EQ(roundTrip(parser, delivery(CLS_MAINTENANCE, command, 0)).cmd, CMD_EMPTY);
  }
  EXPECT_FALSE(trace.contains("Error"));
}

// A request whose items cannot be kept for lack of memory: class, command, client id,
// one 5-byte item (the copy the seam fails), or whatever the case makes of it.
Bytes requestWithOneItem(uint8_t cls, uint8_t cmd, uint32_t clientId, uint32_t declaredItemLength = 5) {
  Bytes wire = {cls, cmd, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, '#'};
  for (int i = 0; i < 4; ++i) {
    wire[6 + i] = static_cast<uint8_t>(clientId >> (8 * i));
    wire[18 + i] = static_cast<uint8_t>(declaredItemLength >> (8 * i));
  }
  return wire;
}

TEST_F(ParserTest, SmartCardRequestThatCannotBeKeptIsAnsweredNoMemoryForItsClient) {
  parser.request(delivery(CLS_MAINTENANCE, CMD_REQUEST_MAINTENANCE_ADD_CLIENT, 5).data(), 19);
  for (int poll = 0; poll < 3000 && parser.outBox().isEmpty(); ++poll)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(parser.outBox().pop()->getCommand(), CMD_RESPONSE_MAINTENANCE_ADD_CLIENT);

  static const struct {
    const char* what;
    Bytes request;
    bool answered;
  } cases[] = {
      {"transmit of client 5", requestWithOneItem(CLS_SCARD, CMD_REQUEST_SCARD_TRANSMIT, 5), true},
      {"client without a worker", requestWithOneItem(CLS_SCARD, CMD_REQUEST_SCARD_TRANSMIT, 6), false},
      {"not a smart-card command", requestWithOneItem(CLS_SCARD, 40, 5), false},
      {"maintenance class", requestWithOneItem(CLS_MAINTENANCE, CMD_REQUEST_MAINTENANCE_ADD_CLIENT, 5), false},
  };
  for (const auto& c : cases) {
    vex::failAllocations(0, 1);
    parser.request(c.request.data(), static_cast<uint32_t>(c.request.size()));
    vex::failAllocations(0, 0);
    const SerializedMessage out = parser.response();
    const Bytes reply(out.bytes.get(), out.bytes.get() + out.length);
    // class 3, the command's response, client 5, one item: SCARD_E_NO_MEMORY
    const Bytes expected = {3, 25, 5, 0, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0, 4, 0, 0, 0, 0x06, 0x00, 0x10, 0x80, '#'};
    if (c.answered)
      EXPECT_EQ(Bytes(reply.begin() + 6, reply.end()), Bytes(expected.begin() + 2, expected.end())) << c.what;
    else
      EXPECT_EQ(reply[0], CLS_EMPTY) << c.what;
  }
  // A malformed request stays dropped even when its first item could not be copied: the
  // second of its two declared items runs past the end.
  Bytes twoItems = requestWithOneItem(CLS_SCARD, CMD_REQUEST_SCARD_TRANSMIT, 5);
  twoItems[10] = 2;
  vex::failAllocations(0, 1);
  parser.request(twoItems.data(), static_cast<uint32_t>(twoItems.size()));
  vex::failAllocations(0, 0);
  EXPECT_EQ(roundTrip(parser, delivery(CLS_EMPTY, CMD_EMPTY, 0)).cmd, CMD_EMPTY);
}

// One worker per client id: a repeated add-client starts no second thread and changes
// nothing, the first worker serves the client and a remove ends it.
TEST(ParserClients, RepeatedAddClientKeepsTheOneWorker) {
  using namespace vex::test;
  vex::test::TraceCapture trace;
  vex::rig::FakePcsc pcsc;
  ChannelDriver channel;
  EXPECT_EQ(channel.addClient(5).cmd(), CMD_RESPONSE_MAINTENANCE_ADD_CLIENT);
  for (int i = 0; i < 3; ++i) channel.send(wire(2, 6, 5));
  EXPECT_TRUE(channel.quietFor(100));  // no second announcement
  EXPECT_TRUE(trace.contains("Error CMD_REQUEST_MAINTENANCE_ADD_CLIENT: the client has a worker, id = 5"));
  EXPECT_EQ(channel.call(wire(3, 26, 5, {le32(0)})).result(), 0u);
  EXPECT_EQ(channel.call(wire(3, 8, 5)).cmd(), CMD_RESPONSE_MAINTENANCE_REMOVE_CLIENT);
  channel.send(wire(3, 26, 5, {le32(0)}));
  EXPECT_TRUE(channel.quietFor(100));  // no worker of that id is left
}

// A connection runs at most kMaxClients workers: past it an add-client gets no worker (the
// ones there keep serving), and a worker given up inside a call that has not returned
// still counts until its thread ends.
TEST(ParserClients, WorkersAreCappedPerConnection) {
  using namespace vex::test;
  vex::test::TraceCapture trace;
  vex::rig::FakePcsc pcsc;
  pcsc.addReader("Fake 0", scard::kStatePresent, {0x3B, 0x00});
  ChannelDriver channel;
  const uint32_t cap = Parser::kMaxClients;
  ASSERT_GE(cap, 256u);
  for (uint32_t id = 1; id <= cap + 1; ++id) channel.send(wire(2, 6, id));
  uint32_t announced = 0;
  for (vex::test::Reply r = channel.next(); !r.empty(); r = channel.next(300)) {
    EXPECT_EQ(r.cmd(), CMD_RESPONSE_MAINTENANCE_ADD_CLIENT);
    EXPECT_LE(r.clientId(), cap);
    ++announced;
  }
  EXPECT_EQ(announced, cap);
  EXPECT_TRUE(trace.contains("Error CMD_REQUEST_MAINTENANCE_ADD_CLIENT: no more workers, id = 101"));
  for (const uint32_t id : {1u, cap}) EXPECT_EQ(channel.call(wire(3, 26, id, {le32(0)})).clientId(), id);
  channel.send(wire(3, 26, cap + 1, {le32(0)}));
  EXPECT_TRUE(channel.quietFor(100));

  // A client inside a call that does not return is removed: its thread, given up, still
  // holds its place until the call returns.
  const uint32_t context = channel.call(wire(3, 26, 1, {le32(0)})).u32(30);
  const auto connected = channel.call(wire(3, 16, 1, {handle8(context), text("Fake 0"), le32(2), le32(3)}));
  ASSERT_EQ(connected.result(), 0u);
  pcsc.holdCalls(true);
  channel.send(wire(3, 12, 1, {connected.items()[1]}));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the worker is inside the call
  EXPECT_TRUE(channel.deliver(wire(3, 8, 1)).empty());
  channel.send(wire(2, 6, cap + 2));
  EXPECT_TRUE(channel.quietFor(100));
  pcsc.holdCalls(false);
  for (int i = 0; i < 500 && !pcsc.openContexts().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the thread ends
  const auto added = channel.addClient(cap + 3);
  EXPECT_EQ(added.cmd(), CMD_RESPONSE_MAINTENANCE_ADD_CLIENT);
  EXPECT_EQ(added.clientId(), cap + 3);
}

// A request refused for lack of memory is answered in its turn: after the answers of the
// client's requests before it, which its worker may still be running.
TEST(ParserRefusal, AnswerForMemoryLeavesAfterTheClientsEarlierAnswers) {
  using namespace vex::test;
  vex::rig::FakePcsc pcsc;
  pcsc.addReader("Fake 0", scard::kStatePresent, {0x3B, 0x00});
  ChannelDriver channel;
  channel.addClient(1);
  const uint32_t context = channel.call(wire(3, 26, 1, {le32(0)})).u32(30);
  const auto connected = channel.call(wire(3, 16, 1, {handle8(context), text("Fake 0"), le32(2), le32(3)}));
  ASSERT_EQ(connected.result(), 0u);

  pcsc.holdCalls(true);  // the transmit stays in the worker for a while
  channel.send(wire(3, 24, 1, {connected.items()[1], concat({le32(2), le32(8)}), Bytes{0}, Bytes{0, 0xA4, 0, 0, 0},
                              le32(258)}));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const Bytes status = requestWithOneItem(CLS_SCARD, CMD_REQUEST_SCARD_STATUS, 1);
  vex::failAllocations(0, 1);
  channel.send(status);
  vex::failAllocations(0, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pcsc.holdCalls(false);
  const auto first = channel.next();
  const auto second = channel.next();
  EXPECT_EQ(first.cmd(), CMD_RESPONSE_SCARD_TRANSMIT);
  EXPECT_EQ(first.result(), 0u);
  EXPECT_EQ(second.cmd(), CMD_RESPONSE_SCARD_STATUS);
  EXPECT_EQ(second.afterSession(), expectedAfterSession(1, {le32(scard::kNoMemory)}));
}

TEST(ParserLifetime, DestructionFreesQueuedMessages) {
  auto parser = std::make_unique<Parser>();
  parser->init();
  parser->outBox().push(std::make_unique<CMessage>(CLS_SCARD, CMD_RESPONSE_SCARD_STATUS, 2));
  parser.reset();
}

}  // namespace
