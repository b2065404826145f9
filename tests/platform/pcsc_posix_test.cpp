// The Linux binding's mapping of pcsc-lite's values to WinSCard's, for the answers a
// daemon cannot be made to give: pcsc-lite loaded from a stand-in that answers every call
// with the code the test sets (fake_pcsclite.cpp). The same calls against a real daemon:
// tests/channel/scard_rig_test.cpp.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/library.h"
#include "platform/pcsc.h"

namespace {

namespace pcsc = os::pcsc;

class PcscMappingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.open(FAKE_PCSCLITE_PATH)) << fake.error();
    answer = reinterpret_cast<void (*)(long)>(fake.symbol("vexFakePcscAnswer"));
    attribLength = reinterpret_cast<unsigned long (*)()>(fake.symbol("vexFakePcscAttribLength"));
    ASSERT_NE(answer, nullptr);
    ASSERT_NE(attribLength, nullptr);
    pcsc::useLibraryForTests(FAKE_PCSCLITE_PATH);
  }
  void TearDown() override { pcsc::useLibraryForTests("libpcsclite.so.1"); }

  // Every call of the binding, each answering what the service answered.
  static std::vector<std::pair<const char*, std::function<uint32_t()>>> everyCall() {
    static uint8_t bytes[300];
    static char text[300];
    return {
        {"establishContext", [] { uint32_t c = 0; return pcsc::establishContext(pcsc::kScopeSystem, c); }},
        {"releaseContext", [] { return pcsc::releaseContext(1); }},
        {"listReaders", [] { uint32_t l = sizeof text; return pcsc::listReaders(1, text, l, nullptr); }},
        {"freeMemory", [] { return pcsc::freeMemory(1, text); }},
        {"connect", [] { uint32_t c = 0, p = 0; return pcsc::connect(1, "R", 2, 3, c, p); }},
        {"reconnect", [] { uint32_t p = 0; return pcsc::reconnect(1, 2, 3, 0, p); }},
        {"disconnect", [] { return pcsc::disconnect(1, 0); }},
        {"beginTransaction", [] { return pcsc::beginTransaction(1); }},
        {"endTransaction", [] { return pcsc::endTransaction(1, 0); }},
        {"status", [] {
           uint32_t n = 200, s = 0, p = 0, a = 32;
           return pcsc::status(1, text, n, s, p, bytes, a);
         }},
        {"getAttrib", [] { uint32_t l = 32; return pcsc::getAttrib(1, 0x90303, bytes, l); }},
        {"transmit", [] {
           uint32_t l = sizeof bytes;
           return pcsc::transmit(1, pcsc::IoHeader{}, bytes, 5, nullptr, bytes, l);
         }},
        {"getStatusChange", [] {
           pcsc::ReaderState state;
           state.reader = "R";
           return pcsc::getStatusChange(1, 0, &state, 1);
         }},
        {"cancel", [] { return pcsc::cancel(1); }},
    };
  }

  os::SharedLibrary fake;
  void (*answer)(long) = nullptr;
  unsigned long (*attribLength)() = nullptr;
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
    EXPECT_EQ(pcsc::getAttrib(1, 0x90303, buffer, length), pcsc::kSuccess);
    EXPECT_EQ(attribLength(), c.passed) << c.asked;
    EXPECT_EQ(length, c.passed) << "the length the service answered";
  }
}

}  // namespace
