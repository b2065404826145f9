// The settings file backend: where the files are, name escaping, the ten slots on files
// written by hand, the user store, encodings kept on write, and the manager choosing it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/library.h"
#include "settings/file_db.h"
#include "settings/manager.h"
#include "tests/support/environment.h"
#include "tests/xml/ansi_code_page.h"
#include "tests/xml/temp_folder.h"

namespace {

namespace fs = std::filesystem;

const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";

bool isPosix() { return os::pathSeparator() == L'/'; }

// The ANSI form of a text given in UTF-16 (what the document holds in memory).
std::string ansi(const std::u16string& text) {
  std::string out;
  os::wideToMultiByte(os::ansiCodePage(), text, out);
  return out;
}

class FileDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vex::test::setEnvironment("VEX_DATABASE_PATH", nullptr);
    CVexFileDb::forgetUserStoreReady();
  }
  void TearDown() override {
    vex::test::setEnvironment("VEX_DATABASE_PATH", nullptr);
    CVexFileDb::forgetUserStoreReady();
  }
  void machine(const std::string& body) { folder_.write("machine.xml", body); }
  std::string machineText() const { return folder_.read("machine.xml"); }
  std::string query(const std::string& key, const std::string& name, uint32_t* type = nullptr,
                    uint32_t* result = nullptr) {
    std::string text = "<untouched>";
    const uint32_t r = db_.queryValue(1, key, vex::kKeyRead, name, type, text);
    if (result != nullptr) *result = r;
    return text;
  }

  TempFolder folder_;
  CVexFileDb db_{folder_.wide("user.xml"), folder_.wide("machine.xml")};
};

// --- Names ---

TEST(FileDbNames, EscapingReplacesUnderscoreFirstAndUnescapingGivesTheNameBack) {
  static const struct {
    const char* name;
    const char* escaped;
  } cases[] = {
      {"a_b (x)", "a_0_b_1__2_x_3_"},
      {"____", "_0__0__0__0_"},
      {"_1_", "_0_1_0_"},
      {"((a))", "_2__2_a_3__3_"},
      {"A\\B c", "A\\B_1_c"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CVexFileDb::escapeName(c.name), c.escaped) << c.name;
    EXPECT_EQ(CVexFileDb::unescapeName(c.escaped), c.name) << c.name;
  }
  // Hand-written names: only the four references are read.
  EXPECT_EQ(CVexFileDb::unescapeName("a_1_b_9_c_"), "a b_9_c_");
  EXPECT_EQ(CVexFileDb::escapeName(std::string(10000, '_')).size(), 30000u);
}

// --- Where the files are ---

TEST_F(FileDbTest, EnvironmentVariableNamesTheFileForTheMachineScopeAndNoUserFile) {
  folder_.write("settings.xml", "<Quillon><v>from the variable</v></Quillon>");
  const std::string path = folder_.file("settings.xml").string();
  vex::test::setEnvironment("VEX_DATABASE_PATH", path.c_str());
  std::wstring located;
  EXPECT_TRUE(locateSettingsFile(located));
  EXPECT_EQ(located, folder_.wide("settings.xml"));

  CVexFileDb db(L"ignored.xml");
  EXPECT_EQ(db.machinePath(), folder_.wide("settings.xml"));
  EXPECT_EQ(db.userPath(), L"");
  const size_t files = folder_.fileCount();
  EXPECT_TRUE(db.ensureUserStore());
  EXPECT_EQ(folder_.fileCount(), files);  // nothing written
  std::string text;
  EXPECT_EQ(db.queryValue(1, "", vex::kKeyRead, "v", nullptr, text), 0u);
  EXPECT_EQ(text, "from the variable");
  EXPECT_EQ(db.queryValue(0, "", vex::kKeyRead, "v", nullptr, text), vex::kErrorNotFound);

  // A file that is not there is named all the same; a value too long is not used.
  vex::test::setEnvironment("VEX_DATABASE_PATH", (path + ".missing").c_str());
  EXPECT_FALSE(locateSettingsFile(located));
  EXPECT_EQ(located, folder_.wide("settings.xml.missing"));
  vex::test::setEnvironment("VEX_DATABASE_PATH", std::string(259, 'x').c_str());
  EXPECT_FALSE(locateSettingsFile(located));
  EXPECT_EQ(located, std::wstring(259, L'x'));
  vex::test::setEnvironment("VEX_DATABASE_PATH", std::string(260, 'x').c_str());
  EXPECT_FALSE(locateSettingsFile(located));
  EXPECT_EQ(located, L"");
}

TEST_F(FileDbTest, FileIsLookedForNextToTheLoadedPkcsModuleOnly) {
  std::wstring located;
  EXPECT_FALSE(locateSettingsFile(located));
  EXPECT_EQ(located, L"");  // not loaded: nothing named

  // A copy in a folder of the test's own, loaded as the product family loads it.
  fs::copy_file(VEX_TEST_PKCS_MODULE_BUILT, folder_.file(VEX_TEST_PKCS_MODULE));
  const std::wstring expected = folder_.file("QLNClientDB.xml").wstring();
  {
    os::SharedLibrary module;
    ASSERT_TRUE(module.open(folder_.file(VEX_TEST_PKCS_MODULE).string())) << module.error();
    EXPECT_FALSE(locateSettingsFile(located));
    EXPECT_EQ(located, expected);
    folder_.write("QLNClientDB.xml", "<Quillon/>");
    EXPECT_TRUE(locateSettingsFile(located));
    EXPECT_EQ(located, expected);
    CVexFileDb db(L"");
    EXPECT_EQ(db.machinePath(), expected);
    EXPECT_EQ(db.userPath(), L"");
  }
  EXPECT_FALSE(locateSettingsFile(located));
  EXPECT_EQ(located, L"");
}

TEST_F(FileDbTest, WithoutAFoundFileTheScopesLiveInTheDataFolders) {
  const std::wstring tail = std::wstring(1, os::pathSeparator()) + L"Halvern" +
                            os::pathSeparator() + L"QLNClientDB.xml";
  if (!isPosix()) {
    std::wstring user, common;
    ASSERT_TRUE(os::applicationDataFolder(os::DataFolder::PerUser, user));
    ASSERT_TRUE(os::applicationDataFolder(os::DataFolder::AllUsers, common));
    EXPECT_NE(user, common);
    CVexFileDb db(L"");
    EXPECT_EQ(db.userPath(), user + tail);
    EXPECT_EQ(db.machinePath(), common + tail);
    EXPECT_EQ(CVexFileDb(L"other.xml").userPath(), user + L"\\Halvern\\other.xml");
    return;
  }
  const std::string root = folder_.file("").string();
  vex::test::setEnvironment("XDG_CONFIG_HOME", (root + "config/").c_str());
  vex::test::setEnvironment("XDG_CONFIG_DIRS", (root + "system:/etc/xdg").c_str());
  CVexFileDb db(L"other.xml");
  EXPECT_EQ(db.userPath(), os::widePathFromUtf8(root + "config/Halvern/other.xml"));
  EXPECT_EQ(db.machinePath(), os::widePathFromUtf8(root + "system/Halvern/other.xml"));

  // Unset, empty or relative: the defaults.
  const char* home = std::getenv("HOME");
  const std::string savedHome = home != nullptr ? home : "";
  vex::test::setEnvironment("HOME", (root + "home").c_str());
  vex::test::setEnvironment("XDG_CONFIG_HOME", "relative");
  vex::test::setEnvironment("XDG_CONFIG_DIRS", nullptr);
  CVexFileDb defaults(L"");
  EXPECT_EQ(defaults.userPath(), os::widePathFromUtf8(root + "home/.config") + tail);
  EXPECT_EQ(defaults.machinePath(), L"/etc/xdg" + tail);
  vex::test::setEnvironment("XDG_CONFIG_HOME", nullptr);
  vex::test::setEnvironment("XDG_CONFIG_DIRS", "");
  EXPECT_EQ(CVexFileDb(L"").userPath(), os::widePathFromUtf8(root + "home/.config") + tail);
  EXPECT_EQ(CVexFileDb(L"").machinePath(), L"/etc/xdg" + tail);
  vex::test::setEnvironment("HOME", home != nullptr ? savedHome.c_str() : nullptr);
}

// --- The user store ---

TEST_F(FileDbTest, UserStoreIsCreatedOnceWithExactlyTheDeclarationAndAnEmptyRoot) {
  EXPECT_TRUE(db_.ensureUserStore());
  EXPECT_EQ(folder_.read("user.xml"),
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n<Quillon/>\r\n");
  if (isPosix()) {
    EXPECT_EQ(fs::status(folder_.file("user.xml")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  // The store now serves the user scope.
  EXPECT_EQ(db_.setValue(0, VexKeyPath(""), VexKeyPath("v"), 0, 1, "user"), 0u);
  std::string text;
  EXPECT_EQ(db_.queryValue(0, "", vex::kKeyRead, "v", nullptr, text), 0u);
  EXPECT_EQ(text, "user");
  if (isPosix()) {  // kept when the file is replaced
    EXPECT_EQ(fs::status(folder_.file("user.xml")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }

  // A second call in the process does not touch the file.
  fs::remove(folder_.file("user.xml"));
  EXPECT_TRUE(db_.ensureUserStore());
  EXPECT_FALSE(fs::exists(folder_.file("user.xml")));
}

// As the registry's user store does: without the user's folder every user-scope read, and
// with it the machine's setting, would be refused.
TEST_F(FileDbTest, UserWithoutAFolderGetsAPrivateOneAndTheMachineSetting) {
  machine("<Quillon><TraceFileLogName_vexVCClientSC>machine.log</TraceFileLogName_vexVCClientSC>"
          "</Quillon>");
  static std::wstring userPath, machinePath;
  userPath = folder_.wide("config/Halvern/user.xml");
  machinePath = folder_.wide("machine.xml");
  CVexDbManager::forgetPolicy();
  CVexDbManager manager(2, L"", [](int32_t, const std::wstring&) -> std::unique_ptr<IVexDbInterface> {
    return std::make_unique<CVexFileDb>(userPath, machinePath);
  });
  std::string text;
  EXPECT_TRUE(manager.readText(vex::kUserScope, text, vex::kIdTraceFileLogNameVexVCClientSC, ""));
  EXPECT_EQ(text, "machine.log");
  EXPECT_TRUE(fs::exists(folder_.file("config/Halvern/user.xml")));
  if (isPosix()) {
    for (const char* made : {"config", "config/Halvern"})
      EXPECT_EQ(fs::status(folder_.file(made)).permissions() & fs::perms::all, fs::perms::owner_all)
          << made;
  }
  CVexDbManager::forgetPolicy();
}

TEST_F(FileDbTest, UserStoreWhoseFolderCannotBeMadeFailsAndIsTriedAgain) {
  folder_.write("blocker", "a file where the folder should be");
  CVexFileDb db(folder_.wide("blocker/Halvern/user.xml"), L"");
  EXPECT_FALSE(db.ensureUserStore());
  fs::remove(folder_.file("blocker"));
  EXPECT_TRUE(db.ensureUserStore());
  EXPECT_TRUE(fs::exists(folder_.file("blocker/Halvern/user.xml")));
}

// What a crash between making the user file and filling it leaves behind.
TEST_F(FileDbTest, EmptyUserFileIsFilledAndThenServesTheUserScope) {
  folder_.write("user.xml", "");
  EXPECT_TRUE(db_.ensureUserStore());
  EXPECT_EQ(folder_.read("user.xml"),
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n<Quillon/>\r\n");
  EXPECT_EQ(db_.setValue(0, VexKeyPath(""), VexKeyPath("v"), 0, 1, "user"), 0u);
  std::string text;
  EXPECT_EQ(db_.queryValue(0, "", vex::kKeyRead, "v", nullptr, text), 0u);
  EXPECT_EQ(text, "user");
}

TEST_F(FileDbTest, ExistingUserFileIsNeverReplacedEvenWhenItCannotBeRead) {
  folder_.write("user.xml", "<Quillon><broken>");
  EXPECT_TRUE(db_.ensureUserStore());
  EXPECT_EQ(folder_.read("user.xml"), "<Quillon><broken>");
}

// --- Reads ---

TEST_F(FileDbTest, HexBinaryValuesReadAsBytesAndOtherValuesAsText) {
  machine(std::string(kDeclaration) +
          "<Quillon><K>"
          "<bin type=\"hexBinary\">01ab</bin><text>01ab</text><other type=\"hex\">01ab</other>"
          "<upper type=\"hexBinary\">01AB</upper><spaced type=\"hexBinary\">\r\n 01ab\r\n</spaced>"
          "<odd type=\"hexBinary\">01a</odd><nonhex type=\"hexBinary\">0g</nonhex>"
          "<empty type=\"hexBinary\"></empty><ref>a&amp;b&#x41;<![CDATA[<c>]]></ref>"
          "</K></Quillon>");
  static const struct {
    const char* name;
    uint32_t result;
    uint32_t type;
    std::string text;
  } cases[] = {
      {"bin", 0, 3, "\x01\xab"},         {"text", 0, 1, "01ab"},
      {"other", 0, 1, "01ab"},           {"upper", 0, 3, "\x01\xab"},
      {"spaced", 0, 3, "\x01\xab"},      {"odd", 1168, 99, "<untouched>"},
      {"nonhex", 1168, 99, "<untouched>"}, {"empty", 0, 3, ""},
      {"ref", 0, 1, "a&bA<c>"},          {"missing", 1168, 99, "<untouched>"},
  };
  for (const auto& c : cases) {
    uint32_t type = 99, result = 0;
    EXPECT_EQ(query("K", c.name, &type, &result), c.text) << c.name;
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
  }
}

TEST_F(FileDbTest, KeysAreNestedElementsComparedExactly) {
  machine("<Quillon><A><B><v>deep</v></B><v>in A</v></A><a><v>small a</v></a>"
          "<x><v>x</v></x><x><v>second x</v></x><K><first><v>1</v></first><second><v>2</v></second></K>"
          "<my_1_key><v>escaped</v></my_1_key><B;x><v>not B</v></B;x></Quillon>");
  static const struct {
    const char* key;
    const char* value;
    uint32_t result;
  } cases[] = {
      {"A\\B", "deep", 0},     {"A", "in A", 0},        {"a", "small a", 0},
      {"x", "x", 0},           {"K\\", "1", 0},         {"my key", "escaped", 0},
      {"A\\C", "", 1168},      {"Missing", "", 1168},   {"A\\B\\v", "", 1168},
      {"x[2]", "", 1168},      {"A/B", "", 1168},       {"B", "", 1168},
  };
  for (const auto& c : cases) {
    uint32_t result = 0;
    const std::string text = query(c.key, "v", nullptr, &result);
    EXPECT_EQ(result, c.result) << c.key;
    if (c.result == 0) {
      EXPECT_EQ(text, c.value) << c.key;
    }
  }
}

TEST_F(FileDbTest, FailedReadLeavesNoDocumentOpen) {
  machine("<Quillon><v>one</v></Quillon>");
  uint32_t result = 0;
  query("NoSuchKey", "v", nullptr, &result);
  EXPECT_EQ(result, vex::kErrorNotFound);
  EXPECT_FALSE(db_.keyExists(1, VexKeyPath("NoSuchKey"), vex::kKeyRead));
  // Nothing is kept: the next read loads the file again.
  machine("<Quillon><v>two</v></Quillon>");
  EXPECT_EQ(query("", "v"), "two");
  EXPECT_TRUE(db_.keyExists(1, VexKeyPath(""), vex::kKeyRead));
}

// What a read learns of a file is kept while the file is provably unchanged (the same
// stamp, and a read that settled): a file that is no settings file, the answer to a
// question, and a small file's parse. The next question costs a stat until it changes.
class FileDbKeptReadTest : public FileDbTest {
 protected:
  void SetUp() override {
    FileDbTest::SetUp();
    os::setSettledMarginNs(std::chrono::nanoseconds(kMargin).count());
  }
  void TearDown() override {
    os::setSettledMarginNs(0);
    FileDbTest::TearDown();
  }
  // Until what was written last is older than the margin, then a read that may stand.
  void settledRead(const std::string& name) {
    std::this_thread::sleep_for(kMargin * 3 / 2);
    query("", name);
  }
  static constexpr std::chrono::milliseconds kMargin{100};
};

TEST_F(FileDbKeptReadTest, FileThatIsNoSettingsFileIsReadAgainOnlyWhenItChanges) {
  // A stray "<" at the end of a large file, as the machine's file was found once.
  machine("<Quillon><v>one</v>" + std::string(100000, ' ') + "</Quillon><");
  settledRead("v");
  const uint64_t reads = db_.fileReads();
  uint32_t result = 0, number = 7;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(query("", "v", nullptr, &result), "<untouched>");
    EXPECT_EQ(result, vex::kErrorNotFound);
  }
  EXPECT_EQ(db_.queryNumber(1, VexKeyPath(""), vex::kKeyRead, VexKeyPath("n"), number), 1168u);
  EXPECT_EQ(db_.fileReads(), reads);
  machine("<Quillon><v>one</v></Quillon>");
  EXPECT_EQ(query("", "v"), "one");
  EXPECT_EQ(db_.fileReads(), reads + 1);
}

TEST_F(FileDbKeptReadTest, AnswersAndSmallParsesAreKeptLargeParsesAreNot) {
  static const struct {
    const char* what;
    size_t padding;
    bool parseKept;
  } cases[] = {{"a small file", 0, true}, {"a file of 4 MiB", 4u << 20, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    machine("<Quillon><v>one</v><w>two</w><!--" + std::string(c.padding, '-' + 1) +
            "--><K><v>three</v></K></Quillon>");
    settledRead("v");
    uint64_t reads = db_.fileReads();
    EXPECT_EQ(query("", "v"), "one");
    EXPECT_EQ(db_.fileReads(), reads) << "the question asked last";
    EXPECT_EQ(query("Missing", "v"), "<untouched>");
    reads = db_.fileReads();
    EXPECT_EQ(query("Missing", "v"), "<untouched>");  // a missing key is remembered as well
    EXPECT_EQ(db_.fileReads(), reads);
    EXPECT_EQ(query("", "w"), "two");
    EXPECT_EQ(query("K", "v"), "three");
    EXPECT_EQ(db_.fileReads(), c.parseKept ? reads : reads + 2) << "other questions";
  }
}

TEST_F(FileDbTest, FilesThatAreNoSettingsFileFailEveryOperationAndStayAsTheyWere) {
  for (const std::string& body :
       {std::string(), std::string("<Other><v>1</v></Other>"), std::string("<Quillon><v>1</v>"),
        std::string("<Quillon><v>1</v></Quillon><Quillon/>"), std::string("not xml"),
        std::string("<Quillon<x><v>1</v></Quillon<x>")}) {
    machine(body);
    uint32_t result = 0, number = 7;
    query("", "v", nullptr, &result);
    EXPECT_EQ(result, 1168u) << body;
    EXPECT_EQ(db_.queryNumber(1, VexKeyPath(""), vex::kKeyRead, VexKeyPath("v"), number), 1168u);
    EXPECT_EQ(number, 7u);
    EXPECT_EQ(db_.setValue(1, VexKeyPath(""), VexKeyPath("v"), 0, 1, "x"), 2u) << body;
    EXPECT_EQ(db_.createKey(1, VexKeyPath("K"), false), 31u) << body;
    EXPECT_EQ(db_.deleteKey(1, VexKeyPath(""), VexKeyPath("v"), 0), 2u) << body;
    std::vector<std::string> values, names;
    EXPECT_EQ(db_.enumSubKeys(1, "", "v", values, true, names), 2u) << body;
    EXPECT_FALSE(db_.keyExists(1, VexKeyPath(""), 0)) << body;
    EXPECT_EQ(machineText(), body);
  }
  uint32_t result = 0;
  query("", "v", nullptr, &result);  // and no file at all
  fs::remove(folder_.file("machine.xml"));
  query("", "v", nullptr, &result);
  EXPECT_EQ(result, 1168u);
  EXPECT_EQ(db_.setValue(1, VexKeyPath(""), VexKeyPath("v"), 0, 1, "x"), 2u);
  EXPECT_FALSE(fs::exists(folder_.file("machine.xml")));
}

TEST_F(FileDbTest, NumbersAreReadFromDecimalText) {
  machine("<Quillon><n>42</n><spaced> \t7 apples</spaced><empty/><word>abc</word>"
          "<max>4294967295</max><beyond>4294967296</beyond><negative>-1</negative></Quillon>");
  static const struct {
    const char* name;
    uint32_t result;
    uint32_t number;
  } cases[] = {
      {"n", 0, 42},           {"spaced", 0, 7},        {"empty", 0, 99},
      {"word", 0, 99},        {"max", 0, 4294967295u}, {"beyond", 0, 99},
      {"negative", 0, 99},    {"missing", 1168, 99},
  };
  for (const auto& c : cases) {
    uint32_t number = 99;
    EXPECT_EQ(db_.queryNumber(1, VexKeyPath(""), vex::kKeyRead, VexKeyPath(c.name), number),
              c.result)
        << c.name;
    EXPECT_EQ(number, c.number) << c.name;
  }
  // The value name is escaped, the key path too (once, by the read).
  machine("<Quillon><my_1_key><a_0_b>5</a_0_b></my_1_key></Quillon>");
  uint32_t number = 0;
  EXPECT_EQ(db_.queryNumber(1, VexKeyPath("my key"), 0, VexKeyPath("a_b"), number), 0u);
  EXPECT_EQ(number, 5u);
  EXPECT_EQ(db_.queryNumber(1, VexKeyPath::fromWide(L"my key"), 0, VexKeyPath::fromWide(L"a_b"),
                            number),
            0u);
}

TEST_F(FileDbTest, EnumerationVisitsTheChildrenThatHoldTheValueInDocumentOrder) {
  machine("<Quillon><Readers>"
          "<reader_1__2_one_3_><name>A</name></reader_1__2_one_3_>"
          "<two><other>x</other></two>"
          "<three><name type=\"hexBinary\">4344</name></three>"
          "</Readers></Quillon>");
  std::vector<std::string> values{"kept"}, names{"kept"};
  EXPECT_EQ(db_.enumSubKeys(1, "Readers", "name", values, true, names), 0u);
  EXPECT_EQ(values, (std::vector<std::string>{"kept", "A", "CD"}));
  EXPECT_EQ(names, (std::vector<std::string>{"kept", "reader (one)", "three"}));

  std::vector<std::string> onlyValues, noNames;
  EXPECT_EQ(db_.enumSubKeys(1, "Readers", "name", onlyValues, false, noNames), 0u);
  EXPECT_EQ(onlyValues.size(), 2u);
  EXPECT_TRUE(noNames.empty());
  EXPECT_EQ(db_.enumSubKeys(1, "Missing", "name", onlyValues, true, noNames), 2u);
  EXPECT_EQ(onlyValues.size(), 2u);
  EXPECT_EQ(db_.enumSubKeys(1, "Readers\\two", "name", onlyValues, true, noNames), 0u);
  EXPECT_EQ(onlyValues.size(), 2u);
}

// --- Writes ---

TEST_F(FileDbTest, SetValueWritesTextHexAndDecimalIntoNewAndExistingElements) {
  const std::string head = std::string(kDeclaration) + "<Quillon>\r\n<K>\r\n";
  const std::string tail = "</K>\r\n</Quillon>\r\n";
  static const struct {
    const char* what;
    const char* name;
    uint32_t type;
    std::string data;
    std::string before;  // the key's content
    std::string after;
  } cases[] = {
      {"hex, new", "v", 3, "\x01\xab", "<old>x</old>\r\n", "<v>01ab</v>\r\n<old>x</old>\r\n"},
      {"number, new", "v", 4, std::string("\x2a\0\0\0", 4), "", "<v>42</v>\r\n"},
      {"text, new", "v", 1, std::string("a<b&c>\0", 7), "<old/>\r\n",
       "<v>a&lt;b&amp;c&gt;</v>\r\n<old/>\r\n"},
      {"hex, existing", "v", 3, "\xff", "<v type=\"hexBinary\">00</v>\r\n",
       "<v type=\"hexBinary\">ff</v>\r\n"},
      {"number, existing", "v", 4, std::string("\x01\x01\0\0\x09", 5), "<v>1</v>\r\n",
       "<v>257</v>\r\n"},
      {"number, largest", "v", 4, "\xff\xff\xff\xff", "<v/>\r\n", "<v>4294967295</v>\r\n"},
      {"text, existing", "v", 1, "new", "<a/>\r\n<v>old</v>\r\n", "<a/>\r\n<v>new</v>\r\n"},
      {"escaped name", "my value", 1, "x", "<my_1_value>y</my_1_value>\r\n",
       "<my_1_value>x</my_1_value>\r\n"},
  };
  for (const auto& c : cases) {
    machine(head + c.before + tail);
    EXPECT_EQ(db_.setValue(1, VexKeyPath("K"), VexKeyPath(c.name), 0, c.type, c.data), 0u)
        << c.what;
    EXPECT_EQ(machineText(), head + c.after + tail) << c.what;
  }

  // Read back as stored.
  machine(head + tail);
  ASSERT_EQ(db_.setValue(1, VexKeyPath("K"), VexKeyPath("bin"), 0, 3, "\x01\xab"), 0u);
  uint32_t type = 0;
  EXPECT_EQ(query("K", "bin", &type), "01ab");  // no type attribute is written
  EXPECT_EQ(type, 1u);
  ASSERT_EQ(db_.setValue(1, VexKeyPath("K"), VexKeyPath::fromWide(L"n"), 0, 4,
                         std::string("\x2a\0\0\0", 4)),
            0u);
  uint32_t number = 0;
  EXPECT_EQ(db_.queryNumber(1, VexKeyPath("K"), 0, VexKeyPath("n"), number), 0u);
  EXPECT_EQ(number, 42u);
}

TEST_F(FileDbTest, RefusedValuesLeaveTheFileAsItWas) {
  const std::string body = "<Quillon><K><parent><child/></parent></K></Quillon>";
  static const struct {
    const char* what;
    const char* key;
    const char* name;
    uint32_t type;
    std::string data;
    uint32_t result;
  } cases[] = {
      {"short number", "K", "v", 4, "\x2a\0\0", 31},
      {"missing key", "Nope", "v", 1, "x", 2},
      {"element with children", "K", "parent", 1, "x", 1168},
      {"empty name", "K", "", 1, "x", 1168},
      {"name with markup", "K", "a<b", 1, "x", 1168},
      {"name with an equals sign", "K", "a=b", 1, "x", 1168},
      {"name beginning with a digit", "K", "1a", 1, "x", 1168},
      {"name with brackets", "K", "x[2]", 1, "x", 1168},
      {"multi-string, its zeros would be dropped", "K", "v", 7, std::string("a\0b\0\0", 5), 31},
      {"value of no type holding a zero", "K", "v", 0, std::string("\x01\0", 2), 31},
  };
  for (const auto& c : cases) {
    machine(body);
    EXPECT_EQ(db_.setValue(1, VexKeyPath(c.key), VexKeyPath(c.name), 0, c.type, c.data), c.result)
        << c.what;
    EXPECT_EQ(machineText(), body) << c.what;
  }
}

// On a double-byte machine a lead byte takes the byte behind it: a lone one in front of
// markup would swallow the markup.
TEST_F(FileDbTest, BytesThatAreNoTextInTheCodePageAreRefused) {
  SKIP_WITHOUT_CODE_PAGE(932);
  PinnedAnsiCodePage shiftJis(932);
  const std::string body = "<Quillon><K/></Quillon>";
  machine(body);
  EXPECT_EQ(db_.setValue(1, VexKeyPath("K"), VexKeyPath("v"), 0, 1, "a\x81"), 31u);
  EXPECT_EQ(db_.setValue(1, VexKeyPath("K"), VexKeyPath("v\x81"), 0, 1, "a"), 1168u);
  EXPECT_EQ(db_.createKey(1, VexKeyPath("K\\x\x81"), false), 31u);
  EXPECT_EQ(machineText(), body);
  // A whole double-byte character is text like any other.
  EXPECT_EQ(db_.setValue(1, VexKeyPath("K"), VexKeyPath("v"), 0, 1, "\x93\xfa"), 0u);
  EXPECT_EQ(query("K", "v"), "\x93\xfa");
}

TEST_F(FileDbTest, CreateKeyMakesTheMissingLevelsAndKeepsExistingOnes) {
  machine("<Quillon/>");
  EXPECT_EQ(db_.createKey(1, VexKeyPath("A\\B"), true), 0u);
  EXPECT_EQ(machineText(), "<Quillon>\r\n<A>\r\n<B/>\r\n</A>\r\n</Quillon>");
  EXPECT_EQ(db_.setValue(1, VexKeyPath("A\\B"), VexKeyPath("v"), 0, 1, "kept"), 0u);
  EXPECT_EQ(db_.createKey(1, VexKeyPath("A\\B\\C"), false), 0u);
  EXPECT_EQ(db_.createKey(1, VexKeyPath("A"), false), 0u);
  EXPECT_EQ(db_.createKey(1, VexKeyPath(""), false), 0u);
  EXPECT_EQ(query("A\\B", "v"), "kept");
  EXPECT_TRUE(db_.keyExists(1, VexKeyPath("A\\B\\C"), 0));
  EXPECT_EQ(db_.createKey(1, VexKeyPath("my key"), false), 0u);
  EXPECT_TRUE(db_.keyExists(1, VexKeyPath("my key"), 0));
  EXPECT_NE(machineText().find("<my_1_key/>"), std::string::npos);

  const std::string before = machineText();
  for (const char* bad : {"A\\", "A\\\\B", "a<b", "A\\x/y"})
    EXPECT_EQ(db_.createKey(1, VexKeyPath(bad), false), 31u) << bad;
  EXPECT_EQ(machineText(), before);
  EXPECT_EQ(db_.createKey(0, VexKeyPath("A"), false), 31u);  // no user file
}

TEST_F(FileDbTest, DeleteKeyRemovesTheNamedChildOfTheKey) {
  const std::string body = "<Quillon>\r\n<K>\r\n<a>\r\n<v>1</v>\r\n</a>\r\n<b/>\r\n</K>\r\n</Quillon>";
  static const struct {
    const char* key;
    const char* name;
    uint32_t result;
    const char* after;
  } cases[] = {
      {"K", "b", 0, "<Quillon>\r\n<K>\r\n<a>\r\n<v>1</v>\r\n</a>\r\n</K>\r\n</Quillon>"},
      {"K", "a", 0, "<Quillon>\r\n<K>\r\n<b/>\r\n</K>\r\n</Quillon>"},
      {"", "K", 0, "<Quillon>\r\n</Quillon>"},
      {"K", "v", 31, nullptr},  // a grandchild is not the key's child
      {"K", "zz", 31, nullptr},
      {"K", "", 31, nullptr},
      {"Nope", "a", 2, nullptr},
  };
  for (const auto& c : cases) {
    machine(body);
    EXPECT_EQ(db_.deleteKey(1, VexKeyPath(c.key), VexKeyPath(c.name), 0), c.result) << c.name;
    EXPECT_EQ(machineText(), c.after != nullptr ? c.after : body) << c.name;
  }
}

TEST_F(FileDbTest, DocumentOpenedFromOutsideIsSavedOnlyAtCloseKey) {
  machine("<Quillon><K><v>old</v></K></Quillon>");
  ASSERT_NE(db_.openKey(1, VexKeyPath("K"), vex::kKeyAllAccess), nullptr);
  EXPECT_EQ(db_.setValue(1, VexKeyPath("K"), VexKeyPath("v"), 0, 1, "new"), 0u);
  // Calls on the open document neither reload it nor save it, nor redirect the save.
  std::string text;
  EXPECT_EQ(db_.queryValue(0, "", 0, "v", nullptr, text), 0u);
  EXPECT_EQ(text, "new");
  EXPECT_TRUE(db_.keyExists(1, VexKeyPath("K"), 0));
  EXPECT_FALSE(db_.keyExists(1, VexKeyPath("Nope"), 0));
  EXPECT_EQ(machineText(), "<Quillon><K><v>old</v></K></Quillon>");
  EXPECT_EQ(db_.closeKey(nullptr), 0u);
  EXPECT_EQ(machineText(), "<Quillon><K><v>new</v></K></Quillon>");
  EXPECT_FALSE(fs::exists(folder_.file("user.xml")));
  EXPECT_EQ(db_.closeKey(nullptr), 0u);
}

// --- Encodings kept on write ---

std::string utf16le(const std::u16string& text) {
  std::string bytes;
  for (const char16_t unit : text) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

TEST_F(FileDbTest, Utf16FileKeepsItsMarkAndFormWhenWrittenBack) {
  const std::u16string before = u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><Quillon><v>caf\u00e9</v></Quillon>";
  machine("\xff\xfe" + utf16le(before));
  EXPECT_EQ(query("", "v"), ansi(u"caf\u00e9"));
  ASSERT_EQ(db_.setValue(1, VexKeyPath(""), VexKeyPath("w"), 0, 1, ansi(u"na\u00efve")), 0u);
  EXPECT_EQ(machineText(),
            "\xff\xfe" + utf16le(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><Quillon><w>na\u00efve</w>\r\n<v>caf\u00e9</v></Quillon>"));
}

TEST_F(FileDbTest, Windows1252FileStaysInItsEncodingWhenWrittenBack) {
  SKIP_WITHOUT_CODE_PAGE(1252);
  const std::string declaration = "<?xml version=\"1.0\" encoding=\"windows-1252\"?>";
  machine(declaration + "<Quillon><v>caf\xe9</v></Quillon>");
  EXPECT_EQ(query("", "v"), ansi(u"caf\u00e9"));
  ASSERT_EQ(db_.setValue(1, VexKeyPath(""), VexKeyPath("w"), 0, 1, ansi(u"\u00e0 \u00fc")), 0u);
  EXPECT_EQ(machineText(), declaration + "<Quillon><w>\xe0 \xfc</w>\r\n<v>caf\xe9</v></Quillon>");
}

TEST_F(FileDbTest, Utf8FileWithAMarkKeepsTheMark) {
  machine("\xef\xbb\xbf<Quillon><v>caf\xc3\xa9</v></Quillon>");
  EXPECT_EQ(query("", "v"), ansi(u"caf\u00e9"));
  ASSERT_EQ(db_.setValue(1, VexKeyPath(""), VexKeyPath("v"), 0, 1, ansi(u"th\u00e9")), 0u);
  EXPECT_EQ(machineText(), "\xef\xbb\xbf<Quillon><v>th\xc3\xa9</v></Quillon>");
}

// --- The manager's choice ---

TEST_F(FileDbTest, ManagerInModeZeroReadsTheFileFoundAtStart) {
  folder_.write("QLNClientDB.xml",
                "<Quillon><TraceFileLogName_vexVCClientSC>machine.log</TraceFileLogName_vexVCClientSC>"
                "<useSysDef>0</useSysDef></Quillon>");
  vex::test::setEnvironment("VEX_DATABASE_PATH", folder_.file("QLNClientDB.xml").string().c_str());
  CVexDbManager::forgetPolicy();
  CVexDbManager manager(0, L"");
  ASSERT_EQ(manager.mode(), 2);
  std::string text;
  EXPECT_TRUE(manager.readText(0, text, vex::kIdTraceFileLogNameVexVCClientSC, ""));
  EXPECT_EQ(text, "machine.log");
  EXPECT_FALSE(manager.readText(0, text, 30, ""));  // DSNamePrefix: the default
  EXPECT_EQ(text, "DS");
  CVexDbManager::forgetPolicy();
}

}  // namespace
