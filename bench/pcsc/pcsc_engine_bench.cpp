// engine_overhead_us: a 5-byte transmit through the engine (request, worker, the PC/SC
// call, outbox, polling response) against a zero-latency double: the median per request
// for 1 client and for 32 clients with one request each in flight. The same is measured
// again with the trace writer's file-name lookup taken away, to show what the settings
// lookups of the records of each transmit cost (tracing is off: no setting in either
// scope, so both are looked at), the two alternating request by request;
// engine_overhead_lookup_ratio divides their medians. The stores are left alone for the
// settled margin before (os::settledMarginNs): the lookups then run as they do while
// nobody changes them.
//
// engine_lookup_floor_us: what those lookups cannot cost less than on the machine at
// hand, whatever they do besides: the stats of the stores that proving them unchanged
// takes (the user's and the machine's store, for each record that an iteration with the
// lookups wrote, counted), timed in the same loop right after that iteration, per
// transmit; engine_overhead_floor_ratio is what engine_overhead_lookup_ratio would be if
// the lookups cost that alone.
//
// client_add_remove_us: adding a client (the add request's delivery until its start-up
// announcement comes back) and removing it (the remove request's delivery, which returns
// once the worker is gone, with its answer), medians of each.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/pcsc/bench_support.h"
#include "platform/files.h"
#include "platform/posix/registry_store.h"
#include "runtime/trace.h"
#include "trace_settings/trace_lookup.h"
#include "tests/rig/fake_pcsc.h"

namespace {

using namespace vex::bench;
using namespace vex::test;

// The product's lookup, counted.
std::atomic<uint64_t> gLookups{0};
bool countedLookup(const char* keyName, std::string& name) {
  gLookups.fetch_add(1, std::memory_order_relaxed);
  return lookupTraceFileName(keyName, name);
}
constexpr CTraceFile::NameLookup kLookup = &countedLookup;

// The stats that prove the stores unchanged for a record while tracing is off: the
// user's store and the machine's (and where the machine's was before, when it can be
// elsewhere).
std::vector<std::string> proofPaths() {
  using os::posix::registry::storeLocation;
  const auto user = storeLocation(os::Hive::CurrentUser);
  const auto machine = storeLocation(os::Hive::LocalMachine);
  std::vector<std::string> paths = {user.path, machine.path};
  if (!machine.formerPath.empty()) paths.push_back(machine.formerPath);
  return paths;
}

double statsMicroseconds(const std::vector<std::string>& paths, uint64_t records) {
  const auto start = Clock::now();
  for (uint64_t r = 0; r < records; ++r) {
    for (const std::string& path : paths) {
      struct stat status {};
      benchmark::DoNotOptimize(stat(path.c_str(), &status));
    }
  }
  return microsecondsSince(start);
}

// Microseconds per request, by whether the lookup ran and by the number of clients. The
// two alternate iteration by iteration on the same channel, so that both see the same
// machine.
std::map<bool, std::map<int, std::vector<double>>> gSamples;
std::map<int, std::vector<double>> gFloorSamples;  // per transmit, by the number of clients
std::map<int, double> gRecords, gTransmits;        // of the iterations with the lookups

void engineOverhead(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  vex::rig::FakePcsc pcsc;
  pcsc.addReader("Fake 0");
  ChannelDriver channel;
  std::vector<Bytes> requests;
  for (int c = 1; c <= clients; ++c) requests.push_back(transmitRequest(c, connectClient(channel, c, "Fake 0")));
  const std::vector<std::string> proof = proofPaths();
  bool withLookup = false;
  for (auto _ : state) {
    withLookup = !withLookup;
    gTrace.setLookup(withLookup ? kLookup : nullptr);
    const uint64_t lookupsBefore = gLookups.load();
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
    if (withLookup) {
      const uint64_t records = gLookups.load() - lookupsBefore;
      gFloorSamples[clients].push_back(statsMicroseconds(proof, records) / clients);
      gRecords[clients] += static_cast<double>(records);
      gTransmits[clients] += clients;
    }
  }
  gTrace.setLookup(kLookup);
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
  const double floor1 = medianOf(gFloorSamples[1]);
  std::printf("engine_lookup_floor_us: %.1f (1 client), %.1f (32 clients)\n", floor1,
              medianOf(gFloorSamples[32]));
  std::printf("engine_overhead_floor_ratio: %.2f (1 client)\n",
              without1 > 0 ? (without1 + floor1) / without1 : 0);
  std::printf("engine_records_per_transmit: %.2f (1 client), %zu stats each\n",
              gTransmits[1] > 0 ? gRecords[1] / gTransmits[1] : 0, proofPaths().size());
  std::printf("client_add_remove_us: %.1f (add), %.1f (remove)\n", medianOf(gAddUs), medianOf(gRemoveUs));
  return 0;
}
