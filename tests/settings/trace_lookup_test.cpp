// The trace file-name lookup against the settings store, and tracing that follows the
// setting while the process runs.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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
