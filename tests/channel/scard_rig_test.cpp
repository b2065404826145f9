// The engine against a real pcscd (tools/with-pcsc-rig.sh) and the project's virtual
// card: commands, transactions held by another program, a card removed inside a
// transaction, the Parser destroyed while workers block, and the status monitor.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "channel/protocol.h"
#include "platform/pcsc.h"
#include "tests/rig/virtual_card.h"
#include "tests/support/channel_driver.h"
#include "tests/support/trace_capture.h"

namespace {

using namespace vex::test;
using vex::rig::CardAnswer;
using vex::rig::VirtualCard;
using Clock = std::chrono::steady_clock;
namespace pcsc = os::pcsc;

constexpr char kReader0[] = "Vex Virtual 00 00";
constexpr char kReader1[] = "Vex Virtual 00 01";
constexpr uint32_t kClient = 4;
const Bytes kSelect = {0x00, 0xA4, 0x04, 0x00, 0x00};

// Waits, with a context of the test's own, until the reader shows (or no longer shows) a card.
bool waitForCard(const char* reader, bool present, int timeoutMs = 5000) {
  uint32_t context = 0;
  if (pcsc::machineService().establishContext(pcsc::kScopeSystem, context) != pcsc::kSuccess)
    return false;
  pcsc::ReaderState state;
  state.reader = reader;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  bool reached = false;
  while (!reached && Clock::now() < deadline) {
    if (pcsc::machineService().getStatusChange(context, 200, &state, 1) == pcsc::kSuccess) {
      reached = ((state.eventState & pcsc::kStatePresent) != 0) == present;
      state.currentState = state.eventState;
    }
  }
  pcsc::machineService().releaseContext(context);
  return reached;
}

class RigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!VirtualCard::insideRig()) GTEST_SKIP() << "needs the PC/SC rig: run under tools/with-pcsc-rig.sh";
    ASSERT_TRUE(card.insert());
    ASSERT_TRUE(waitForCard(kReader0, true));
    channel.addClient(kClient);
    context = channel.call(wire(3, 26, kClient, {le32(2)})).u32(30);
  }
  // The next test must not see this card as still present.
  void TearDown() override {
    if (!card.inserted()) return;
    card.remove();
    waitForCard(kReader0, false);
  }

  uint32_t connect(uint32_t client, uint32_t ctx, const char* reader = kReader0) {
    const Reply r = channel.call(wire(3, 16, client, {handle8(ctx), text(reader), le32(2), le32(3)}));
    EXPECT_EQ(r.result(), 0u);
    return r.u32(30);
  }
  Reply transmit(uint32_t client, uint32_t hCard, const Bytes& apdu, uint32_t receiveLength,
                 bool header = false) {
    std::vector<Bytes> items = {handle8(hCard), concat({le32(2), le32(8)}), Bytes{uint8_t(header)}};
    if (header) items.push_back(concat({le32(0), le32(8)}));
    items.push_back(apdu);
    items.push_back(le32(receiveLength));
    return channel.call(wire(3, 24, client, items));
  }

  TraceCapture trace;
  VirtualCard card{VirtualCard::rigPort()};
  ChannelDriver channel;
  uint32_t context = 0;
};

TEST_F(RigTest, EstablishWithSystemScopeGivesAnEightByteContext) {
  const Reply r = channel.call(wire(3, 26, kClient, {le32(2)}));
  EXPECT_EQ(r.afterSession(), expectedAfterSession(kClient, {le32(0), handle8(r.u32(30))}));
}

TEST_F(RigTest, ListReadersInItsThreeBufferModes) {
  const Bytes list = concat({text(kReader0), text(kReader1), Bytes{0}});
  Reply r = channel.call(wire(3, 30, kClient, {handle8(context), le32(0xFFFFFFFF)}));
  EXPECT_EQ(r.afterSession(), expectedAfterSession(kClient, {le32(0), list}));
  r = channel.call(wire(3, 30, kClient, {handle8(context), le32(0)}));
  EXPECT_EQ(r.afterSession(), expectedAfterSession(kClient, {le32(0), le32(uint32_t(list.size()))}));
  r = channel.call(wire(3, 30, kClient, {handle8(context), le32(uint32_t(list.size()))}));
  EXPECT_EQ(r.afterSession(), expectedAfterSession(kClient, {le32(0), list}));
  r = channel.call(wire(3, 30, kClient, {handle8(context), le32(5)}));
  EXPECT_EQ(r.afterSession(), expectedAfterSession(kClient, {le32(pcsc::kInsufficientBuffer)}));
}

// A context of 0 is WinSCard's NULL: every reader of the machine, in each buffer mode.
TEST_F(RigTest, ListReadersWithContextZeroListsEveryReader) {
  const Bytes list = concat({text(kReader0), text(kReader1), Bytes{0}});
  Reply r = channel.call(wire(3, 30, kClient, {handle8(0), le32(0xFFFFFFFF)}));
  EXPECT_EQ(r.afterSession(), expectedAfterSession(kClient, {le32(0), list}));
  r = channel.call(wire(3, 30, kClient, {handle8(0), le32(uint32_t(list.size()))}));
  EXPECT_EQ(r.afterSession(), expectedAfterSession(kClient, {le32(0), list}));
}

TEST_F(RigTest, ConnectStatusReconnectDisconnect) {
  Reply r = channel.call(wire(3, 16, kClient, {handle8(context), text(kReader0, false), le32(2), le32(3)}));
  ASSERT_EQ(r.result(), 0u);
  const uint32_t hCard = r.u32(30);
  EXPECT_EQ(r.afterSession(), expectedAfterSession(kClient, {le32(0), handle8(hCard), le32(pcsc::kProtocolT1)}));

  r = channel.call(wire(3, 34, kClient, {handle8(hCard)}));
  EXPECT_EQ(r.afterSession(), expectedAfterSession(kClient, {le32(0)}));
  r = channel.call(wire(3, 20, kClient, {handle8(hCard), le32(2), le32(3), le32(0)}));
  EXPECT_EQ(r.afterSession(), expectedAfterSession(kClient, {le32(0), le32(pcsc::kProtocolT1)}));
  r = channel.call(wire(3, 18, kClient, {handle8(hCard), le32(0)}));
  EXPECT_EQ(r.afterSession(), expectedAfterSession(kClient, {le32(0)}));

  r = channel.call(wire(3, 16, kClient, {handle8(context), text("Vex Virtual"), le32(2), le32(3)}));
  EXPECT_EQ(r.afterSession(), expectedAfterSession(kClient, {le32(pcsc::kUnknownReader)}));
}

TEST_F(RigTest, GetAttribReadsTheAtrAndMapsUnsupportedAttributes) {
  const uint32_t hCard = connect(kClient, context);
  // The vpcd driver answers the ATR under its own tag (0x0303), not SCARD_ATTR_ATR_STRING.
  Reply r = channel.call(wire(3, 32, kClient, {handle8(hCard), le32(0x0303), le32(36)}));
  EXPECT_EQ(r.afterSession(), expectedAfterSession(kClient, {le32(0), card.atr()}));
  r = channel.call(wire(3, 32, kClient, {handle8(hCard), le32(0x7FFF0001), le32(36)}));
  EXPECT_EQ(r.afterSession(), expectedAfterSession(kClient, {le32(pcsc::kUnsupportedFeature)}));
}

// pcsc-lite refuses attribute buffers over its 264-byte limit; WinSCard takes any length.
TEST_F(RigTest, GetAttribTakesBuffersBeyondPcscLitesLimit) {
  const uint32_t hCard = connect(kClient, context);
  for (uint32_t length : {264u, 265u, 1024u, 65536u}) {
    SCOPED_TRACE(length);
    const Reply r = channel.call(wire(3, 32, kClient, {handle8(hCard), le32(0x0303), le32(length)}));
    EXPECT_EQ(r.afterSession(), expectedAfterSession(kClient, {le32(0), card.atr()}));
  }
}

// pcsc-lite answers SCARD_E_NO_SMARTCARD; a Windows client, whom the server expects,
// answers SCARD_W_REMOVED_CARD.
TEST_F(RigTest, ConnectToAnEmptyReaderAnswersRemovedCard) {
  const Reply r = channel.call(wire(3, 16, kClient, {handle8(context), text(kReader1), le32(2), le32(3)}));
  EXPECT_EQ(r.afterSession(), expectedAfterSession(kClient, {le32(pcsc::kRemovedCard)}));
}

TEST_F(RigTest, TransmitAnswersTheCardsResponse) {
  const uint32_t hCard = connect(kClient, context);
  Reply r = transmit(kClient, hCard, kSelect, 258);
  EXPECT_EQ(r.afterSession(), expectedAfterSession(kClient, {le32(0), Bytes{0x90, 0x00}}));

  card.setAnswer(CardAnswer::echo());
  r = transmit(kClient, hCard, kSelect, 258, true);
  // The receive header as the driver leaves it (vpcd always says protocol 1), in the
  // 8-byte layout of the wire.
  EXPECT_EQ(r.afterSession(), expectedAfterSession(kClient, {le32(0), concat({kSelect, Bytes{0x90, 0x00}}),
                                                             concat({le32(1), le32(8)})}));

  card.setAnswer(CardAnswer::ofLength(vex::rig::kMaxVpcdResponse));
  r = transmit(kClient, hCard, kSelect, 65538);
  ASSERT_EQ(r.result(), 0u);
  EXPECT_EQ(r.items()[1], vex::rig::answerFor(CardAnswer::ofLength(vex::rig::kMaxVpcdResponse), kSelect));

  r = transmit(kClient, hCard, kSelect, 100);  // the response does not fit
  EXPECT_EQ(r.count(), 1u);
  EXPECT_NE(r.result(), 0u);
}

TEST_F(RigTest, BeginTransactionWaitsForAnotherProgramAndHoldsUpOnlyItsClient) {
  const uint32_t hCard = connect(kClient, context);  // pcsc-lite's connect waits out transactions too
  uint32_t other = 0, otherCard = 0, protocol = 0;
  ASSERT_EQ(pcsc::machineService().establishContext(pcsc::kScopeSystem, other), 0u);
  ASSERT_EQ(
      pcsc::machineService().connect(other, kReader0, pcsc::kShareShared, 3, otherCard, protocol),
      0u);
  ASSERT_EQ(pcsc::machineService().beginTransaction(otherCard), 0u);

  channel.send(wire(3, 12, kClient, {handle8(hCard)}));
  EXPECT_TRUE(channel.quietFor(300));  // blocked behind the other program

  channel.addClient(kClient + 1);  // another client is served meanwhile
  const Reply served = channel.call(wire(3, 26, kClient + 1, {le32(0)}));
  EXPECT_EQ(served.clientId(), kClient + 1);
  EXPECT_EQ(served.result(), 0u);

  ASSERT_EQ(pcsc::machineService().endTransaction(otherCard, pcsc::kLeaveCard), 0u);
  const Reply begun = channel.next();
  EXPECT_EQ(begun.cmd(), CMD_RESPONSE_SCARD_BEGIN_TRANSACTION);
  EXPECT_EQ(begun.afterSession(), expectedAfterSession(kClient, {le32(0)}));
  EXPECT_EQ(channel.call(wire(3, 14, kClient, {handle8(hCard), le32(0)})).result(), 0u);
  pcsc::machineService().releaseContext(other);
}

TEST_F(RigTest, CardRemovedInsideATransactionAnswersErrorsWithoutHanging) {
  const uint32_t hCard = connect(kClient, context);
  ASSERT_EQ(channel.call(wire(3, 12, kClient, {handle8(hCard)})).result(), 0u);
  card.remove();
  ASSERT_TRUE(waitForCard(kReader0, false));
  const Reply sent = transmit(kClient, hCard, kSelect, 258);
  EXPECT_EQ(sent.count(), 1u);
  EXPECT_NE(sent.result(), 0u);
  EXPECT_NE(channel.call(wire(3, 14, kClient, {handle8(hCard), le32(0)})).result(), 0u);
  EXPECT_EQ(channel.call(wire(3, 18, kClient, {handle8(hCard), le32(0)})).cmd(), CMD_RESPONSE_SCARD_DISCONNECT);
}

// Workers blocked in a transaction are given up at Parser destruction in bounded time;
// once their calls return they release their clients' contexts, so the card is not left
// locked for the rest of the machine.
TEST_F(RigTest, ParserDestroyedWhileWorkersBlockInATransactionLeavesTheCardFree) {
  auto parser = std::make_unique<ChannelDriver>();
  std::vector<uint32_t> cards;
  for (uint32_t client : {21u, 22u}) {
    parser->addClient(client);
    const uint32_t ctx = parser->call(wire(3, 26, client, {le32(2)})).u32(30);
    const Reply connected = parser->call(wire(3, 16, client, {handle8(ctx), text(kReader0), le32(2), le32(3)}));
    ASSERT_EQ(connected.result(), 0u);
    cards.push_back(connected.u32(30));
  }
  uint32_t other = 0, otherCard = 0, protocol = 0;
  ASSERT_EQ(pcsc::machineService().establishContext(pcsc::kScopeSystem, other), 0u);
  ASSERT_EQ(
      pcsc::machineService().connect(other, kReader0, pcsc::kShareShared, 3, otherCard, protocol),
      0u);
  ASSERT_EQ(pcsc::machineService().beginTransaction(otherCard), 0u);
  parser->send(wire(3, 12, 21, {handle8(cards[0])}));
  parser->send(wire(3, 12, 22, {handle8(cards[1])}));
  EXPECT_TRUE(parser->quietFor(200));  // both blocked
  const auto begin = Clock::now();
  parser.reset();
  EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(1000));  // about 30 ms per worker

  ASSERT_EQ(pcsc::machineService().endTransaction(otherCard, pcsc::kLeaveCard), 0u);
  // The given-up workers now get their transactions and release them with their contexts.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const auto start = Clock::now();
  uint32_t rv = pcsc::machineService().beginTransaction(otherCard);
  if (rv == 0x80100068) {  // SCARD_W_RESET_CARD: pcscd resets the cards of a released context
    ASSERT_EQ(pcsc::machineService().reconnect(otherCard, pcsc::kShareShared, 3, pcsc::kLeaveCard,
                                               protocol),
              0u);
    rv = pcsc::machineService().beginTransaction(otherCard);
  }
  EXPECT_EQ(rv, 0u);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));
  pcsc::machineService().endTransaction(otherCard, pcsc::kLeaveCard);
  pcsc::machineService().releaseContext(other);
}

TEST_F(RigTest, StatusMonitorReportsBothReadersAndACardInsertion) {
  channel.send(wire(2, 10, 0));
  Reply r = channel.next();
  ASSERT_EQ(r.cmd(), CMD_RESPONSE_SCARD_GET_STATUS_CHANGE);
  ASSERT_EQ(r.count(), 12u);
  std::vector<Bytes> items = r.items();
  EXPECT_EQ(items[1], le32(2));
  EXPECT_EQ(items[2], text(kReader0));
  EXPECT_EQ(items[3], items[4]);
  EXPECT_NE(u32Of(items[3]) & pcsc::kStatePresent, 0u);
  EXPECT_EQ(items[5], le32(uint32_t(card.atr().size())));
  Bytes atrField(36, 0);
  std::copy(card.atr().begin(), card.atr().end(), atrField.begin());
  EXPECT_EQ(items[6], atrField);
  EXPECT_EQ(items[7], text(kReader1));

  VirtualCard second(static_cast<uint16_t>(VirtualCard::rigPort() + 1));
  ASSERT_TRUE(second.insert());
  bool seen = false;
  for (int report = 0; report < 10 && !seen; ++report) {
    r = channel.next(5000);
    ASSERT_EQ(r.count(), 12u);
    items = r.items();
    EXPECT_EQ(items[7], text(kReader1));
    seen = (u32Of(items[9]) & pcsc::kStatePresent) != 0;
  }
  EXPECT_TRUE(seen);
  second.remove();
  channel.send(wire(2, 11, 0));
}

}  // namespace
