// engine_overhead_us: a 5-byte transmit through the engine (request, worker, the PC/SC
// call, outbox, polling response) against a zero-latency double: the median per request
// for 1 client and for 32 clients with one request each in flight. The same is measured
// again with the trace writer's file-name lookup taken away, to show what the settings
// lookups of the three records of each transmit cost (tracing is off: no setting in
// either scope, so both are looked at), the two alternating request by request;
// engine_overhead_lookup_ratio divides their medians. The stores are left alone for the settled margin
// before (os::settledMarginNs): the lookups then run as they do while nobody changes them.
//
// client_add_remove_us: adding a client (the add request's delivery until its start-up
// announcement comes back) and removing it (the remove request's delivery, which returns
// once the worker is gone, with its answer), medians of each.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "bench/pcsc/bench_support.h"
#include "platform/files.h"
#include "runtime/trace.h"
#include "trace_settings/trace_lookup.h"
#include "tests/rig/fake_pcsc.h"

namespace {

using namespace vex::bench;
using namespace vex::test;

// Microseconds per request, by whether the lookup ran and by the number of clients. The
// two alternate iteration by iteration on the same channel, so that both see the same
// machine.
std::map<bool, std::map<int, std::vector<double>>> gSamples;

void engineOverhead(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  vex::rig::FakePcsc pcsc;
  pcsc.addReader("Fake 0");
  ChannelDriver channel;
  std::vector<Bytes> requests;
  for (int c = 1; c <= clients; ++c) requests.push_back(transmitRequest(c, connectClient(channel, c, "Fake 0")));
  bool withLookup = false;
  for (auto _ : state) {
    withLookup = !withLookup;
    gTrace.setLookup(withLookup ? &lookupTraceFileName : nullptr);
    std::vector<double>& samples = gSamples[withLookup][clients];
    std::vector<Clock::time_point> sentAt(clients + 1);
    int answered = 0;
    auto record = [&](const Reply& r) {
      if (r.empty()) return;
      samples.push_back(microsecondsSince(sentAt[r.clientId()]));
      ++answered;
    };
    for (int c = 1; c <= clients; ++c) {
      sentAt[c] = Clock::now();
      record(channel.deliver(requests[c - 1]));
    }
    while (answered < clients) record(channel.poll());
  }
  gTrace.setLookup(&lookupTraceFileName);
}
BENCHMARK(engineOverhead)
    ->ArgNames({"clients"})
    ->Arg(1)
    ->Arg(32)
    ->Iterations(4000)
    ->Unit(benchmark::kMicrosecond);

std::vector<double> gAddUs, gRemoveUs;

void clientAddRemove(benchmark::State& state) {
  vex::rig::FakePcsc pcsc;
  ChannelDriver channel;
  for (auto _ : state) {
    auto start = Clock::now();
    if (channel.deliver(wire(2, 6, 7)).empty()) {
      while (channel.poll().empty()) {
      }
    }
    gAddUs.push_back(microsecondsSince(start));
    start = Clock::now();
    channel.deliver(wire(3, 8, 7));
    gRemoveUs.push_back(microsecondsSince(start));
  }
}
BENCHMARK(clientAddRemove)->Iterations(500)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  lookupTraceFileName("TraceFileLogName_vexVCClientSC");  // makes the user's store
  std::this_thread::sleep_for(std::chrono::nanoseconds(os::settledMarginNs()) +
                              std::chrono::milliseconds(500));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double with1 = medianOf(gSamples[true][1]), without1 = medianOf(gSamples[false][1]);
  std::printf("engine_overhead_us: %.1f (1 client), %.1f (32 clients)\n", with1,
              medianOf(gSamples[true][32]));
  std::printf("engine_overhead_us without trace file-name lookups: %.1f (1 client), %.1f (32 clients)\n",
              without1, medianOf(gSamples[false][32]));
  std::printf("engine_overhead_lookup_ratio: %.2f (1 client)\n", without1 > 0 ? with1 / without1 : 0);
  std::printf("client_add_remove_us: %.1f (add), %.1f (remove)\n", medianOf(gAddUs), medianOf(gRemoveUs));
  return 0;
}
