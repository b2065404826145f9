// The registry backend's ten slots against the platform's registry (POSIX: the store files
// of a sandbox; Windows: the registry of the test prefix).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/registry_db.h"
#include "tests/support/registry_sandbox.h"

namespace {

using vex::test::kProductKey;

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

class RegistryDbTest : public ::testing::Test {
 protected:
  // Stores a value under the product key (plus `subKey`) with the ANSI calls.
  void store(uint8_t scope, const std::string& subKey, const char* name, uint32_t type,
             const std::string& data) {
    ASSERT_EQ(db_.createKey(scope, VexKeyPath(subKey), false), 0u);
    ASSERT_EQ(db_.setValue(scope, VexKeyPath(subKey), VexKeyPath(name), 0, type, data), 0u);
  }

  vex::test::RegistrySandbox sandbox_;
  vexRegistryDb db_{std::wstring()};
};

TEST_F(RegistryDbTest, QueryValueGivesTheStoredBytesAndType) {
  static const struct {
    const char* name;
    uint32_t type;
    std::string stored;
    std::string read;
  } cases[] = {
      {"three", vex::kTypeText, bytes({'a', 'b', 'c', 0}), bytes({'a', 'b', 'c', 0})},
      {"oneZero", vex::kTypeText, bytes({0}), ""},
      {"noBytes", vex::kTypeText, "", ""},
      {"binary", vex::kTypeBinary, bytes({1, 0xAB, 0}), bytes({1, 0xAB, 0})},
      {"number", vex::kTypeNumber, bytes({0x2A, 0, 0, 0}), bytes({0x2A, 0, 0, 0})},
  };
  for (const auto& c : cases) store(vex::kUserScope, "Q", c.name, c.type, c.stored);
  for (const auto& c : cases) {
    std::string text = "before";
    uint32_t type = 99;
    EXPECT_EQ(db_.queryValue(vex::kUserScope, "Q", vex::kKeyRead, c.name, &type, text), 0u)
        << c.name;
    EXPECT_EQ(text, c.read) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
  }
}

TEST_F(RegistryDbTest, QueryValueOfMissingValueOrKeyAnswers2AndLeavesTheOutputs) {
  store(vex::kMachineScope, "", "present", vex::kTypeText, bytes({'x', 0}));
  std::string text = "untouched";
  uint32_t type = 77;
  EXPECT_EQ(db_.queryValue(vex::kMachineScope, "", vex::kKeyRead, "absent", &type, text), 2u);
  EXPECT_EQ(db_.queryValue(vex::kMachineScope, "NoSuchKey", vex::kKeyRead, "present", &type, text),
            2u);
  EXPECT_EQ(db_.queryValue(vex::kUserScope, "", vex::kKeyRead, "present", &type, text), 2u);
  EXPECT_EQ(text, "untouched");
  EXPECT_EQ(type, 77u);
}

TEST_F(RegistryDbTest, KeptKeyAnswersWhateverPathIsGivenUntilClosed) {
  store(vex::kUserScope, "Kept", "v", vex::kTypeText, bytes({'k', 0}));
  store(vex::kUserScope, "Other", "v", vex::kTypeText, bytes({'o', 0}));
  VexKeyHandle kept = db_.openKey(vex::kUserScope, VexKeyPath("Kept"), vex::kKeyRead);
  ASSERT_NE(kept, nullptr);

  std::string text;
  EXPECT_EQ(db_.queryValue(vex::kUserScope, "Other", vex::kKeyRead, "v", nullptr, text), 0u);
  EXPECT_EQ(text, bytes({'k', 0}));
  EXPECT_EQ(db_.queryValue(vex::kMachineScope, "Nowhere", vex::kKeyRead, "v", nullptr, text), 0u);
  EXPECT_EQ(text, bytes({'k', 0}));

  // A handle the backend does not keep is left alone.
  int notOurs = 0;
  EXPECT_EQ(db_.closeKey(&notOurs), 0u);
  EXPECT_EQ(db_.queryValue(vex::kUserScope, "Other", vex::kKeyRead, "v", nullptr, text), 0u);
  EXPECT_EQ(text, bytes({'k', 0}));

  EXPECT_EQ(db_.closeKey(kept), 0u);
  EXPECT_EQ(db_.queryValue(vex::kUserScope, "Other", vex::kKeyRead, "v", nullptr, text), 0u);
  EXPECT_EQ(text, bytes({'o', 0}));
}

TEST_F(RegistryDbTest, OpenKeyOfMissingKeyKeepsTheCurrentKey) {
  store(vex::kUserScope, "Kept", "v", vex::kTypeText, bytes({'k', 0}));
  ASSERT_NE(db_.openKey(vex::kUserScope, VexKeyPath("Kept"), vex::kKeyRead), nullptr);
  EXPECT_EQ(db_.openKey(vex::kUserScope, VexKeyPath("Missing"), vex::kKeyRead), nullptr);
  std::string text;
  EXPECT_EQ(db_.queryValue(vex::kUserScope, "x", vex::kKeyRead, "v", nullptr, text), 0u);
  EXPECT_EQ(text, bytes({'k', 0}));
}

TEST_F(RegistryDbTest, QueryNumberThroughTheAnsiAndWideForms) {
  store(vex::kMachineScope, "N", "two", vex::kTypeBinary, bytes({0x2A, 0}));
  store(vex::kMachineScope, "N", "four", vex::kTypeNumber, bytes({0x2A, 0, 0, 0}));
  store(vex::kMachineScope, "N", "five", vex::kTypeBinary, bytes({0x01, 0x02, 0x03, 0x84, 0x55}));
  store(vex::kMachineScope, "N", "none", vex::kTypeBinary, "");
  static const struct {
    const char* name;
    const wchar_t* wideName;
    uint32_t ansiResult, ansiNumber, wideResult, wideNumber;
  } cases[] = {
      {"two", L"two", 0, 0, 0, 0},
      {"four", L"four", 0, 42, 0, 42},
      {"five", L"five", 0, 0x84030201, 0, 0x84030201},
      {"none", L"none", 2, 0, 0, 0},
      {"absent", L"absent", 2, 0, 2, 0},
  };
  for (const auto& c : cases) {
    uint32_t number = 7;
    EXPECT_EQ(db_.queryNumber(vex::kMachineScope, VexKeyPath("N"), vex::kKeyRead,
                              VexKeyPath(c.name), number),
              c.ansiResult)
        << c.name;
    EXPECT_EQ(number, c.ansiNumber) << c.name;
    number = 7;
    EXPECT_EQ(db_.queryNumber(vex::kMachineScope, VexKeyPath::fromWide(L"N"), vex::kKeyRead,
                              VexKeyPath::fromWide(c.wideName), number),
              c.wideResult)
        << c.name;
    EXPECT_EQ(number, c.wideNumber) << c.name;
  }
}

TEST_F(RegistryDbTest, WideFormsWriteWhatTheAnsiFormsRead) {
  ASSERT_EQ(db_.createKey(vex::kUserScope, VexKeyPath::fromWide(L"Wide\\Deeper"), false), 0u);
  EXPECT_TRUE(db_.keyExists(vex::kUserScope, VexKeyPath("Wide\\Deeper"), vex::kKeyRead));
  // The value name's form chooses the form of every call of setValue.
  ASSERT_EQ(db_.setValue(vex::kUserScope, VexKeyPath::fromWide(L"Wide"), VexKeyPath::fromWide(L"n"), 0,
                         vex::kTypeNumber, bytes({5, 1, 0, 0})),
            0u);
  uint32_t number = 0;
  EXPECT_EQ(db_.queryNumber(vex::kUserScope, VexKeyPath("Wide"), vex::kKeyRead, VexKeyPath("n"),
                            number),
            0u);
  EXPECT_EQ(number, 0x105u);
  EXPECT_EQ(db_.deleteKey(vex::kUserScope, VexKeyPath::fromWide(L"Wide"),
                          VexKeyPath::fromWide(L"Deeper"), vex::kKeyAllAccess),
            0u);
  EXPECT_FALSE(db_.keyExists(vex::kUserScope, VexKeyPath("Wide\\Deeper"), vex::kKeyRead));
}

TEST_F(RegistryDbTest, WideBasePathComesFromTheConstructionPath) {
  vexRegistryDb other(L"SOFTWARE\\Halvern Card Systems\\");
  ASSERT_EQ(db_.createKey(vex::kUserScope, VexKeyPath(""), false), 0u);
  EXPECT_TRUE(other.keyExists(vex::kUserScope, VexKeyPath::fromWide(L"Quillon Client"),
                              vex::kKeyRead));
  // Narrow paths keep the product's base key.
  EXPECT_TRUE(other.keyExists(vex::kUserScope, VexKeyPath(""), vex::kKeyRead));
  EXPECT_FALSE(other.keyExists(vex::kUserScope, VexKeyPath("Quillon Client"), vex::kKeyRead));
}

TEST_F(RegistryDbTest, SetValueWithoutWriteAccessIsRefused) {
  ASSERT_EQ(db_.createKey(vex::kUserScope, VexKeyPath(""), false), 0u);
  EXPECT_NE(db_.setValue(vex::kUserScope, VexKeyPath(""), VexKeyPath("v"), vex::kKeyRead,
                         vex::kTypeText, bytes({'x', 0})),
            0u);
  EXPECT_EQ(db_.setValue(vex::kUserScope, VexKeyPath("Missing"), VexKeyPath("v"), 0,
                         vex::kTypeText, bytes({'x', 0})),
            2u);
}

TEST_F(RegistryDbTest, DeleteKeyRemovesOnlyAKeyWithoutSubKeys) {
  ASSERT_EQ(db_.createKey(vex::kMachineScope, VexKeyPath("D\\Parent\\Child"), false), 0u);
  EXPECT_EQ(db_.deleteKey(vex::kMachineScope, VexKeyPath("D"), VexKeyPath("Parent"),
                          vex::kKeyAllAccess),
            5u);  // the registry's "access denied" for a key with sub-keys
  EXPECT_TRUE(db_.keyExists(vex::kMachineScope, VexKeyPath("D\\Parent\\Child"), vex::kKeyRead));
  EXPECT_EQ(db_.deleteKey(vex::kMachineScope, VexKeyPath("D\\Parent"), VexKeyPath("Child"),
                          vex::kKeyAllAccess),
            0u);
  EXPECT_EQ(db_.deleteKey(vex::kMachineScope, VexKeyPath("D"), VexKeyPath("Parent"),
                          vex::kKeyAllAccess),
            0u);
  EXPECT_FALSE(db_.keyExists(vex::kMachineScope, VexKeyPath("D\\Parent"), vex::kKeyRead));
  EXPECT_EQ(db_.deleteKey(vex::kMachineScope, VexKeyPath("D"), VexKeyPath("Parent"),
                          vex::kKeyAllAccess),
            2u);
  EXPECT_EQ(db_.deleteKey(vex::kMachineScope, VexKeyPath("Missing"), VexKeyPath("Parent"),
                          vex::kKeyAllAccess),
            2u);
}

TEST_F(RegistryDbTest, KeyExistsDoesNotTouchTheCurrentKey) {
  store(vex::kUserScope, "A", "v", vex::kTypeText, bytes({'a', 0}));
  store(vex::kUserScope, "B", "v", vex::kTypeText, bytes({'b', 0}));
  ASSERT_NE(db_.openKey(vex::kUserScope, VexKeyPath("A"), vex::kKeyRead), nullptr);
  EXPECT_TRUE(db_.keyExists(vex::kUserScope, VexKeyPath("B"), vex::kKeyRead));
  EXPECT_FALSE(db_.keyExists(vex::kUserScope, VexKeyPath("C"), vex::kKeyRead));
  std::string text;
  EXPECT_EQ(db_.queryValue(vex::kUserScope, "B", vex::kKeyRead, "v", nullptr, text), 0u);
  EXPECT_EQ(text, bytes({'a', 0}));
}

class EnumSubKeysTest : public RegistryDbTest {
 protected:
  void SetUp() override {
    store(vex::kMachineScope, "Readers\\first", "Driver", vex::kTypeText, bytes({'o', 'n', 'e', 0}));
    ASSERT_EQ(db_.createKey(vex::kMachineScope, VexKeyPath("Readers\\second"), false), 0u);
    store(vex::kMachineScope, "Readers\\third", "Driver", vex::kTypeText, bytes({'t', 'w', 'o', 0}));
    store(vex::kMachineScope, "Readers\\third", "Other", vex::kTypeText, bytes({'x', 0}));
  }
};

TEST_F(EnumSubKeysTest, GivesTheValuesOfTheSubKeysThatHoldItWithTheirNames) {
  std::vector<std::string> values, names;
  EXPECT_EQ(db_.enumSubKeys(vex::kMachineScope, "Readers", "Driver", values, true, names), 0u);
  EXPECT_EQ(values, (std::vector<std::string>{bytes({'o', 'n', 'e', 0}), bytes({'t', 'w', 'o', 0})}));
  EXPECT_EQ(names, (std::vector<std::string>{std::string("first") + '\0', std::string("third") + '\0'}));

  values.clear();
  names = {"kept"};
  EXPECT_EQ(db_.enumSubKeys(vex::kMachineScope, "Readers", "Driver", values, false, names), 0u);
  EXPECT_EQ(values.size(), 2u);
  EXPECT_EQ(names, std::vector<std::string>{"kept"});
}

TEST_F(EnumSubKeysTest, KeyWithoutSubKeysOrMissingKeyWalksNothingAndKeepsNoKey) {
  for (const char* path : {"Readers\\first", "NoSuchKey"}) {
    std::vector<std::string> values, names;
    EXPECT_EQ(db_.enumSubKeys(vex::kMachineScope, path, "Driver", values, true, names), 0u);
    EXPECT_TRUE(values.empty());
    EXPECT_TRUE(names.empty());
  }
  // No key was left as the current key: a query follows its own path again.
  std::string text;
  EXPECT_EQ(db_.queryValue(vex::kMachineScope, "Readers\\third", vex::kKeyRead, "Other", nullptr,
                           text),
            0u);
  EXPECT_EQ(text, bytes({'x', 0}));
}

TEST_F(EnumSubKeysTest, KeptKeyDoesNotAnswerForTheSubKeys) {
  store(vex::kMachineScope, "Elsewhere", "Driver", vex::kTypeText, bytes({'k', 0}));
  ASSERT_NE(db_.openKey(vex::kMachineScope, VexKeyPath("Elsewhere"), vex::kKeyRead), nullptr);
  std::vector<std::string> values, names;
  EXPECT_EQ(db_.enumSubKeys(vex::kMachineScope, "Readers", "Driver", values, true, names), 0u);
  EXPECT_EQ(values, (std::vector<std::string>{bytes({'o', 'n', 'e', 0}), bytes({'t', 'w', 'o', 0})}));
}

TEST_F(EnumSubKeysTest, PathThatLeavesNoRoomInTheNameBufferIsRefused) {
  // 260 bytes hold the path, "\", a name and its zero: 257 bytes leave room for one
  // character, 258 for none.
  std::vector<std::string> values = {"v"}, names = {"n"};
  EXPECT_EQ(db_.enumSubKeys(vex::kMachineScope, std::string(258, 'k'), "Driver", values, true,
                            names),
            206u);
  EXPECT_EQ(db_.enumSubKeys(vex::kMachineScope, std::string(4000, 'k'), "Driver", values, true,
                            names),
            206u);
  EXPECT_EQ(values, std::vector<std::string>{"v"});
  EXPECT_EQ(names, std::vector<std::string>{"n"});
  EXPECT_EQ(db_.enumSubKeys(vex::kMachineScope, std::string(257, 'k'), "Driver", values, true,
                            names),
            0u);
}

// Whatever the platform's store can hold: a write either lands and reads back as written,
// or answers an error and leaves the store as it was, and the store goes on taking
// writes. (POSIX refuses names with a line break, which its files cannot hold; the
// Windows registry takes them.)
TEST_F(RegistryDbTest, WriteReadsBackOrFailsAndLeavesTheStore) {
  const struct {
    const char* what;
    const char* key;  // below "W"
    const char* name;  // nullptr: the write is createKey of the key alone
    uint32_t type;
    std::string data;
  } cases[] = {
      {"multi-string", "", "multi", 7, bytes({'a', 0, 'b', 0, 0})},
      {"value of no type with zeros", "", "none", 0, bytes({1, 0, 0})},
      {"text with a line break", "", "lines", 1, bytes({'a', '\n', 'b', 0})},
      {"value name with a line feed", "", "two\nlines", 1, bytes({'x', 0})},
      {"value name with a carriage return", "", "two\rlines", 3, bytes({1})},
      {"key name with a line feed", "two\nlines", nullptr, 0, ""},
      {"key name with a line feed, deeper", "new\\two\nlines\\deep", nullptr, 0, ""},
  };
  store(vex::kUserScope, "W", "keep", vex::kTypeText, bytes({'o', 'l', 'd', 0}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string key = std::string("W") + (*c.key != '\0' ? "\\" : "") + c.key;
    const uint32_t result =
        c.name == nullptr
            ? db_.createKey(vex::kUserScope, VexKeyPath(key), false)
            : db_.setValue(vex::kUserScope, VexKeyPath(key), VexKeyPath(c.name), 0, c.type, c.data);
    if (c.name == nullptr) {
      EXPECT_EQ(db_.keyExists(vex::kUserScope, VexKeyPath(key), vex::kKeyRead), result == 0);
    } else {
      std::string text = "<untouched>";
      uint32_t type = 99;
      const uint32_t read = db_.queryValue(vex::kUserScope, key, vex::kKeyRead, c.name, &type, text);
      if (result == 0) {
        EXPECT_EQ(read, 0u);
        EXPECT_EQ(text, c.data);
        EXPECT_EQ(type, c.type);
      } else {
        EXPECT_EQ(read, 2u);
      }
    }
    std::string kept;
    EXPECT_EQ(db_.queryValue(vex::kUserScope, "W", vex::kKeyRead, "keep", nullptr, kept), 0u);
    EXPECT_EQ(kept, bytes({'o', 'l', 'd', 0}));
    EXPECT_EQ(db_.setValue(vex::kUserScope, VexKeyPath("W"), VexKeyPath("after"), 0, 1,
                           bytes({'y', 0})),
              0u);
  }
}

TEST_F(RegistryDbTest, EnsureUserStoreCreatesTheUserKeysOncePerProcess) {
  EXPECT_FALSE(db_.keyExists(vex::kUserScope, VexKeyPath(""), vex::kKeyRead));
  EXPECT_TRUE(db_.ensureUserStore());
  EXPECT_TRUE(db_.keyExists(vex::kUserScope, VexKeyPath(""), vex::kKeyRead));

  // The second call does not go to the registry: the removed keys stay removed.
  ASSERT_TRUE(vex::test::deleteTree(os::Hive::CurrentUser, vex::test::kVendorKey));
  vexRegistryDb another{std::wstring()};
  EXPECT_TRUE(another.ensureUserStore());
  EXPECT_FALSE(db_.keyExists(vex::kUserScope, VexKeyPath(""), vex::kKeyRead));
}

TEST_F(RegistryDbTest, CreateKeyWithSecurityGivesAdministratorsAndSystemFullControlAndEveryoneRead) {
  ASSERT_EQ(db_.createKey(vex::kMachineScope, VexKeyPath("Secured"), true), 0u);
  ASSERT_TRUE(db_.keyExists(vex::kMachineScope, VexKeyPath("Secured"), vex::kKeyRead));

  os::RegistryKey key = nullptr;
  ASSERT_EQ(os::regOpenKey(os::Hive::LocalMachine, (std::string(kProductKey) + "\\Secured").c_str(),
                           os::kKeyRead, key),
            0u);
  std::vector<os::RegistryAccessEntry> entries;
  const uint32_t result = os::regKeyAccessList(key, entries);
  os::regCloseKey(key);
  if (result == os::kErrorNotSupported)
    GTEST_SKIP() << "this platform's store has no per-key security; its file mode guards it";
  if (os::runningUnderWine())
    GTEST_SKIP() << "Wine keeps no security on registry keys";
  ASSERT_EQ(result, 0u);
  ASSERT_EQ(entries.size(), 3u);
  const struct {
    const char* trustee;
    uint32_t mask;
  } expected[] = {{"S-1-5-32-544", 0xF003F}, {"S-1-5-18", 0xF003F}, {"S-1-1-0", 0x20019}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i].trustee, expected[i].trustee);
    EXPECT_TRUE(entries[i].allowed);
    EXPECT_EQ(entries[i].mask, expected[i].mask) << entries[i].trustee;
  }
}

}  // namespace
