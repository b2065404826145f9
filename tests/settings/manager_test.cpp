// The settings manager: choosing the backend, scope precedence, the useSysDef policy,
// defaults and refusals; against a recording backend and against the platform's registry.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>

#include "settings/manager.h"
#include "settings/registry_db.h"
#include "tests/support/environment.h"
#include "tests/support/registry_sandbox.h"
#include "tests/xml/temp_folder.h"

namespace {

// Answers from two maps of value name to text, one per scope, and records what was asked.
class FakeBackend : public IVexDbInterface {
 public:
  static inline std::map<std::string, std::string> user, machine;
  static inline uint32_t useSysDef = 0;
  static inline bool useSysDefStored = true;
  static inline bool userStoreReady = true;
  static inline int ensureCalls = 0, valueQueries = 0, numberQueries = 0, made = 0;
  static inline std::string lastNumberName, lastKeyPath;
  static inline uint32_t lastNumberAccess = 0;
  static inline uint8_t lastNumberScope = 0;

  static void reset() {
    user.clear();
    machine.clear();
    useSysDef = 0;
    useSysDefStored = true;
    userStoreReady = true;
    ensureCalls = valueQueries = numberQueries = made = 0;
    lastNumberName.clear();
    lastKeyPath.clear();
  }
  static std::unique_ptr<IVexDbInterface> make(int32_t mode, const std::wstring&) {
    ++made;
    return mode == 1 ? std::make_unique<FakeBackend>() : nullptr;
  }

  VexKeyHandle openKey(uint8_t, const VexKeyPath&, uint32_t) override { return nullptr; }
  uint32_t queryValue(uint8_t scope, const std::string& keyPath, uint32_t access,
                      const std::string& name, uint32_t*, std::string& text) override {
    ++valueQueries;
    lastKeyPath = keyPath;
    EXPECT_EQ(access, vex::kKeyRead);
    const auto& values = scope == vex::kUserScope ? user : machine;
    const auto found = values.find(name);
    if (found == values.end()) return 2;
    text = found->second;
    return 0;
  }
  uint32_t queryNumber(uint8_t scope, const VexKeyPath& keyPath, uint32_t access,
                       const VexKeyPath& name, uint32_t& number) override {
    ++numberQueries;
    lastNumberScope = scope;
    lastNumberAccess = access;
    lastNumberName = name.narrowText;
    EXPECT_TRUE(keyPath.narrowText.empty());
    number = 0;
    if (!useSysDefStored) return 2;
    number = useSysDef;
    return 0;
  }
  uint32_t createKey(uint8_t, const VexKeyPath&, bool) override { return 0; }
  uint32_t deleteKey(uint8_t, const VexKeyPath&, const VexKeyPath&, uint32_t) override { return 0; }
  uint32_t setValue(uint8_t, const VexKeyPath&, const VexKeyPath&, uint32_t, uint32_t,
                    const std::string&) override {
    return 0;
  }
  uint32_t closeKey(VexKeyHandle) override { return 0; }
  bool keyExists(uint8_t, const VexKeyPath&, uint32_t) override { return false; }
  uint32_t enumSubKeys(uint8_t, const std::string&, const std::string&, std::vector<std::string>&,
                       bool, std::vector<std::string>&) override {
    return 0;
  }
  bool ensureUserStore() override {
    ++ensureCalls;
    return userStoreReady;
  }
};

constexpr int32_t kTraceId = 63;       // TraceFileLogName_vexVCClientSC, user then machine
constexpr int32_t kPrefixId = 30;      // DSNamePrefix, user then machine, default "DS"
constexpr int32_t kUserOnlyId = 48;    // TraceLogFilenameOptions, user only
constexpr int32_t kMachineOnlyId = 33; // IPSEC_CONTNAME, machine only

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeBackend::reset();
    CVexDbManager::forgetPolicy();
  }
  void TearDown() override { CVexDbManager::forgetPolicy(); }
  CVexDbManager manager_{1, L"", &FakeBackend::make};
};

TEST_F(ManagerTest, UserValueWinsThenMachineValueThenDefault) {
  FakeBackend::user["DSNamePrefix"] = "user";
  FakeBackend::machine["DSNamePrefix"] = "machine";
  std::string text;
  EXPECT_TRUE(manager_.readText(0, text, kPrefixId, ""));
  EXPECT_EQ(text, "user");

  FakeBackend::user.clear();
  EXPECT_TRUE(manager_.readText(0, text, kPrefixId, ""));
  EXPECT_EQ(text, "machine");

  FakeBackend::machine.clear();
  text = "old";
  EXPECT_FALSE(manager_.readText(0, text, kPrefixId, ""));
  EXPECT_EQ(text, "DS");
  text = "old";
  EXPECT_FALSE(manager_.readText(0, text, kTraceId, ""));
  EXPECT_EQ(text, "");
}

TEST_F(ManagerTest, MachineScopeReadDoesNotLookAtTheUserValue) {
  FakeBackend::user["DSNamePrefix"] = "user";
  std::string text;
  EXPECT_FALSE(manager_.readText(1, text, kPrefixId, ""));
  EXPECT_EQ(text, "DS");
  EXPECT_EQ(FakeBackend::ensureCalls, 0);
}

TEST_F(ManagerTest, KeyPathGoesToTheBackend) {
  FakeBackend::user["DSNamePrefix"] = "user";
  std::string text;
  EXPECT_TRUE(manager_.readText(0, text, kPrefixId, "Sub\\Key"));
  EXPECT_EQ(FakeBackend::lastKeyPath, "Sub\\Key");
}

TEST_F(ManagerTest, PolicyOnSendsReadsToTheMachineScope) {
  FakeBackend::useSysDef = 1;
  FakeBackend::user["DSNamePrefix"] = "user";
  FakeBackend::machine["DSNamePrefix"] = "machine";
  std::string text;
  EXPECT_TRUE(manager_.readText(0, text, kPrefixId, ""));
  EXPECT_EQ(text, "machine");
  // The user store is still ensured first.
  EXPECT_EQ(FakeBackend::ensureCalls, 1);
  EXPECT_EQ(FakeBackend::lastNumberScope, 1);
  EXPECT_EQ(FakeBackend::lastNumberAccess, 0x20019u);
  EXPECT_EQ(FakeBackend::lastNumberName, "useSysDef");

  FakeBackend::machine.clear();
  text = "old";
  EXPECT_FALSE(manager_.readText(0, text, kPrefixId, ""));
  EXPECT_EQ(text, "DS");
}

TEST_F(ManagerTest, PolicyIsReadOncePerProcess) {
  std::string text;
  manager_.readText(0, text, kPrefixId, "");
  FakeBackend::useSysDef = 1;
  FakeBackend::user["DSNamePrefix"] = "user";
  CVexDbManager second(1, L"", &FakeBackend::make);
  EXPECT_TRUE(second.readText(0, text, kPrefixId, ""));
  EXPECT_EQ(text, "user");
  EXPECT_EQ(FakeBackend::numberQueries, 1);
}

TEST_F(ManagerTest, PolicyThatCannotBeReadStaysOffAndIsAskedAgainByTheNextManager) {
  FakeBackend::useSysDefStored = false;
  FakeBackend::user["DSNamePrefix"] = "user";
  std::string text;
  EXPECT_TRUE(manager_.readText(0, text, kPrefixId, ""));
  EXPECT_EQ(text, "user");
  FakeBackend::useSysDefStored = true;
  FakeBackend::useSysDef = 1;
  FakeBackend::machine["DSNamePrefix"] = "machine";
  CVexDbManager second(1, L"", &FakeBackend::make);
  EXPECT_TRUE(second.readText(0, text, kPrefixId, ""));
  EXPECT_EQ(text, "machine");
}

TEST_F(ManagerTest, RefusalsLeaveTheOutputUntouched) {
  struct Case {
    const char* what;
    uint8_t scope;
    int32_t id;
    uint32_t policy;
    bool userStoreReady;
  };
  static const Case cases[] = {
      {"id not in the catalogue", 0, 45, 0, true},
      {"id out of range", 1, 185, 0, true},
      {"machine-only entry in the user scope", 0, kMachineOnlyId, 0, true},
      {"user-only entry while the policy is on", 0, kUserOnlyId, 1, true},
      {"user store cannot be ensured", 0, kTraceId, 0, false},
  };
  for (const Case& c : cases) {
    FakeBackend::reset();
    CVexDbManager::forgetPolicy();
    FakeBackend::useSysDef = c.policy;
    FakeBackend::userStoreReady = c.userStoreReady;
    FakeBackend::user["IPSEC_CONTNAME"] = "u";
    FakeBackend::machine["IPSEC_CONTNAME"] = "m";
    CVexDbManager manager(1, L"", &FakeBackend::make);
    std::string text = "untouched";
    EXPECT_FALSE(manager.readText(c.scope, text, c.id, "")) << c.what;
    EXPECT_EQ(text, "untouched") << c.what;
    EXPECT_EQ(FakeBackend::valueQueries, 0) << c.what;
  }
}

TEST_F(ManagerTest, MachineOnlyEntryIsEnsuredButNotReadInTheUserScope) {
  FakeBackend::user["IPSEC_CONTNAME"] = "u";
  std::string text = "untouched";
  EXPECT_FALSE(manager_.readText(0, text, kMachineOnlyId, ""));
  EXPECT_EQ(FakeBackend::ensureCalls, 1);
  EXPECT_EQ(FakeBackend::valueQueries, 0);
  // In the machine scope it is read.
  FakeBackend::machine["IPSEC_CONTNAME"] = "m";
  EXPECT_TRUE(manager_.readText(1, text, kMachineOnlyId, ""));
  EXPECT_EQ(text, "m");
}

TEST_F(ManagerTest, UserOnlyEntryFallsBackToItsDefaultNotToTheMachine) {
  FakeBackend::machine["TraceLogFilenameOptions"] = "machine";
  std::string text = "old";
  EXPECT_FALSE(manager_.readText(0, text, kUserOnlyId, ""));
  EXPECT_EQ(text, "");
  // A machine-scope read of it is allowed while the policy is off.
  EXPECT_TRUE(manager_.readText(1, text, kUserOnlyId, ""));
  EXPECT_EQ(text, "machine");
}

TEST_F(ManagerTest, BackendIsMadeOnceAndTheCatalogueFilledWithIt) {
  EXPECT_TRUE(manager_.catalogue().empty());
  IVexDbInterface* backend = manager_.getBackend();
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(manager_.getBackend(), backend);
  EXPECT_EQ(FakeBackend::made, 1);
  EXPECT_EQ(manager_.catalogue().size(), 184u);
}

TEST_F(ManagerTest, ModeWithoutBackendRefusesEveryRead) {
  for (int32_t mode : {3, -1, 2}) {
    CVexDbManager manager(mode, L"", &FakeBackend::make);
    std::string text = "untouched";
    EXPECT_FALSE(manager.readText(0, text, kTraceId, "")) << mode;
    EXPECT_FALSE(manager.readText(1, text, kTraceId, "")) << mode;
    EXPECT_EQ(text, "untouched") << mode;
    EXPECT_EQ(manager.getBackend(), nullptr);
    EXPECT_EQ(manager.catalogue().size(), 184u);  // filled after every creation attempt
  }
}

class ManagerModeTest : public ::testing::Test {
 protected:
  void TearDown() override { vex::test::setEnvironment("VEX_DATABASE_PATH", nullptr); }
};

TEST_F(ManagerModeTest, ModeZeroChoosesTheFileWhenItExistsElseTheRegistry) {
  TempFolder folder;
  const auto file = folder.file("QLNClientDB.xml");
  folder.write("QLNClientDB.xml", "<Quillon/>");
  ASSERT_FALSE(std::filesystem::exists("QLNClientDB.xml"));

  vex::test::setEnvironment("VEX_DATABASE_PATH", nullptr);
  EXPECT_EQ(CVexDbManager(0, L"").mode(), 1);
  vex::test::setEnvironment("VEX_DATABASE_PATH", file.string().c_str());
  EXPECT_EQ(CVexDbManager(0, L"").mode(), 2);
  vex::test::setEnvironment("VEX_DATABASE_PATH", (file.string() + ".missing").c_str());
  EXPECT_EQ(CVexDbManager(0, L"").mode(), 1);
  // A value that does not fit in 260 characters is not used.
  vex::test::setEnvironment("VEX_DATABASE_PATH", std::string(260, 'x').c_str());
  EXPECT_EQ(CVexDbManager(0, L"").mode(), 1);
  // Other modes are kept as given.
  EXPECT_EQ(CVexDbManager(3, L"").mode(), 3);
}

// The manager with the real registry backend.
class ManagerRegistryTest : public ::testing::Test {
 protected:
  void set(uint8_t scope, const char* name, const std::string& data, uint32_t type = 1) {
    ASSERT_EQ(db_.createKey(scope, VexKeyPath(""), false), 0u);
    ASSERT_EQ(db_.setValue(scope, VexKeyPath(""), VexKeyPath(name), 0, type, data), 0u);
  }
  vex::test::RegistrySandbox sandbox_;
  vexRegistryDb db_{std::wstring()};
};

TEST_F(ManagerRegistryTest, FirstUserReadCreatesTheUserKeys) {
  CVexDbManager manager(1, L"");
  EXPECT_FALSE(db_.keyExists(0, VexKeyPath(""), vex::kKeyRead));
  std::string text = "old";
  EXPECT_FALSE(manager.readText(0, text, kTraceId, ""));
  EXPECT_EQ(text, "");
  EXPECT_TRUE(db_.keyExists(0, VexKeyPath(""), vex::kKeyRead));
}

TEST_F(ManagerRegistryTest, ScopesAndPolicyFromTheRegistry) {
  set(0, "TraceFileLogName_vexVCClientSC", std::string("user.log") + '\0');
  set(1, "TraceFileLogName_vexVCClientSC", std::string("machine.log") + '\0');
  {
    CVexDbManager manager(1, L"");
    std::string text;
    EXPECT_TRUE(manager.readText(0, text, kTraceId, ""));
    EXPECT_EQ(text, std::string("user.log") + '\0');
  }
  // useSysDef stored as 0 keeps the policy off.
  set(1, "useSysDef", std::string("\0\0\0\0", 4), 4);
  CVexDbManager::forgetPolicy();
  {
    CVexDbManager manager(1, L"");
    std::string text;
    EXPECT_TRUE(manager.readText(0, text, kTraceId, ""));
    EXPECT_EQ(text, std::string("user.log") + '\0');
  }
  set(1, "useSysDef", std::string("\1\0\0\0", 4), 4);
  CVexDbManager::forgetPolicy();
  {
    CVexDbManager manager(1, L"");
    std::string text;
    EXPECT_TRUE(manager.readText(0, text, kTraceId, ""));
    EXPECT_EQ(text, std::string("machine.log") + '\0');
  }
}

}  // namespace
