// The cost of one trace record with the settings lookup, tracing off (no setting) and on
// (setting in the user store), each against a bare append-and-flush of the same record to
// the same kind of file, all in this run, with the POSIX store (or the registry).
//
// Prints "trace_ratio_off: <value>" and "trace_ratio_on: <value>" (medians divided), and
// "trace_ratio_file_on: <value>": a record whose name comes from the settings file (the
// manager in file mode, the value in the file) against a bare append and flush, the two
// timed alternately, record by record, in one loop (median of each divided).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "runtime/trace.h"
#include "settings/db_interface.h"
#include "settings/file_db.h"
#include "settings/manager.h"
#include "settings/registry_db.h"
#include "tests/support/environment.h"
#include "trace_settings/trace_lookup.h"

namespace {

namespace fs = std::filesystem;

constexpr char kMessage[] = "After SCardTransmit, rv = ";
constexpr char kKey[] = "TraceFileLogName_vexVCClientSC";

fs::path gFolder;

std::string logPath(const char* name) { return (gFolder / name).string(); }

void setTraceName(const std::string& name) {
  vexRegistryDb db{std::wstring()};
  db.createKey(vex::kUserScope, VexKeyPath(""), false);
  db.setValue(vex::kUserScope, VexKeyPath(""), VexKeyPath(kKey), 0, vex::kTypeText, name + '\0');
}

void BM_AppendAndFlush(benchmark::State& state) {
  // The record as the writer puts it down: empty line, header, message, value, line end.
  const std::string record =
      "\nTIME: day = 22 time = 18:47:3:123 PId = 1a2b TId = 3c4d \n" + std::string(kMessage) +
      "8010002e\n";
  std::ofstream out(logPath("bare.log"), std::ios::out | std::ios::app);
  for (auto _ : state) {
    out << record;
    out.flush();
  }
}

// Takes the setting away: the product key goes, and the user's empty key comes back.
void removeTraceName() {
  vexRegistryDb vendor(L"SOFTWARE\\Halvern Card Systems\\");
  vendor.deleteKey(vex::kUserScope, VexKeyPath::fromWide(L""), VexKeyPath::fromWide(L"Quillon Client"),
                   vex::kKeyAllAccess);
  vexRegistryDb db{std::wstring()};
  db.createKey(vex::kUserScope, VexKeyPath(""), false);
}

void BM_TraceOff(benchmark::State& state) {
  removeTraceName();  // both scopes are read for every record, and neither has it
  for (auto _ : state) gTrace.write(kMessage) << uint32_t{0x8010002E};
}

void BM_TraceOn(benchmark::State& state) {
  setTraceName(logPath("trace.log"));
  for (auto _ : state) gTrace.write(kMessage) << uint32_t{0x8010002E};
  removeTraceName();
  gTrace.write("");
}

// The writer alone, with a lookup that answers at once: what the settings read adds is
// the difference to BM_TraceOn.
std::optional<std::string> fixedName(const char*) { return logPath("fixed.log"); }

void BM_TraceFixedName(benchmark::State& state) {
  CTraceFile trace(kKey, &fixedName);
  for (auto _ : state) trace.write(kMessage) << uint32_t{0x8010002E};
}

BENCHMARK(BM_TraceFixedName)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_AppendAndFlush)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_TraceOff)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_TraceOn)->Repetitions(9)->ReportAggregatesOnly(true);

// gVexDbManager chooses its backend when it is built, at library load: build it again, as
// a process starting now would.
void restartSettingsManager() {
  CVexDbManager::forgetPolicy();
  CVexFileDb::forgetUserStoreReady();
  gVexDbManager.~CVexDbManager();
  new (&gVexDbManager) CVexDbManager(0, std::wstring());
}

double median(std::vector<double> samples) {
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

// The settings file as an administrator writes it, with a few other values around the
// trace setting; the manager takes it at start through VEX_DATABASE_PATH.
double traceRatioFileOn() {
  const fs::path settings = gFolder / "QLNClientDB.xml";
  {
    std::ofstream out(settings, std::ios::binary);
    out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<Quillon>\r\n"
           "  <DSNamePrefix>DS</DSNamePrefix>\r\n  <useSysDef>0</useSysDef>\r\n"
           "  <TraceFileLogName_vexVCClientSC>" << logPath("file-trace.log")
        << "</TraceFileLogName_vexVCClientSC>\r\n</Quillon>\r\n";
  }
  vex::test::setEnvironment("VEX_DATABASE_PATH", settings.string().c_str());
  restartSettingsManager();
  const std::string record =
      "\nTIME: day = 22 time = 18:47:3:123 PId = 1a2b TId = 3c4d \n" + std::string(kMessage) +
      "8010002e\n";
  std::ofstream bare(logPath("file-bare.log"), std::ios::out | std::ios::app);
  using Clock = std::chrono::steady_clock;
  constexpr int kWarmUp = 200, kSamples = 20000;
  std::vector<double> traced, appended;
  traced.reserve(kSamples);
  appended.reserve(kSamples);
  for (int i = -kWarmUp; i < kSamples; ++i) {
    const auto start = Clock::now();
    gTrace.write(kMessage) << uint32_t{0x8010002E};
    const auto between = Clock::now();
    bare << record;
    bare.flush();
    const auto end = Clock::now();
    if (i < 0) continue;
    traced.push_back(std::chrono::duration<double, std::nano>(between - start).count());
    appended.push_back(std::chrono::duration<double, std::nano>(end - between).count());
  }
  vex::test::setEnvironment("VEX_DATABASE_PATH", nullptr);
  restartSettingsManager();
  gTrace.write("");  // finds no name now, and closes the trace file
  const double bareMedian = median(appended);
  std::printf("trace_file_on_ns: %.0f\nappend_and_flush_ns: %.0f\n", median(traced), bareMedian);
  return bareMedian > 0 ? median(traced) / bareMedian : 0;
}

// Keeps the medians while the console shows the usual table.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        medians[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;
};

}  // namespace

int main(int argc, char** argv) {
  gFolder = fs::temp_directory_path() / ("vex-bench-settings-" + std::to_string(std::rand()));
  fs::remove_all(gFolder);
  fs::create_directories(gFolder);
  fs::permissions(gFolder, fs::perms::owner_all);
  vex::test::setEnvironment("VEX_REGISTRY_USER_FILE", (gFolder / "user.reg").string().c_str());
  vex::test::setEnvironment("VEX_REGISTRY_MACHINE_FILE", (gFolder / "machine.reg").string().c_str());

  vex::bindTraceToSettings();
  benchmark::Initialize(&argc, argv);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double bare = reporter.medians["BM_AppendAndFlush"];
  if (bare > 0) {
    std::printf("trace_ratio_off: %.2f\n", reporter.medians["BM_TraceOff"] / bare);
    std::printf("trace_ratio_on: %.2f\n", reporter.medians["BM_TraceOn"] / bare);
  }
  std::printf("trace_ratio_file_on: %.2f\n", traceRatioFileOn());
  fs::remove_all(gFolder);
  return 0;
}
