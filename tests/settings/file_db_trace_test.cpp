// End to end: a settings file found at start makes the product's manager read the trace
// file name from it, and gTrace writes its records where the file says.
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "runtime/trace.h"
#include "settings/file_db.h"
#include "settings/manager.h"
#include "tests/support/environment.h"
#include "tests/xml/temp_folder.h"
#include "trace_settings/trace_lookup.h"

namespace {

// gVexDbManager chooses its backend once, at its first use: construct it again, as a
// process starting now would.
void restartSettingsManager() {
  CVexDbManager::forgetPolicy();
  CVexFileDb::forgetUserStoreReady();
  gVexDbManager.~CVexDbManager();
  new (&gVexDbManager) CVexDbManager(0, std::wstring());
}

class FileTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vex::bindTraceToSettings();  // as the library's entries do
    vex::test::setEnvironment("VEX_DATABASE_PATH", folder_.file("QLNClientDB.xml").string().c_str());
  }
  void TearDown() override {
    vex::test::setEnvironment("VEX_DATABASE_PATH", nullptr);
    restartSettingsManager();
    gTrace.write("");  // finds no name now, and closes the trace file
  }
  void settings(const std::string& traceName) {
    folder_.write("QLNClientDB.xml",
                  "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<Quillon>\r\n"
                  "<TraceFileLogName_vexVCClientSC>" + traceName +
                      "</TraceFileLogName_vexVCClientSC>\r\n</Quillon>\r\n");
  }

  TempFolder folder_;
};

TEST_F(FileTraceTest, TraceRecordsGoToTheFileTheSettingsFileNames) {
  // The name holds references, decoded on the way: "a&b-trace.log".
  const std::string folder = folder_.file("").string();
  settings(folder + "a&amp;b&#x2D;trace.log");
  restartSettingsManager();
  ASSERT_EQ(gVexDbManager.mode(), 2);

  gTrace.write("first record through the settings file ") << 0x2aU;
  EXPECT_NE(folder_.read("a&b-trace.log").find("first record through the settings file 2a"),
            std::string::npos);

  // Tracing follows the file: another name moves it, no name stops it.
  settings(folder + "second.log");
  gTrace.write("moved");
  settings("");
  gTrace.write("stopped");
  EXPECT_NE(folder_.read("second.log").find("moved"), std::string::npos);
  EXPECT_EQ(folder_.read("second.log").find("stopped"), std::string::npos);
  EXPECT_EQ(folder_.read("a&b-trace.log").find("moved"), std::string::npos);
}

TEST_F(FileTraceTest, WithoutTheFileAtStartTheManagerKeepsToTheRegistry) {
  restartSettingsManager();
  EXPECT_EQ(gVexDbManager.mode(), 1);
  settings(folder_.file("late.log").string());  // appears too late to be chosen
  gTrace.write("not traced");
  EXPECT_FALSE(std::filesystem::exists(folder_.file("late.log")));
}

}  // namespace
