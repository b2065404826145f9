// What the settings file backend must never do: lose stored settings while answering
// success. Saves that fail, loads that lost characters, files over the read cap, value
// names in both spellings, two processes writing, and a reader during writes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/folders.h"
#include "settings/file_db.h"
#include "settings/manager.h"
#include "tests/support/environment.h"
#include "tests/xml/ansi_code_page.h"
#include "tests/xml/temp_folder.h"

namespace {

namespace fs = std::filesystem;

bool isPosix() { return os::pathSeparator() == L'/'; }

std::string utf16le(const std::u16string& text) {
  std::string bytes = "\xFF\xFE";
  for (const char16_t unit : text) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

class FileDbSafetyTest : public ::testing::Test {
 protected:
  std::string stored() const { return folder_.read("machine.xml"); }
  std::string query(CVexFileDb& db, const std::string& name, uint32_t* result = nullptr) {
    std::string text = "<untouched>";
    const uint32_t r = db.queryValue(1, "", vex::kKeyRead, name, nullptr, text);
    if (result != nullptr) *result = r;
    return text;
  }

  PinnedAnsiCodePage western_{1252};
  TempFolder folder_;
  CVexFileDb db_{std::wstring(), folder_.wide("machine.xml")};
};

using Operation = std::function<uint32_t(CVexFileDb&)>;

const Operation kSetValue = [](CVexFileDb& db) {
  return db.setValue(1, VexKeyPath(""), VexKeyPath("w"), 0, vex::kTypeText, "x");
};
const Operation kCreateKey = [](CVexFileDb& db) {
  return db.createKey(1, VexKeyPath("New\\Key"), false);
};
const Operation kDeleteKey = [](CVexFileDb& db) {
  return db.deleteKey(1, VexKeyPath(""), VexKeyPath("K"), vex::kKeyAllAccess);
};

// Every change whose save cannot be made whole and without loss answers non-zero and
// leaves the stored bytes as they were.
TEST_F(FileDbSafetyTest, ChangesThatCannotBeSavedFailAndLeaveTheBytes) {
  const std::u16string cyrillic =
      u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><Quillon><v>\u041F\u0440\u0438\u0432\u0435\u0442"
      u"</v><K/></Quillon>";
  const std::string polish = "<Quillon><!-- \xC5\x81\xC3\xB3\x64\xC5\xBA --><v>x</v><K/></Quillon>";
  const std::string koi8 = "<?xml version=\"1.0\" encoding=\"koi8-r\"?><Quillon><K/></Quillon>";
  static const struct {
    const char* label;
    std::string bytes;
    Operation operation;
  } cases[] = {
      {"UTF-16 with a mark holding Cyrillic: setValue", utf16le(cyrillic), kSetValue},
      {"UTF-16 with a mark holding Cyrillic: createKey", utf16le(cyrillic), kCreateKey},
      {"UTF-16 with a mark holding Cyrillic: deleteKey", utf16le(cyrillic), kDeleteKey},
      {"UTF-8 holding a Polish name: setValue", polish, kSetValue},
      {"UTF-8 holding a Polish name: deleteKey", polish, kDeleteKey},
      {"a Western letter the declared Cyrillic code page lacks",
       koi8, [](CVexFileDb& db) {
         return db.setValue(1, VexKeyPath(""), VexKeyPath("w"), 0, vex::kTypeText, "caf\xE9");
       }},
      {"a value that takes the file over 16 MiB", "<Quillon><K/></Quillon>",
       [](CVexFileDb& db) {
         // Two hexadecimal digits a byte.
         return db.setValue(1, VexKeyPath(""), VexKeyPath("w"), 0, vex::kTypeBinary,
                            std::string((8u << 20) + 1, '\x5A'));
       }},
  };
  for (const auto& c : cases) {
    folder_.write("machine.xml", c.bytes);
    EXPECT_NE(c.operation(db_), 0u) << c.label;
    EXPECT_TRUE(stored() == c.bytes) << c.label;  // not printed: one is 16 MiB
    EXPECT_EQ(folder_.fileCount(), 2u) << c.label;  // the file and its lock, no temporary
  }
}

// Where the ANSI code page carries every character, the same files load without loss
// and are written.
TEST_F(FileDbSafetyTest, LoadsWithoutLossAreWrittenInTheirOwnEncoding) {
  PinnedAnsiCodePage utf8(65001);
  const std::u16string cyrillic = u"<Quillon><v>\u041F\u0440\u0438</v></Quillon>";
  folder_.write("machine.xml", utf16le(cyrillic));
  ASSERT_EQ(kSetValue(db_), 0u);
  EXPECT_EQ(stored(), utf16le(u"<Quillon><w>x</w>\r\n<v>\u041F\u0440\u0438</v></Quillon>"));
}

// An undeclared file that is not UTF-8 is ANSI text: read as such, and written back so.
TEST_F(FileDbSafetyTest, UndeclaredAnsiFileKeepsItsLettersAcrossWrites) {
  const std::string trace = "<TraceFileLogName_vexVCClientSC>C:\\Temp\\caf\xE9.log"
                            "</TraceFileLogName_vexVCClientSC>";
  folder_.write("machine.xml", "<Quillon>" + trace + "</Quillon>");
  EXPECT_EQ(query(db_, "TraceFileLogName_vexVCClientSC"), "C:\\Temp\\caf\xE9.log");
  ASSERT_EQ(kSetValue(db_), 0u);
  EXPECT_EQ(stored(), "<Quillon><w>x</w>\r\n" + trace + "</Quillon>");
  EXPECT_EQ(query(db_, "TraceFileLogName_vexVCClientSC"), "C:\\Temp\\caf\xE9.log");
}

// A document opened from outside is saved at closeKey, which says when that failed.
TEST_F(FileDbSafetyTest, CloseKeyReportsASaveThatFailed) {
  folder_.write("machine.xml", "<Quillon/>");
  ASSERT_NE(db_.openKey(1, VexKeyPath(""), vex::kKeyAllAccess), nullptr);
  ASSERT_EQ(kSetValue(db_), 0u);
  // The file's place is taken by a folder: nothing can be renamed over it.
  fs::remove(folder_.file("machine.xml"));
  fs::create_directories(folder_.file("machine.xml") / "held");
  EXPECT_EQ(db_.closeKey(nullptr), vex::kErrorGenFailure);
  EXPECT_TRUE(fs::is_directory(folder_.file("machine.xml")));
}

// Reads take the name as given and then escaped; writes update what a read finds and
// create the escaped form only when neither is there.
TEST_F(FileDbSafetyTest, ValueNamesInEitherSpellingAreReadAndUpdatedInPlace) {
  static const struct {
    const char* label;
    std::string before;
    std::string read;
    std::string after;
  } cases[] = {
      {"as given", "<Quillon><Trace_Name>old</Trace_Name></Quillon>", "old",
       "<Quillon><Trace_Name>new</Trace_Name></Quillon>"},
      {"escaped", "<Quillon><Trace_0_Name>old</Trace_0_Name></Quillon>", "old",
       "<Quillon><Trace_0_Name>new</Trace_0_Name></Quillon>"},
      {"both: the name as given wins",
       "<Quillon><Trace_0_Name>esc</Trace_0_Name><Trace_Name>old</Trace_Name></Quillon>", "old",
       "<Quillon><Trace_0_Name>esc</Trace_0_Name><Trace_Name>new</Trace_Name></Quillon>"},
      {"neither: the escaped form is made", "<Quillon/>", "<untouched>",
       "<Quillon>\r\n<Trace_0_Name>new</Trace_0_Name>\r\n</Quillon>"},
  };
  for (const auto& c : cases) {
    folder_.write("machine.xml", c.before);
    EXPECT_EQ(query(db_, "Trace_Name"), c.read) << c.label;
    ASSERT_EQ(db_.setValue(1, VexKeyPath(""), VexKeyPath("Trace_Name"), 0, vex::kTypeText, "new"), 0u)
        << c.label;
    EXPECT_EQ(stored(), c.after) << c.label;
    EXPECT_EQ(query(db_, "Trace_Name"), "new") << c.label;
    uint32_t number = 7;
    EXPECT_EQ(db_.queryNumber(1, VexKeyPath(""), 0, VexKeyPath("Trace_Name"), number), 0u) << c.label;
  }
  // Names that are no element names are looked up escaped only.
  folder_.write("machine.xml", "<Quillon><a b>no</a><a_1_b>yes</a_1_b></Quillon>");
  EXPECT_EQ(query(db_, "a b"), "yes");
}

// Two processes, 60 writes each, into the same file: every value is kept.
TEST_F(FileDbSafetyTest, TwoProcessesWritingKeepEveryValue) {
  folder_.write("machine.xml", "<Quillon/>");
  const std::string program = VEX_TEST_FILE_DB_WRITER;
  const std::string file = folder_.file("machine.xml").string();
  constexpr int kWrites = 60;
  int results[2] = {-1, -1};
  std::thread writers[2];
  for (int w = 0; w < 2; ++w) {
    const std::string command = program + " \"" + file + "\" p" + std::to_string(w) + "- " +
                                std::to_string(kWrites);
    writers[w] = std::thread([&results, w, command] { results[w] = std::system(command.c_str()); });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0);
  for (int w = 0; w < 2; ++w)
    for (int i = 0; i < kWrites; ++i) {
      const std::string name = "p" + std::to_string(w) + "-" + std::to_string(i);
      EXPECT_EQ(query(db_, name), name);
    }
}

// A reader in a loop (as the trace lookup reads for every record) during 100 writes: each
// write answers 0 and reads back, or answers non-zero; no read fails.
TEST_F(FileDbSafetyTest, ReaderDuringWritesNeverFailsAndNoWriteIsLostUnreported) {
  folder_.write("machine.xml", "<Quillon><v>start</v></Quillon>");
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, failedReads{0};
  std::thread reader([&] {
    CVexFileDb own(std::wstring(), folder_.wide("machine.xml"));
    while (!done.load()) {
      std::string text;
      if (own.queryValue(1, "", vex::kKeyRead, "v", nullptr, text) != 0) ++failedReads;
      ++reads;
    }
  });
  int unreported = 0;
  for (int i = 0; i < 100; ++i) {
    const std::string value = "value " + std::to_string(i);
    if (db_.setValue(1, VexKeyPath(""), VexKeyPath("v"), 0, vex::kTypeText, value) == 0 &&
        query(db_, "v") != value)
      ++unreported;
  }
  done = true;
  reader.join();
  EXPECT_EQ(unreported, 0);
  EXPECT_EQ(failedReads.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_GT(reads.load(), 0);
}

// Every read sees the file as it is now: a parse (and its answer) is only reused for the
// very same bytes, whether the file was replaced, edited in place or changed by this
// backend.
TEST_F(FileDbSafetyTest, EveryReadSeesTheFileAsItIsNow) {
  folder_.write("machine.xml", "<Quillon><v>one</v></Quillon>");
  EXPECT_EQ(query(db_, "v"), "one");
  EXPECT_EQ(query(db_, "v"), "one");
  folder_.write("machine.xml", "<Quillon><v>two</v></Quillon>");  // same length, in place
  EXPECT_EQ(query(db_, "v"), "two");
  folder_.write("replacement.xml", "<Quillon><v>three</v></Quillon>");
  fs::rename(folder_.file("replacement.xml"), folder_.file("machine.xml"));
  EXPECT_EQ(query(db_, "v"), "three");
  ASSERT_EQ(db_.setValue(1, VexKeyPath(""), VexKeyPath("v"), 0, vex::kTypeText, "four"), 0u);
  EXPECT_EQ(query(db_, "v"), "four");
  EXPECT_EQ(query(db_, "w"), "<untouched>");
  fs::remove(folder_.file("machine.xml"));
  uint32_t result = 0;
  EXPECT_EQ(query(db_, "v", &result), "<untouched>");
  EXPECT_EQ(result, vex::kErrorNotFound);
  folder_.write("machine.xml", "<Quillon><v>five</v></Quillon>");
  EXPECT_EQ(query(db_, "v"), "five");
}

// --- Where the file is looked for ---

class SettingsLocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vex::test::setEnvironment("VEX_DATABASE_PATH", nullptr);
    root_ = folder_.file("").string();
    if (!isPosix()) return;  // the data folders are the system's own
    vex::test::setEnvironment("XDG_CONFIG_HOME", (root_ + "config").c_str());
    vex::test::setEnvironment("XDG_CONFIG_DIRS", (root_ + "system").c_str());
  }
  void TearDown() override {
    std::error_code ignored;
    fs::current_path(saved_, ignored);
    if (!isPosix()) return;
    vex::test::setEnvironment("XDG_CONFIG_HOME", nullptr);
    vex::test::setEnvironment("XDG_CONFIG_DIRS", nullptr);
  }
  void plant(const std::string& folder) {
    fs::create_directories(folder_.file(folder));
    folder_.write(folder + "/QLNClientDB.xml", "<Quillon/>");
  }

  TempFolder folder_;
  std::string root_;
  fs::path saved_ = fs::current_path();
};

TEST_F(SettingsLocationTest, FileInTheCurrentFolderIsNeverUsed) {
  plant("cwd");
  fs::current_path(folder_.file("cwd"));
  std::wstring located;
  EXPECT_FALSE(locateSettingsFile(located));
  EXPECT_EQ(located, L"");
  EXPECT_EQ(CVexDbManager(0, L"").mode(), 1);
}

TEST_F(SettingsLocationTest, FileInAUserOrMachineDataFolderIsUsedUserFirst) {
  // Windows' folders are the machine's: a file planted there would reach other tests.
  if (!isPosix()) GTEST_SKIP() << "the data folders are the system's own on Windows";
  std::wstring located;
  plant("system/Halvern");
  EXPECT_TRUE(locateSettingsFile(located));
  EXPECT_EQ(located, os::widePathFromUtf8(root_ + "system/Halvern/QLNClientDB.xml"));
  plant("config/Halvern");
  EXPECT_TRUE(locateSettingsFile(located));
  EXPECT_EQ(located, os::widePathFromUtf8(root_ + "config/Halvern/QLNClientDB.xml"));
  EXPECT_EQ(CVexDbManager(0, L"").mode(), 2);
  // Both scopes keep their own file.
  CVexFileDb db(L"");
  EXPECT_EQ(db.userPath(), os::widePathFromUtf8(root_ + "config/Halvern/QLNClientDB.xml"));
  EXPECT_EQ(db.machinePath(), os::widePathFromUtf8(root_ + "system/Halvern/QLNClientDB.xml"));
}

}  // namespace
