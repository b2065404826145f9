// Smart-card commands against the scriptable double: response layouts byte by byte, the
// three list-readers buffer modes, and the allocation and response failures the
// worker traces. The same commands against a real daemon: scard_rig_test.cpp.
#include "channel/scard_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "channel/protocol.h"
#include "runtime/allocation.h"
#include "tests/rig/fake_pcsc.h"
#include "tests/support/channel_driver.h"
#include "tests/support/trace_capture.h"

namespace {

using namespace vex::test;
using vex::rig::FakePcsc;

constexpr uint32_t kClient = 7;

class ScardCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pcsc.addReader("Fake A");
    pcsc.addReader("Fake B");
    channel.addClient(kClient);
    context = channel.call(wire(3, 26, kClient, {le32(2)})).u32(30);
    const Reply connected =
        channel.call(wire(3, 16, kClient, {handle8(context), text("Fake A"), le32(2), le32(3)}));
    card = connected.u32(30);
  }
  void TearDown() override { vex::failAllocations(0, 0); }

  // Delivers without polling, so that the only allocations after the request's own
  // items are the worker's; then waits for the worker to be done with it.
  void deliverQuietly(const Bytes& request) {
    channel.parser.request(request.data(), static_cast<uint32_t>(request.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Reply call(uint8_t cmd, const std::vector<Bytes>& items) { return channel.call(wire(3, cmd, kClient, items)); }

  TraceCapture trace;
  FakePcsc pcsc;
  ChannelDriver channel;
  uint32_t context = 0;
  uint32_t card = 0;
};

TEST_F(ScardCommandsTest, EstablishAnswersTheContextAsEightBytesWithZeroUpperHalf) {
  const Reply r = call(26, {le32(0)});
  EXPECT_EQ(r.cmd(), CMD_RESPONSE_SCARD_ESTABLISH_CONTEXT);
  const uint32_t c = r.u32(30);
  EXPECT_EQ(r.afterSession(), expectedAfterSession(kClient, {le32(0), handle8(c)}));
  EXPECT_TRUE(trace.contains("after SCardEstablishContext = 0"));
}

TEST_F(ScardCommandsTest, HandleItemsMayBeShorterThanEightBytes) {
  const uint32_t c = call(26, {le32(0)}).u32(30);
  const Reply r = call(28, {le32(c)});
  EXPECT_EQ(r.afterSession(), expectedAfterSession(kClient, {le32(0)}));
  EXPECT_EQ(call(28, {handle8(c)}).result(), scard::kInvalidHandle);  // gone already
  EXPECT_TRUE(trace.contains("SCardReleaseContext = 80100003"));
}

TEST_F(ScardCommandsTest, ListReadersInItsThreeBufferModes) {
  const Bytes list = concat({text("Fake A"), text("Fake B"), Bytes{0}});
  const auto needed = static_cast<uint32_t>(list.size());

  Reply r = call(30, {handle8(context), le32(0xFFFFFFFF)});
  EXPECT_EQ(r.afterSession(), expectedAfterSession(kClient, {le32(0), list}));
  EXPECT_EQ(pcsc.outstandingAllocations(), 0u);  // the service's list was released

  r = call(30, {handle8(context), le32(0)});
  EXPECT_EQ(r.afterSession(), expectedAfterSession(kClient, {le32(0), le32(needed)}));

  r = call(30, {handle8(context), le32(needed)});
  EXPECT_EQ(r.afterSession(), expectedAfterSession(kClient, {le32(0), list}));

  r = call(30, {handle8(context), le32(needed - 1)});
  EXPECT_EQ(r.afterSession(), expectedAfterSession(kClient, {le32(scard::kInsufficientBuffer)}));
  EXPECT_TRUE(trace.contains("SCardListReaders = 80100008"));
}

TEST_F(ScardCommandsTest, ListReadersWithoutReadersAnswersTheResultAlone) {
  pcsc.removeReader("Fake A");
  pcsc.removeReader("Fake B");
  const Reply r = call(30, {handle8(context), le32(0xFFFFFFFF)});
  EXPECT_EQ(r.afterSession(), expectedAfterSession(kClient, {le32(0x8010002E)}));
}

TEST_F(ScardCommandsTest, ConnectTakesReaderNamesWithOrWithoutTheirZero) {
  for (bool withZero : {true, false}) {
    const Reply r = call(16, {handle8(context), text("Fake B", withZero), le32(2), le32(3)});
    ASSERT_EQ(r.count(), 3u);
    EXPECT_EQ(r.afterSession(), expectedAfterSession(kClient, {le32(0), handle8(r.u32(30)), le32(2)}));
  }
  const Reply unknown = call(16, {handle8(context), text("Fake"), le32(2), le32(3)});
  EXPECT_EQ(unknown.afterSession(), expectedAfterSession(kClient, {le32(scard::kUnknownReader)}));
  EXPECT_TRUE(trace.contains("B4 SCardConnect hContext= " + [&] {
    char hex[16];
    snprintf(hex, sizeof hex, "%x", context);
    return std::string(hex);
  }()));
  EXPECT_TRUE(trace.contains("After SCardConnect, rv = 80100009"));
}

TEST_F(ScardCommandsTest, CardCommandsAnswerTheirLayouts) {
  static const struct {
    uint8_t cmd;
    std::vector<Bytes> extra;  // items after the card handle
    std::vector<Bytes> expected;
    const char* traced;
  } cases[] = {
      {20, {le32(2), le32(3), le32(0)}, {le32(0), le32(2)}, "SCardConnect = 0"},
      {34, {}, {le32(0)}, "SCardStatus = 0"},
      {12, {}, {le32(0)}, "After SCardBeginTransaction rv = 0, hCard = "},
      {14, {le32(0)}, {le32(0)}, "After SCardEndTransaction, rv = 0, hCard = "},
      {32, {le32(0x90303), le32(32)}, {le32(0), Bytes{0x03, 0xA5, 0x5A, 0x01}}, "SCardGetAttrib = 0"},
      {18, {le32(0)}, {le32(0)}, "SCardDisconnect = 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.cmd});
    std::vector<Bytes> items = {handle8(card)};
    items.insert(items.end(), c.extra.begin(), c.extra.end());
    const Reply r = call(c.cmd, items);
    EXPECT_EQ(r.cmd(), c.cmd + 1);
    EXPECT_EQ(r.afterSession(), expectedAfterSession(kClient, c.expected));
    EXPECT_TRUE(trace.contains(c.traced));
  }
  EXPECT_TRUE(trace.contains("B4 SCardBeginTransaction hCard = "));
  EXPECT_TRUE(trace.contains("B4 SCardEndTransaction hCard= "));
}

TEST_F(ScardCommandsTest, TransmitAnswersTheResponseAndTheReceiveHeaderWhenAsked) {
  const Bytes sendHeader = concat({le32(2), le32(8)});
  const Bytes apdu = {0x00, 0xA4, 0x04, 0x00, 0x00};
  Reply r = call(24, {handle8(card), sendHeader, Bytes{0}, apdu, le32(258)});
  EXPECT_EQ(r.afterSession(), expectedAfterSession(kClient, {le32(0), Bytes{0x90, 0x00}}));

  r = call(24, {handle8(card), sendHeader, Bytes{1}, concat({le32(2), le32(8)}), apdu, le32(258)});
  EXPECT_EQ(r.afterSession(), expectedAfterSession(kClient, {le32(0), Bytes{0x90, 0x00}, sendHeader}));
  EXPECT_TRUE(trace.contains("SCardTransmit = 0"));
}

// WinSCard answers a call it cannot serve for lack of memory with SCARD_E_NO_MEMORY; silence
// would leave the server's caller waiting as for a slow card.
const Bytes kNoMemory = {0x06, 0x00, 0x10, 0x80};

TEST_F(ScardCommandsTest, BuffersThatCannotBeHadAreTracedAndAnsweredNoMemory) {
  const Bytes apdu = {0, 0xB0, 0, 0, 0};
  static const struct {
    const char* what;
    Bytes request;
    unsigned requestItems;  // > 0: the allocation after the request's own items fails
    const char* traced;
  } cases[] = {
      {"attribute buffer of SCARD_AUTOALLOCATE", wire(3, 32, kClient, {handle8(1), le32(1), le32(0xFFFFFFFF)}), 0,
       "Error new BYTE[cbAttrLen]"},
      {"attribute buffer of 2 MiB", wire(3, 32, kClient, {handle8(1), le32(1), le32(2u << 20)}), 0,
       "Error new BYTE[cbAttrLen]"},
      {"attribute buffer allocation fails", wire(3, 32, kClient, {handle8(1), le32(1), le32(32)}), 3,
       "Error new BYTE[cbAttrLen]"},
      {"reader list allocation fails", wire(3, 30, kClient, {handle8(1), le32(64)}), 2,
       "Error (LPTSTR)new unsigned char[pcchReaders]"},
      {"reader list beyond the bound", wire(3, 30, kClient, {handle8(1), le32(kMaxRequestedBuffer + 1)}), 0,
       "Error (LPTSTR)new unsigned char[pcchReaders]"},
      {"receive buffer of 2 MiB", wire(3, 24, kClient, {handle8(1), Bytes(8, 0), Bytes{0}, apdu, le32(2u << 20)}), 0,
       "Error new BYTE[recvLength]"},
      {"receive buffer allocation fails", wire(3, 24, kClient, {handle8(1), Bytes(8, 0), Bytes{0}, apdu, le32(258)}), 5,
       "Error new BYTE[recvLength]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.requestItems > 0) vex::failAllocations(c.requestItems, 1);
    deliverQuietly(c.request);
    vex::failAllocations(0, 0);
    const Reply r = channel.next();
    EXPECT_EQ(r.cmd(), c.request[1] + 1);
    EXPECT_EQ(r.afterSession(), expectedAfterSession(kClient, {kNoMemory}));
    EXPECT_TRUE(trace.contains(c.traced));
  }
  // refused before the service is asked
  for (const char* call : {"SCardGetAttrib = ", "SCardListReaders = ", "SCardTransmit = "})
    EXPECT_FALSE(trace.contains(call)) << call;
  EXPECT_EQ(call(34, {handle8(card)}).result(), 0u);  // the worker still serves
}

TEST_F(ScardCommandsTest, ResponseThatCannotBeBuiltIsTracedAndAnsweredNoMemory) {
  static const struct {
    Bytes request;
    unsigned requestItems;
    const char* traced;
  } cases[] = {
      {wire(3, 34, kClient, {handle8(1)}), 1, "Error cThread CMD_RESPONSE_SCARD_STATUS"},
      {wire(3, 26, kClient, {le32(0)}), 1, "Error cThread CMD_RESPONSE_SCARD_ESTABLISH_CONTEXT"},
      {wire(3, 28, kClient, {handle8(1)}), 1, "Error cThread CMD_RESPONSE_SCARD_RELEASE_CONTEXT"},
      {wire(3, 12, kClient, {handle8(1)}), 1, "Error cThread CMD_REQUEST_SCARD_BEGIN_TRANSACTION"},
      {wire(3, 14, kClient, {handle8(1), le32(0)}), 2, "Error cThread CMD_REQUEST_SCARD_END_TRANSACTION"},
      {wire(3, 18, kClient, {handle8(1), le32(0)}), 2, "Error cThread CMD_RESPONSE_SCARD_DISCONNECT"},
      {wire(3, 20, kClient, {handle8(1), le32(2), le32(3), le32(0)}), 4, "Error cThread CMD_RESPONSE_SCARD_RECONNECT"},
      {wire(3, 16, kClient, {handle8(1), text("X"), le32(2), le32(3)}), 4, "Error cThread CMD_RESPONSE_SCARD_CONNECT"},
      // the result item is stored, the card handle after it is not
      {wire(3, 16, kClient, {handle8(context), text("Fake A"), le32(2), le32(3)}), 5,
       "Error cThread CMD_RESPONSE_SCARD_CONNECT"},
      // the buffer and the result are stored, the attribute bytes are not
      {wire(3, 32, kClient, {handle8(card), le32(0x90303), le32(64)}), 5, "Error cThread CMD_RESPONSE_SCARD_GET_ATTRIB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.traced);
    vex::failAllocations(c.requestItems, 1);
    deliverQuietly(c.request);
    vex::failAllocations(0, 0);
    const Reply r = channel.next();
    EXPECT_EQ(r.cmd(), c.request[1] + 1);
    EXPECT_EQ(r.afterSession(), expectedAfterSession(kClient, {kNoMemory}));
    EXPECT_TRUE(trace.contains(c.traced));
  }
}

TEST_F(ScardCommandsTest, NoAnswerAtAllWhenEvenTheFailureFormCannotBeBuilt) {
  vex::failAllocations(3, 100);
  deliverQuietly(wire(3, 32, kClient, {handle8(1), le32(1), le32(32)}));
  vex::failAllocations(0, 0);
  EXPECT_TRUE(channel.parser.outBox().isEmpty());
  EXPECT_TRUE(trace.contains("Error new BYTE[cbAttrLen]"));
  EXPECT_TRUE(trace.contains("Error cThread CMD_RESPONSE_SCARD_GET_ATTRIB"));
  EXPECT_EQ(call(34, {handle8(card)}).result(), 0u);
}

}  // namespace
