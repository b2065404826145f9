// The daemon killed mid-run: requests are answered with the service's error code, nothing
// hangs or crashes, and the status monitor keeps trying for a new context without a
// trace at every poll (pcsc_daemon_restart_test.cpp: what it reports once it has one).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "channel/protocol.h"
#include "tests/rig/virtual_card.h"
#include "tests/support/channel_driver.h"
#include "tests/support/trace_capture.h"

namespace {

using namespace vex::test;
using vex::rig::VirtualCard;

TEST(PcscDaemonKilled, RequestsAreAnsweredWithErrorsAndTheMonitorKeepsPolling) {
  if (!VirtualCard::insideRig()) GTEST_SKIP() << "needs the PC/SC rig: run under tools/with-pcsc-rig.sh";
  TraceCapture trace;
  VirtualCard card(VirtualCard::rigPort());
  ASSERT_TRUE(card.insert());
  ChannelDriver channel;
  channel.addClient(3);
  const uint32_t context = channel.call(wire(3, 26, 3, {le32(2)})).u32(30);
  Reply connected;
  for (int attempt = 0; attempt < 50; ++attempt) {
    connected = channel.call(wire(3, 16, 3, {handle8(context), text("Vex Virtual 00 00"), le32(2), le32(3)}));
    if (connected.result() == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(connected.result(), 0u);
  const uint32_t hCard = connected.u32(30);
  channel.send(wire(2, 10, 0));
  ASSERT_EQ(channel.next().cmd(), CMD_RESPONSE_SCARD_GET_STATUS_CHANGE);

  const char* pid = std::getenv("VEX_PCSCD_PID");
  ASSERT_NE(pid, nullptr);
  ASSERT_EQ(kill(std::atoi(pid), SIGKILL), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  static const Bytes requests[] = {
      wire(3, 24, 3, {handle8(hCard), concat({le32(2), le32(8)}), Bytes{0}, Bytes{0, 0xA4, 0, 0, 0}, le32(258)}),
      wire(3, 30, 3, {handle8(context), le32(0xFFFFFFFF)}),
      wire(3, 26, 3, {le32(2)}),
      wire(3, 28, 3, {handle8(context)}),
  };
  for (const Bytes& request : requests) {
    Reply r = channel.call(request, 5000);
    while (r.cmd() == CMD_RESPONSE_SCARD_GET_STATUS_CHANGE) r = channel.next(5000);  // the outage's report
    EXPECT_EQ(r.cmd(), request[1] + 1);
    EXPECT_EQ(r.count(), 1u);
    EXPECT_NE(r.result(), 0u);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::string log = trace.text();
  auto occurrences = [&](const char* text) {
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  };
  EXPECT_EQ(occurrences("Error SCardEstablishContext, rv = 8010001d"), 1u);  // tried again, traced once
  EXPECT_LE(occurrences("Error SCardListReaders, rv = "), 1u);
  channel.send(wire(2, 11, 0));
}

}  // namespace
