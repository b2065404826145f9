// The cost of one trace record with the settings lookup against a bare append-and-flush of
// the same record to the same kind of file, the two timed alternately, record by record,
// in one loop (medians of each divided):
//   trace_ratio_off       no setting in either scope of the POSIX store (both are looked at)
//   trace_ratio_on        the setting in the user's store
//   trace_ratio_file_on   the setting in the settings file (the manager in file mode)
// and, in the same loop, the floor that any lookup proving the store unchanged with a stat
// must cost on the machine at hand: the stats such a record needs (off: the user's and
// the machine's store; on: the user's store; file: the settings file), then the append
// when the record is written, against the append alone (trace_floor_ratio_*). Then one
// lookup that finds nothing changed against those stats, alternately (medians):
// lookup_ns_registry and lookup_floor_ns_registry (the user's value in the POSIX store),
// lookup_ns_file and lookup_floor_ns_file (the settings file).
//
// Each measures the lookup as it runs while the stores stay as they are: the stores are
// left alone for the settled margin first (os::settledMarginNs: a read of a file written
// just before may not stand for the next, so the records right after a change read it).
//
// For a settings file at the 16 MiB cap, every element of it a value
// ("settings_file_16mib_settings_*"), and for the same file with one stray "<" at its end,
// no settings file ("settings_file_16mib_no_settings_*"): what the backend keeps resident
// from one record to the next (resident bytes after the first lookup, freed memory given
// back, less those before it) and one lookup afterwards.
//
// Google Benchmark's table shows the writer with a lookup that answers at once, the bare
// append, and the records and the lookup above, each on its own.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "runtime/trace.h"
#include "settings/db_interface.h"
#include "settings/file_db.h"
#include "settings/manager.h"
#include "settings/registry_db.h"
#include "tests/support/environment.h"
#include "trace_settings/trace_lookup.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kMessage[] = "After SCardTransmit, rv = ";
constexpr char kKey[] = "TraceFileLogName_vexVCClientSC";
// The record as the writer puts it down: empty line, header, message, value, line end.
const std::string kRecord = "\nTIME: day = 22 time = 18:47:3:123 PId = 1a2b TId = 3c4d \n" +
                            std::string(kMessage) + "8010002e\n";

fs::path gFolder;

std::string logPath(const char* name) { return (gFolder / name).string(); }

double nanosecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

double median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

// Leaves what was just written alone until a read of it may stand for later ones.
void letTheStoresSettle() {
  std::this_thread::sleep_for(std::chrono::nanoseconds(os::settledMarginNs()) +
                              std::chrono::milliseconds(500));
}

void setTraceName(const std::string& name) {
  vexRegistryDb db{std::wstring()};
  db.createKey(vex::kUserScope, VexKeyPath(""), false);
  db.setValue(vex::kUserScope, VexKeyPath(""), VexKeyPath(kKey), 0, vex::kTypeText, name + '\0');
}

// Takes the setting away: the product key goes, and the user's empty key comes back.
void removeTraceName() {
  vexRegistryDb vendor(L"SOFTWARE\\Halvern Card Systems\\");
  vendor.deleteKey(vex::kUserScope, VexKeyPath::fromWide(L""), VexKeyPath::fromWide(L"Quillon Client"),
                   vex::kKeyAllAccess);
  vexRegistryDb db{std::wstring()};
  db.createKey(vex::kUserScope, VexKeyPath(""), false);
}

// gVexDbManager chooses its backend when it is built, at library load: build it again, as
// a process starting now would.
void restartSettingsManager() {
  CVexDbManager::forgetPolicy();
  CVexFileDb::forgetUserStoreReady();
  gVexDbManager.~CVexDbManager();
  new (&gVexDbManager) CVexDbManager(0, std::wstring());
}

// What a lookup that proves the store unchanged cannot do without: a stat of each of
// these paths (the stores, or the settings file, it looks at for a record).
std::vector<std::string> gProof;

void statTheProof() {
  for (const std::string& path : gProof) {
    struct stat status {};
    benchmark::DoNotOptimize(stat(path.c_str(), &status));
  }
}

struct Ratios {
  double product, floor;
};

// A record of gTrace, a bare append-and-flush, and the floor (the stats of gProof, then
// the append when the record is written), the three alternately; prints the medians as
// "<name>_ns", "<name>_append_ns" and "<name>_floor_ns" and answers the record's and the
// floor's ratio to the append.
Ratios recordAgainstAppend(const char* name, bool written) {
  std::ofstream bare(logPath("bare.log"), std::ios::out | std::ios::app);
  constexpr int kWarmUp = 200, kSamples = 20000;
  std::vector<double> traced, appended, floors;
  traced.reserve(kSamples);
  appended.reserve(kSamples);
  floors.reserve(kSamples);
  for (int i = -kWarmUp; i < kSamples; ++i) {
    const auto start = Clock::now();
    gTrace.write(kMessage) << uint32_t{0x8010002E};
    const auto between = Clock::now();
    bare << kRecord;
    bare.flush();
    const auto floorStart = Clock::now();
    statTheProof();
    if (written) {
      bare << kRecord;
      bare.flush();
    }
    const double floor = nanosecondsSince(floorStart);
    if (i < 0) continue;
    traced.push_back(std::chrono::duration<double, std::nano>(between - start).count());
    appended.push_back(std::chrono::duration<double, std::nano>(floorStart - between).count());
    floors.push_back(floor);
  }
  const double record = median(traced), append = median(appended), floor = median(floors);
  std::printf("%s_ns: %.0f\n%s_append_ns: %.0f\n%s_floor_ns: %.0f\n", name, record, name, append,
              name, floor);
  if (append <= 0) return {0, 0};
  return {record / append, floor / append};
}

// One lookup that finds nothing changed, in the form the writer calls, against the stats
// of gProof, alternately: the medians.
Ratios lookupNanoseconds() {
  std::vector<double> lookups, floors;
  std::string name;
  for (int i = 0; i < 20000; ++i) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(lookupTraceFileName(kKey, name));
    const auto between = Clock::now();
    statTheProof();
    floors.push_back(nanosecondsSince(between));
    lookups.push_back(std::chrono::duration<double, std::nano>(between - start).count());
  }
  return {median(lookups), median(floors)};
}

// The settings file as an administrator writes it, with a few other values around the
// trace setting; the manager takes it at start through VEX_DATABASE_PATH.
void useSettingsFile(const std::string& text) {
  const fs::path settings = gFolder / "QLNClientDB.xml";
  std::ofstream(settings, std::ios::binary) << text;
  vex::test::setEnvironment("VEX_DATABASE_PATH", settings.string().c_str());
  restartSettingsManager();
}

void stopUsingSettingsFile() {
  vex::test::setEnvironment("VEX_DATABASE_PATH", nullptr);
  restartSettingsManager();
  gTrace.write("");  // finds no name now, and closes the trace file
}

size_t residentBytes() {
  malloc_trim(0);  // what was freed goes back, so that only what is kept counts
  long pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// A settings file at the 16 MiB cap of values, the trace setting among them; `tail` ends
// it ("<" makes it no settings file).
void printLargeFileFigures(const char* name, const std::string& tail) {
  std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<Quillon>"
                     "<TraceFileLogName_vexVCClientSC>" + logPath("large.log") +
                     "</TraceFileLogName_vexVCClientSC>";
  const std::string value = "<v>1</v>";
  const size_t end = (16u << 20) - tail.size() - std::strlen("</Quillon>");
  while (text.size() + value.size() <= end) text += value;
  text.append(end - text.size(), ' ');
  text += "</Quillon>" + tail;
  useSettingsFile(text);
  std::string().swap(text);
  const size_t before = residentBytes();
  lookupTraceFileName(kKey);
  const long long kept = static_cast<long long>(residentBytes()) - static_cast<long long>(before);
  letTheStoresSettle();
  lookupTraceFileName(kKey);  // a read that may stand for the next
  std::printf("settings_file_16mib_%s_kept_resident_bytes: %lld\n", name, kept);
  gProof = {(gFolder / "QLNClientDB.xml").string()};
  std::printf("settings_file_16mib_%s_lookup_ns: %.0f\n", name, lookupNanoseconds().product);
  stopUsingSettingsFile();
}

void BM_AppendAndFlush(benchmark::State& state) {
  std::ofstream out(logPath("bare.log"), std::ios::out | std::ios::app);
  for (auto _ : state) {
    out << kRecord;
    out.flush();
  }
}

// The writer alone, with a lookup that answers at once: what the settings read adds is
// the difference to the records below.
bool fixedName(const char*, std::string& name) {
  static const std::string fixed = logPath("fixed.log");
  name = fixed;
  return true;
}

void BM_TraceFixedName(benchmark::State& state) {
  CTraceFile trace(kKey, &fixedName);
  for (auto _ : state) trace.write(kMessage) << uint32_t{0x8010002E};
}

// Google Benchmark runs each function more than once: the stores are set (and left to
// settle) at the first run.
void BM_TraceOff(benchmark::State& state) {
  static const bool set = (removeTraceName(), letTheStoresSettle(), true);
  (void)set;
  for (auto _ : state) gTrace.write(kMessage) << uint32_t{0x8010002E};
}

void BM_TraceOn(benchmark::State& state) {
  static const bool set = (setTraceName(logPath("trace.log")), letTheStoresSettle(), true);
  (void)set;
  for (auto _ : state) gTrace.write(kMessage) << uint32_t{0x8010002E};
}

void BM_LookupRegistry(benchmark::State& state) {  // after BM_TraceOn: the setting is there
  std::string name;
  for (auto _ : state) benchmark::DoNotOptimize(lookupTraceFileName(kKey, name));
}

BENCHMARK(BM_TraceFixedName);
BENCHMARK(BM_AppendAndFlush);
BENCHMARK(BM_TraceOff);
BENCHMARK(BM_TraceOn);
BENCHMARK(BM_LookupRegistry);

}  // namespace

int main(int argc, char** argv) {
  gFolder = fs::temp_directory_path() / ("vex-bench-settings-" + std::to_string(getpid()));
  fs::remove_all(gFolder);
  fs::create_directories(gFolder);
  fs::permissions(gFolder, fs::perms::owner_all);
  vex::test::setEnvironment("VEX_REGISTRY_USER_FILE", (gFolder / "user.reg").string().c_str());
  vex::test::setEnvironment("VEX_REGISTRY_MACHINE_FILE", (gFolder / "machine.reg").string().c_str());

  vex::bindTraceToSettings();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const std::string userStore = (gFolder / "user.reg").string();
  const std::string machineStore = (gFolder / "machine.reg").string();
  // Both scopes are looked at for every record, and neither has the setting (there is no
  // machine store).
  removeTraceName();
  gTrace.write("");
  letTheStoresSettle();
  gProof = {userStore, machineStore};
  const Ratios off = recordAgainstAppend("trace_off", false);
  setTraceName(logPath("trace.log"));
  gTrace.write(kMessage);
  letTheStoresSettle();
  gProof = {userStore};
  const Ratios on = recordAgainstAppend("trace_on", true);
  const Ratios lookupRegistry = lookupNanoseconds();
  removeTraceName();
  gTrace.write("");

  useSettingsFile("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<Quillon>\r\n"
                  "  <DSNamePrefix>DS</DSNamePrefix>\r\n  <useSysDef>0</useSysDef>\r\n"
                  "  <TraceFileLogName_vexVCClientSC>" + logPath("file-trace.log") +
                  "</TraceFileLogName_vexVCClientSC>\r\n</Quillon>\r\n");
  gTrace.write(kMessage);
  letTheStoresSettle();
  gProof = {(gFolder / "QLNClientDB.xml").string()};
  const Ratios fileOn = recordAgainstAppend("trace_file_on", true);
  const Ratios lookupFile = lookupNanoseconds();
  stopUsingSettingsFile();

  std::printf("trace_ratio_off: %.2f\n", off.product);
  std::printf("trace_ratio_on: %.2f\n", on.product);
  std::printf("trace_ratio_file_on: %.2f\n", fileOn.product);
  std::printf("trace_floor_ratio_off: %.2f\n", off.floor);
  std::printf("trace_floor_ratio_on: %.2f\n", on.floor);
  std::printf("trace_floor_ratio_file_on: %.2f\n", fileOn.floor);
  std::printf("lookup_ns_registry: %.0f\n", lookupRegistry.product);
  std::printf("lookup_ns_file: %.0f\n", lookupFile.product);
  std::printf("lookup_floor_ns_registry: %.0f\n", lookupRegistry.floor);
  std::printf("lookup_floor_ns_file: %.0f\n", lookupFile.floor);
  printLargeFileFigures("settings", "");
  printLargeFileFigures("no_settings", "<");
  fs::remove_all(gFolder);
  return 0;
}
