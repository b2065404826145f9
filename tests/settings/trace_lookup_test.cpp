// The trace file-name lookup against the settings store, and tracing that follows the
// setting while the process runs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/folders.h"
#include "runtime/trace.h"
#include "settings/manager.h"
#include "settings/registry_db.h"
#include "tests/support/registry_sandbox.h"
#include "trace_settings/trace_lookup.h"

namespace {

namespace fs = std::filesystem;

constexpr char kClientKey[] = "TraceFileLogName_vexVCClientSC";

class TraceLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vex::bindTraceToSettings();  // as the library's entries do
    // gVexDbManager reads its policy once; read it again for this test's stores.
    gVexDbManager.loadPolicy();
  }
  void TearDown() override { gVexDbManager.loadPolicy(); }

  void set(uint8_t scope, const char* name, const std::string& data, uint32_t type = 1) {
    ASSERT_EQ(db_.createKey(scope, VexKeyPath(""), false), 0u);
    ASSERT_EQ(db_.setValue(scope, VexKeyPath(""), VexKeyPath(name), 0, type, data), 0u);
  }
  void setText(uint8_t scope, const char* name, const std::string& text) {
    set(scope, name, text + '\0');
  }
  void remove(uint8_t scope, const char* name) {
    os::RegistryKey key = nullptr;
    ASSERT_EQ(os::regOpenKey(scope == 0 ? os::Hive::CurrentUser : os::Hive::LocalMachine,
                             vex::test::kProductKey, os::kKeyAllAccess, key),
              0u);
    // A value goes by replacing the key: the registry service has no value deletion.
    os::regCloseKey(key);
    ASSERT_TRUE(vex::test::deleteTree(scope == 0 ? os::Hive::CurrentUser : os::Hive::LocalMachine,
                                      vex::test::kProductKey));
    ASSERT_EQ(db_.createKey(scope, VexKeyPath(""), false), 0u);
    (void)name;
  }
  std::string lookup(const char* keyName) {
    const std::optional<std::string> name = lookupTraceFileName(keyName);
    if (!name) return "<off>";
    EXPECT_FALSE(name->empty());  // an empty name is no name
    return *name;
  }

  vex::test::RegistrySandbox sandbox_;
  vexRegistryDb db_{std::wstring()};
};

TEST_F(TraceLookupTest, UserValueWinsOverTheMachineValueAtTheNextLookup) {
  EXPECT_EQ(lookup(kClientKey), "<off>");
  setText(1, kClientKey, "machine.log");
  EXPECT_EQ(lookup(kClientKey), std::string("machine.log") + '\0');
  setText(0, kClientKey, "user.log");
  EXPECT_EQ(lookup(kClientKey), std::string("user.log") + '\0');
  remove(0, kClientKey);
  remove(1, kClientKey);
  EXPECT_EQ(lookup(kClientKey), "<off>");
}

TEST_F(TraceLookupTest, MissingEmptyAndOneZeroByteValuesMeanTracingIsOff) {
  EXPECT_EQ(lookup(kClientKey), "<off>");
  set(0, kClientKey, "");
  EXPECT_EQ(lookup(kClientKey), "<off>");
  set(0, kClientKey, std::string(1, '\0'));
  EXPECT_EQ(lookup(kClientKey), "<off>");
}

TEST_F(TraceLookupTest, StoredZeroIsKeptAndTheNameHasOneZeroMore) {
  setText(0, kClientKey, "12345678");
  const std::optional<std::string> name = lookupTraceFileName(kClientKey);
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(name->size(), 9u);
  EXPECT_EQ(std::memcmp(name->c_str(), "12345678\0\0", 10), 0);
}

TEST_F(TraceLookupTest, KeyNamesChooseTheirSettingsByExactName) {
  setText(0, "TraceFileLogName_vexVCAPISC", "api");
  setText(0, "TraceFileLogName_vexVCServiceSC", "service");
  setText(0, kClientKey, "client");
  static const struct {
    const char* keyName;
    const char* expected;
  } cases[] = {
      {"TraceFileLogName_vexVCAPISC", "api"},
      {"TraceFileLogName_vexVCServiceSC", "service"},
      {"TraceFileLogName_vexVCClientSC", "client"},
      {"TraceFileLogName_vexVCAPISCx", "client"},
      {"TraceFileLogName_vexVCServiceSCx", "client"},
      {"tracefilelogname_vexvcapisc", "client"},
      {"TraceFileLogName_vexVCAPIS", "client"},
      {"", "client"},
      {nullptr, "client"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lookup(c.keyName), std::string(c.expected) + '\0') << (c.keyName ? c.keyName : "null");
}

TEST_F(TraceLookupTest, PolicyOnAtStartIgnoresTheUserValue) {
  setText(0, kClientKey, "user.log");
  setText(1, kClientKey, "machine.log");
  set(1, "useSysDef", std::string("\1\0\0\0", 4), 4);
  CVexDbManager::forgetPolicy();
  gVexDbManager.loadPolicy();  // as a process starting now would
  EXPECT_EQ(lookup(kClientKey), std::string("machine.log") + '\0');
}

TEST_F(TraceLookupTest, FailedLookupTurnsTracingOffForThatRecordOnly) {
  setText(0, kClientKey, "name.log");
  vex::failTraceLookups(1);
  EXPECT_EQ(lookupTraceFileName(kClientKey), std::nullopt);
  EXPECT_EQ(lookup(kClientKey), std::string("name.log") + '\0');
}

// Each lookup that finds its stores unchanged reads nothing from them, yet every change
// lands at the next one: a change of the user's store while the machine's holds the value,
// and the policy as a process starting then would read it.
TEST_F(TraceLookupTest, EveryChangeOfEitherStoreIsSeenByTheNextLookup) {
  constexpr auto kMargin = std::chrono::milliseconds(100);
  os::setSettledMarginNs(std::chrono::nanoseconds(kMargin).count());
  const auto useSysDef = [&](uint8_t on) { set(1, "useSysDef", std::string(1, static_cast<char>(on)) + std::string(3, '\0'), 4); };
  // POSIX: the store's file goes; Windows: the product's keys in the hive.
  const auto removeStore = [&](os::Hive hive) {
    if (os::pathSeparator() == L'/')
      fs::remove(hive == os::Hive::CurrentUser ? sandbox_.userStore() : sandbox_.machineStore());
    else
      ASSERT_TRUE(vex::test::deleteTree(hive, vex::test::kVendorKey));
  };
  const auto asANewProcess = [] {
    CVexDbManager::forgetPolicy();
    gVexDbManager.loadPolicy();
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    const char* expected;
  };
  const Step steps[] = {
      {"machine value", [&] { setText(1, kClientKey, "machine.log"); }, "machine.log"},
      {"user value while the machine's holds one", [&] { setText(0, kClientKey, "user.log"); }, "user.log"},
      {"user value changed", [&] { setText(0, kClientKey, "user-2.log"); }, "user-2.log"},
      {"user value gone", [&] { remove(0, kClientKey); }, "machine.log"},
      {"user store gone", [&] { removeStore(os::Hive::CurrentUser); }, "machine.log"},
      {"user store back with a value", [&] { setText(0, kClientKey, "user-3.log"); }, "user-3.log"},
      {"policy on in the running process", [&] { useSysDef(1); }, "user-3.log"},
      {"policy on for a process starting now", asANewProcess, "machine.log"},
      {"user value changed under the policy", [&] { setText(0, kClientKey, "user-4.log"); }, "machine.log"},
      {"machine value changed under the policy", [&] { setText(1, kClientKey, "machine-2.log"); }, "machine-2.log"},
      {"policy off", [&] { useSysDef(0); asANewProcess(); }, "user-4.log"},
      {"machine store gone", [&] { removeStore(os::Hive::LocalMachine); }, "user-4.log"},
      {"both gone", [&] { remove(0, kClientKey); }, "<off>"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    std::this_thread::sleep_for(kMargin * 3 / 2);
    lookup(kClientKey);  // a lookup that may stand for the next ones
    step.change();
    const std::string expected = step.expected == std::string("<off>") ? "<off>" : std::string(step.expected) + '\0';
    EXPECT_EQ(lookup(kClientKey), expected);
  }
  os::setSettledMarginNs(0);
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// gTrace itself, with the settings lookup, while the setting changes under it.
TEST_F(TraceLookupTest, TracingSwitchesOnMovesAndStopsWithTheSetting) {
  const fs::path first = sandbox_.folder() / "first.log";
  const fs::path second = sandbox_.folder() / "second.log";

  gTrace.write("before any setting");
  setText(1, kClientKey, first.string());
  gTrace.write("machine scope on");
  setText(0, kClientKey, second.string());
  gTrace.write("user scope moved");
  remove(0, kClientKey);
  gTrace.write("back to the machine scope");
  remove(1, kClientKey);
  gTrace.write("off again");

  const std::string one = readFile(first), two = readFile(second);
  EXPECT_NE(one.find("machine scope on"), std::string::npos) << one;
  EXPECT_NE(one.find("back to the machine scope"), std::string::npos) << one;
  EXPECT_EQ(one.find("user scope moved"), std::string::npos) << one;
  EXPECT_NE(two.find("user scope moved"), std::string::npos) << two;
  for (const std::string* text : {&one, &two}) {
    EXPECT_EQ(text->find("before any setting"), std::string::npos);
    EXPECT_EQ(text->find("off again"), std::string::npos);
  }
}

}  // namespace
