// The RDP adapter driven by a test client written from the static virtual channel
// interface: the entry-points table, VirtualChannelInit/Open/Write and the channel events.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channel/protocol.h"
#include "hosts/connection_engine.h"
#include "hosts/rdp/rdp_adapter.h"
#include "runtime/allocation.h"
#include "tests/hosts/hung_service.h"
#include "tests/hosts/wire.h"
#include "tests/rig/fake_pcsc.h"
#include "tests/support/trace_capture.h"

namespace {

using vex::test::Bytes;
using vex::test::emptyReply;
using vex::test::wireMessage;

// What the client saw of one VirtualChannelWrite. The client keeps the pointer, not a
// copy, as real clients do; `sent` is what the bytes were at the time of the write.
struct ClientWrite {
  const uint8_t* data;
  uint32_t length;
  void* userData;
  Bytes sent;
};

// The entry a client calls: the classic VirtualChannelEntry or FreeRDP's extended one.
enum class Entry { Classic, Extended };

std::string entryName(const ::testing::TestParamInfo<Entry>& info) {
  return info.param == Entry::Classic ? "Classic" : "Extended";
}

// One connection of a test client; several may run at once in one process, each with
// handles of its own. Like FreeRDP, the client keeps a channel open across a disconnect:
// opening it again answers CHANNEL_RC_ALREADY_OPEN and hands out no handle (unless
// `newHandleOnReopen`, as a client that closes its channels on disconnect).
class TestRdpClient {
 public:
  static TestRdpClient* current;  // the one whose entry call is running
  static std::vector<TestRdpClient*> all;

  // Behaviour of the client's VirtualChannelInit and VirtualChannelWrite.
  Entry entry = Entry::Classic;
  uint32_t initResult = rdp::CHANNEL_RC_OK;
  bool marksInitialised = true;
  bool freeRdpTable = false;
  uint32_t freeRdpMagic = rdp::kFreeRdpMagic;
  uint32_t tableSize = 0;  // 0: the size of the table handed over
  uint32_t writeResult = rdp::CHANNEL_RC_OK;
  bool reportsInsideWrite = false;  // the write-complete report comes before write returns
  bool newHandleOnReopen = false;
  // Run inside the client's VirtualChannelInit (after it has set the init handle) and
  // inside its VirtualChannelWrite (after it has taken the write), once each.
  std::function<void(TestRdpClient&)> insideInit, insideWrite;

  // What the adapter passed.
  int initCalls = 0;
  rdp::ChannelDef registered{};
  int32_t channelCount = 0;
  uint32_t versionRequested = 0;
  bool registeredEvents = false;
  int openCalls = 0;
  void* openInitHandle = nullptr;
  std::string openName;
  std::vector<ClientWrite> writes;
  std::deque<size_t> unreported;  // writes not yet reported complete or cancelled

  explicit TestRdpClient(uintptr_t number = 1, Entry entryKind = Entry::Classic)
      : entry(entryKind),
        initHandle(reinterpret_cast<void*>(0x1000 * number + 0x234)),
        openHandle(static_cast<uint32_t>(76 + number)) {
    all.push_back(this);
  }
  ~TestRdpClient() { std::erase(all, this); }

  // The table lies in a heap block of exactly its size, so that a read past it is caught
  // by the address sanitizer; a FreeRDP table puts the magic number after the classic part.
  int32_t callEntry() {
    const uint32_t size = tableSize != 0 ? tableSize
                          : freeRdpTable ? static_cast<uint32_t>(sizeof(rdp::FreeRdp2EntryPoints))
                                         : static_cast<uint32_t>(sizeof(rdp::EntryPoints));
    std::vector<uint8_t> block(std::max<size_t>(size, sizeof(rdp::EntryPoints)), 0);
    if (entry == Entry::Classic) {
      rdp::EntryPoints classic{size, 1, &init, &open, &close, &write};
      std::memcpy(block.data(), &classic, sizeof classic);
    } else {
      rdp::EntryPointsEx extended{size, 1, &initEx, &openEx, &closeEx, &writeEx};
      std::memcpy(block.data(), &extended, sizeof extended);
    }
    if (freeRdpTable && block.size() >= rdp::kFreeRdpMagicEnd)
      std::memcpy(block.data() + sizeof(rdp::EntryPoints), &freeRdpMagic, sizeof freeRdpMagic);
    current = this;
    const int32_t result =
        entry == Entry::Classic
            ? rdp::VirtualChannelEntry(reinterpret_cast<rdp::EntryPoints*>(block.data()))
            : rdp::VirtualChannelEntryEx(reinterpret_cast<rdp::EntryPointsEx*>(block.data()),
                                         initHandle);
    current = nullptr;
    return result;
  }

  void initEventOf(uint32_t event) {
    if (initEvent_ != nullptr) initEvent_(initHandle, event, nullptr, 0);
    if (initEventEx_ != nullptr) initEventEx_(userParam_, initHandle, event, nullptr, 0);
  }
  void openEventOf(uint32_t event, void* data, uint32_t length, uint32_t total, uint32_t flags) {
    if (openEvent_ != nullptr) openEvent_(openHandle, event, data, length, total, flags);
    if (openEventEx_ != nullptr) openEventEx_(userParam_, openHandle, event, data, length, total, flags);
  }
  bool channelOpened() const { return openEvent_ != nullptr || openEventEx_ != nullptr; }

  void connect() { initEventOf(rdp::CHANNEL_EVENT_CONNECTED); }
  void disconnect() { initEventOf(rdp::CHANNEL_EVENT_DISCONNECTED); }
  void terminate() { initEventOf(rdp::CHANNEL_EVENT_TERMINATED); }
  Parser* engine() const { return rdp::engineOf(initHandle); }

  void deliver(const Bytes& message) { deliverPiece(message.data(), message.size(), message.size(), rdp::CHANNEL_FLAG_ONLY); }

  void deliverPiece(const uint8_t* data, size_t length, size_t total, uint32_t flags) {
    openEventOf(rdp::CHANNEL_EVENT_DATA_RECEIVED, const_cast<uint8_t*>(data),
                static_cast<uint32_t>(length), static_cast<uint32_t>(total), flags);
  }

  // Reports one write back, checking that its buffer still holds what was written.
  void report(size_t writeIndex, uint32_t event = rdp::CHANNEL_EVENT_WRITE_COMPLETE) {
    const ClientWrite& w = writes.at(writeIndex);
    EXPECT_EQ(0, std::memcmp(w.data, w.sent.data(), w.length)) << "buffer changed before its report";
    for (auto it = unreported.begin(); it != unreported.end(); ++it)
      if (*it == writeIndex) {
        unreported.erase(it);
        break;
      }
    openEventOf(event, w.userData, 0, 0, 0);
  }
  void reportAll() {
    while (!unreported.empty()) report(unreported.front());
  }

  Bytes lastWritten() const { return writes.empty() ? Bytes{} : writes.back().sent; }

  void* const initHandle;
  uint32_t openHandle;

 private:
  static void runOnce(std::function<void(TestRdpClient&)>& hook, TestRdpClient& c) {
    if (!hook) return;
    auto run = std::move(hook);
    hook = nullptr;
    run(c);
  }
  uint32_t initCommon(rdp::ChannelDef* channels, int32_t count, uint32_t version) {
    ++initCalls;
    registered = channels[0];
    channelCount = count;
    versionRequested = version;
    registeredEvents = true;
    if (marksInitialised) channels[0].options |= rdp::CHANNEL_OPTION_INITIALIZED;
    runOnce(insideInit, *this);
    return initResult;
  }
  uint32_t openCommon(void* handle, uint32_t* openHandleOut, char* name) {
    ++openCalls;
    openInitHandle = handle;
    openName = name;
    if (channelIsOpen_ && !newHandleOnReopen) return rdp::CHANNEL_RC_ALREADY_OPEN;
    if (channelIsOpen_) openHandle += 100;
    channelIsOpen_ = true;
    *openHandleOut = openHandle;
    return rdp::CHANNEL_RC_OK;
  }
  uint32_t writeCommon(uint32_t handle, void* data, uint32_t length, void* userData) {
    EXPECT_EQ(handle, openHandle) << "written under another open handle";
    const auto* bytes = static_cast<const uint8_t*>(data);
    writes.push_back({bytes, length, userData, Bytes(bytes, bytes + length)});
    if (writeResult == rdp::CHANNEL_RC_OK) unreported.push_back(writes.size() - 1);
    if (reportsInsideWrite) report(writes.size() - 1);
    runOnce(insideWrite, *this);
    return writeResult;
  }

  static uint32_t VEX_RDP_CALL init(void** initHandle, rdp::ChannelDef* channels, int32_t count,
                                    uint32_t version, rdp::InitEventFn event) {
    TestRdpClient& c = *current;
    c.initEvent_ = event;
    *initHandle = c.initHandle;
    return c.initCommon(channels, count, version);
  }
  static uint32_t VEX_RDP_CALL initEx(void* userParam, void*, void* initHandle,
                                      rdp::ChannelDef* channels, int32_t count,
                                      uint32_t version, rdp::InitEventExFn event) {
    TestRdpClient& c = *current;
    EXPECT_EQ(initHandle, c.initHandle) << "the init handle handed to the entry";
    c.initEventEx_ = event;
    c.userParam_ = userParam;
    return c.initCommon(channels, count, version);
  }
  static uint32_t VEX_RDP_CALL open(void* initHandle, uint32_t* openHandle, char* name,
                                    rdp::OpenEventFn event) {
    TestRdpClient& c = ofInitHandle(initHandle);
    c.openEvent_ = event;
    return c.openCommon(initHandle, openHandle, name);
  }
  static uint32_t VEX_RDP_CALL openEx(void* initHandle, uint32_t* openHandle, char* name,
                                      rdp::OpenEventExFn event) {
    TestRdpClient& c = ofInitHandle(initHandle);
    c.openEventEx_ = event;
    return c.openCommon(initHandle, openHandle, name);
  }
  static uint32_t VEX_RDP_CALL close(uint32_t) {
    ADD_FAILURE() << "the adapter never closes the channel";
    return rdp::CHANNEL_RC_OK;
  }
  static uint32_t VEX_RDP_CALL closeEx(void*, uint32_t) { return close(0); }
  static uint32_t VEX_RDP_CALL write(uint32_t openHandle, void* data, uint32_t length,
                                     void* userData) {
    return ofOpenHandle(openHandle).writeCommon(openHandle, data, length, userData);
  }
  static uint32_t VEX_RDP_CALL writeEx(void* initHandle, uint32_t openHandle, void* data,
                                       uint32_t length, void* userData) {
    return ofInitHandle(initHandle).writeCommon(openHandle, data, length, userData);
  }
  static TestRdpClient& ofInitHandle(void* handle) {
    for (TestRdpClient* c : all)
      if (c->initHandle == handle) return *c;
    ADD_FAILURE() << "unknown init handle";
    return *all.front();
  }
  static TestRdpClient& ofOpenHandle(uint32_t handle) {
    for (TestRdpClient* c : all)
      if (c->openHandle == handle) return *c;
    ADD_FAILURE() << "unknown open handle";
    return *all.front();
  }

  rdp::InitEventFn initEvent_ = nullptr;
  rdp::InitEventExFn initEventEx_ = nullptr;
  rdp::OpenEventFn openEvent_ = nullptr;
  rdp::OpenEventExFn openEventEx_ = nullptr;
  void* userParam_ = nullptr;
  bool channelIsOpen_ = false;
};
TestRdpClient* TestRdpClient::current = nullptr;
std::vector<TestRdpClient*> TestRdpClient::all;

// A connected channel, through either entry; at the end every write is reported and the
// client disconnects, so that no test leaves an engine or a buffer behind for the next.
class RdpAdapterTest : public ::testing::TestWithParam<Entry> {
 protected:
  void SetUp() override {
    ASSERT_EQ(client.callEntry(), 1);
    client.connect();
    ASSERT_NE(client.engine(), nullptr);
  }
  void TearDown() override {
    vex::failAllocations(0, 0);
    if (client.channelOpened()) client.reportAll();
    if (client.registeredEvents) client.disconnect();
    EXPECT_EQ(client.engine(), nullptr);
    client.writeResult = rdp::CHANNEL_RC_OK;
    if (client.channelOpened()) client.deliver(wireMessage(CLS_EMPTY, CMD_EMPTY, 0));
    EXPECT_EQ(rdp::heldReplyCount(), 0u) << "a reply buffer outlived its report";
    if (client.registeredEvents) client.terminate();
    EXPECT_EQ(rdp::connectionCount(), 0u);
  }

  vex::test::TraceCapture trace;
  TestRdpClient client{1, GetParam()};
};

const Bytes kPoll = wireMessage(CLS_EMPTY, CMD_EMPTY, 0);

// Either entry: the classic one, or FreeRDP's extended one (the Linux library's third export).
class RdpEntryTest : public ::testing::TestWithParam<Entry> {};

TEST_P(RdpEntryTest, ResultFollowsInitResultInitialisedBitAndFreeRdpTable) {
  static const struct {
    const char* name;
    uint32_t initResult;
    bool marks;
    bool freeRdp;
    uint32_t magic;
    int32_t expected;
    const char* trace;
  } cases[] = {
      {"accepted and marked", 0, true, false, 0, 1, "CHANNEL_OPTION_INITIALIZED OK"},
      {"accepted, not marked", 0, false, false, 0, 0, "CHANNEL_OPTION_INITIALIZED ERROR"},
      {"refused but marked", 4, true, false, 0, 0, "CHANNEL_OPTION_INITIALIZED OK"},
      {"FreeRDP accepts unmarked", 0, false, true, rdp::kFreeRdpMagic, 1, "CHANNEL_OPTION_INITIALIZED ERROR"},
      {"FreeRDP refuses", 5, false, true, rdp::kFreeRdpMagic, 0, "CHANNEL_OPTION_INITIALIZED ERROR"},
      {"large table without the magic", 0, false, true, 0x12345678, 0, "CHANNEL_OPTION_INITIALIZED ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vex::test::TraceCapture trace;
    TestRdpClient client(1, GetParam());
    client.initResult = c.initResult;
    client.marksInitialised = c.marks;
    client.freeRdpTable = c.freeRdp;
    client.freeRdpMagic = c.magic;
    EXPECT_EQ(client.callEntry(), c.expected);
    EXPECT_TRUE(trace.contains(GetParam() == Entry::Classic ? "VirtualChannelEntry"
                                                            : "VirtualChannelEntryEx"));
    EXPECT_TRUE(trace.contains(c.trace));
    EXPECT_EQ(rdp::connectionCount(), static_cast<size_t>(c.expected)) << "a refused one is gone";
    if (c.expected == 1) client.terminate();
  }
}

// FreeRDP never marks the channel initialised; its table is known by the magic number
// after the classic part, whatever the table's length beyond it (FreeRDP 2's, FreeRDP 3's,
// or just long enough to hold the magic). Nothing past the table is read.
TEST_P(RdpEntryTest, FreeRdpTablesAreRecognisedByTheirMagicNumberWhateverTheirSize) {
  static const struct {
    const char* name;
    size_t size;
    int32_t expected;
  } cases[] = {
      {"FreeRDP 2", sizeof(rdp::FreeRdp2EntryPoints), 1},
      {"FreeRDP 3", sizeof(rdp::FreeRdp3EntryPoints), 1},
      {"just the magic", rdp::kFreeRdpMagicEnd, 1},
      {"one byte short of the magic", rdp::kFreeRdpMagicEnd - 1, 0},
      {"the classic table", sizeof(rdp::EntryPoints), 0},
  };
  static_assert(sizeof(void*) != 8 || (sizeof(rdp::FreeRdp2EntryPoints) == 80 &&
                                       sizeof(rdp::FreeRdp3EntryPoints) == 72 &&
                                       rdp::kFreeRdpMagicEnd == 44));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRdpClient client(1, GetParam());
    client.marksInitialised = false;
    client.freeRdpTable = true;
    client.tableSize = static_cast<uint32_t>(c.size);
    EXPECT_EQ(client.callEntry(), c.expected);
    EXPECT_EQ(client.initCalls, 1);
    if (c.expected == 1) {
      client.connect();
      EXPECT_NE(client.engine(), nullptr);
      client.terminate();
    }
  }
}

TEST_P(RdpEntryTest, RegistersOneEncryptedChannelNamedVexcard) {
  TestRdpClient client(1, GetParam());
  client.marksInitialised = false;
  client.callEntry();
  ASSERT_EQ(client.initCalls, 1);
  const char expectedName[8] = {'V', 'E', 'X', 'C', 'A', 'R', 'D', 0};
  EXPECT_EQ(0, std::memcmp(client.registered.name, expectedName, 8));
  EXPECT_EQ(client.registered.options, 0x10000000u);
  EXPECT_EQ(client.channelCount, 1);
  EXPECT_EQ(client.versionRequested, 1u);
  EXPECT_TRUE(client.registeredEvents);
}

TEST_P(RdpEntryTest, TableSmallerThanTheClassicOneIsRefusedWithoutCallingIn) {
  TestRdpClient client(1, GetParam());
  client.tableSize = sizeof(rdp::EntryPoints) - 1;
  EXPECT_EQ(client.callEntry(), 0);
  EXPECT_EQ(client.initCalls, 0);
  EXPECT_EQ(rdp::VirtualChannelEntry(nullptr), 0);
  EXPECT_EQ(rdp::VirtualChannelEntryEx(nullptr, client.initHandle), 0);
}

INSTANTIATE_TEST_SUITE_P(BothEntries, RdpEntryTest,
                         ::testing::Values(Entry::Classic, Entry::Extended), entryName);

TEST_P(RdpAdapterTest, ConnectOpensTheChannelWithTheEventsInitHandle) {
  EXPECT_EQ(client.openCalls, 1);
  EXPECT_EQ(client.openInitHandle, client.initHandle);
  EXPECT_EQ(client.openName, "VEXCARD");
  EXPECT_TRUE(trace.contains("MyVirtualChannelInitEvent"));
  EXPECT_TRUE(trace.contains("in The Parser::init "));
}

TEST_P(RdpAdapterTest, DeliveryWithNothingQueuedIsAnsweredWithTheEmptyMessage) {
  client.deliver(kPoll);
  ASSERT_EQ(client.writes.size(), 1u);
  EXPECT_EQ(client.writes[0].sent, emptyReply());
  // The buffer itself is the user data the client hands back with its report.
  EXPECT_EQ(client.writes[0].userData, client.writes[0].data);
}

TEST_P(RdpAdapterTest, EveryDeliveryIsAnsweredOnceWhateverItHolds) {
  const Bytes deliveries[] = {
      {3, 24, 0, 0},                                          // cut short
      {},                                                     // nothing at all
      wireMessage(9, 1, 0),                                   // unknown class
      wireMessage(CLS_SCARD, CMD_REQUEST_SCARD_TRANSMIT, 42),  // no such client
      wireMessage(CLS_MAINTENANCE, 99, 0),                     // unknown maintenance
  };
  for (const Bytes& d : deliveries) {
    client.deliver(d);
    client.reportAll();
  }
  ASSERT_EQ(client.writes.size(), std::size(deliveries));
  for (const ClientWrite& w : client.writes) EXPECT_EQ(w.sent, emptyReply());
  EXPECT_TRUE(trace.contains("Error, parser - request - default"));
  EXPECT_FALSE(trace.contains("Error dataToSend"));
}

TEST_P(RdpAdapterTest, QueuedResultsGoOutOnePerDeliveryOldestFirst) {
  client.engine()->outBox().push(std::make_unique<CMessage>(CLS_SCARD, CMD_RESPONSE_SCARD_CONNECT, 4));
  client.engine()->outBox().push(std::make_unique<CMessage>(CLS_SCARD, CMD_RESPONSE_SCARD_STATUS, 5));
  for (int i = 0; i < 3; ++i) {
    client.deliver(kPoll);
    client.reportAll();
  }
  ASSERT_EQ(client.writes.size(), 3u);
  EXPECT_EQ(client.writes[0].sent, wireMessage(CLS_SCARD, CMD_RESPONSE_SCARD_CONNECT, 4, {}, vex::test::ownSessionId()));
  EXPECT_EQ(client.writes[1].sent, wireMessage(CLS_SCARD, CMD_RESPONSE_SCARD_STATUS, 5, {}, vex::test::ownSessionId()));
  EXPECT_EQ(client.writes[2].sent, emptyReply());
}

TEST_P(RdpAdapterTest, WriteCompleteReleasesTheReplyAndTheNextDeliveryTracesNothingOfIt) {
  client.deliver(kPoll);
  EXPECT_EQ(rdp::heldReplyCount(), 1u);
  client.report(0);
  EXPECT_EQ(rdp::heldReplyCount(), 0u);
  client.deliver(kPoll);
  EXPECT_FALSE(trace.contains("Error dataToSend"));
  EXPECT_EQ(client.writes.size(), 2u);
}

TEST_P(RdpAdapterTest, EarlierRepliesStayValidUntilTheirOwnDelayedReports) {
  for (int i = 0; i < 3; ++i) client.deliver(kPoll);
  EXPECT_TRUE(trace.contains("Error dataToSend"));
  ASSERT_EQ(client.writes.size(), 3u);
  EXPECT_EQ(rdp::heldReplyCount(), 3u);
  // Reports in an order of the client's choosing, one cancelled: each releases its own.
  client.report(1);
  EXPECT_EQ(rdp::heldReplyCount(), 2u);
  client.report(2, rdp::CHANNEL_EVENT_WRITE_CANCELLED);
  client.report(0);
  EXPECT_EQ(rdp::heldReplyCount(), 0u);
  EXPECT_FALSE(trace.contains("Error MyVirtualChannelOpenEvent releasing"));
}

TEST_P(RdpAdapterTest, ReportOfAnUnknownWriteReleasesNothing) {
  client.deliver(kPoll);
  int other = 0;
  client.openEventOf(rdp::CHANNEL_EVENT_WRITE_COMPLETE, &other, 0, 0, 0);
  EXPECT_TRUE(trace.contains("Error MyVirtualChannelOpenEvent releasing"));
  EXPECT_EQ(rdp::heldReplyCount(), 1u);
}

TEST_P(RdpAdapterTest, ReportWithoutUserDataReleasesTheOldestWrite) {
  client.deliver(kPoll);
  client.deliver(kPoll);
  client.unreported.clear();
  client.openEventOf(rdp::CHANNEL_EVENT_WRITE_COMPLETE, nullptr, 0, 0, 0);
  EXPECT_EQ(rdp::heldReplyCount(), 1u);
  // The newer buffer is the one still held.
  client.unreported.push_back(1);
}

TEST_P(RdpAdapterTest, FailedWriteIsTracedAndItsReplyIsOfferedFirstAtTheNextDelivery) {
  const uint32_t session = vex::test::ownSessionId();
  const Bytes result = wireMessage(CLS_SCARD, CMD_RESPONSE_SCARD_CONNECT, 4, {}, session);
  client.engine()->outBox().push(std::make_unique<CMessage>(CLS_SCARD, CMD_RESPONSE_SCARD_CONNECT, 4));
  client.writeResult = rdp::CHANNEL_RC_NOT_OPEN;
  client.deliver(kPoll);
  EXPECT_TRUE(trace.contains("Error gFuncs.pVirtualChannelWrite"));
  EXPECT_EQ(rdp::heldReplyCount(), 1u);
  client.engine()->outBox().push(std::make_unique<CMessage>(CLS_SCARD, CMD_RESPONSE_SCARD_STATUS, 4));

  client.writeResult = rdp::CHANNEL_RC_OK;
  for (int i = 0; i < 3; ++i) {
    client.deliver(kPoll);
    client.reportAll();
  }
  EXPECT_TRUE(trace.contains("Error dataToSend"));
  ASSERT_EQ(client.writes.size(), 4u);
  EXPECT_EQ(client.writes[1].sent, result) << "the refused reply goes first";
  EXPECT_EQ(client.writes[2].sent, wireMessage(CLS_SCARD, CMD_RESPONSE_SCARD_STATUS, 4, {}, session));
  EXPECT_EQ(client.writes[3].sent, emptyReply());
  EXPECT_EQ(rdp::heldReplyCount(), 0u);
}

TEST_P(RdpAdapterTest, ReportFromInsideTheWriteCallReleasesTheReplyOnce) {
  client.reportsInsideWrite = true;
  client.deliver(kPoll);
  EXPECT_EQ(rdp::heldReplyCount(), 0u);
  client.writeResult = rdp::CHANNEL_RC_NOT_OPEN;  // reported, then refused: still released once
  client.deliver(kPoll);
  client.writeResult = rdp::CHANNEL_RC_OK;
  client.deliver(kPoll);
  EXPECT_EQ(client.writes.size(), 3u);
  EXPECT_EQ(rdp::heldReplyCount(), 0u);
  EXPECT_FALSE(trace.contains("Error MyVirtualChannelOpenEvent releasing"));
}

TEST_P(RdpAdapterTest, ReplyThatCannotBeSerialisedIsReplacedByTheEmptyMessage) {
  client.engine()->outBox().push(std::make_unique<CMessage>(CLS_SCARD, CMD_RESPONSE_SCARD_CONNECT, 4));
  vex::failAllocations(0, 1);  // the queued result's serialisation
  client.deliver(kPoll);
  EXPECT_TRUE(trace.contains("Error gParser->response"));
  ASSERT_EQ(client.writes.size(), 1u);
  EXPECT_EQ(client.writes[0].sent, emptyReply());
  EXPECT_TRUE(client.engine()->outBox().isEmpty()) << "the failed result is gone, not sent later";
}

TEST_P(RdpAdapterTest, NothingIsWrittenWhenNotEvenTheEmptyMessageCanBeBuilt) {
  vex::failAllocations(0, 2);
  client.deliver(kPoll);
  EXPECT_TRUE(trace.contains("Error gParser->response"));
  EXPECT_TRUE(client.writes.empty());
  vex::failAllocations(0, 0);
  client.deliver(kPoll);
  EXPECT_EQ(client.writes.size(), 1u);
}

TEST_P(RdpAdapterTest, OtherEventsChangeNothing) {
  Parser* const engine = client.engine();
  for (uint32_t event : {0u, 2u, 5u, 9u, 200u}) client.initEventOf(event);
  for (uint32_t event : {0u, 1u, 9u, 13u, 200u}) client.openEventOf(event, nullptr, 0, 0, 0);
  EXPECT_EQ(client.engine(), engine);
  EXPECT_EQ(client.openCalls, 1);
  EXPECT_TRUE(client.writes.empty());
}

// The client is done with the init handle: the connection goes, with an engine it never
// disconnected and the buffers it never reported; later events of the handle find nothing.
TEST_P(RdpAdapterTest, TerminatedEndsTheConnection) {
  client.deliver(kPoll);
  client.terminate();
  EXPECT_EQ(client.engine(), nullptr);
  EXPECT_EQ(rdp::heldReplyCount(), 0u);
  client.unreported.clear();
  client.deliver(kPoll);
  client.connect();
  EXPECT_EQ(client.writes.size(), 1u);
  EXPECT_EQ(client.openCalls, 1);
  EXPECT_EQ(client.engine(), nullptr);
}

// A reconnect after a network drop: disconnected, then connected again on the same init
// handle. FreeRDP keeps the channel open meanwhile, so opening it again answers
// CHANNEL_RC_ALREADY_OPEN and hands out no handle; a client that closed it hands out a
// new one. Either way every message is answered again, by an engine as fresh as a new
// connection's.
TEST_P(RdpAdapterTest, ReconnectServesTheChannelAgainWithAFreshEngine) {
  for (const bool newHandle : {false, true}) {
    SCOPED_TRACE(newHandle ? "a new open handle" : "the channel kept open");
    client.newHandleOnReopen = newHandle;
    client.engine()->outBox().push(std::make_unique<CMessage>(CLS_SCARD, CMD_RESPONSE_SCARD_CONNECT, 4));
    client.reportAll();
    client.writes.clear();
    client.disconnect();
    EXPECT_EQ(client.engine(), nullptr);
    client.deliver(kPoll);  // a straggler after the disconnect: nothing to answer with
    EXPECT_TRUE(client.writes.empty());

    const int opened = client.openCalls;
    client.connect();
    ASSERT_NE(client.engine(), nullptr);
    EXPECT_EQ(client.openCalls, opened + 1);
    for (int i = 0; i < 3; ++i) {
      client.deliver(kPoll);
      client.reportAll();
    }
    ASSERT_EQ(client.writes.size(), 3u) << "every message after the reconnect is answered";
    for (const ClientWrite& w : client.writes)
      EXPECT_EQ(w.sent, emptyReply()) << "the old connection's result is gone";
  }
  EXPECT_FALSE(trace.contains("Error gFuncs.pVirtualChannelOpen"));
}

TEST_P(RdpAdapterTest, RepliesWithTheClientSurviveTheDisconnect) {
  client.deliver(kPoll);
  client.disconnect();
  EXPECT_EQ(rdp::heldReplyCount(), 1u);
  client.report(0, rdp::CHANNEL_EVENT_WRITE_CANCELLED);
  EXPECT_EQ(rdp::heldReplyCount(), 0u);
}

TEST_P(RdpAdapterTest, SessionOverTheSpineAnswersEveryMessageOnce) {
  // Until the workers land, add-client fails its init and the monitor does not start;
  // the channel still answers every message with exactly one reply.
  const Bytes session[] = {
      wireMessage(CLS_MAINTENANCE, CMD_REQUEST_MAINTENANCE_ADD_CLIENT, 5),
      wireMessage(CLS_MAINTENANCE, CMD_REQUEST_MAINTENANCE_START_STATUS_CHANGE, 0),
      wireMessage(CLS_SCARD, CMD_REQUEST_SCARD_ESTABLISH_CONTEXT, 5, {Bytes{2, 0, 0, 0}}),
      kPoll,
      wireMessage(CLS_MAINTENANCE, CMD_REQUEST_MAINTENANCE_STOP_STATUS_CHANGE, 0),
      wireMessage(CLS_SCARD, CMD_REQUEST_MAINTENANCE_REMOVE_CLIENT, 5),
  };
  for (const Bytes& message : session) {
    client.deliver(message);
    client.reportAll();
  }
  EXPECT_EQ(client.writes.size(), std::size(session));
  EXPECT_FALSE(trace.contains("Error dataToSend"));
}

// Messages handed over in pieces are joined and answered once.
class RdpPiecesTest : public RdpAdapterTest {
 protected:
  // A message that the engine recognises only when it arrives whole: an unknown class
  // with one 40-byte item, 63 bytes in all.
  const Bytes whole = wireMessage(9, 1, 0, {Bytes(40, 0x5A)});
  static constexpr const char* kWholeSeen = "Error, parser - request - default";

  void piece(size_t from, size_t length, uint32_t flags, size_t total = 0) {
    client.deliverPiece(whole.data() + from, length, total ? total : whole.size(), flags);
  }
  size_t timesWholeSeen() const { return timesSeenIn(trace); }
  static size_t timesSeenIn(const vex::test::TraceCapture& capture) {
    const std::string text = capture.text();
    size_t count = 0;
    for (size_t at = text.find(kWholeSeen); at != std::string::npos; at = text.find(kWholeSeen, at + 1)) ++count;
    return count;
  }
};

TEST_P(RdpPiecesTest, PiecesAreJoinedIntoOneMessageWithOneReply) {
  piece(0, 20, rdp::CHANNEL_FLAG_FIRST);
  piece(20, 20, 0);
  EXPECT_TRUE(client.writes.empty());
  piece(40, 23, rdp::CHANNEL_FLAG_LAST);
  EXPECT_EQ(client.writes.size(), 1u);
  EXPECT_EQ(timesWholeSeen(), 1u);
  client.reportAll();
  client.deliver(whole);  // and a whole message afterwards as before
  EXPECT_EQ(client.writes.size(), 2u);
  EXPECT_EQ(timesWholeSeen(), 2u);
}

// Each case is what the client hands over for server messages that cannot be taken; each
// of them is still answered once, when its last piece has come (or the next message
// starts), and the result queued meanwhile goes in the first of those replies.
TEST_P(RdpPiecesTest, EveryBrokenMessageIsAnsweredOnceAndTheNextMessageIsHandled) {
  constexpr uint32_t F = rdp::CHANNEL_FLAG_FIRST, L = rdp::CHANNEL_FLAG_LAST;
  struct Piece {
    size_t from, length;
    uint32_t flags;
    size_t total;
  };
  static const struct {
    const char* name;
    std::vector<Piece> pieces;
    size_t replies;  // one per server message among the pieces
    size_t joined;   // messages among them that reach the engine whole
    const char* trace;
  } cases[] = {
      {"middle and last piece without a first", {{20, 20, 0, 0}, {40, 23, L, 0}}, 1, 0, "piece without a first"},
      {"last piece without a first", {{40, 23, L, 0}}, 1, 0, "piece without a first"},
      {"more bytes than the total", {{0, 40, F, 0}, {0, 40, 0, 0}, {40, 23, L, 0}}, 1, 0, "more than the total"},
      {"first piece longer than its total", {{0, 30, F, 20}, {30, 33, L, 20}}, 1, 0, "more than the total"},
      {"single piece longer than its total", {{0, 63, F | L, 20}}, 1, 0, "more than the total"},
      {"last piece short of the total", {{0, 20, F, 0}, {20, 20, L, 0}}, 1, 0, "short of the total"},
      {"total changes midway", {{0, 20, F, 0}, {20, 43, L, 64}}, 1, 0, "total changed"},
      {"total beyond the bound", {{0, 20, F, rdp::kMaxJoinedMessage + 1}, {20, 43, L, rdp::kMaxJoinedMessage + 1}}, 1, 0, "total too large"},
      {"first piece before the last", {{0, 20, F, 0}, {0, 20, F, 0}, {20, 43, L, 0}}, 2, 1, "first piece before the last"},
  };
  const uint32_t session = vex::test::ownSessionId();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vex::test::TraceCapture caseTrace;
    client.reportAll();
    client.writes.clear();
    client.engine()->outBox().push(std::make_unique<CMessage>(CLS_SCARD, CMD_RESPONSE_SCARD_STATUS, 7));
    for (const auto& p : c.pieces) {
      piece(p.from, p.length, p.flags, p.total);
      client.reportAll();
    }
    ASSERT_EQ(client.writes.size(), c.replies);
    EXPECT_EQ(client.writes[0].sent, wireMessage(CLS_SCARD, CMD_RESPONSE_SCARD_STATUS, 7, {}, session));
    EXPECT_TRUE(caseTrace.contains(std::string("Error VEXCARD piece sequence: ") + c.trace));
    EXPECT_EQ(timesSeenIn(caseTrace), c.joined);

    client.deliver(whole);
    client.reportAll();
    EXPECT_EQ(client.writes.size(), c.replies + 1);
    EXPECT_EQ(client.writes.back().sent, emptyReply());
    EXPECT_EQ(timesSeenIn(caseTrace), c.joined + 1);
  }
}

// 1,048,676 bytes, just over the bound, in the client's 1,600-byte pieces: 656 pieces and
// exactly one reply, which carries the result that was waiting.
TEST_P(RdpPiecesTest, MessageOverTheBoundInManyPiecesIsAnsweredOnce) {
  client.engine()->outBox().push(std::make_unique<CMessage>(CLS_SCARD, CMD_RESPONSE_SCARD_TRANSMIT, 3));
  const size_t total = rdp::kMaxJoinedMessage + 100, chunk = 1600;
  const Bytes big(total, 0x42);
  size_t pieces = 0;
  for (size_t from = 0; from < total; from += chunk, ++pieces) {
    const size_t length = std::min(chunk, total - from);
    const uint32_t flags = (from == 0 ? rdp::CHANNEL_FLAG_FIRST : 0) |
                           (from + length == total ? rdp::CHANNEL_FLAG_LAST : 0);
    client.deliverPiece(big.data() + from, length, total, flags);
  }
  EXPECT_EQ(pieces, 656u);
  ASSERT_EQ(client.writes.size(), 1u);
  EXPECT_EQ(client.writes[0].sent,
            wireMessage(CLS_SCARD, CMD_RESPONSE_SCARD_TRANSMIT, 3, {}, vex::test::ownSessionId()));
}

TEST_P(RdpPiecesTest, DisconnectForgetsAnUnfinishedMessage) {
  piece(0, 20, rdp::CHANNEL_FLAG_FIRST);
  client.disconnect();
  client.connect();
  piece(20, 43, rdp::CHANNEL_FLAG_LAST);
  EXPECT_TRUE(trace.contains("Error VEXCARD piece sequence: piece without a first"));
  ASSERT_EQ(client.writes.size(), 1u) << "the rest of the old message is answered once";
  EXPECT_EQ(timesWholeSeen(), 0u);
}

// Events at unusual moments: the client reports from inside its own VirtualChannelInit or
// VirtualChannelWrite. An event reported inside init belongs to the connection being
// registered, also when the handle it carries belonged to a connection never reported
// terminated; a connection reported terminated inside a call ends when the outermost call
// into the adapter returns, never under a call still using it. Each row: what the client
// does inside init and inside the first write, then four polls (the first one meets the
// write hook); how many of them are answered and how many connections are left.
class RdpEventMomentsTest : public ::testing::TestWithParam<Entry> {};

TEST_P(RdpEventMomentsTest, EventsInsideTheClientsOwnCallsLeaveTheAdapterSound) {
  using Hook = std::function<void(TestRdpClient&)>;
  const Hook connect = [](TestRdpClient& c) { c.connect(); };
  const Hook disconnect = [](TestRdpClient& c) { c.disconnect(); };
  // A client done with the init handle is done with every buffer of it.
  const Hook terminate = [](TestRdpClient& c) {
    c.unreported.clear();
    c.terminate();
  };
  const Hook reconnect = [](TestRdpClient& c) {
    c.disconnect();
    c.connect();
  };
  const Hook nestedDelivery = [](TestRdpClient& c) { c.deliver(kPoll); };
  const struct {
    const char* name;
    bool handleGivenOutAgain;  // an earlier connection, never terminated, had the handle
    Hook insideInit, insideWrite;
    int32_t entryResult;
    size_t answered;  // writes for the four polls
    size_t connectionsLeft;
  } rows[] = {
      {"connected inside init, the handle given out again", true, connect, nullptr, 1, 4, 1},
      {"connected inside init", false, connect, nullptr, 1, 4, 1},
      {"terminated inside init", false, terminate, nullptr, 0, 0, 0},
      {"terminated inside write", false, nullptr, terminate, 1, 1, 0},
      {"terminated inside write, the handle given out again", true, nullptr, terminate, 1, 1, 0},
      {"disconnected inside write", false, nullptr, disconnect, 1, 1, 1},
      {"reconnected inside write", false, nullptr, reconnect, 1, 4, 1},
      {"a message delivered inside write", false, nullptr, nestedDelivery, 1, 5, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    vex::test::TraceCapture trace;
    if (row.handleGivenOutAgain) {
      TestRdpClient earlier(5, GetParam());
      ASSERT_EQ(earlier.callEntry(), 1);
      earlier.connect();
      ASSERT_NE(earlier.engine(), nullptr);
    }  // the client forgets it without reporting it terminated
    TestRdpClient client(5, GetParam());
    client.openHandle = 300;
    client.insideInit = row.insideInit;
    ASSERT_EQ(client.callEntry(), row.entryResult);
    if (row.entryResult == 1) {
      if (!row.insideInit) client.connect();
      EXPECT_NE(client.engine(), nullptr) << "the connection got its engine";
    }
    client.insideWrite = row.insideWrite;
    for (int i = 0; i < 4; ++i) {
      client.deliver(kPoll);
      client.reportAll();
    }
    EXPECT_EQ(client.writes.size(), row.answered);
    EXPECT_EQ(rdp::connectionCount(), row.connectionsLeft);
    client.unreported.clear();  // what is left goes with the connection
    client.disconnect();
    client.terminate();
    EXPECT_EQ(rdp::connectionCount(), 0u);
    EXPECT_EQ(rdp::heldReplyCount(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(BothEntries, RdpEventMomentsTest,
                         ::testing::Values(Entry::Classic, Entry::Extended), entryName);

INSTANTIATE_TEST_SUITE_P(BothEntries, RdpAdapterTest,
                         ::testing::Values(Entry::Classic, Entry::Extended), entryName);
INSTANTIATE_TEST_SUITE_P(BothEntries, RdpPiecesTest,
                         ::testing::Values(Entry::Classic, Entry::Extended), entryName);

}  // namespace

namespace {

// Two sessions in one process (a client that runs several connections, here one through
// each entry): each init handle has its own engine, replies and piece assembly, and one's
// events never touch the other.
TEST(RdpConnectionsTest, TwoConnectionsInOneProcessKeepTheirOwnEngines) {
  vex::test::TraceCapture trace;
  TestRdpClient first(1), second(2, Entry::Extended);
  ASSERT_EQ(first.callEntry(), 1);
  first.connect();
  ASSERT_EQ(second.callEntry(), 1);
  second.connect();
  ASSERT_NE(first.engine(), nullptr) << "the second connect took the first engine";
  ASSERT_NE(second.engine(), nullptr);
  EXPECT_NE(first.engine(), second.engine());

  const uint32_t session = vex::test::ownSessionId();
  first.engine()->outBox().push(std::make_unique<CMessage>(CLS_SCARD, CMD_RESPONSE_SCARD_CONNECT, 4));
  const Bytes whole = wireMessage(9, 1, 0, {Bytes(40, 0x5A)});
  first.deliverPiece(whole.data(), 20, whole.size(), rdp::CHANNEL_FLAG_FIRST);
  second.deliver(kPoll);  // a whole message of the other session, between the pieces
  first.deliverPiece(whole.data() + 20, whole.size() - 20, whole.size(), rdp::CHANNEL_FLAG_LAST);
  ASSERT_EQ(second.writes.size(), 1u);
  EXPECT_EQ(second.writes[0].sent, emptyReply());
  ASSERT_EQ(first.writes.size(), 1u);
  EXPECT_EQ(first.writes[0].sent, wireMessage(CLS_SCARD, CMD_RESPONSE_SCARD_CONNECT, 4, {}, session));
  EXPECT_FALSE(trace.contains("Error VEXCARD piece sequence"));
  EXPECT_TRUE(trace.contains("Error, parser - request - default")) << "the joined message reached its engine";

  first.reportAll();
  second.reportAll();
  second.disconnect();
  second.terminate();
  ASSERT_NE(first.engine(), nullptr) << "the other session's end took this engine";
  first.deliver(kPoll);
  EXPECT_EQ(first.writes.size(), 2u);
  first.reportAll();
  first.disconnect();
  first.terminate();
  EXPECT_EQ(rdp::heldReplyCount(), 0u);
}

}  // namespace

namespace {

// Sessions run on channel threads of their own: one keeps delivering while others come
// and go on another thread; every delivery is answered once and nothing is shared.
TEST(RdpConnectionsTest, SessionsOnTheirOwnThreadsComeAndGoWhileAnotherRuns) {
  TestRdpClient steady(1);
  ASSERT_EQ(steady.callEntry(), 1);
  steady.connect();
  std::vector<std::unique_ptr<TestRdpClient>> passing;
  for (uintptr_t n = 2; n < 22; ++n) passing.push_back(std::make_unique<TestRdpClient>(n));

  std::atomic<bool> done{false};
  std::atomic<int> delivered{0};
  std::thread channel([&] {
    while (!done.load()) {
      steady.deliver(kPoll);
      steady.reportAll();
      ++delivered;
    }
  });
  // The steady session delivers before, while and after the others come and go.
  const auto deliveredOnceMore = [&] {
    for (const int seen = delivered.load(); delivered.load() == seen;) std::this_thread::yield();
  };
  deliveredOnceMore();
  for (auto& client : passing) {
    ASSERT_EQ(client->callEntry(), 1);
    client->connect();
    client->deliver(kPoll);
    client->reportAll();
    client->disconnect();
    client->terminate();
    EXPECT_EQ(client->writes.size(), 1u);
  }
  deliveredOnceMore();
  done = true;
  channel.join();
  EXPECT_EQ(steady.writes.size(), static_cast<size_t>(delivered.load()));
  for (const ClientWrite& w : steady.writes) EXPECT_EQ(w.sent, emptyReply());
  steady.disconnect();
  steady.terminate();
  EXPECT_EQ(rdp::heldReplyCount(), 0u);
}

// The PC/SC service stops answering (a stopped daemon, a hung WinSCard) while a client's
// worker is inside a transmit and the monitor inside its wait: each host call that ends the
// session or stops the monitor returns within the bound, and once the service answers
// again the threads given up finish and release what they held, and a later session is
// served.
class RdpHungServiceTest : public ::testing::TestWithParam<Entry> {};

TEST_P(RdpHungServiceTest, HostCallsReturnInBoundedTimeAndALaterSessionIsServed) {
  using namespace vex::test;
  static const struct {
    const char* what;
    AfterTheCall after;
    void (*call)(TestRdpClient&);
  } cases[] = {
      {"disconnect", AfterTheCall::SessionEnded, [](TestRdpClient& c) { c.disconnect(); }},
      {"terminate", AfterTheCall::SessionEnded, [](TestRdpClient& c) { c.terminate(); }},
      {"stop-monitor request", AfterTheCall::MonitorStopped,
       [](TestRdpClient& c) { c.deliver(wireMessage(CLS_MAINTENANCE, CMD_REQUEST_MAINTENANCE_STOP_STATUS_CHANGE, 0)); }},
      {"second start", AfterTheCall::MonitorStartedAgain,
       [](TestRdpClient& c) { c.deliver(wireMessage(CLS_MAINTENANCE, CMD_REQUEST_MAINTENANCE_START_STATUS_CHANGE, 0)); }},
  };
  const std::string adapter = std::string("RDP ") + (GetParam() == Entry::Classic ? "classic" : "extended");
  auto exchangeOf = [](TestRdpClient& client) -> Exchange {
    return [&client](const Bytes& message) {
      client.deliver(message);
      const Bytes reply = client.lastWritten();
      client.reportAll();
      return reply;
    };
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vex::rig::FakePcsc pcsc;
    TestRdpClient client(1, GetParam());
    ASSERT_EQ(client.callEntry(), 1);
    client.connect();
    checkHostCallWhileTheServiceHangs(adapter.c_str(), c.what, c.after, pcsc, exchangeOf(client),
                                      [&] { c.call(client); });
    client.disconnect();  // an event for a connection that is gone finds nothing
    client.terminate();
    EXPECT_TRUE(everythingReleased(pcsc));
    EXPECT_EQ(rdp::connectionCount(), 0u);
    EXPECT_EQ(rdp::heldReplyCount(), 0u);
  }

  vex::rig::FakePcsc pcsc;
  TestRdpClient later(1, GetParam());
  ASSERT_EQ(later.callEntry(), 1);
  later.connect();
  checkALaterSessionIsServed(pcsc, exchangeOf(later));
  later.disconnect();
  later.terminate();
  EXPECT_TRUE(everythingReleased(pcsc));
}

INSTANTIATE_TEST_SUITE_P(BothEntries, RdpHungServiceTest,
                         ::testing::Values(Entry::Classic, Entry::Extended), entryName);

}  // namespace
