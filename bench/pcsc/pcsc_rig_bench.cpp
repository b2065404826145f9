// Against the real daemon and the virtual card (the program runs itself again inside
// tools/with-pcsc-rig.sh when started outside it):
//   transmit_ratio     a 5-byte APDU through the engine divided by a direct SCardTransmit
//                      (medians), the two alternating exchange by exchange and timed with
//                      the same waiting: the engine's worker makes the call while this
//                      thread polls for the answer, and so does a thread of the same kind
//                      for the direct call (woken by an event as a worker is, while this
//                      thread spins on its result); transmit_direct_us and
//                      transmit_engine_us are the two medians
//   status_latency_ms  card insertion to the monitor's report in the outbox, next to a
//                      direct SCardGetStatusChange waiter started at the same moment
//   monitor_stop_ms    the stop-status-monitor request, from delivery to its return, with
//                      a reader present (the monitor is inside its status wait)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "bench/pcsc/bench_support.h"
#include "platform/event.h"
#include "platform/handle.h"
#include "platform/pcsc.h"
#include "platform/thread.h"
#include "tests/rig/virtual_card.h"

namespace {

using namespace vex::bench;
using namespace vex::test;
using vex::rig::VirtualCard;
namespace pcsc = os::pcsc;

constexpr char kReader[] = "Vex Virtual 00 00";
std::vector<double> gDirect, gEngine, gMonitorMs, gWaiterMs, gStopMs;

// The direct call on a thread of its own, which waits for an event between calls as the
// engine's workers do; the caller spins until the call is done.
struct DirectCaller {
  uint32_t card = 0;
  os::UniqueHandle go{os::createEvent()};
  std::atomic<bool> done{false};
  std::atomic<bool> stop{false};

  static uint32_t run(void* argument) {
    auto& self = *static_cast<DirectCaller*>(argument);
    const uint8_t apdu[] = {0x00, 0xB0, 0x00, 0x00, 0x00};
    uint8_t response[258];
    while (os::waitForSingleObject(self.go.get(), os::kInfinite) == os::WaitResult::Signalled &&
           !self.stop) {
      uint32_t length = sizeof response;
      pcsc::machineService().transmit(self.card, pcsc::IoHeader{pcsc::kProtocolT1, 8}, apdu, sizeof apdu,
                                      nullptr, response, length);
      self.done.store(true, std::memory_order_release);
    }
    return 0;
  }
  void call() {
    done.store(false, std::memory_order_relaxed);
    os::setEvent(go.get());
    while (!done.load(std::memory_order_acquire)) {
    }
  }
};

void transmitRatio(benchmark::State& state) {
  VirtualCard card(VirtualCard::rigPort());
  card.insert();
  uint32_t context = 0, protocol = 0;
  DirectCaller direct;
  pcsc::machineService().establishContext(pcsc::kScopeSystem, context);
  for (int i = 0; i < 50 && pcsc::machineService().connect(context, kReader, pcsc::kShareShared, 3,
                                                           direct.card, protocol) != 0;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const os::UniqueHandle caller{os::createThread(&DirectCaller::run, &direct)};
  ChannelDriver channel;
  const Bytes request = transmitRequest(1, connectClient(channel, 1, kReader));
  for (auto _ : state) {
    auto start = Clock::now();
    direct.call();
    gDirect.push_back(microsecondsSince(start));
    start = Clock::now();
    engineRoundTrip(channel, request);
    gEngine.push_back(microsecondsSince(start));
  }
  direct.stop = true;
  os::setEvent(direct.go.get());
  os::waitForSingleObject(caller.get(), os::kInfinite);
  pcsc::machineService().releaseContext(context);
}
BENCHMARK(transmitRatio)->Iterations(3000)->Unit(benchmark::kMicrosecond);

void statusLatency(benchmark::State& state) {
  ChannelDriver channel;
  channel.deliver(wire(2, 10, 0));
  while (channel.next(2000).empty()) {
  }  // the first full report
  VirtualCard card(VirtualCard::rigPort());
  for (auto _ : state) {
    // A direct waiter, told the reader is empty, started before the insertion.
    std::atomic<double> waiterMs{-1};
    std::atomic<Clock::time_point> insertedAt{Clock::now()};
    std::atomic<bool> armed{false};
    std::thread waiter([&] {
      uint32_t context = 0;
      pcsc::machineService().establishContext(pcsc::kScopeSystem, context);
      pcsc::ReaderState reader;
      reader.reader = kReader;
      pcsc::machineService().getStatusChange(context, 0, &reader, 1);
      reader.currentState = reader.eventState;
      armed = true;
      if (pcsc::machineService().getStatusChange(context, 10000, &reader, 1) == 0)
        waiterMs = std::chrono::duration<double, std::milli>(Clock::now() - insertedAt.load()).count();
      pcsc::machineService().releaseContext(context);
    });
    while (!armed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    insertedAt = Clock::now();
    card.insert();
    Reply report;
    do report = channel.next(10000);
    while (!report.empty() && (u32Of(report.items().at(3)) & pcsc::kStatePresent) == 0);
    gMonitorMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - insertedAt.load()).count());
    waiter.join();
    gWaiterMs.push_back(waiterMs);
    card.remove();
    do report = channel.next(10000);
    while (!report.empty() && (u32Of(report.items().at(3)) & pcsc::kStatePresent) != 0);
  }
  channel.deliver(wire(2, 11, 0));
}
BENCHMARK(statusLatency)->Iterations(8)->Unit(benchmark::kMillisecond);

void monitorStop(benchmark::State& state) {
  ChannelDriver channel;
  for (auto _ : state) {
    channel.deliver(wire(2, 10, 0));
    while (channel.next(2000).empty()) {
    }  // the first full report
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // inside the wait
    const auto start = Clock::now();
    channel.deliver(wire(2, 11, 0));
    gStopMs.push_back(microsecondsSince(start) / 1000);
  }
}
BENCHMARK(monitorStop)->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!VirtualCard::insideRig()) {
    std::vector<char*> command = {const_cast<char*>(VEX_RIG_SCRIPT)};
    for (int i = 0; i < argc; ++i) command.push_back(argv[i]);
    command.push_back(nullptr);
    execv(VEX_RIG_SCRIPT, command.data());
    std::perror("bench_pcsc_rig: cannot start the PC/SC rig");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double direct = medianOf(gDirect), engine = medianOf(gEngine);
  std::printf("transmit_direct_us: %.1f\n", direct);
  std::printf("transmit_engine_us: %.1f\n", engine);
  std::printf("transmit_ratio: %.3f\n", direct > 0 ? engine / direct : 0);
  std::printf("status_latency_ms: %.1f (monitor report), %.1f (direct waiter)\n", medianOf(gMonitorMs),
              medianOf(gWaiterMs));
  std::printf("monitor_stop_ms: %.2f\n", medianOf(gStopMs));
  return 0;
}
