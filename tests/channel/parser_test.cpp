// Parser dispatch and the one-reply-per-delivery rule.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "channel/parser.h"
#include "channel/protocol.h"
#include "runtime/allocation.h"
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

TEST(ParserLifetime, DestructionFreesQueuedMessages) {
  auto parser = std::make_unique<Parser>();
  parser->init();
  parser->outBox().push(std::make_unique<CMessage>(CLS_SCARD, CMD_RESPONSE_SCARD_STATUS, 2));
  parser.reset();
}

}  // namespace
