// The host tests' session on a PC/SC service that stops answering, as a daemon stopped with
// SIGSTOP or a hung WinSCard does: a client with a context and a card whose worker sits in
// a transmit that does not return, and the status monitor inside its wait. The adapter
// tests end such a session (or stop its monitor) through each of their host calls, which
// must return within kHostCallBound all the same; once the service answers again, the
// threads given up finish their calls, release their contexts and end, and a later session
// is served as before.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "channel/protocol.h"
#include "tests/hosts/wire.h"
#include "tests/rig/fake_pcsc.h"
#include "tests/support/channel_driver.h"
#include "tests/support/timed_call.h"

namespace vex::test {

// One server message in, its one reply out, through the adapter under test.
using Exchange = std::function<Bytes(const Bytes&)>;

inline constexpr std::chrono::milliseconds kHostCallBound{200};
inline constexpr char kHungReader[] = "Vex Double 0";

// Sends `message`, then polls until a reply with `command` comes (other replies are
// skipped); an empty reply when none came within 3 s.
inline Reply awaitReply(const Exchange& exchange, const Bytes& message, uint8_t command) {
  const Bytes poll = wireMessage(CLS_EMPTY, CMD_EMPTY, 0);
  Reply reply{exchange(message)};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (reply.bytes.size() < 2 || reply.cmd() != command) {
    if (std::chrono::steady_clock::now() >= until) return Reply{};
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    reply = Reply{exchange(poll)};
  }
  return reply;
}

class HungServiceSession {
 public:
  static constexpr uint32_t kClient = 3;

  // A reader with a card in the service, the client with a context and the card connected,
  // and the monitor started, its first report received.
  ::testing::AssertionResult open(const Exchange& exchange, rig::FakePcsc& pcsc) {
    pcsc.addReader(kHungReader, scard::kStatePresent, {0x3B, 0x80, 0x80, 0x01, 0x01});
    if (awaitReply(exchange, wireMessage(CLS_MAINTENANCE, CMD_REQUEST_MAINTENANCE_ADD_CLIENT, kClient),
                   CMD_RESPONSE_MAINTENANCE_ADD_CLIENT)
            .bytes.empty())
      return ::testing::AssertionFailure() << "the client was not added";
    const Reply established =
        awaitReply(exchange, wireMessage(CLS_SCARD, CMD_REQUEST_SCARD_ESTABLISH_CONTEXT, kClient, {le32(2)}),
                   CMD_RESPONSE_SCARD_ESTABLISH_CONTEXT);
    if (established.bytes.empty() || established.result() != 0)
      return ::testing::AssertionFailure() << "no context";
    const Reply connected = awaitReply(
        exchange,
        wireMessage(CLS_SCARD, CMD_REQUEST_SCARD_CONNECT, kClient,
                    {handle8(established.u32(30)), text(kHungReader), le32(2), le32(3)}),
        CMD_RESPONSE_SCARD_CONNECT);
    if (connected.bytes.empty() || connected.result() != 0)
      return ::testing::AssertionFailure() << "the card was not connected";
    card_ = connected.u32(30);
    return monitorReported(exchange, wireMessage(CLS_MAINTENANCE, CMD_REQUEST_MAINTENANCE_START_STATUS_CHANGE, 0));
  }

  // Sends `message` (a start request, or a poll after one) and waits for the monitor's
  // report of the reader, skipping other replies.
  static ::testing::AssertionResult monitorReported(const Exchange& exchange,
                                                    const Bytes& message = wireMessage(CLS_EMPTY, CMD_EMPTY, 0)) {
    const Reply report = awaitReply(exchange, message, CMD_RESPONSE_SCARD_GET_STATUS_CHANGE);
    if (report.bytes.empty()) return ::testing::AssertionFailure() << "the monitor did not report";
    if (report.count() != 7)
      return ::testing::AssertionFailure() << "the monitor reported " << report.count() << " items, not the reader";
    return ::testing::AssertionSuccess();
  }

  // The service stops answering with the client's worker inside a transmit and the monitor
  // inside a call of its own (its wait, or the listing after it).
  ::testing::AssertionResult hang(const Exchange& exchange, rig::FakePcsc& pcsc) {
    pcsc.hangCalls(true);
    exchange(transmit());
    for (int i = 0; i < 3000 && pcsc.callsInProgress() < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (pcsc.callsInProgress() < 2)
      return ::testing::AssertionFailure() << pcsc.callsInProgress() << " calls in the hung service";
    return ::testing::AssertionSuccess();
  }

  Bytes transmit() const {
    return wireMessage(CLS_SCARD, CMD_REQUEST_SCARD_TRANSMIT, kClient,
                       {handle8(card_), concat({le32(2), le32(8)}), Bytes{0}, Bytes{0, 0xA4, 0, 0, 0}, le32(258)});
  }

  // The transmit answered (the session still runs): the service answers again.
  ::testing::AssertionResult transmitAnswered(const Exchange& exchange) const {
    const Reply answered = awaitReply(exchange, transmit(), CMD_RESPONSE_SCARD_TRANSMIT);
    if (answered.bytes.empty() || answered.result() != 0)
      return ::testing::AssertionFailure() << "the transmit was not answered";
    return ::testing::AssertionSuccess();
  }

 private:
  uint32_t card_ = 0;
};

// Once the service answers again, every call returns and every context is released: the
// threads given up finish, release what their clients held and end.
inline ::testing::AssertionResult everythingReleased(rig::FakePcsc& pcsc) {
  for (int i = 0; i < 3000 && (pcsc.callsInProgress() != 0 || !pcsc.openContexts().empty()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (pcsc.callsInProgress() != 0 || !pcsc.openContexts().empty())
    return ::testing::AssertionFailure() << pcsc.callsInProgress() << " calls in progress, "
                                         << pcsc.openContexts().size() << " contexts open";
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the threads end
  return ::testing::AssertionSuccess();
}

// What a host call leaves of the session: the test ends what is left afterwards.
enum class AfterTheCall { SessionEnded, MonitorStopped, MonitorStartedAgain };

// Opens the session over `exchange`, hangs the service and makes `hostCall`, which must
// return within kHostCallBound (the time is printed); then lets the service go on. Where the
// session still runs, the monitor started again reports the reader afresh, and the client's
// transmits are answered again.
inline void checkHostCallWhileTheServiceHangs(const char* adapter, const char* what, AfterTheCall after,
                                              rig::FakePcsc& pcsc, const Exchange& exchange,
                                              const std::function<void()>& hostCall) {
  HungServiceSession session;
  ASSERT_TRUE(session.open(exchange, pcsc));
  ASSERT_TRUE(session.hang(exchange, pcsc));
  const auto took = timeCallThatMayHang(hostCall, [&] { pcsc.hangCalls(false); });
  ASSERT_TRUE(took.has_value()) << "the host's call waits for the service";
  EXPECT_LT(*took, kHostCallBound);
  std::printf("%s: %s returned after %.1f ms with the service hung\n", adapter, what,
              std::chrono::duration<double, std::milli>(*took).count());
  if (after == AfterTheCall::MonitorStartedAgain) {
    EXPECT_TRUE(session.monitorReported(exchange));
  }
  if (after != AfterTheCall::SessionEnded) {
    EXPECT_TRUE(session.transmitAnswered(exchange));
  }
}

// A session after the hang is served: its client and its monitor.
inline void checkALaterSessionIsServed(rig::FakePcsc& pcsc, const Exchange& exchange) {
  HungServiceSession session;
  EXPECT_TRUE(session.open(exchange, pcsc));
  EXPECT_TRUE(session.transmitAnswered(exchange));
}

}  // namespace vex::test
