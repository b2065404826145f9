// The ICA adapter driven by a test client engine and winstation driver written from the
// virtual-driver interface: link records, the winstation driver's procedure table, query
// and set information, the write hook and the output procedures with injected failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "channel/protocol.h"
#include "hosts/connection_engine.h"
#include "hosts/ica/ica_adapter.h"
#include "runtime/allocation.h"
#include "tests/hosts/hung_service.h"
#include "tests/hosts/wire.h"
#include "tests/rig/fake_pcsc.h"
#include "tests/support/trace_capture.h"

namespace {

using vex::test::Bytes;
using vex::test::emptyReply;
using vex::test::wireMessage;

enum class Output { Reserve, Header, Append, Write };

struct OutputCall {
  Output kind;
  uint32_t a = 0;  // reserve: bytes; header: channel; append: length
  uint32_t b = 0;  // header: length
  Bytes data;      // append: the bytes
  bool operator==(const OutputCall&) const = default;
};

class TestWinstation {
 public:
  static TestWinstation* current;

  // Behaviour.
  uint16_t channelNumber = 5;
  int openChannelResult = 0;
  int writeHookResult = 0;
  uint16_t maximumWriteSize = 2048;
  Output failingOutput = Output::Reserve;
  int outputFailures = 0;  // how many calls of failingOutput fail
  int outputFailStatus = 1016;

  // What the adapter passed.
  std::vector<std::string> librariesRequested;
  int32_t queryClass = -1;
  uint16_t queryLength = 0;
  uint16_t querySize = 0;
  std::string channelName;
  int32_t setClass = -1;
  uint16_t setLength = 0;
  uint16_t hookChannel = 0;
  void* hookDriverData = nullptr;
  ica::VdWriteProc arrival = nullptr;
  std::vector<OutputCall> outputs;
  std::vector<Bytes> packets;  // header and data of every completed write

  // The client engine's view: the driver's link record and the winstation driver's.
  ica::DllLink driverLink{};
  ica::DllLink wdLink{};
  ica::VdOpen openRecord{};

  TestWinstation() {
    current = this;
    wdProcedures[ica::kWdQueryInformation] = &queryInformation;
    wdProcedures[ica::kWdSetInformation] = &setInformation;
    wdLink.procCount = 8;
    wdLink.procedures = wdProcedures;
    wdLink.data = this;
    libMgrTable[ica::kLibMgrUse] = reinterpret_cast<void*>(&libMgrUse);
    driverLink.libMgrCallTable = libMgrTable;
  }
  ~TestWinstation() { current = nullptr; }

  int load() { return ica::Load(&driverLink); }
  int unload() {
    ica::DllLink link = driverLink;
    return procedure(1)(driverData(), &link, nullptr);
  }
  Parser* engine() const { return ica::engineOf(driverData()); }
  bool replyPending() const { return ica::replyPending(driverData()); }
  int poll() { return procedure(5)(driverData(), nullptr, nullptr); }
  ica::DriverProcedure procedure(size_t index) const {
    return reinterpret_cast<ica::DriverProcedure const*>(driverLink.procedures)[index];
  }
  void* driverData() const { return driverLink.data; }
  ica::VirtualDriver& driverRecord() const { return *static_cast<ica::VirtualDriver*>(driverLink.data); }

  int open() {
    openRecord = {};
    openRecord.wdLink = &wdLink;
    return procedure(2)(driverData(), &openRecord, &openSize);
  }
  int close() { return procedure(3)(driverData(), nullptr, &openSize); }

  int arrive(const Bytes& message) { return arrive(message.data(), message.size()); }
  int arrive(const uint8_t* data, size_t length) {
    return arrival(hookDriverData, channelNumber, const_cast<uint8_t*>(data),
                   static_cast<uint16_t>(length));
  }

  uint16_t openSize = 0xBEEF;

 private:
  bool failing(Output kind) {
    if (kind != failingOutput || outputFailures == 0) return false;
    --outputFailures;
    return true;
  }

  static int VEX_ICA_CALL libMgrUse(const char* name, void* reserved, void** table) {
    EXPECT_EQ(reserved, nullptr);
    EXPECT_NE(table, nullptr);
    current->librariesRequested.emplace_back(name);
    return 0;
  }
  static int VEX_ICA_CALL queryInformation(void* wdData, void* parameters, uint16_t* size) {
    TestWinstation& w = *static_cast<TestWinstation*>(wdData);
    auto* query = static_cast<ica::WdQueryInformation*>(parameters);
    w.queryClass = query->informationClass;
    w.queryLength = query->informationLength;
    w.querySize = *size;
    auto* channel = static_cast<ica::OpenVirtualChannel*>(query->information);
    w.channelName = channel->name;
    if (w.openChannelResult != 0) return w.openChannelResult;
    channel->channel = w.channelNumber;
    return 0;
  }
  static int VEX_ICA_CALL setInformation(void* wdData, void* parameters, uint16_t*) {
    TestWinstation& w = *static_cast<TestWinstation*>(wdData);
    auto* set = static_cast<ica::WdSetInformation*>(parameters);
    w.setClass = set->informationClass;
    w.setLength = set->informationLength;
    auto* hook = static_cast<ica::VdWriteHook*>(set->information);
    w.hookChannel = hook->channel;
    w.hookDriverData = hook->driverData;
    w.arrival = hook->writeProc;
    if (w.writeHookResult != 0) return w.writeHookResult;
    hook->wdData = &w;
    hook->outBufReserve = &reserve;
    hook->outBufAppend = &append;
    hook->outBufWrite = &write;
    hook->appendVdHeader = &appendHeader;
    hook->maximumWriteSize = w.maximumWriteSize;
    return 0;
  }
  static int VEX_ICA_CALL reserve(void* wdData, uint16_t bytes) {
    TestWinstation& w = *static_cast<TestWinstation*>(wdData);
    w.outputs.push_back({Output::Reserve, bytes, 0, {}});
    if (w.failing(Output::Reserve)) return w.outputFailStatus;
    w.building.clear();
    return 0;
  }
  static int VEX_ICA_CALL appendHeader(void* wdData, uint16_t channel, uint16_t length) {
    TestWinstation& w = *static_cast<TestWinstation*>(wdData);
    w.outputs.push_back({Output::Header, channel, length, {}});
    if (w.failing(Output::Header)) return w.outputFailStatus;
    vex::test::putU32(w.building, uint32_t(channel) | uint32_t(length) << 16);
    return 0;
  }
  static int VEX_ICA_CALL append(void* wdData, uint8_t* data, uint16_t length) {
    TestWinstation& w = *static_cast<TestWinstation*>(wdData);
    w.outputs.push_back({Output::Append, length, 0, Bytes(data, data + length)});
    if (w.failing(Output::Append)) return w.outputFailStatus;
    w.building.insert(w.building.end(), data, data + length);
    return 0;
  }
  static int VEX_ICA_CALL write(void* wdData) {
    TestWinstation& w = *static_cast<TestWinstation*>(wdData);
    w.outputs.push_back({Output::Write, 0, 0, {}});
    if (w.failing(Output::Write)) return w.outputFailStatus;
    w.packets.push_back(w.building);
    return 0;
  }

  ica::DriverProcedure wdProcedures[8] = {};
  void* libMgrTable[8] = {};
  Bytes building;
};
TestWinstation* TestWinstation::current = nullptr;

// The header and data of a reply as the winstation driver should see them.
Bytes packetOf(uint16_t channel, const Bytes& reply) {
  Bytes packet;
  vex::test::putU32(packet, uint32_t(channel) | uint32_t(reply.size()) << 16);
  packet.insert(packet.end(), reply.begin(), reply.end());
  return packet;
}

const Bytes kPoll = wireMessage(CLS_EMPTY, CMD_EMPTY, 0);

class IcaAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ws.load(), 0);
    ASSERT_EQ(ws.open(), 0);
    ASSERT_NE(ws.engine(), nullptr);
  }
  void TearDown() override {
    vex::failAllocations(0, 0);
    ws.close();
    EXPECT_EQ(ws.engine(), nullptr);
    EXPECT_FALSE(ws.replyPending());
    ws.unload();
  }

  vex::test::TraceCapture trace;
  TestWinstation ws;
};

TEST(IcaLoadTest, LoadHandsOverEightProceduresInOrderAndUnloadTakesThemBack) {
  TestWinstation ws;
  ASSERT_EQ(ws.load(), 0);
  EXPECT_EQ(ws.driverLink.procCount, 8);
  ASSERT_NE(ws.driverLink.data, nullptr);
  const auto* table = static_cast<void (*const*)()>(ws.driverLink.procedures);
  const void* expected[] = {
      reinterpret_cast<const void*>(&ica::Load),
      reinterpret_cast<const void*>(&ica::DriverUnload),
      reinterpret_cast<const void*>(&ica::DriverOpen),
      reinterpret_cast<const void*>(&ica::DriverClose),
      reinterpret_cast<const void*>(&ica::DriverInfo),
      reinterpret_cast<const void*>(&ica::DriverPoll),
      reinterpret_cast<const void*>(&ica::DriverQueryInformation),
      reinterpret_cast<const void*>(&ica::DriverSetInformation),
  };
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(reinterpret_cast<const void*>(table[i]), expected[i]) << i;

  ica::DllLink link = ws.driverLink;
  EXPECT_EQ(ws.procedure(1)(ws.driverData(), &link, nullptr), 0);
  EXPECT_EQ(ws.engine(), nullptr);
  EXPECT_EQ(link.procCount, 0);
  EXPECT_EQ(link.procedures, nullptr);
  EXPECT_EQ(link.data, nullptr);
  EXPECT_EQ(link.libMgrCallTable, ws.driverLink.libMgrCallTable) << "nothing else is cleared";
}

TEST(IcaLoadTest, PollAndSetInformationDoNothingWithNothingPending) {
  TestWinstation ws;
  ws.load();
  EXPECT_EQ(ws.poll(), 21);
  EXPECT_EQ(ws.procedure(7)(ws.driverData(), nullptr, nullptr), 0);
  ws.unload();
}

TEST(IcaLoadTest, CloseWithoutOpenOnlyTraces) {
  vex::test::TraceCapture trace;
  TestWinstation ws;
  ws.load();
  EXPECT_EQ(ws.close(), 0);
  EXPECT_TRUE(trace.contains("DriverClose"));
  EXPECT_EQ(ws.engine(), nullptr);
  ws.unload();
}

TEST_F(IcaAdapterTest, OpenRequestsTheLibrariesBindsTheChannelAndHooksItsData) {
  const std::vector<std::string> libraries = {
      "CTXMEM", "CTXMODULE", "CTXCLIB", "CTXMOUSE", "CTXTMR", "CTXLOG", "CTXMEMINI", "CTXKBD",
      "CTXOS", "CTXWND", "CTXENG", "VP.LIB.SUBLST", "CTXFILE", "CTXPATH", "CTXGRAPH", "CTXSCA"};
  EXPECT_EQ(ws.librariesRequested, libraries);
  EXPECT_TRUE(trace.contains("Driver isOpen"));
  EXPECT_EQ(ws.queryClass, 33);
  EXPECT_EQ(ws.channelName, "VEXCARD");
  EXPECT_EQ(ws.queryLength, sizeof(ica::OpenVirtualChannel));
  EXPECT_EQ(ws.querySize, sizeof(ica::WdQueryInformation));
  EXPECT_EQ(ws.setClass, 10);
  EXPECT_EQ(ws.setLength, sizeof(ica::VdWriteHook));
  EXPECT_EQ(ws.hookChannel, 5);
  EXPECT_EQ(ws.hookDriverData, ws.driverData());
  EXPECT_NE(ws.arrival, nullptr);
  EXPECT_EQ(ws.openRecord.channelMask, 1u << 5);
  EXPECT_EQ(ws.driverRecord().channelMask, 1u << 5);
  EXPECT_EQ(ws.driverRecord().wdLink, &ws.wdLink);
  EXPECT_EQ(ws.driverRecord().lastError, 0);
  EXPECT_EQ(ws.driverRecord().privateData, nullptr);
  EXPECT_EQ(ws.openSize, 0xBEEF) << "open leaves the size output alone";
  if (ica::kPointers32) {
    EXPECT_EQ(sizeof(ica::OpenVirtualChannel), 8u);
    EXPECT_EQ(sizeof(ica::WdQueryInformation), 12u);
    EXPECT_EQ(sizeof(ica::VdWriteHook), 40u);
  }
}

TEST(IcaOpenTest, WinstationFailuresAreTracedAndReturned) {
  static const struct {
    const char* name;
    int openChannelResult, writeHookResult;
    uint32_t mask;
  } cases[] = {
      {"channel cannot be opened", 1045, 0, 0},
      {"hook cannot be installed", 0, 1028, 1u << 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vex::test::TraceCapture trace;
    TestWinstation ws;
    ws.openChannelResult = c.openChannelResult;
    ws.writeHookResult = c.writeHookResult;
    ws.load();
    EXPECT_EQ(ws.open(), c.openChannelResult + c.writeHookResult);
    EXPECT_TRUE(trace.contains("Error VdCallWd"));
    EXPECT_EQ(ws.engine(), nullptr);
    EXPECT_EQ(ws.driverRecord().channelMask, c.mask) << "the open record's mask is copied in any case";
    ws.close();
    ws.unload();
  }
}

TEST_F(IcaAdapterTest, InformationFillsTheModuleRecordOnlyWhenThereIsRoomForIt) {
  uint8_t buffer[64];
  std::memset(buffer, 0xAA, sizeof(buffer));
  ica::DllInfo info{buffer, 47};
  uint16_t size = 0;
  EXPECT_EQ(ws.procedure(4)(ws.driverData(), &info, &size), 1004);
  EXPECT_EQ(info.byteCount, 48);
  EXPECT_EQ(size, 8);
  EXPECT_EQ(buffer[0], 0xAA);

  info.byteCount = 48;
  EXPECT_EQ(ws.procedure(4)(ws.driverData(), &info, &size), 0);
  Bytes expected(64, 0xAA);
  expected[0] = 48, expected[1] = 0;
  expected[3] = 3, expected[4] = 1, expected[5] = 1;
  const char name[8] = {'V', 'E', 'X', 'C', 'A', 'R', 'D', 0};
  std::memcpy(&expected[19], name, 8);
  expected[36] = 0x20, expected[37] = 0, expected[38] = 0, expected[39] = 0;  // mask 1 << 5
  expected[40] = 0, expected[41] = 0;
  EXPECT_EQ(Bytes(buffer, buffer + 64), expected);
}

TEST_F(IcaAdapterTest, QueryInformationReportsTheLastErrorOnlyIntoA260ByteBuffer) {
  uint8_t buffer[300];
  std::memset(buffer, 0xAA, sizeof(buffer));
  ica::VdQueryInformation query{0, buffer, 259, -1};
  uint16_t size = 0;
  EXPECT_EQ(ws.procedure(6)(ws.driverData(), &query, &size), 1004);
  EXPECT_EQ(buffer[0], 0xAA);

  query.informationLength = 260;
  EXPECT_EQ(ws.procedure(6)(ws.driverData(), &query, &size), 0);
  EXPECT_EQ(Bytes(buffer, buffer + 6), (Bytes{0, 0, 0, 0, 0, 0xAA}));
  EXPECT_EQ(query.returnLength, 260);

  ica::VdQueryInformation other{7, buffer + 100, 4, -1};
  EXPECT_EQ(ws.procedure(6)(ws.driverData(), &other, &size), 0);
  EXPECT_EQ(size, 16);
  EXPECT_EQ(other.returnLength, -1);
  EXPECT_EQ(buffer[100], 0xAA);
}

TEST_F(IcaAdapterTest, ArrivalWithNothingQueuedSendsTheEmptyMessageAtOnce) {
  EXPECT_EQ(ws.arrive(kPoll), 0);
  const Bytes reply = emptyReply();
  const std::vector<OutputCall> expected = {
      {Output::Reserve, 23, 0, {}}, {Output::Header, 5, 19, {}}, {Output::Append, 19, 0, reply}, {Output::Write, 0, 0, {}}};
  EXPECT_EQ(ws.outputs, expected);
  ASSERT_EQ(ws.packets.size(), 1u);
  EXPECT_EQ(ws.packets[0], packetOf(5, reply));
}

TEST_F(IcaAdapterTest, RefusedReplyIsOfferedAgainFirstAndLaterResultsFollowInOrder) {
  for (Output failing : {Output::Reserve, Output::Header, Output::Append, Output::Write}) {
    SCOPED_TRACE(static_cast<int>(failing));
    ws.packets.clear();
    ws.failingOutput = failing;
    ws.outputFailures = 1;
    ws.engine()->outBox().push(std::make_unique<CMessage>(CLS_SCARD, CMD_RESPONSE_SCARD_CONNECT, 4));
    EXPECT_EQ(ws.arrive(kPoll), 1016);
    EXPECT_TRUE(ws.replyPending());
    ws.engine()->outBox().push(std::make_unique<CMessage>(CLS_SCARD, CMD_RESPONSE_SCARD_STATUS, 4));

    EXPECT_EQ(ws.arrive(kPoll), 0);
    EXPECT_EQ(ws.arrive(kPoll), 0);
    EXPECT_EQ(ws.arrive(kPoll), 0);
    const uint32_t session = vex::test::ownSessionId();
    const std::vector<Bytes> expected = {
        packetOf(5, wireMessage(CLS_SCARD, CMD_RESPONSE_SCARD_CONNECT, 4, {}, session)),
        packetOf(5, wireMessage(CLS_SCARD, CMD_RESPONSE_SCARD_STATUS, 4, {}, session)),
        packetOf(5, emptyReply())};
    EXPECT_EQ(ws.packets, expected);
  }
}

// A reply the winstation driver cannot take in one write (its largest write less one, and
// the 16-bit length with the channel header) goes as the same command's failure answer for
// the same client; one that fits goes as it is, and later replies follow. A driver whose
// writes cannot hold the smallest answer (the result alone, 27 bytes) makes open fail, 0
// included, which would wrap to 65535.
TEST(IcaOversizeTest, ReplyTooLargeForOneWriteGoesAsItsFailureAnswer) {
  enum Outcome { kFits, kReplaced, kOpenFails };
  static const struct {
    const char* name;
    uint16_t maximumWriteSize;
    uint32_t itemLength;  // the reply is 23 bytes longer
    Outcome outcome;
  } cases[] = {
      {"0", 0, 1, kOpenFails},
      {"1", 1, 1, kOpenFails},
      {"room for the empty message alone", 20, 1, kOpenFails},
      {"one byte short of the smallest answer", 27, 1, kOpenFails},
      {"the smallest answer: one that fits", 28, 4, kFits},
      {"the smallest answer: one byte over", 28, 5, kReplaced},
      {"one byte over the largest write less one", 64, 41, kReplaced},
      {"just fits", 64, 40, kFits},
      {"a 4 KiB transmit answer", 2048, 4096, kReplaced},
      {"65535: no room for the channel header", 0xFFFF, 0xFFFF - 4 - 23 + 1, kReplaced},
      {"65535: room for the channel header", 0xFFFF, 0xFFFF - 4 - 23, kFits},
  };
  const uint32_t session = vex::test::ownSessionId();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vex::test::TraceCapture trace;
    TestWinstation ws;
    ws.maximumWriteSize = c.maximumWriteSize;
    ASSERT_EQ(ws.load(), 0);
    if (c.outcome == kOpenFails) {
      EXPECT_EQ(ws.open(), 1000);
      EXPECT_TRUE(trace.contains("Error VEXCARD largest write too small"));
      EXPECT_EQ(ws.engine(), nullptr);
      EXPECT_EQ(ws.arrive(kPoll), 0);
      EXPECT_TRUE(ws.outputs.empty()) << "something was written through it";
      ws.close();
      ws.unload();
      continue;
    }
    ASSERT_EQ(ws.open(), 0);
    const Bytes item(c.itemLength, 0x11);
    auto big = std::make_unique<CMessage>(CLS_SCARD, CMD_RESPONSE_SCARD_TRANSMIT, 4);
    big->addData(c.itemLength, item.data());
    ws.engine()->outBox().push(std::move(big));
    ws.engine()->outBox().push(std::make_unique<CMessage>(CLS_SCARD, CMD_RESPONSE_SCARD_STATUS, 4));

    EXPECT_EQ(ws.arrive(kPoll), 0);
    EXPECT_EQ(ws.arrive(kPoll), 0);
    ASSERT_EQ(ws.packets.size(), 2u);
    if (c.outcome == kReplaced) {
      EXPECT_EQ(ws.packets[0], packetOf(5, wireMessage(CLS_SCARD, CMD_RESPONSE_SCARD_TRANSMIT, 4,
                                                       {vex::test::u32Item(0x8010002F)}, session)));
      EXPECT_TRUE(trace.contains("Error reply larger than the winstation driver takes, CMD = 19"));
    } else {
      EXPECT_EQ(ws.packets[0], packetOf(5, wireMessage(CLS_SCARD, CMD_RESPONSE_SCARD_TRANSMIT, 4, {item}, session)));
    }
    EXPECT_EQ(ws.packets[1], packetOf(5, wireMessage(CLS_SCARD, CMD_RESPONSE_SCARD_STATUS, 4, {}, session)));
    ws.close();
    ws.unload();
  }
}

// A monitor report too large for one write goes as the report of a failed wait
// (SCARD_E_COMM_DATA_LOST alone), and the monitor reports every reader again instead of
// losing what that report told.
// A report that can never fit is answered once with its failure form, not rebuilt (and
// lost again) at every poll; a change of the reader is reported again.
TEST(IcaOversizeTest, MonitorReportTooLargeGoesAsItsFailureFormOnceUntilTheReaderChanges) {
  vex::rig::FakePcsc pcsc;
  const char* const reader = "A reader whose name fills the report";
  pcsc.addReader(reader, scard::kStatePresent, {0x3B, 0x02, 0x14, 0x50});
  TestWinstation ws;
  ws.maximumWriteSize = 100;  // the one-reader report is about 140 bytes
  ASSERT_EQ(ws.load(), 0);
  ASSERT_EQ(ws.open(), 0);
  ws.arrive(wireMessage(CLS_MAINTENANCE, CMD_REQUEST_MAINTENANCE_START_STATUS_CHANGE, 0));
  const Bytes lost = packetOf(5, wireMessage(CLS_SCARD, CMD_RESPONSE_SCARD_GET_STATUS_CHANGE, 0,
                                             {vex::test::u32Item(0x8010002F)}, vex::test::ownSessionId()));
  auto lostReports = [&] { return std::count(ws.packets.begin(), ws.packets.end(), lost); };
  auto pollFor = [&](int ms, long until) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end && lostReports() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ws.arrive(kPoll);
    }
  };
  pollFor(3000, 2);
  EXPECT_EQ(lostReports(), 1) << "nothing changed, yet the report was made again";
  pcsc.setReaderState(reader, scard::kStateEmpty);
  pollFor(3000, 2);
  EXPECT_EQ(lostReports(), 2) << "the change was not reported";
  ws.arrive(wireMessage(CLS_MAINTENANCE, CMD_REQUEST_MAINTENANCE_STOP_STATUS_CHANGE, 0));
  ws.close();
  ws.unload();
}

TEST_F(IcaAdapterTest, ReplyThatCannotBeSerialisedIsReplacedByTheEmptyMessage) {
  ws.engine()->outBox().push(std::make_unique<CMessage>(CLS_SCARD, CMD_RESPONSE_SCARD_CONNECT, 4));
  vex::failAllocations(0, 1);
  EXPECT_EQ(ws.arrive(kPoll), 0);
  ASSERT_EQ(ws.packets.size(), 1u);
  EXPECT_EQ(ws.packets[0], packetOf(5, emptyReply()));

  vex::failAllocations(0, 2);
  EXPECT_EQ(ws.arrive(kPoll), 0);
  EXPECT_EQ(ws.packets.size(), 1u) << "nothing at all can be built: nothing is sent";
}

TEST_F(IcaAdapterTest, ArrivalAfterCloseIsIgnored) {
  ws.close();
  EXPECT_EQ(ws.arrive(kPoll), 0);
  EXPECT_TRUE(ws.outputs.empty());
}

TEST_F(IcaAdapterTest, ReopenStartsAFreshEngineWithoutTheOldPendingReply) {
  ws.engine()->outBox().push(std::make_unique<CMessage>(CLS_SCARD, CMD_RESPONSE_SCARD_CONNECT, 4));
  ws.engine()->outBox().push(std::make_unique<CMessage>(CLS_SCARD, CMD_RESPONSE_SCARD_STATUS, 4));
  ws.outputFailures = 1;
  EXPECT_NE(ws.arrive(kPoll), 0);
  ASSERT_TRUE(ws.replyPending());
  ws.close();
  EXPECT_FALSE(ws.replyPending());

  ASSERT_EQ(ws.open(), 0);
  EXPECT_EQ(ws.arrive(kPoll), 0);
  ASSERT_EQ(ws.packets.size(), 1u);
  EXPECT_EQ(ws.packets[0], packetOf(5, emptyReply()));
}

TEST_F(IcaAdapterTest, SessionOverTheSpineAnswersEveryArrivalOnce) {
  // Until the workers land, add-client fails its init and the monitor does not start;
  // each arrival is still answered with exactly one reply.
  const Bytes session[] = {
      wireMessage(CLS_MAINTENANCE, CMD_REQUEST_MAINTENANCE_ADD_CLIENT, 5),
      wireMessage(CLS_MAINTENANCE, CMD_REQUEST_MAINTENANCE_START_STATUS_CHANGE, 0),
      wireMessage(CLS_SCARD, CMD_REQUEST_SCARD_ESTABLISH_CONTEXT, 5, {Bytes{2, 0, 0, 0}}),
      {3, 24, 0},
      kPoll,
      wireMessage(CLS_MAINTENANCE, CMD_REQUEST_MAINTENANCE_STOP_STATUS_CHANGE, 0),
      wireMessage(CLS_SCARD, CMD_REQUEST_MAINTENANCE_REMOVE_CLIENT, 5),
  };
  for (const Bytes& message : session) EXPECT_EQ(ws.arrive(message), 0);
  EXPECT_EQ(ws.packets.size(), std::size(session));
}


// A refused reply goes out at the driver's next poll, and the poll still answers 21; the
// next arrival then gets its own reply.
TEST_F(IcaAdapterTest, RefusedReplyGoesAtTheNextPoll) {
  const uint32_t session = vex::test::ownSessionId();
  ws.engine()->outBox().push(std::make_unique<CMessage>(CLS_SCARD, CMD_RESPONSE_SCARD_CONNECT, 4));
  ws.engine()->outBox().push(std::make_unique<CMessage>(CLS_SCARD, CMD_RESPONSE_SCARD_STATUS, 4));
  ws.outputFailures = 2;  // the arrival's reserve and the first poll's
  EXPECT_EQ(ws.arrive(kPoll), 1016);
  EXPECT_EQ(ws.poll(), 21);
  EXPECT_TRUE(ws.packets.empty());
  EXPECT_EQ(ws.poll(), 21);
  ASSERT_EQ(ws.packets.size(), 1u);
  EXPECT_EQ(ws.packets[0], packetOf(5, wireMessage(CLS_SCARD, CMD_RESPONSE_SCARD_CONNECT, 4, {}, session)));
  EXPECT_FALSE(ws.replyPending());
  EXPECT_EQ(ws.poll(), 21);
  EXPECT_EQ(ws.packets.size(), 1u) << "a poll sends nothing of its own";

  EXPECT_EQ(ws.arrive(kPoll), 0);
  ASSERT_EQ(ws.packets.size(), 2u);
  EXPECT_EQ(ws.packets[1], packetOf(5, wireMessage(CLS_SCARD, CMD_RESPONSE_SCARD_STATUS, 4, {}, session)));
}

// Messages that arrive in pieces: joined until their items are whole and handed to the
// engine once; every arrival is still answered at once.
class IcaPiecesTest : public IcaAdapterTest {
 protected:
  // Recognised only when whole: an unknown class with one 40-byte item, 63 bytes. Its
  // tail, parsed on its own, would read as a message of another unknown class.
  const Bytes whole = wireMessage(9, 1, 0, {Bytes(40, 0x5A)});
  static constexpr const char* kSeen = "Error, parser - request - default";

  size_t timesSeen(const vex::test::TraceCapture& capture) const {
    const std::string text = capture.text();
    size_t count = 0;
    for (size_t at = text.find(kSeen); at != std::string::npos; at = text.find(kSeen, at + 1)) ++count;
    return count;
  }
};

TEST_F(IcaPiecesTest, MessageCutAtAnyPointIsJoinedAndEveryArrivalAnswered) {
  const uint32_t session = vex::test::ownSessionId();
  for (size_t cut = 1; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    vex::test::TraceCapture caseTrace;
    ws.packets.clear();
    ws.engine()->outBox().push(std::make_unique<CMessage>(CLS_SCARD, CMD_RESPONSE_SCARD_STATUS, 4));
    EXPECT_EQ(ws.arrive(whole.data(), cut), 0);
    EXPECT_EQ(ws.arrive(whole.data() + cut, whole.size() - cut), 0);
    EXPECT_EQ(timesSeen(caseTrace), 1u);
    ASSERT_EQ(ws.packets.size(), 2u);
    EXPECT_EQ(ws.packets[0], packetOf(5, wireMessage(CLS_SCARD, CMD_RESPONSE_SCARD_STATUS, 4, {}, session)));
    EXPECT_EQ(ws.packets[1], packetOf(5, emptyReply()));
  }
}

// An add-client request cut inside its header creates its worker once, and only then.
TEST_F(IcaPiecesTest, RequestCutInItsHeaderIsCarriedOut) {
  const Bytes add = wireMessage(CLS_MAINTENANCE, CMD_REQUEST_MAINTENANCE_ADD_CLIENT, 5);
  EXPECT_EQ(ws.arrive(add.data(), 7), 0);
  EXPECT_EQ(ws.arrive(add.data() + 7, add.size() - 7), 0);
  const Bytes announced = wireMessage(CLS_MAINTENANCE, CMD_RESPONSE_MAINTENANCE_ADD_CLIENT, 5,
                                      {vex::test::u32Item(0)}, vex::test::ownSessionId());
  for (int i = 0; i < 200 && std::find(ws.packets.begin(), ws.packets.end(), packetOf(5, announced)) == ws.packets.end(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ws.arrive(kPoll);
  }
  EXPECT_EQ(std::count(ws.packets.begin(), ws.packets.end(), packetOf(5, announced)), 1);
  ws.arrive(wireMessage(CLS_SCARD, CMD_REQUEST_MAINTENANCE_REMOVE_CLIENT, 5));
}

TEST_F(IcaPiecesTest, PieceThatCannotBelongEndsTheMessageInProgress) {
  vex::test::TraceCapture caseTrace;
  EXPECT_EQ(ws.arrive(whole.data(), 30), 0);
  EXPECT_EQ(ws.arrive(whole), 0);  // 30 + 63 bytes: more than the 63 announced
  EXPECT_TRUE(caseTrace.contains("Error VEXCARD piece sequence: piece beyond the message"));
  EXPECT_EQ(timesSeen(caseTrace), 1u) << "the arrival is a message of its own";
  EXPECT_EQ(ws.packets.size(), 2u);
}

// A message whose items make it longer than the bound is let go as soon as that shows;
// the arrivals after it start new messages (here each of them is over the bound too), are
// answered, and the message after them is handled.
TEST_F(IcaPiecesTest, MessageOverTheBoundIsLetGoAtOnce) {
  vex::test::TraceCapture caseTrace;
  Bytes piece(60000, 0x5A);
  const Bytes start = wireMessage(9, 1, 0, {Bytes(1, 0)});
  std::copy(start.begin(), start.begin() + 22, piece.begin());  // the header, one item
  for (int i = 0; i < 4; ++i) piece[18 + i] = static_cast<uint8_t>(ica::kMaxJoinedMessage >> (8 * i));
  const int arrivals = 20;  // over 1 MiB in all
  for (int i = 0; i < arrivals; ++i) {
    EXPECT_EQ(ws.arrive(piece), 0);
    if (i == 0) std::fill(piece.begin(), piece.begin() + 22, 0x5A);
  }
  EXPECT_EQ(ws.packets.size(), size_t{arrivals});
  EXPECT_TRUE(caseTrace.contains("Error VEXCARD piece sequence: message too large"));
  EXPECT_EQ(timesSeen(caseTrace), 0u);
  EXPECT_EQ(ws.arrive(whole), 0);
  EXPECT_EQ(timesSeen(caseTrace), 1u);
  EXPECT_EQ(ws.packets.size(), size_t{arrivals} + 1);
}

// A message is whole when its items are: the data-length field, which the engine does not
// read, neither completes a message nor holds it (and the next) back, whole or in pieces.
TEST_F(IcaPiecesTest, WrongDataLengthFieldNeitherCompletesNorSwallowsAMessage) {
  static const struct {
    const char* name;
    uint32_t dataLength;  // 44 is right
    std::vector<size_t> cuts;
  } cases[] = {
      {"right, whole", 44, {}},
      {"too small, whole", 0, {}},
      {"too large, whole", 1000, {}},
      {"largest, whole", 0xFFFFFFFF, {}},
      {"right, in pieces", 44, {7, 30}},
      {"too small, in pieces", 0, {7, 30}},
      {"too small by one, in pieces", 43, {21, 62}},
      {"too large, in pieces", 1000, {7, 30}},
      {"too large by one, the terminator alone", 45, {62}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vex::test::TraceCapture caseTrace;
    ws.packets.clear();
    Bytes message = whole;
    for (int i = 0; i < 4; ++i) message[14 + i] = static_cast<uint8_t>(c.dataLength >> (8 * i));
    size_t from = 0;
    for (size_t cut : c.cuts) {
      EXPECT_EQ(ws.arrive(message.data() + from, cut - from), 0);
      from = cut;
    }
    EXPECT_EQ(ws.arrive(message.data() + from, message.size() - from), 0);
    EXPECT_EQ(timesSeen(caseTrace), 1u) << "the message was not handed over once";
    EXPECT_EQ(ws.arrive(whole), 0);
    EXPECT_EQ(timesSeen(caseTrace), 2u) << "the next message was swallowed";
    EXPECT_EQ(ws.packets.size(), c.cuts.size() + 2) << "every arrival is answered";
    EXPECT_FALSE(caseTrace.contains("piece sequence"));
  }
}

// An add-client request whose data-length field says 40 (it is 19 bytes), then another:
// both workers start and are announced.
TEST_F(IcaPiecesTest, AddClientWithAWrongDataLengthFieldIsCarriedOutAndTheNextToo) {
  Bytes add5 = wireMessage(CLS_MAINTENANCE, CMD_REQUEST_MAINTENANCE_ADD_CLIENT, 5);
  add5[14] = 40;
  ws.arrive(add5);
  ws.arrive(wireMessage(CLS_MAINTENANCE, CMD_REQUEST_MAINTENANCE_ADD_CLIENT, 6));
  const uint32_t session = vex::test::ownSessionId();
  const Bytes announced5 = packetOf(5, wireMessage(CLS_MAINTENANCE, CMD_RESPONSE_MAINTENANCE_ADD_CLIENT, 5,
                                                   {vex::test::u32Item(0)}, session));
  const Bytes announced6 = packetOf(5, wireMessage(CLS_MAINTENANCE, CMD_RESPONSE_MAINTENANCE_ADD_CLIENT, 6,
                                                   {vex::test::u32Item(0)}, session));
  auto seen = [&](const Bytes& packet) { return std::count(ws.packets.begin(), ws.packets.end(), packet); };
  for (int i = 0; i < 400 && (seen(announced5) == 0 || seen(announced6) == 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ws.arrive(kPoll);
  }
  EXPECT_EQ(seen(announced5), 1);
  EXPECT_EQ(seen(announced6), 1);
  ws.arrive(wireMessage(CLS_SCARD, CMD_REQUEST_MAINTENANCE_REMOVE_CLIENT, 5));
  ws.arrive(wireMessage(CLS_SCARD, CMD_REQUEST_MAINTENANCE_REMOVE_CLIENT, 6));
}

// Two driver instances in one process: each has its own engine and pending reply.
TEST(IcaInstancesTest, TwoInstancesKeepTheirOwnEngines) {
  TestWinstation first;
  ASSERT_EQ(first.load(), 0);
  ASSERT_EQ(first.open(), 0);
  TestWinstation second;
  second.channelNumber = 6;
  ASSERT_EQ(second.load(), 0);
  ASSERT_EQ(second.open(), 0);
  ASSERT_NE(first.engine(), nullptr);
  ASSERT_NE(second.engine(), nullptr);
  EXPECT_NE(first.engine(), second.engine());

  first.engine()->outBox().push(std::make_unique<CMessage>(CLS_SCARD, CMD_RESPONSE_SCARD_CONNECT, 4));
  second.outputFailures = 1;
  EXPECT_NE(second.arrive(kPoll), 0);
  EXPECT_TRUE(second.replyPending());
  EXPECT_FALSE(first.replyPending());
  EXPECT_EQ(first.arrive(kPoll), 0);
  ASSERT_EQ(first.packets.size(), 1u);
  EXPECT_EQ(first.packets[0], packetOf(5, wireMessage(CLS_SCARD, CMD_RESPONSE_SCARD_CONNECT, 4, {}, vex::test::ownSessionId())));

  second.close();
  second.unload();
  ASSERT_NE(first.engine(), nullptr) << "the other instance's end took this engine";
  EXPECT_EQ(first.arrive(kPoll), 0);
  EXPECT_EQ(first.packets.size(), 2u);
  first.close();
  first.unload();
}

// The PC/SC service stops answering (a stopped daemon, a hung WinSCard) while a client's
// worker is inside a transmit and the monitor inside its wait: each host call that ends the
// session or stops the monitor returns within the bound, and once the service answers
// again the threads given up finish and release what they held, and a later session is
// served.
TEST(IcaHungServiceTest, HostCallsReturnInBoundedTimeAndALaterSessionIsServed) {
  using namespace vex::test;
  static const struct {
    const char* what;
    AfterTheCall after;
    void (*call)(TestWinstation&);
  } cases[] = {
      {"close", AfterTheCall::SessionEnded, [](TestWinstation& w) { w.close(); }},
      {"unload", AfterTheCall::SessionEnded, [](TestWinstation& w) { w.unload(); }},
      {"stop-monitor request", AfterTheCall::MonitorStopped,
       [](TestWinstation& w) { w.arrive(wireMessage(CLS_MAINTENANCE, CMD_REQUEST_MAINTENANCE_STOP_STATUS_CHANGE, 0)); }},
      {"second start", AfterTheCall::MonitorStartedAgain,
       [](TestWinstation& w) { w.arrive(wireMessage(CLS_MAINTENANCE, CMD_REQUEST_MAINTENANCE_START_STATUS_CHANGE, 0)); }},
  };
  auto exchangeOf = [](TestWinstation& ws) -> Exchange {
    return [&ws](const Bytes& message) {
      const size_t before = ws.packets.size();
      ws.arrive(message);
      if (ws.packets.size() == before) return Bytes{};
      const Bytes& packet = ws.packets.back();
      return Bytes(packet.begin() + 4, packet.end());  // after the channel header
    };
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vex::rig::FakePcsc pcsc;
    TestWinstation ws;
    ASSERT_EQ(ws.load(), 0);
    ASSERT_EQ(ws.open(), 0);
    checkHostCallWhileTheServiceHangs("ICA", c.what, c.after, pcsc, exchangeOf(ws), [&] { c.call(ws); });
    ws.close();  // a procedure for an instance that is gone finds nothing
    ws.unload();
    EXPECT_TRUE(everythingReleased(pcsc));
  }

  vex::rig::FakePcsc pcsc;
  TestWinstation later;
  ASSERT_EQ(later.load(), 0);
  ASSERT_EQ(later.open(), 0);
  checkALaterSessionIsServed(pcsc, exchangeOf(later));
  later.close();
  later.unload();
  EXPECT_TRUE(everythingReleased(pcsc));
}

}  // namespace
