// The settings file on POSIX as someone else may have put it there: a machine's file that
// others could change is not believed, and a FIFO in place of a settings file never hangs
// the reader.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "settings/file_db.h"
#include "settings/manager.h"
#include "tests/support/environment.h"
#include "tests/support/nonblocking.h"
#include "tests/xml/temp_folder.h"

namespace {

namespace fs = std::filesystem;

class FileDbPosixTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* variable : {"VEX_DATABASE_PATH", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"})
      vex::test::setEnvironment(variable, nullptr);
    CVexFileDb::forgetUserStoreReady();
  }
  TempFolder folder_;
};

TEST_F(FileDbPosixTest, MachineSettingsFileThatOthersCouldChangeIsNotBelieved) {
  static const struct {
    const char* what;
    mode_t file, folder;
    bool otherOwner;  // owned by another user (needs root to arrange)
    bool believed;
  } cases[] = {
      {"owner's alone", 0644, 0755, false, true},
      {"private", 0600, 0700, false, true},
      {"file writable by its group", 0664, 0755, false, false},
      {"file writable by others", 0646, 0755, false, false},
      {"folder writable by its group", 0644, 0775, false, false},
      {"folder writable by all, sticky", 0644, 01777, false, false},
      {"file of another user", 0644, 0755, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.otherOwner && geteuid() != 0) continue;
    const fs::path folder = folder_.file("machine");
    fs::create_directories(folder);
    const fs::path file = folder / "QLNClientDB.xml";
    folder_.write("machine/QLNClientDB.xml",
                  "<Quillon><TraceFileLogName_vexVCClientSC>machine.log</TraceFileLogName_vexVCClientSC>"
                  "</Quillon>");
    ASSERT_EQ(chmod(file.c_str(), c.file), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.folder), 0);
    if (c.otherOwner) {
      ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    }

    // Named by the environment: it alone would switch every reader to the file backend.
    vex::test::setEnvironment("VEX_DATABASE_PATH", file.c_str());
    std::wstring located;
    EXPECT_EQ(locateSettingsFile(located), c.believed);
    EXPECT_EQ(CVexDbManager(0, L"").mode(), c.believed ? 2 : 1);
    vex::test::setEnvironment("VEX_DATABASE_PATH", nullptr);

    // In the machine's data folder.
    vex::test::setEnvironment("XDG_CONFIG_HOME", folder_.file("home").c_str());
    vex::test::setEnvironment("XDG_CONFIG_DIRS", folder_.file("").c_str());
    fs::rename(folder, folder_.file("Halvern"));
    EXPECT_EQ(locateSettingsFile(located), c.believed);
    fs::rename(folder_.file("Halvern"), folder);

    // Read for the machine scope: refused, as the registry's machine store is.
    CVexFileDb db(L"", file.wstring());
    std::string text = "<untouched>";
    EXPECT_EQ(db.queryValue(1, "", vex::kKeyRead, "TraceFileLogName_vexVCClientSC", nullptr, text),
              c.believed ? 0u : 1168u);
    EXPECT_EQ(text, c.believed ? "machine.log" : "<untouched>");
    chmod(folder.c_str(), 0755);
    fs::remove_all(folder);
  }
}


TEST_F(FileDbPosixTest, FifoInPlaceOfASettingsFileFailsItsReadsAtOnce) {
  const fs::path user = folder_.file("user.xml"), machine = folder_.file("machine.xml");
  ASSERT_EQ(mkfifo(user.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(machine.c_str(), 0600), 0);
  CVexFileDb db(user.wstring(), machine.wstring());
  vex::test::returnsWithoutBlocking(user, [&] { db.ensureUserStore(); });
  for (uint8_t scope : {0, 1}) {
    vex::test::returnsWithoutBlocking(scope == 0 ? user : machine, [&] {
      std::string text = "<untouched>";
      EXPECT_EQ(db.queryValue(scope, "", vex::kKeyRead, "v", nullptr, text), 1168u);
      EXPECT_EQ(text, "<untouched>");
    });
  }
  vex::test::setEnvironment("VEX_DATABASE_PATH", machine.c_str());
  vex::test::returnsWithoutBlocking(machine, [&] {
    std::wstring located;
    EXPECT_FALSE(locateSettingsFile(located));
  });
}

}  // namespace
