// The machine's settings file on Windows as someone else may have put it there: a file
// that others could change, or that sits in a folder where others may add files, is not
// believed, wherever it was found.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/library.h"
#include "settings/file_db.h"
#include "settings/manager.h"
#include "tests/support/access_lists_win32.h"
#include "tests/support/environment.h"
#include "tests/xml/temp_folder.h"

namespace {

namespace fs = std::filesystem;

class FileDbWin32Test : public ::testing::Test {
 protected:
  void SetUp() override { vex::test::setEnvironment("VEX_DATABASE_PATH", nullptr); }
  void TearDown() override {
    vex::test::setEnvironment("VEX_DATABASE_PATH", nullptr);
    CVexFileDb::forgetUserStoreReady();
  }
  TempFolder folder_;
};

TEST_F(FileDbWin32Test, MachineSettingsFileThatOthersCouldChangeIsNotBelieved) {
  enum class Grant { Nothing, OnTheFile, OnTheFolder };
  static const struct {
    const char* what;
    Grant grant;
    DWORD rights;
    bool believed;
  } cases[] = {
      {"the process's own, default access lists", Grant::Nothing, 0, true},
      {"Everyone may write the file", Grant::OnTheFile, FILE_GENERIC_WRITE, false},
      {"Everyone may append to the file", Grant::OnTheFile, FILE_APPEND_DATA, false},
      {"Everyone may add files to the folder", Grant::OnTheFolder, FILE_ADD_FILE, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = folder_.file("machine");
    fs::create_directories(folder);
    const fs::path file = folder / "QLNClientDB.xml";
    folder_.write(
        "machine/QLNClientDB.xml",
        "<Quillon><TraceFileLogName_vexVCClientSC>machine.log</TraceFileLogName_vexVCClientSC>"
        "</Quillon>");
    fs::copy_file(VEX_TEST_PKCS_MODULE_BUILT, folder / VEX_TEST_PKCS_MODULE);
    if (c.grant != Grant::Nothing) {
      const fs::path& granted = c.grant == Grant::OnTheFile ? file : folder;
      ASSERT_EQ(vex::test::grantEveryone(granted.wstring(), c.rights), 0u);
    }

    // Named by the environment: it alone would switch every reader to the file backend.
    vex::test::setEnvironment("VEX_DATABASE_PATH", file.string().c_str());
    std::wstring located;
    EXPECT_EQ(locateSettingsFile(located), c.believed);
    EXPECT_EQ(CVexDbManager(0, L"").mode(), c.believed ? 2 : 1);
    vex::test::setEnvironment("VEX_DATABASE_PATH", nullptr);

    // Beside the loaded PKCS module.
    {
      os::SharedLibrary module;
      ASSERT_TRUE(module.open((folder / VEX_TEST_PKCS_MODULE).string())) << module.error();
      EXPECT_EQ(locateSettingsFile(located), c.believed);
      EXPECT_EQ(CVexFileDb(L"").machinePath() == file.wstring(), c.believed);
    }

    // Read for the machine scope: refused, as on POSIX; the user's own scope is the
    // user's to judge.
    for (const uint8_t scope : {0, 1}) {
      CVexFileDb db(scope == 0 ? file.wstring() : L"", scope == 0 ? L"" : file.wstring());
      std::string text = "<untouched>";
      const bool read = c.believed || scope == 0;
      EXPECT_EQ(
          db.queryValue(scope, "", vex::kKeyRead, "TraceFileLogName_vexVCClientSC", nullptr, text),
          read ? 0u : 1168u);
      EXPECT_EQ(text, read ? "machine.log" : "<untouched>");
    }
    fs::remove_all(folder);
  }
}

}  // namespace
