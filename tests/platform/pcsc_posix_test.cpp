// The Linux binding's mapping of pcsc-lite's values to WinSCard's (the table in
// docs/ARCHITECTURE.md), without root or a daemon: pcsc-lite loaded from a stand-in that
// answers every call with the code the test sets, records what the binding passed and hands
// back what the test scripted (fake_pcsclite.h). The same calls against a real daemon:
// tests/channel/scard_rig_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/library.h"
#include "platform/pcsc.h"
#include "tests/platform/fake_pcsclite.h"

namespace {

namespace pcsc = os::pcsc;

pcsc::Service& binding() { return pcsc::machineService(); }

class PcscMappingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.open(FAKE_PCSCLITE_PATH)) << fake.error();
    const auto script = reinterpret_cast<FakePcscLite* (*)()>(fake.symbol("vexFakePcscLite"));
    ASSERT_NE(script, nullptr);
    lite = script();
    *lite = FakePcscLite{};
  }
  // Once for the suite: the binding keeps every library it loaded, in a few slots.
  static void SetUpTestSuite() { pcsc::useLibraryForTests(FAKE_PCSCLITE_PATH); }
  static void TearDownTestSuite() { pcsc::useLibraryForTests("libpcsclite.so.1"); }

  void answer(long code) { lite->result = code; }
  unsigned long attribLength() const { return lite->length; }

  // Every call of the binding, each answering what the service answered.
  static std::vector<std::pair<const char*, std::function<uint32_t()>>> everyCall() {
    static uint8_t bytes[300];
    static char text[300];
    return {
        {"establishContext",
         [] {
           uint32_t c = 0;
           return binding().establishContext(pcsc::kScopeSystem, c);
         }},
        {"releaseContext", [] { return binding().releaseContext(1); }},
        {"listReaders",
         [] {
           uint32_t l = sizeof text;
           return binding().listReaders(1, text, l, nullptr);
         }},
        {"freeMemory", [] { return binding().freeMemory(1, text); }},
        {"connect",
         [] {
           uint32_t c = 0, p = 0;
           return binding().connect(1, "R", 2, 3, c, p);
         }},
        {"reconnect",
         [] {
           uint32_t p = 0;
           return binding().reconnect(1, 2, 3, 0, p);
         }},
        {"disconnect", [] { return binding().disconnect(1, 0); }},
        {"beginTransaction", [] { return binding().beginTransaction(1); }},
        {"endTransaction", [] { return binding().endTransaction(1, 0); }},
        {"status",
         [] {
           uint32_t n = 200, s = 0, p = 0, a = 32;
           return binding().status(1, text, n, s, p, bytes, a);
         }},
        {"getAttrib",
         [] {
           uint32_t l = 32;
           return binding().getAttrib(1, 0x90303, bytes, l);
         }},
        {"transmit",
         [] {
           uint32_t l = sizeof bytes;
           return binding().transmit(1, pcsc::IoHeader{}, bytes, 5, nullptr, bytes, l);
         }},
        {"getStatusChange",
         [] {
           pcsc::ReaderState state;
           state.reader = "R";
           return binding().getStatusChange(1, 0, &state, 1);
         }},
        {"cancel", [] { return binding().cancel(1); }},
    };
  }

  os::SharedLibrary fake;
  FakePcscLite* lite = nullptr;
};

// pcsc-lite documents that it never answers SCARD_E_UNEXPECTED: its 0x8010001F is
// SCARD_E_UNSUPPORTED_FEATURE, which WinSCard spells 0x80100022.
TEST_F(PcscMappingTest, Code8010001FIsUnsupportedFeatureInEveryCall) {
  answer(0x8010001F);
  for (const auto& [name, call] : everyCall()) EXPECT_EQ(call(), pcsc::kUnsupportedFeature) << name;
}

TEST_F(PcscMappingTest, OtherCodesPassUnchangedAndNoSmartcardOnlyChangesForConnect) {
  for (const uint32_t code : {0x80100003u, 0x8010000Cu, 0x80100069u}) {
    answer(static_cast<long>(code));
    for (const auto& [name, call] : everyCall()) {
      const uint32_t expected = code == pcsc::kNoSmartcard && std::string(name) == "connect"
                                    ? pcsc::kRemovedCard
                                    : code;
      EXPECT_EQ(call(), expected) << name << " answering " << std::hex << code;
    }
  }
}

TEST_F(PcscMappingTest, AttributeLengthsArePassedCappedAtPcscLitesLimit) {
  static const struct {
    uint32_t asked, passed;
  } cases[] = {{0, 0}, {32, 32}, {264, 264}, {265, 264}, {1024, 264}, {65536, 264}};
  answer(0);
  static uint8_t buffer[65536];
  for (const auto& c : cases) {
    uint32_t length = c.asked;
    EXPECT_EQ(binding().getAttrib(1, 0x90303, buffer, length), pcsc::kSuccess);
    EXPECT_EQ(attribLength(), c.passed) << c.asked;
    EXPECT_EQ(length, c.passed) << "the length the service answered";
  }
}

// pcsc-lite's raw protocol is bit 2 (4), WinSCard's 0x10000; WinSCard's default
// (0x80000000) is T0 | T1 there, and bit 2 of a WinSCard value means nothing.
TEST_F(PcscMappingTest, PreferredProtocolsArePassedInPcscLitesBits) {
  static const struct {
    uint32_t preferred;
    unsigned long passed;
  } cases[] = {{pcsc::kProtocolT0, 1},
               {pcsc::kProtocolT1, 2},
               {pcsc::kProtocolT0 | pcsc::kProtocolT1, 3},
               {pcsc::kProtocolRaw, 4},
               {pcsc::kProtocolDefault, 3},
               {pcsc::kProtocolT1 | pcsc::kProtocolRaw, 6},
               {4, 0}};
  for (const auto& c : cases) {
    uint32_t card = 0, active = 0;
    ASSERT_EQ(binding().connect(1, "R", pcsc::kShareShared, c.preferred, card, active), 0u);
    EXPECT_EQ(lite->protocols, c.passed) << "connect " << std::hex << c.preferred;
    ASSERT_EQ(binding().reconnect(1, pcsc::kShareShared, c.preferred, pcsc::kLeaveCard, active),
              0u);
    EXPECT_EQ(lite->protocols, c.passed) << "reconnect " << std::hex << c.preferred;
  }
}

TEST_F(PcscMappingTest, ActiveProtocolsComeBackInWinScardsValues) {
  static const struct {
    unsigned long lite;
    uint32_t answered;
  } cases[] = {{0, pcsc::kProtocolUndefined},
               {1, pcsc::kProtocolT0},
               {2, pcsc::kProtocolT1},
               {4, pcsc::kProtocolRaw}};
  for (const auto& c : cases) {
    lite->activeProtocol = c.lite;
    uint32_t card = 0, active = 0xEEEE, state = 0, atrLength = 0, nameLength = 0;
    ASSERT_EQ(binding().connect(1, "R", pcsc::kShareShared, 3, card, active), 0u);
    EXPECT_EQ(active, c.answered) << "connect " << c.lite;
    active = 0xEEEE;
    ASSERT_EQ(binding().reconnect(1, pcsc::kShareShared, 3, pcsc::kLeaveCard, active), 0u);
    EXPECT_EQ(active, c.answered) << "reconnect " << c.lite;
    active = 0xEEEE;
    ASSERT_EQ(binding().status(1, nullptr, nameLength, state, active, nullptr, atrLength), 0u);
    EXPECT_EQ(active, c.answered) << "status " << c.lite;
  }
}

// SCARD_IO_REQUEST is 16 bytes for pcsc-lite on LP64, 8 on the wire; another header
// length (protocol-specific bytes follow) passes as it is.
TEST_F(PcscMappingTest, IoHeadersAreMappedBothWays) {
  static const struct {
    pcsc::IoHeader header;
    unsigned long liteProtocol, liteLength;
  } cases[] = {{{pcsc::kProtocolT1, 8}, 2, 16},
               {{pcsc::kProtocolRaw, 8}, 4, 16},
               {{pcsc::kProtocolT0, 12}, 1, 12}};
  uint8_t command[5] = {}, response[258];
  for (const auto& c : cases) {
    lite->receiveProtocol = c.liteProtocol;
    lite->receiveHeaderLength = c.liteLength;
    pcsc::IoHeader received{pcsc::kProtocolT0, 8};
    uint32_t length = sizeof response;
    ASSERT_EQ(binding().transmit(1, c.header, command, sizeof command, &received, response, length),
              0u);
    EXPECT_EQ(lite->sendProtocol, c.liteProtocol) << c.header.protocol;
    EXPECT_EQ(lite->sendHeaderLength, c.liteLength) << c.header.headerLength;
    EXPECT_EQ(received.protocol, c.header.protocol);
    EXPECT_EQ(received.headerLength, c.header.headerLength);
  }
}

// pcsc-lite: a bit mask (SCARD_UNKNOWN 0x1, SCARD_ABSENT 0x2 ... SCARD_SPECIFIC 0x40, the
// event count in the upper half); WinSCard: one value, 0 (unknown) to 6 (specific).
TEST_F(PcscMappingTest, CardStateBitMaskBecomesTheHighestStateSet) {
  static const struct {
    unsigned long lite;
    uint32_t state;
  } cases[] = {{0x0, 0},  {0x1, 0},  {0x2, pcsc::kCardAbsent},    {0x4, 2},  {0x8, 3},
               {0x10, 4}, {0x30, 5}, {0x40, pcsc::kCardSpecific}, {0x70, 6}, {0x50020, 5}};
  for (const auto& c : cases) {
    lite->cardState = c.lite;
    uint32_t nameLength = 0, state = 0xEEEE, protocol = 0, atrLength = 0;
    ASSERT_EQ(binding().status(1, nullptr, nameLength, state, protocol, nullptr, atrLength), 0u);
    EXPECT_EQ(state, c.state) << std::hex << c.lite;
  }
}

// The reader-state ATR field is 33 bytes for pcsc-lite and 36 on the wire.
TEST_F(PcscMappingTest, ReaderStateAtrsAreCopiedIntoTheWiderFieldAndCapped) {
  for (unsigned char i = 0; i < sizeof lite->atr; ++i)
    lite->atr[i] = static_cast<unsigned char>(i + 1);
  lite->cardState = pcsc::kStatePresent | pcsc::kStateChanged;
  for (const unsigned long liteLength : {0ul, 9ul, 33ul, 40ul}) {
    lite->atrLength = liteLength;
    pcsc::ReaderState states[2];
    for (pcsc::ReaderState& s : states) {
      s.reader = "R";
      std::fill(std::begin(s.atr), std::end(s.atr), uint8_t{0xEE});
    }
    ASSERT_EQ(binding().getStatusChange(1, 0, states, 2), 0u);
    for (const pcsc::ReaderState& s : states) {
      EXPECT_EQ(s.eventState, pcsc::kStatePresent | pcsc::kStateChanged);
      EXPECT_EQ(s.atrLength, std::min(liteLength, 33ul)) << liteLength;
      for (uint32_t i = 0; i < 33; ++i) EXPECT_EQ(s.atr[i], i + 1) << i;
      for (uint32_t i = 33; i < 36; ++i) EXPECT_EQ(s.atr[i], 0) << i;
    }
  }
}

TEST_F(PcscMappingTest, MoreReadersThanPcscLiteWatchesAreRefusedWithoutACall) {
  pcsc::ReaderState states[17];
  for (pcsc::ReaderState& s : states) s.reader = "R";
  EXPECT_EQ(binding().getStatusChange(1, 0, states, 17), pcsc::kInvalidParameter);
  EXPECT_EQ(lite->calls, 0);
  EXPECT_EQ(binding().getStatusChange(1, 0, states, 16), pcsc::kSuccess);
  EXPECT_EQ(lite->calls, 1);
}

// SCARD_AUTOALLOCATE is (DWORD)-1: 64 bits for pcsc-lite.
TEST_F(PcscMappingTest, AutoAllocatedListingPassesPcscLitesAllocateLength) {
  uint32_t length = pcsc::kAutoAllocate;
  char* list = nullptr;
  ASSERT_EQ(binding().listReaders(1, nullptr, length, &list), 0u);
  EXPECT_EQ(lite->length, ~0ul);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(std::string(list, length), std::string("R\0\0", 3));
}

// WinSCard lists every reader for a NULL context, which pcsc-lite does not know: the
// binding lists with a context of its own, made and let go for that listing, and a list
// the service allocated comes back as a copy that freeMemory with 0 frees.
TEST_F(PcscMappingTest, ListingWithContextZeroListsEveryReaderThroughAContextOfItsOwn) {
  char text[16] = {};
  uint32_t length = sizeof text;
  ASSERT_EQ(binding().listReaders(0, text, length, nullptr), 0u);
  EXPECT_EQ(lite->listedWith, 7);
  EXPECT_EQ(std::string(text, length), std::string("R\0\0", 3));
  EXPECT_EQ(lite->established, 1);
  EXPECT_EQ(lite->released, 1);

  length = pcsc::kAutoAllocate;
  char* list = nullptr;
  ASSERT_EQ(binding().listReaders(0, nullptr, length, &list), 0u);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(std::string(list, length), std::string("R\0\0", 3));
  EXPECT_NE(static_cast<const void*>(list), lite->freed);  // the service's own list...
  EXPECT_EQ(lite->freedWith, 7);                            // ...freed with its context
  EXPECT_EQ(lite->released, 2);
  const int calls = lite->calls;
  EXPECT_EQ(binding().freeMemory(0, list), 0u);  // the copy: no call into the service
  EXPECT_EQ(lite->calls, calls);

  // No context to be had: its answer, and no listing.
  lite->listedWith = -1;
  answer(0x8010001D);
  length = sizeof text;
  EXPECT_EQ(binding().listReaders(0, text, length, nullptr), 0x8010001Du);
  EXPECT_EQ(lite->listedWith, -1);
}

}  // namespace
