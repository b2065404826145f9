// End to end: a settings file found at start makes the product's manager read the trace
// file name from it, and gTrace writes its records where the file says.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <thread>

#include "platform/files.h"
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

// Records that find the settings file unchanged read nothing from it, yet every change
// lands at the next record.
TEST_F(FileTraceTest, EveryChangeOfTheSettingsFileIsSeenByTheNextRecord) {
  constexpr auto kMargin = std::chrono::milliseconds(100);
  os::setSettledMarginNs(std::chrono::nanoseconds(kMargin).count());
  const std::string folder = folder_.file("").string();
  settings(folder + "a.log");
  restartSettingsManager();
  ASSERT_EQ(gVexDbManager.mode(), 2);
  struct Step {
    const char* what;
    std::function<void()> change;
    const char* traceFile;  // nullptr: tracing is off
  };
  const Step steps[] = {
      {"written in place, same size", [&] { settings(folder + "b.log"); }, "b.log"},
      {"truncated and written longer", [&] { settings(folder + "c-longer.log"); }, "c-longer.log"},
      {"replaced by a rename",
       [&] {
         folder_.write("new.xml", "<Quillon><TraceFileLogName_vexVCClientSC>" + folder +
                                      "d.log</TraceFileLogName_vexVCClientSC></Quillon>");
         std::filesystem::rename(folder_.file("new.xml"), folder_.file("QLNClientDB.xml"));
       },
       "d.log"},
      {"made no settings file", [&] { folder_.write("QLNClientDB.xml", "<Quillon><"); }, nullptr},
      {"mended", [&] { settings(folder + "e.log"); }, "e.log"},
      {"removed", [&] { std::filesystem::remove(folder_.file("QLNClientDB.xml")); }, nullptr},
      {"created again", [&] { settings(folder + "f.log"); }, "f.log"},
  };
  int record = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    std::this_thread::sleep_for(kMargin * 3 / 2);
    gTrace.write("settled");  // a record whose read may stand for the next ones
    step.change();
    const std::string text = "record " + std::to_string(++record);
    gTrace.write(text);
    for (const char* file : {"a.log", "b.log", "c-longer.log", "d.log", "e.log", "f.log"}) {
      const bool tracedHere = step.traceFile != nullptr && std::string(file) == step.traceFile;
      EXPECT_EQ(folder_.read(file).find(text) != std::string::npos, tracedHere) << file;
    }
  }
  os::setSettledMarginNs(0);
}

TEST_F(FileTraceTest, WithoutTheFileAtStartTheManagerKeepsToTheRegistry) {
  restartSettingsManager();
  EXPECT_EQ(gVexDbManager.mode(), 1);
  settings(folder_.file("late.log").string());  // appears too late to be chosen
  gTrace.write("not traced");
  EXPECT_FALSE(std::filesystem::exists(folder_.file("late.log")));
}

}  // namespace
