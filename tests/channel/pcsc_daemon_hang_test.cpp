// The rig's pcscd stopped with SIGSTOP, so that no PC/SC call returns (the monitor's
// thread sits inside a listing, a client's worker inside its transmit, a cancel would not
// return either): every host call that stops the monitor returns within 200 ms all the
// same, and once the daemon goes on (SIGCONT) the threads given up finish and end, nothing
// crashes or leaks, and a later session works.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "channel/protocol.h"
#include "platform/pcsc.h"
#include "tests/rig/virtual_card.h"
#include "tests/support/channel_driver.h"
#include "tests/support/timed_call.h"

namespace {

using namespace vex::test;
using vex::rig::VirtualCard;

constexpr char kReader0[] = "Vex Virtual 00 00";

int threadsOfThisProcess() {
  int count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks))
      if (entry->d_name[0] != '.') ++count;
    closedir(tasks);
  }
  return count;
}

// The rig's daemon stopped with SIGSTOP for the object's lifetime, or until thawed: no
// failing check leaves it stopped (the rig could not end it then).
class FrozenDaemon {
 public:
  FrozenDaemon() : pid_(static_cast<pid_t>(std::atoi(std::getenv("VEX_PCSCD_PID")))) {
    frozen_ = kill(pid_, SIGSTOP) == 0;
  }
  ~FrozenDaemon() { thaw(); }
  bool frozen() const { return frozen_; }
  void thaw() {
    if (frozen_) kill(pid_, SIGCONT);
    frozen_ = false;
  }

 private:
  pid_t pid_;
  bool frozen_ = false;
};

// A client with a connected card, and the monitor running.
struct Session {
  std::unique_ptr<ChannelDriver> channel = std::make_unique<ChannelDriver>();
  uint32_t card = 0;

  bool open() {
    if (channel->addClient(3).cmd() != CMD_RESPONSE_MAINTENANCE_ADD_CLIENT) return false;
    const uint32_t context = channel->call(wire(3, 26, 3, {le32(2)})).u32(30);
    for (int attempt = 0; attempt < 50; ++attempt) {
      const Reply r = channel->call(wire(3, 16, 3, {handle8(context), text(kReader0), le32(2), le32(3)}));
      if (r.result() == 0) {
        card = r.u32(30);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (card == 0) return false;
    channel->send(wire(2, 10, 0));
    const Reply first = channel->next(5000);
    return first.cmd() == CMD_RESPONSE_SCARD_GET_STATUS_CHANGE && first.count() > 1;
  }
  Bytes transmit() const {
    return wire(3, 24, 3, {handle8(card), concat({le32(2), le32(8)}), Bytes{0}, Bytes{0, 0xA4, 0, 0, 0}, le32(258)});
  }
};

TEST(PcscDaemonHung, HostCallsReturnInBoundedTimeAndLaterSessionsWork) {
  if (!VirtualCard::insideRig()) GTEST_SKIP() << "needs the PC/SC rig: run under tools/with-pcsc-rig.sh";
  VirtualCard card(VirtualCard::rigPort());
  ASSERT_TRUE(card.insert());
  const int threadsBefore = threadsOfThisProcess();

  using Stop = void (*)(std::unique_ptr<ChannelDriver>&);
  static const struct {
    const char* what;
    Stop stop;
  } cases[] = {
      {"stop request", [](std::unique_ptr<ChannelDriver>& c) { c->deliver(wire(2, 11, 0)); }},
      {"second start", [](std::unique_ptr<ChannelDriver>& c) { c->deliver(wire(2, 10, 0)); }},
      // What the adapters do at channel close, disconnect and terminate.
      {"engine destroyed", [](std::unique_ptr<ChannelDriver>& c) { c.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Session session;
    ASSERT_TRUE(session.open());
    FrozenDaemon daemon;
    ASSERT_TRUE(daemon.frozen());
    session.channel->send(session.transmit());  // the worker is inside a call that does not return
    // The monitor's wait ends by its timeout (or hangs); the listing after it hangs.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    const auto took = timeCallThatMayHang([&] { c.stop(session.channel); }, [&] { daemon.thaw(); });
    ASSERT_TRUE(took.has_value()) << "the host's call waits for the daemon";
    EXPECT_LT(*took, std::chrono::milliseconds(200));
    std::printf("%s returned after %.1f ms\n", c.what, std::chrono::duration<double, std::milli>(*took).count());

    session.channel.reset();
    // The threads given up finish their calls and end.
    for (int i = 0; i < 1000 && threadsOfThisProcess() > threadsBefore; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(threadsOfThisProcess(), threadsBefore);
  }

  // A later session works: its client is served, its monitor reports.
  Session later;
  ASSERT_TRUE(later.open());
  const Reply answered = later.channel->call(later.transmit(), 5000);
  EXPECT_EQ(answered.cmd(), CMD_RESPONSE_SCARD_TRANSMIT);
  EXPECT_EQ(answered.result(), 0u);
}

}  // namespace
