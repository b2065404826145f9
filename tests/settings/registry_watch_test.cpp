// Windows: the trace lookup reads the registry through kept keys with the registry's
// change notification armed on them. A lookup that finds no change reads no value, and
// every change (by this process through another key, by another process with reg.exe,
// the value or the whole key deleted and made again) is seen by the next lookup.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "platform/registry.h"
#include "settings/manager.h"
#include "settings/registry_db.h"
#include "tests/support/registry_sandbox.h"
#include "trace_settings/trace_lookup.h"

namespace {

constexpr char kClientKey[] = "TraceFileLogName_vexVCClientSC";
constexpr char kRegProductKey[] = "\"HKCU\\SOFTWARE\\Halvern Card Systems\\Quillon Client\"";

class RegistryWatchTest : public ::testing::Test {
 protected:
  void SetUp() override { gVexDbManager.loadPolicy(); }
  void TearDown() override { gVexDbManager.loadPolicy(); }

  void setText(uint8_t scope, const std::string& text) {
    ASSERT_EQ(db_.createKey(scope, VexKeyPath(""), false), 0u);
    ASSERT_EQ(db_.setValue(scope, VexKeyPath(""), VexKeyPath(kClientKey), 0, vex::kTypeText, text + '\0'),
              0u);
  }
  static void reg(const std::string& arguments) {
    // By its full path: cmd.exe, which std::system runs, looks a bare name up in folders.
    const std::string command = "C:\\windows\\system32\\reg.exe " + arguments + " >nul 2>nul";
    ASSERT_EQ(std::system(command.c_str()), 0) << arguments;
  }
  static std::string lookup() {
    const std::optional<std::string> name = lookupTraceFileName(kClientKey);
    return name ? std::string(name->c_str()) : "<off>";
  }

  vex::test::RegistrySandbox sandbox_;
  vexRegistryDb db_{std::wstring()};
};

TEST_F(RegistryWatchTest, LookupsReadNoValueUntilTheKeyChangesAndSeeEveryChange) {
  setText(1, "machine.log");
  setText(0, "one.log");
  ASSERT_EQ(lookup(), "one.log");
  const uint64_t reads = os::registryReads(os::Hive::CurrentUser);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(lookup(), "one.log");
  EXPECT_EQ(os::registryReads(os::Hive::CurrentUser), reads) << "nothing changed, nothing read";

  struct Step {
    const char* what;
    std::function<void()> change;
    const char* expected;
  };
  const std::string reg = kRegProductKey;
  const Step steps[] = {
      {"set by this process through another key", [&] { setText(0, "two.log"); }, "two.log"},
      {"set by another process", [&] { RegistryWatchTest::reg("add " + reg + " /v " + kClientKey + " /d three.log /f"); },
       "three.log"},
      {"another value of the key set", [&] { RegistryWatchTest::reg("add " + reg + " /v other /d x /f"); }, "three.log"},
      {"deleted by another process",
       [&] { RegistryWatchTest::reg("delete " + reg + " /v " + kClientKey + " /f"); }, "machine.log"},
      {"set again", [&] { RegistryWatchTest::reg("add " + reg + " /v " + kClientKey + " /d four.log /f"); },
       "four.log"},
      {"key deleted with its values", [&] { RegistryWatchTest::reg("delete " + reg + " /f"); }, "machine.log"},
      {"key made again with a value", [&] { setText(0, "five.log"); }, "five.log"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    lookup();
    step.change();
    EXPECT_EQ(lookup(), step.expected);
    EXPECT_EQ(lookup(), step.expected);
  }
}

}  // namespace
