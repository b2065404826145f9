// The engine through the real Windows PC/SC binding into the WinSCard double (Windows
// under Wine, both bitnesses): handles above 4 GiB, values the binding never gave out, the
// value 0 as NULL, a transaction that another context holds, and a service that stops
// with its last reader.
// The command, worker and monitor suites run the same way (FakePcsc); these need what
// only the double can do.
#include <gtest/gtest.h>

#include "channel/protocol.h"
#include "platform/pcsc.h"
#include "tests/rig/fake_pcsc.h"
#include "tests/rig/winscard_double/control.h"
#include "tests/support/channel_driver.h"
#include "tests/support/trace_capture.h"

namespace {

using namespace vex::test;
using vex::rig::FakePcsc;
namespace pcsc = os::pcsc;

constexpr uint32_t kClient = 3;
// 64-bit Windows keeps the service's handles in a table; 32-bit passes them through.
constexpr bool kHandleTable = sizeof(void*) > sizeof(uint32_t);
const Bytes kSelect = {0x00, 0xA4, 0x04, 0x00, 0x00};

class WinscardBindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(FakePcsc::throughTheBinding());
    pcsc.addReader("Double A", scard::kStatePresent, {0x3B, 0x00});
    channel.addClient(kClient);
  }
  Reply call(uint32_t client, uint8_t cmd, const std::vector<Bytes>& items) {
    return channel.call(wire(3, cmd, client, items));
  }
  Reply transmit(uint32_t client, uint32_t card) {
    return call(client, 24, {handle8(card), concat({le32(2), le32(8)}), Bytes{0}, kSelect, le32(258)});
  }

  TraceCapture trace;
  FakePcsc pcsc;
  ChannelDriver channel;
};

TEST_F(WinscardBindingTest, HandlesAboveFourGigabytesServeAWholeSession) {
  if (!kHandleTable) GTEST_SKIP() << "32-bit Windows has no handles above 4 GiB";
  vexDoubleUseWideHandles(1);
  pcsc.setAnswer({0x61, 0x10});
  Reply r = call(kClient, 26, {le32(2)});
  ASSERT_EQ(r.result(), 0u);
  const uint32_t context = r.u32(30);
  EXPECT_EQ(r.afterSession(), expectedAfterSession(kClient, {le32(0), handle8(context)}));

  r = call(kClient, 16, {handle8(context), text("Double A"), le32(2), le32(3)});
  ASSERT_EQ(r.result(), 0u);
  const uint32_t card = r.u32(30);
  EXPECT_EQ(r.afterSession(), expectedAfterSession(kClient, {le32(0), handle8(card), le32(2)}));

  static const struct {
    uint8_t cmd;
    std::vector<Bytes> extra;  // items after the card handle
    std::vector<Bytes> expected;
  } cases[] = {
      {34, {}, {le32(0)}},
      {32, {le32(0x90303), le32(32)}, {le32(0), Bytes{0x03, 0xA5, 0x5A, 0x01}}},
      {12, {}, {le32(0)}},
      {24, {concat({le32(2), le32(8)}), Bytes{0}, kSelect, le32(258)}, {le32(0), Bytes{0x61, 0x10}}},
      {14, {le32(0)}, {le32(0)}},
      {20, {le32(2), le32(3), le32(0)}, {le32(0), le32(2)}},
      {18, {le32(0)}, {le32(0)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.cmd});
    std::vector<Bytes> items = {handle8(card)};
    items.insert(items.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(call(kClient, c.cmd, items).afterSession(), expectedAfterSession(kClient, c.expected));
  }
  const Reply listed = call(kClient, 30, {handle8(context), le32(0xFFFFFFFF)});
  EXPECT_EQ(listed.afterSession(), expectedAfterSession(kClient, {le32(0), concat({text("Double A"), Bytes{0}})}));
  EXPECT_EQ(pcsc.outstandingAllocations(), 0u);
  EXPECT_EQ(call(kClient, 28, {handle8(context)}).result(), 0u);
  EXPECT_TRUE(pcsc.openContexts().empty());
}

// Values the binding did not give out, or no longer knows, never reach the service.
TEST_F(WinscardBindingTest, UnknownHandleValuesAnswerInvalidHandleWithoutACall) {
  if (!kHandleTable) GTEST_SKIP() << "32-bit Windows passes every value to the service";
  vexDoubleUseWideHandles(1);
  const uint32_t context = call(kClient, 26, {le32(2)}).u32(30);
  const uint32_t card = call(kClient, 16, {handle8(context), text("Double A"), le32(2), le32(3)}).u32(30);
  const uint32_t lowHalf = *pcsc.openContexts().begin();  // what cutting the handle gave
  ASSERT_NE(lowHalf, context);
  const uint32_t released = call(kClient, 26, {le32(2)}).u32(30);
  ASSERT_EQ(call(kClient, 28, {handle8(released)}).result(), 0u);
  channel.addClient(kClient + 1);
  const uint32_t otherClientsContext = call(kClient + 1, 26, {le32(2)}).u32(30);
  channel.deliver(wire(3, 8, kClient + 1));  // its worker releases what it left open

  static const struct {
    const char* what;
    uint8_t cmd;
    uint32_t handle;
  } cases[] = {
      {"the low half of the service's handle", 28, lowHalf},
      {"never given out", 30, 0x7654321},
      {"a released context", 30, released},
      {"a context of a removed client", 30, otherClientsContext},
      {"a context used as a card", 34, context},
      {"a card used as a context", 30, card},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Bytes> items = {handle8(c.handle)};
    if (c.cmd == 30) items.push_back(le32(0));
    const uint32_t callsBefore = vexDoubleCalls();
    const Reply r = call(kClient, c.cmd, items);
    EXPECT_EQ(r.afterSession(), expectedAfterSession(kClient, {le32(scard::kInvalidHandle)}));
    EXPECT_EQ(vexDoubleCalls(), callsBefore);
  }
  EXPECT_EQ(transmit(kClient, card).result(), 0u);  // the known ones still work
}

// The wire value 0 is NULL: listing readers with it lists every reader (and the list is
// freed with NULL), and every other call gets WinSCard's own answer to NULL.
TEST_F(WinscardBindingTest, HandleZeroReachesWinscardAsNull) {
  vexDoubleUseWideHandles(1);  // on 64-bit Windows the handle table is in use
  const Bytes list = concat({text("Double A"), Bytes{0}});
  const auto needed = static_cast<uint32_t>(list.size());
  const Bytes invalid = le32(scard::kInvalidHandle);
  const struct {
    const char* what;
    uint8_t cmd;
    std::vector<Bytes> items;
    std::vector<Bytes> expected;
    uint32_t calls;  // WinSCard calls the request makes
  } cases[] = {
      {"list, allocated by the service", 30, {handle8(0), le32(0xFFFFFFFF)}, {le32(0), list}, 2},
      {"list, the length only", 30, {handle8(0), le32(0)}, {le32(0), le32(needed)}, 1},
      {"list into a buffer", 30, {handle8(0), le32(needed)}, {le32(0), list}, 1},
      {"list into a short buffer", 30, {handle8(0), le32(needed - 1)}, {le32(scard::kInsufficientBuffer)}, 1},
      {"release", 28, {handle8(0)}, {invalid}, 1},
      {"connect", 16, {handle8(0), text("Double A"), le32(2), le32(3)}, {invalid}, 1},
      {"status", 34, {handle8(0)}, {invalid}, 1},
      {"attribute", 32, {handle8(0), le32(0x90303), le32(32)}, {invalid}, 1},
      {"begin transaction", 12, {handle8(0)}, {invalid}, 1},
      {"end transaction", 14, {handle8(0), le32(0)}, {invalid}, 1},
      {"transmit", 24, {handle8(0), concat({le32(2), le32(8)}), Bytes{0}, kSelect, le32(258)}, {invalid}, 1},
      {"reconnect", 20, {handle8(0), le32(2), le32(3), le32(0)}, {invalid}, 1},
      {"disconnect", 18, {handle8(0), le32(0)}, {invalid}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t callsBefore = vexDoubleCalls();
    EXPECT_EQ(call(kClient, c.cmd, c.items).afterSession(), expectedAfterSession(kClient, c.expected));
    EXPECT_EQ(vexDoubleCalls() - callsBefore, c.calls) << "WinSCard was not asked";
  }
  EXPECT_EQ(pcsc.outstandingAllocations(), 0u) << "the list was not freed with NULL";

  // The monitor's own calls.
  uint32_t callsBefore = vexDoubleCalls();
  EXPECT_EQ(pcsc::machineService().getStatusChange(0, 0, nullptr, 0), scard::kInvalidHandle);
  EXPECT_EQ(pcsc::machineService().cancel(0), scard::kInvalidHandle);
  EXPECT_EQ(vexDoubleCalls() - callsBefore, 2u);

  pcsc.removeReader("Double A");
  callsBefore = vexDoubleCalls();
  EXPECT_EQ(call(kClient, 30, {handle8(0), le32(0xFFFFFFFF)}).afterSession(),
            expectedAfterSession(kClient, {le32(scard::kNoReadersAvailable)}));
  EXPECT_EQ(vexDoubleCalls() - callsBefore, 1u);
}

TEST_F(WinscardBindingTest, BeginTransactionWaitsForAnotherContextAndHoldsUpOnlyItsClient) {
  const uint32_t context = call(kClient, 26, {le32(2)}).u32(30);
  const uint32_t card = call(kClient, 16, {handle8(context), text("Double A"), le32(2), le32(3)}).u32(30);
  uint32_t other = 0, otherCard = 0, protocol = 0;
  ASSERT_EQ(pcsc::machineService().establishContext(pcsc::kScopeSystem, other), 0u);
  ASSERT_EQ(
      pcsc::machineService().connect(other, "Double A", pcsc::kShareShared, 3, otherCard, protocol),
      0u);
  ASSERT_EQ(pcsc::machineService().beginTransaction(otherCard), 0u);

  channel.send(wire(3, 12, kClient, {handle8(card)}));
  EXPECT_TRUE(channel.quietFor(300));  // blocked behind the other context
  channel.addClient(kClient + 1);
  const Reply served = call(kClient + 1, 26, {le32(0)});
  EXPECT_EQ(served.clientId(), kClient + 1);
  EXPECT_EQ(served.result(), 0u);

  ASSERT_EQ(pcsc::machineService().endTransaction(otherCard, pcsc::kLeaveCard), 0u);
  const Reply begun = channel.next();
  EXPECT_EQ(begun.cmd(), CMD_RESPONSE_SCARD_BEGIN_TRANSACTION);
  EXPECT_EQ(begun.afterSession(), expectedAfterSession(kClient, {le32(0)}));
  // Now the client holds it: the other context waits until the client ends it.
  EXPECT_EQ(call(kClient, 14, {handle8(card), le32(0)}).result(), 0u);
  EXPECT_EQ(pcsc::machineService().beginTransaction(otherCard), 0u);
  EXPECT_EQ(pcsc::machineService().endTransaction(otherCard, pcsc::kLeaveCard), 0u);
  EXPECT_EQ(pcsc::machineService().releaseContext(other), 0u);
}

TEST_F(WinscardBindingTest, ServiceThatStopsWithItsLastReaderAnswersItsStopCodes) {
  pcsc.stopServiceWithLastReader(true);
  const uint32_t context = call(kClient, 26, {le32(2)}).u32(30);
  const uint32_t card = call(kClient, 16, {handle8(context), text("Double A"), le32(2), le32(3)}).u32(30);
  channel.send(wire(2, 10, 0));
  EXPECT_EQ(channel.next().count(), 2u + 5);  // the monitor's first report
  EXPECT_TRUE(channel.quietFor(300));         // the monitor is in its next wait

  pcsc.removeReader("Double A");
  const Reply stopped = channel.next();  // the monitor's wait in progress
  EXPECT_EQ(stopped.cmd(), CMD_RESPONSE_SCARD_GET_STATUS_CHANGE);
  EXPECT_EQ(stopped.afterSession(), expectedAfterSession(0, {le32(scard::kServiceStopped)}));
  channel.send(wire(2, 11, 0));  // so that only the client answers from here on

  EXPECT_EQ(transmit(kClient, card).result(), scard::kServiceStopped);
  EXPECT_EQ(call(kClient, 30, {handle8(context), le32(0xFFFFFFFF)}).result(), scard::kServiceStopped);
  EXPECT_EQ(call(kClient, 26, {le32(2)}).result(), scard::kNoService);
  pcsc.addReader("Double A");
  EXPECT_EQ(call(kClient, 26, {le32(2)}).result(), 0u);
  EXPECT_EQ(transmit(kClient, card).result(), scard::kInvalidHandle);  // a card of before
}

}  // namespace
