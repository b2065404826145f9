// Without a PC/SC service (pcsc-lite missing, no daemon, or Wine's stub winscard) every
// request is answered with the service's error code and the status monitor reports nothing.
#include <gtest/gtest.h>

#include "channel/protocol.h"
#include "platform/pcsc.h"
#include "tests/support/channel_driver.h"
#include "tests/support/trace_capture.h"

namespace {

using namespace vex::test;
namespace pcsc = os::pcsc;

class NoServiceTest : public ::testing::Test {
 protected:
  // On Linux the library is swapped for one that does not exist; elsewhere the machine
  // has no service to begin with.
  void SetUp() override {
    pcsc::useLibraryForTests("libvex-no-such-pcsc.so.1");
    uint32_t context = 0;
    const uint32_t rv = pcsc::machineService().establishContext(pcsc::kScopeUser, context);
    if (rv == pcsc::kSuccess) {
      pcsc::machineService().releaseContext(context);
      GTEST_SKIP() << "a PC/SC service is running here";
    }
  }
  void TearDown() override { pcsc::useLibraryForTests("libpcsclite.so.1"); }

  TraceCapture trace;
  ChannelDriver channel;
};

TEST_F(NoServiceTest, RequestsAreAnsweredWithTheServiceError) {
  channel.addClient(2);
  const Reply established = channel.call(wire(3, 26, 2, {le32(0)}));
  EXPECT_EQ(established.count(), 1u);
  const uint32_t noService = established.result();
  EXPECT_NE(noService, 0u);
  static const Bytes requests[] = {
      wire(3, 28, 2, {handle8(1)}),
      wire(3, 30, 2, {handle8(1), le32(0xFFFFFFFF)}),
// Wine's stub winscard faults on a connect with a context it never gave out; on 64-bit
// Windows the binding answers such a value itself, without a call.
#if !defined(_WIN32) || defined(_WIN64)
      wire(3, 16, 2, {handle8(1), text("Reader"), le32(2), le32(3)}),
      wire(3, 24, 2, {handle8(1), Bytes(8, 0), Bytes{0}, Bytes{0, 0xA4, 0, 0, 0}, le32(258)}),
#endif
  };
  for (const Bytes& request : requests) {
    const Reply r = channel.call(request);
    EXPECT_EQ(r.cmd(), request[1] + 1);
    EXPECT_EQ(r.count(), 1u);
    EXPECT_NE(r.result(), 0u);
  }
}

TEST_F(NoServiceTest, MissingLibraryAnswersNoService) {
#ifdef _WIN32
  GTEST_SKIP() << "the library is pcsc-lite's; Wine's winscard answers SCARD_F_INTERNAL_ERROR";
#endif
  uint32_t context = 0;
  EXPECT_EQ(pcsc::machineService().establishContext(pcsc::kScopeUser, context), pcsc::kNoService);
}

// The monitor keeps trying for a context (it would follow a service that starts), traced
// once, and reports nothing.
TEST_F(NoServiceTest, StatusMonitorFindsNoServiceAndReportsNothing) {
  channel.send(wire(2, 10, 0));
  EXPECT_TRUE(channel.quietFor(400));
  const std::string log = trace.text();
  const size_t first = log.find("Error SCardEstablishContext, rv = ");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("Error SCardEstablishContext", first + 1), std::string::npos) << log;
  channel.send(wire(2, 11, 0));
}

}  // namespace
