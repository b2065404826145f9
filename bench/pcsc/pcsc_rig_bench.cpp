// Against the real daemon and the virtual card (the program runs itself again inside
// tools/with-pcsc-rig.sh when started outside it):
//   transmit_ratio     a 5-byte APDU through the engine divided by a direct SCardTransmit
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
#include "platform/pcsc.h"
#include "tests/rig/virtual_card.h"

namespace {

using namespace vex::bench;
using namespace vex::test;
using vex::rig::VirtualCard;
namespace pcsc = os::pcsc;

constexpr char kReader[] = "Vex Virtual 00 00";
std::vector<double> gDirect, gEngine, gMonitorMs, gWaiterMs, gStopMs;

void directTransmit(benchmark::State& state) {
  VirtualCard card(VirtualCard::rigPort());
  card.insert();
  uint32_t context = 0, hCard = 0, protocol = 0;
  pcsc::establishContext(pcsc::kScopeSystem, context);
  for (int i = 0; i < 50 && pcsc::connect(context, kReader, pcsc::kShareShared, 3, hCard, protocol) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const uint8_t apdu[] = {0x00, 0xB0, 0x00, 0x00, 0x00};
  uint8_t response[258];
  for (auto _ : state) {
    const auto start = Clock::now();
    uint32_t length = sizeof response;
    pcsc::transmit(hCard, pcsc::IoHeader{pcsc::kProtocolT1, 8}, apdu, sizeof apdu, nullptr, response, length);
    gDirect.push_back(microsecondsSince(start));
  }
  pcsc::releaseContext(context);
}
BENCHMARK(directTransmit)->Iterations(3000)->Unit(benchmark::kMicrosecond);

void engineTransmit(benchmark::State& state) {
  VirtualCard card(VirtualCard::rigPort());
  card.insert();
  ChannelDriver channel;
  const Bytes request = transmitRequest(1, connectClient(channel, 1, kReader));
  for (auto _ : state) {
    const auto start = Clock::now();
    engineRoundTrip(channel, request);
    gEngine.push_back(microsecondsSince(start));
  }
}
BENCHMARK(engineTransmit)->Iterations(3000)->Unit(benchmark::kMicrosecond);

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
      pcsc::establishContext(pcsc::kScopeSystem, context);
      pcsc::ReaderState reader;
      reader.reader = kReader;
      pcsc::getStatusChange(context, 0, &reader, 1);
      reader.currentState = reader.eventState;
      armed = true;
      if (pcsc::getStatusChange(context, 10000, &reader, 1) == 0)
        waiterMs = std::chrono::duration<double, std::milli>(Clock::now() - insertedAt.load()).count();
      pcsc::releaseContext(context);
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
