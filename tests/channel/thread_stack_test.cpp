// The engine's threads run on small stacks (kEngineThreadStackBytes), so that a connection's
// cap of workers fits a 32-bit client's address space. Their deepest calls fit with a
// margin: every smart-card command a worker runs and the monitor's listing and wait, each
// with the trace records around it, whose file name is read from the XML settings file.
// Run against the scriptable service here, and against the real daemon on the rig (the
// same program as thread_stack_rig_tests), under the sanitizers too, whose frames are larger.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "channel/protocol.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/thread.h"
#include "runtime/os_wrappers.h"
#include "runtime/trace.h"
#include "settings/file_db.h"
#include "settings/manager.h"
#include "tests/rig/fake_pcsc.h"
#include "tests/rig/stack_gauge.h"
#include "tests/support/channel_driver.h"
#include "tests/support/environment.h"
#include "tests/xml/temp_folder.h"
#include "trace_settings/trace_lookup.h"
#ifndef _WIN32
#include "tests/rig/virtual_card.h"
#endif

namespace {

using namespace vex::test;

// gVexDbManager chooses its backend at its first use: made again, as in a process starting now.
void restartSettingsManager() {
  CVexDbManager::forgetPolicy();
  CVexFileDb::forgetUserStoreReady();
  gVexDbManager.~CVexDbManager();
  new (&gVexDbManager) CVexDbManager(0, std::wstring());
}

bool onTheRig() {
#ifdef _WIN32
  return false;
#else
  return vex::rig::VirtualCard::insideRig();
#endif
}

class ThreadStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vex::bindTraceToSettings();  // as the library's entries do
    setEnvironment("VEX_DATABASE_PATH", folder_.file("QLNClientDB.xml").string().c_str());
    folder_.write("QLNClientDB.xml",
                  "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<Quillon>\r\n"
                  "<TraceFileLogName_vexVCClientSC>" + folder_.file("trace.log").string() +
                      "</TraceFileLogName_vexVCClientSC>\r\n</Quillon>\r\n");
    restartSettingsManager();
    ASSERT_EQ(gVexDbManager.mode(), 2);  // the settings file
  }
  void TearDown() override {
    setEnvironment("VEX_DATABASE_PATH", nullptr);
    restartSettingsManager();
    gTrace.write("");  // finds no name now, and closes the trace file
  }

  TempFolder folder_;
};

// The gauge itself: a call known to use 96 KiB of stack is measured as that deep.
struct KnownDepth {
  vex::rig::StackGauge* gauge;
  size_t measured = 0;
};

uint32_t useKnownDepth(void* argument) {
  auto* known = static_cast<KnownDepth*>(argument);
  known->gauge->measure();
  {
    volatile uint8_t buffer[96 * 1024];
    for (size_t i = 0; i < sizeof buffer; i += 64) buffer[i] = 1;
  }
  known->gauge->measure();
  const auto threads = known->gauge->threads();
  known->measured = threads.at(os::currentThreadId()).deepest;
  return 0;
}

TEST(StackGauge, MeasuresTheDepthOfADeepCall) {
  if (!vex::rig::StackGauge::measuresDepth()) GTEST_SKIP() << "only reservations are measured here";
  vex::rig::StackGauge gauge;
  KnownDepth known{&gauge};
  os::UniqueHandle thread(os::createThread(&useKnownDepth, &known, kEngineThreadStackBytes));
  ASSERT_TRUE(thread);
  ASSERT_EQ(os::waitForSingleObject(thread.get(), 10000), os::WaitResult::Signalled);
  EXPECT_GE(known.measured, 96u * 1024);
  EXPECT_LE(known.measured, 96u * 1024 + 16 * 1024);
}

TEST_F(ThreadStackTest, DeepestCallsOfWorkersAndMonitorFitTheirStacks) {
  const char* reader = "Fake Reader 0";
  std::unique_ptr<vex::rig::FakePcsc> fake;
#ifndef _WIN32
  std::unique_ptr<vex::rig::VirtualCard> card;
#endif
  if (onTheRig()) {
#ifndef _WIN32
    reader = "Vex Virtual 00 00";
    card = std::make_unique<vex::rig::VirtualCard>(vex::rig::VirtualCard::rigPort());
    card->setAnswer(vex::rig::CardAnswer::ofLength(4096));
    ASSERT_TRUE(card->insert());
#endif
  } else {
    fake = std::make_unique<vex::rig::FakePcsc>();
    fake->addReader(reader, scard::kStatePresent, {0x3B, 0x02, 0x14, 0x50});
  }
  const uint32_t channelThread = os::currentThreadId();
  std::map<uint32_t, vex::rig::StackUse> threads;
  {
    vex::rig::StackGauge gauge;
    ChannelDriver channel;
    // The answer to a request; the monitor's reports of the card coming go by.
    auto call = [&](const Bytes& request) {
      Reply r = channel.call(request, 5000);
      while (r.cmd() == CMD_RESPONSE_SCARD_GET_STATUS_CHANGE) r = channel.next(5000);
      return r;
    };
    // The monitor first, and stopped before the worker calls: pcsc-lite's client library
    // reads the reader states of concurrent calls on different contexts into one global
    // array (a data race TSan reports in libpcsclite).
    channel.send(wire(2, 10, 0));
    EXPECT_EQ(channel.next(5000).cmd(), CMD_RESPONSE_SCARD_GET_STATUS_CHANGE);
    channel.send(wire(2, 11, 0));
    ASSERT_EQ(channel.addClient(3).cmd(), CMD_RESPONSE_MAINTENANCE_ADD_CLIENT);
    const uint32_t context = call(wire(3, 26, 3, {le32(2)})).u32(30);
    call(wire(3, 30, 3, {handle8(context), le32(0xFFFFFFFF)}));
    call(wire(3, 30, 3, {handle8(context), le32(1024)}));
    Reply connected;
    for (int attempt = 0; attempt < 50; ++attempt) {
      connected = call(wire(3, 16, 3, {handle8(context), text(reader), le32(2), le32(3)}));
      if (connected.result() == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(connected.result(), 0u);
    const Bytes hCard = connected.items().at(1);
    const Bytes select = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x00, 0x03, 0x10, 0x10};
    const std::vector<Bytes> requests = {
        wire(3, 34, 3, {hCard}),
        wire(3, 32, 3, {hCard, le32(0x0303), le32(264)}),
        wire(3, 12, 3, {hCard}),
        wire(3, 24, 3, {hCard, concat({le32(2), le32(8)}), Bytes{1}, concat({le32(0), le32(8)}), select,
                        le32(65536)}),
        wire(3, 14, 3, {hCard, le32(0)}),
        wire(3, 20, 3, {hCard, le32(2), le32(3), le32(0)}),
        wire(3, 18, 3, {hCard, le32(0)}),
        wire(3, 28, 3, {handle8(context)}),
    };
    for (const Bytes& request : requests) EXPECT_EQ(call(request).cmd(), request[1] + 1);
    channel.send(wire(3, 8, 3));
    threads = gauge.threads();
  }

  threads.erase(channelThread);
  ASSERT_GE(threads.size(), 2u);  // a worker and the monitor at least
  const size_t startUse = vex::rig::StackGauge::threadStartUse();
  // Wine gives every thread at least 1 MiB ("Xlib needs a large stack"), Windows what is
  // reserved.
  const size_t expected = os::runningUnderWine() ? std::max<size_t>(kEngineThreadStackBytes, 1 << 20)
                                                 : kEngineThreadStackBytes;
  for (const auto& [id, use] : threads) {
    std::printf("thread %x: stack %zu KiB (%zu KiB of it used before the thread's function), "
                "deepest use %zu KiB\n", id, use.reserved / 1024, startUse / 1024, use.deepest / 1024);
    EXPECT_GE(use.reserved, expected);
    EXPECT_LE(use.reserved, expected + startUse + 64 * 1024);
    if (vex::rig::StackGauge::measuresDepth()) {
      EXPECT_GT(use.deepest, 0u);
      EXPECT_LE(use.deepest, kEngineThreadStackBytes / 2) << "less than a margin of two";
    }
  }
  EXPECT_NE(folder_.read("trace.log").find("SCardTransmit = "), std::string::npos);
}

}  // namespace
