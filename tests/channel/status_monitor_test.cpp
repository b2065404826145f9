// The reader status monitor against the scriptable double: report layouts, what is
// reported when readers and cards come and go, failure reports and traces, start and
// stop through the Parser. On the real daemon: scard_rig_test.cpp.
#include "channel/status_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "channel/outbox.h"
#include "channel/protocol.h"
#include "runtime/allocation.h"
#include "tests/rig/fake_pcsc.h"
#include "tests/support/channel_driver.h"
#include "tests/support/timed_call.h"
#include "tests/support/trace_capture.h"

namespace {

using namespace vex::test;
using vex::rig::FakePcsc;
using Clock = std::chrono::steady_clock;

// The five items of one reader in a full report.
std::vector<Bytes> readerItems(const char* name, uint32_t state, const Bytes& atr) {
  Bytes field(36, 0);
  std::copy(atr.begin(), atr.end(), field.begin());
  return {text(name), le32(state), le32(state), le32(static_cast<uint32_t>(atr.size())), field};
}

std::vector<Bytes> fullReport(const std::vector<std::vector<Bytes>>& readers) {
  std::vector<Bytes> items = {le32(0), le32(static_cast<uint32_t>(readers.size()))};
  for (const auto& r : readers) items.insert(items.end(), r.begin(), r.end());
  return items;
}

constexpr uint32_t kChanged = 0x2;
constexpr uint32_t kEmpty = 0x10;
constexpr uint32_t kPresent = 0x20;
const Bytes kAtr = {0x3B, 0x02, 0x14, 0x50};

class StatusMonitorTest : public ::testing::Test {
 protected:
  void startMonitor() { channel.send(wire(2, 10, 0)); }
  void stopMonitor() { channel.send(wire(2, 11, 0)); }
  Reply report() {
    Reply r = channel.next(3000);
    EXPECT_EQ(r.cls(), CLS_SCARD);
    EXPECT_EQ(r.cmd(), CMD_RESPONSE_SCARD_GET_STATUS_CHANGE);
    EXPECT_EQ(r.clientId(), 0u);
    return r;
  }

  TraceCapture trace;
  FakePcsc pcsc;
  ChannelDriver channel;
};

TEST_F(StatusMonitorTest, FirstPollReportsEveryReaderInListingOrder) {
  pcsc.addReader("Reader One", kPresent, kAtr);
  pcsc.addReader("Reader Two", kEmpty);
  startMonitor();
  const Reply r = report();
  EXPECT_EQ(r.count(), 2u + 5 * 2);
  EXPECT_EQ(r.afterSession(),
            expectedAfterSession(0, fullReport({readerItems("Reader One", kPresent | kChanged, kAtr),
                                                readerItems("Reader Two", kEmpty | kChanged, {})})));
  EXPECT_TRUE(channel.quietFor(1300));  // nothing changes, nothing is reported
}

TEST_F(StatusMonitorTest, CardInsertionReportsAllReadersWithTheNewState) {
  pcsc.addReader("Reader One", kEmpty);
  pcsc.addReader("Reader Two", kEmpty);
  startMonitor();
  report();
  pcsc.setReaderState("Reader Two", kPresent, kAtr);
  const Reply r = report();
  EXPECT_EQ(r.afterSession(),
            expectedAfterSession(0, fullReport({readerItems("Reader One", kEmpty, {}),
                                                readerItems("Reader Two", 0x10000 | kPresent | kChanged, kAtr)})));
}

TEST_F(StatusMonitorTest, ReadersComingAndGoing) {
  pcsc.addReader("Reader One", kEmpty);
  startMonitor();
  EXPECT_EQ(report().count(), 7u);

  pcsc.addReader("Reader Two", kEmpty);  // new readers come last
  Reply r = report();
  EXPECT_EQ(r.afterSession(),
            expectedAfterSession(0, fullReport({readerItems("Reader One", kEmpty, {}),
                                                readerItems("Reader Two", kEmpty | kChanged, {})})));

  pcsc.removeReader("Reader One");  // no report of its own ...
  EXPECT_TRUE(channel.quietFor(400));
  pcsc.setReaderState("Reader Two", kPresent, kAtr);  // ... it is missing from the next one
  r = report();
  EXPECT_EQ(r.afterSession(),
            expectedAfterSession(0, fullReport({readerItems("Reader Two", 0x10000 | kPresent | kChanged, kAtr)})));

  pcsc.removeReader("Reader Two");  // the last one: one readers-gone report, then quiet
  r = report();
  EXPECT_EQ(r.afterSession(), expectedAfterSession(0, {le32(0x8010002E)}));
  EXPECT_TRUE(channel.quietFor(400));
}

TEST_F(StatusMonitorTest, FailedWaitIsReportedAsItsResultAlone) {
  pcsc.addReader("Reader One", kEmpty);
  startMonitor();
  report();
  pcsc.failWaits(scard::kNoService);
  const Reply r = report();
  EXPECT_EQ(r.afterSession(), expectedAfterSession(0, {le32(scard::kNoService)}));
}

TEST_F(StatusMonitorTest, FailedListingIsTracedAndTheMonitorKeepsPolling) {
  pcsc.addReader("Reader One", kEmpty);
  pcsc.failListings(scard::kInternalError);
  startMonitor();
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  EXPECT_TRUE(channel.quietFor(10));
  EXPECT_TRUE(trace.contains("Error SCardListReaders, rv = 80100001"));
  EXPECT_TRUE(trace.contains("Error statusThread"));
  pcsc.failListings(0);
  EXPECT_EQ(report().count(), 7u);
}

TEST_F(StatusMonitorTest, WaitArrayThatCannotBeAllocatedIsTracedAndRetried) {
  pcsc.addReader("Reader One", kEmpty);
  COutBox& box = channel.parser.outBox();
  {
    CGetStatusChangeData monitor(box);
    vex::failAllocations(1, 1);  // the name copy succeeds, the wait array does not
    monitor.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    vex::failAllocations(0, 0);
    for (int i = 0; i < 300 && box.isEmpty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(trace.contains("Error new SCARD_READERSTATE[nReaders]"));
  ASSERT_FALSE(box.isEmpty());
  EXPECT_EQ(box.pop()->getDataCount(), 7u);
}

// A host that cannot send a report whole sends its failure form instead and tells the
// engine (the ICA adapter, for a report larger than one write). Here reports of one reader
// fit and reports of two do not. Rebuilt at once, the report would be lost again at every
// poll: it is reported again only when a reader changes, at the monitor's own pace, and a
// reader gone since then (the report may fit now) counts as a change.
TEST_F(StatusMonitorTest, ReportTooLargeToSendIsReportedAgainOnlyWhenAReaderChanges) {
  pcsc.addReader("Reader One", kEmpty);
  pcsc.addReader("Reader Two", kEmpty);
  std::vector<Clock::time_point> lost;
  std::vector<Reply> sent;
  auto serveFor = [&](int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      const Reply r = channel.poll();
      if (r.cmd() == CMD_RESPONSE_SCARD_GET_STATUS_CHANGE && r.count() > 7) {
        channel.parser.replyNotSent(CMD_RESPONSE_SCARD_GET_STATUS_CHANGE);
        lost.push_back(Clock::now());
      } else if (!r.empty()) {
        sent.push_back(r);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  startMonitor();
  serveFor(3000);
  EXPECT_EQ(lost.size(), 1u);  // the first report; nothing changed since
  pcsc.setReaderState("Reader Two", kPresent, kAtr);
  serveFor(1500);
  EXPECT_EQ(lost.size(), 2u);  // the change, once
  for (size_t i = 1; i < lost.size(); ++i) EXPECT_GE(lost[i] - lost[i - 1], std::chrono::milliseconds(100));
  ASSERT_TRUE(sent.empty());

  pcsc.removeReader("Reader Two");  // the wait in progress may fail first
  serveFor(1500);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().afterSession(),
            expectedAfterSession(0, fullReport({readerItems("Reader One", kEmpty | kChanged, {})})));
  EXPECT_EQ(lost.size(), 2u);
}

TEST_F(StatusMonitorTest, SecondStartOfAMonitorDoesNothingAndStopReleasesItsContext) {
  pcsc.addReader("Reader One", kEmpty);
  auto monitor = std::make_unique<CGetStatusChangeData>(channel.parser.outBox());
  monitor->start();
  monitor->start();
  report();
  ASSERT_TRUE(pcsc.awaitWaitInProgress());
  EXPECT_EQ(pcsc.establishCalls(), 1);
  const auto begin = Clock::now();
  monitor.reset();
  EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(1000));  // the wait is cancelled
  EXPECT_TRUE(pcsc.openContexts().empty());
}

TEST_F(StatusMonitorTest, MonitorNeverStartedMakesNoPcscCall) {
  { CGetStatusChangeData monitor(channel.parser.outBox()); }
  EXPECT_EQ(pcsc.establishCalls(), 0);
  EXPECT_EQ(pcsc.releaseCalls(), 0);
}

// The context is the thread's to establish (the channel thread makes no PC/SC call): a
// service that is not there is traced once and followed once it is.
TEST_F(StatusMonitorTest, StartWithoutTheServiceIsTracedOnceAndFollowsItWhenItComes) {
  pcsc.addReader("Reader One", kEmpty);
  pcsc.failEstablish(scard::kNoService);
  startMonitor();
  EXPECT_TRUE(channel.quietFor(600));
  EXPECT_FALSE(trace.contains("Error Parser CLS_MAINTENANCE"));
  const std::string log = trace.text();
  EXPECT_TRUE(trace.contains("Error SCardEstablishContext, rv = 8010001d"));
  EXPECT_EQ(log.find("Error", log.find("Error") + 1), std::string::npos) << log;  // once only
  pcsc.failEstablish(0);
  EXPECT_EQ(report().count(), 7u);
  stopMonitor();
  EXPECT_TRUE(pcsc.openContexts().empty());
}

TEST_F(StatusMonitorTest, SecondStartRequestReplacesTheRunningMonitor) {
  pcsc.addReader("Reader One", kEmpty);
  startMonitor();
  report();
  startMonitor();  // the first one is stopped and its context released first
  EXPECT_EQ(report().count(), 7u);  // the new monitor reports afresh
  EXPECT_EQ(pcsc.openContexts().size(), 1u);
  stopMonitor();
  EXPECT_TRUE(pcsc.openContexts().empty());
  EXPECT_TRUE(channel.quietFor(300));
}

// A channel whose monitor has reported its one reader and is in its wait for a change.
std::unique_ptr<ChannelDriver> monitorInItsWait(FakePcsc& pcsc) {
  pcsc.addReader("Reader One", kEmpty);
  auto channel = std::make_unique<ChannelDriver>();
  channel->send(wire(2, 10, 0));
  EXPECT_EQ(channel->next().cmd(), CMD_RESPONSE_SCARD_GET_STATUS_CHANGE);
  EXPECT_TRUE(pcsc.awaitWaitInProgress());
  return channel;
}

// The host's ways of stopping a running monitor.
const struct {
  const char* what;
  void (*stop)(std::unique_ptr<ChannelDriver>&);
} kWaysOfStopping[] = {
    {"stop request", [](std::unique_ptr<ChannelDriver>& c) { c->send(wire(2, 11, 0)); }},
    {"second start", [](std::unique_ptr<ChannelDriver>& c) { c->send(wire(2, 10, 0)); }},
    {"Parser destroyed", [](std::unique_ptr<ChannelDriver>& c) { c.reset(); }},
};

// Each way of stopping the monitor cuts its status wait short instead of waiting out the
// wait's timeout.
TEST(StatusMonitorStop, EveryWayOfStoppingCancelsTheWaitInProgress) {
  for (const auto& c : kWaysOfStopping) {
    SCOPED_TRACE(c.what);
    FakePcsc pcsc;
    std::unique_ptr<ChannelDriver> channel = monitorInItsWait(pcsc);
    const std::set<uint32_t> before = pcsc.openContexts();
    ASSERT_EQ(before.size(), 1u);
    c.stop(channel);
    EXPECT_EQ(pcsc.cancelledWaits(), 1);
    EXPECT_EQ(pcsc.timedOutWaits(), 0);
    EXPECT_EQ(pcsc.openContexts().count(*before.begin()), 0u);  // and its context released
  }
}

// A service that stops answering altogether, as a daemon stopped with SIGSTOP (the rig
// test does that to pcscd): the monitor's thread is inside a listing that does not
// return, and a cancel would not return either. Each way the host stops the monitor
// returns within 200 ms all the same; once the service answers again, the given-up
// thread releases its context and ends, and reports nothing.
TEST(StatusMonitorStop, ReturnsInBoundedTimeWhileTheServiceHangs) {
  for (const auto& c : kWaysOfStopping) {
    SCOPED_TRACE(c.what);
    FakePcsc pcsc;
    std::unique_ptr<ChannelDriver> channel = monitorInItsWait(pcsc);
    pcsc.hangCalls(true);
    // The wait in progress ends by its timeout; the listing after it does not return.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    ASSERT_GE(pcsc.callsInProgress(), 1);

    const auto took = timeCallThatMayHang([&] { c.stop(channel); }, [&] { pcsc.hangCalls(false); });
    ASSERT_TRUE(took.has_value()) << "the host's call waits for the service";
    EXPECT_LT(*took, std::chrono::milliseconds(200));

    if (channel != nullptr) {
      // Only a monitor started afresh reports, not the one given up.
      for (Reply r = channel->next(300); !r.empty(); r = channel->next(300)) EXPECT_EQ(r.count(), 7u);
      channel->send(wire(2, 11, 0));
      channel.reset();
    }
    for (int i = 0; i < 3000 && (pcsc.callsInProgress() != 0 || !pcsc.openContexts().empty()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(pcsc.openContexts().empty());
    EXPECT_EQ(pcsc.callsInProgress(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the threads end
  }
}

// The service goes away under a running monitor (stopped, restarted, its daemon killed):
// the server hears of it once, the monitor retries ever more slowly without a trace at
// every try, and once the service answers again every reader is reported afresh on a
// new context.
TEST(StatusMonitorRecovery, ServiceGoneIsReportedOnceAndEveryReaderReportedAfreshOnceBack) {
  static const uint32_t codes[] = {scard::kServiceStopped, scard::kNoService, scard::kInvalidHandle,
                                   scard::kCommError};
  for (const bool inWait : {true, false}) {
    for (const uint32_t code : codes) {
      SCOPED_TRACE(std::string(inWait ? "wait " : "listing ") + std::to_string(code));
      TraceCapture trace;
      FakePcsc pcsc;
      pcsc.addReader("Reader One", kPresent, kAtr);
      ChannelDriver channel;
      channel.send(wire(2, 10, 0));
      const Bytes first =
          expectedAfterSession(0, fullReport({readerItems("Reader One", kPresent | kChanged, kAtr)}));
      EXPECT_EQ(channel.next().afterSession(), first);
      const std::set<uint32_t> firstContext = pcsc.openContexts();

      ASSERT_TRUE(pcsc.awaitWaitInProgress());
      if (inWait)
        pcsc.failWaits(code);  // the wait in progress fails at once
      else
        pcsc.failListings(code);  // the listing after this wait's timeout
      const Bytes lost = expectedAfterSession(0, {le32(inWait ? code : scard::kNoReadersAvailable)});
      EXPECT_EQ(channel.next().afterSession(), lost);
      const int establishedBefore = pcsc.establishCalls();
      EXPECT_TRUE(channel.quietFor(1500));
      // Polls back off to 1 s: a try every 100 ms would have made about 15.
      EXPECT_LE(pcsc.establishCalls() - establishedBefore, 6);
      const std::string log = trace.text();
      EXPECT_EQ(log.find("Error", log.find("Error") + 1), std::string::npos) << log;

      pcsc.failWaits(0);
      pcsc.failListings(0);
      EXPECT_EQ(channel.next(3000).afterSession(), first);
      const std::set<uint32_t> now = pcsc.openContexts();
      EXPECT_EQ(now.size(), 1u);
      EXPECT_NE(now, firstContext);
      channel.send(wire(2, 11, 0));
      EXPECT_TRUE(pcsc.openContexts().empty());
    }
  }
}

// As Windows 8 and later do when the last USB reader is unplugged: the service stops with
// it, and starts again when a reader is back.
TEST_F(StatusMonitorTest, ServiceThatStopsWithTheLastReaderIsFollowedWhenItComesBack) {
  pcsc.stopServiceWithLastReader(true);
  pcsc.addReader("Reader One", kEmpty);
  startMonitor();
  report();
  ASSERT_TRUE(pcsc.awaitWaitInProgress());
  pcsc.removeReader("Reader One");
  EXPECT_EQ(report().afterSession(), expectedAfterSession(0, {le32(scard::kServiceStopped)}));
  EXPECT_TRUE(channel.quietFor(1500));
  const std::string log = trace.text();
  EXPECT_TRUE(trace.contains("Error SCardEstablishContext, rv = 8010001d"));
  EXPECT_EQ(log.find("Error", log.find("Error") + 1), std::string::npos) << log;  // once only

  pcsc.addReader("Reader One", kPresent, kAtr);
  EXPECT_EQ(report().afterSession(),
            expectedAfterSession(0, fullReport({readerItems("Reader One", kPresent | kChanged, kAtr)})));
  EXPECT_EQ(pcsc.openContexts().size(), 1u);
  pcsc.setReaderState("Reader One", kEmpty);  // and it goes on following changes
  EXPECT_EQ(report().afterSession(),
            expectedAfterSession(0, fullReport({readerItems("Reader One", 0x10000 | kEmpty | kChanged, {})})));
}

}  // namespace
