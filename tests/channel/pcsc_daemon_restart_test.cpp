// The rig's pcscd stopped and started again under a running status monitor: the monitor
// tells the server of the outage once, follows the new daemon, and reports what changed
// meanwhile and afterwards. Each test leaves a daemon running for the next one.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>

#include "channel/protocol.h"
#include "platform/pcsc.h"
#include "tests/rig/virtual_card.h"
#include "tests/support/channel_driver.h"

namespace {

using namespace vex::test;
using vex::rig::VirtualCard;
namespace pcsc = os::pcsc;

constexpr char kReader0[] = "Vex Virtual 00 00";
constexpr char kReader1[] = "Vex Virtual 00 01";

// The rig's daemon, stopped and started again by the tests. The first one is the rig's
// (tools/with-pcsc-rig.sh reaps it); later ones are this process's children.
class RigDaemon {
 public:
  // Asks the daemon to stop (SIGTERM) and waits until it no longer answers.
  static bool stop() {
    if (pid_ == 0) pid_ = std::atoi(std::getenv("VEX_PCSCD_PID"));
    if (kill(pid_, SIGTERM) != 0) return false;
    if (ownChild_) waitpid(pid_, nullptr, 0);
    for (int i = 0; i < 200; ++i) {
      uint32_t context = 0;
      if (pcsc::establishContext(pcsc::kScopeSystem, context) != pcsc::kSuccess) return true;
      pcsc::releaseContext(context);
      usleep(25000);
    }
    return false;
  }

  // Starts a new daemon with the rig's configuration; true once it lists both slots.
  static bool start() {
    const std::string log = std::getenv("VEX_PCSCD_LOG");
    const std::string config = log.substr(0, log.rfind('/')) + "/reader.conf.d";
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
      const int out = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
      if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
      }
      execlp("pcscd", "pcscd", "-f", "-c", config.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    pid_ = child;
    ownChild_ = true;
    for (int i = 0; i < 400; ++i) {
      if (listsBothSlots()) return true;
      usleep(25000);
    }
    return false;
  }

  // The daemon this process started is not left behind.
  static void stopOwnChild() {
    if (!ownChild_) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    ownChild_ = false;
  }

 private:
  static bool listsBothSlots() {
    uint32_t context = 0;
    if (pcsc::establishContext(pcsc::kScopeSystem, context) != pcsc::kSuccess) return false;
    char buffer[256] = {};
    uint32_t length = sizeof buffer - 1;
    const bool listed = pcsc::listReaders(context, buffer, length, nullptr) == pcsc::kSuccess &&
                        std::string(buffer) == kReader0 &&
                        std::string(buffer + sizeof kReader0) == kReader1;
    pcsc::releaseContext(context);
    return listed;
  }

  static inline pid_t pid_ = 0;
  static inline bool ownChild_ = false;
};

class Environment : public ::testing::Environment {
 public:
  void TearDown() override { RigDaemon::stopOwnChild(); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

bool isFullReport(const Reply& r) { return !r.empty() && r.count() > 1 && r.result() == 0; }

// The event state of the first slot in a full report (its name comes first).
uint32_t firstSlotState(const Reply& r) {
  const std::vector<Bytes> items = r.items();
  EXPECT_EQ(std::string(items.at(2).begin(), items.at(2).end() - 1), kReader0);
  return u32Of(items.at(4));
}

class DaemonRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!VirtualCard::insideRig()) GTEST_SKIP() << "needs the PC/SC rig: run under tools/with-pcsc-rig.sh";
    channel.send(wire(2, 10, 0));
    first = channel.next(5000);
    ASSERT_TRUE(isFullReport(first));
  }
  void TearDown() override { channel.send(wire(2, 11, 0)); }

  // Stops the daemon: the server hears of it once, and nothing more while it is away.
  void stopDaemon() {
    ASSERT_TRUE(RigDaemon::stop());
    const Reply lost = channel.next(5000);
    ASSERT_FALSE(lost.empty());
    EXPECT_EQ(lost.count(), 1u);  // the failed wait's result, or readers gone
    EXPECT_TRUE(lost.result() == pcsc::kCommError || lost.result() == pcsc::kNoReadersAvailable)
        << std::hex << lost.result();
    EXPECT_TRUE(channel.quietFor(1500));
  }

  // The next full report in which the first slot shows (or no longer shows) a card.
  Reply reportWithCard(bool present) {
    for (Reply r = channel.next(8000); !r.empty(); r = channel.next(8000)) {
      if (isFullReport(r) && ((firstSlotState(r) & pcsc::kStatePresent) != 0) == present) return r;
    }
    return Reply{};
  }

  VirtualCard card{VirtualCard::rigPort()};
  ChannelDriver channel;
  Reply first;
};

TEST_F(DaemonRestartTest, CardInsertedAfterTheRestartIsReported) {
  stopDaemon();
  ASSERT_TRUE(RigDaemon::start());
  const Reply afresh = channel.next(5000);  // every reader, as after a start
  ASSERT_TRUE(isFullReport(afresh));
  EXPECT_EQ(afresh.count(), first.count());
  ASSERT_TRUE(card.insert());
  const Reply inserted = reportWithCard(true);
  ASSERT_FALSE(inserted.empty());
  card.remove();
  EXPECT_FALSE(reportWithCard(false).empty());
}

TEST_F(DaemonRestartTest, CardPulledDuringTheOutageIsReportedAfterIt) {
  ASSERT_TRUE(card.insert());
  ASSERT_FALSE(reportWithCard(true).empty());
  stopDaemon();
  card.remove();
  ASSERT_TRUE(RigDaemon::start());
  const Reply afresh = channel.next(5000);
  ASSERT_TRUE(isFullReport(afresh));
  EXPECT_EQ(firstSlotState(afresh) & pcsc::kStatePresent, 0u);
}

}  // namespace
