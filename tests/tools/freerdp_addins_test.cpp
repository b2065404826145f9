// Where FreeRDP's clients look for the plugin: each version with a client installed (or the
// plugin in its folder) is reported, the plugin's version read from inside the file.
#include "tools/vexcard-probe/freerdp_addins.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/environment.h"

namespace probe {
namespace {

namespace fs = std::filesystem;

class FreerdpAddinsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vex-addins-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "freerdp2");
    fs::create_directories(root_ / "freerdp3");
    const char* path = std::getenv("PATH");
    savedPath_ = path != nullptr ? path : "";
    vex::test::setEnvironment("PATH", (root_ / "bin").string().c_str());
  }
  void TearDown() override {
    vex::test::setEnvironment("PATH", savedPath_.c_str());
    fs::remove_all(root_);
  }
  void program(const char* name) {
    const fs::path file = root_ / "bin" / name;
    std::ofstream(file) << "#!/bin/sh\n";
    fs::permissions(file, fs::perms::owner_all);
  }
  void plugin(const char* folder, const std::string& content) {
    // The mark sits among other bytes, as in a real library's read-only data.
    std::ofstream(root_ / folder / "libvexcard-client.so", std::ios::binary)
        << std::string(70000, '\x7f') << content << '\0' << std::string(100, 'x');
  }
  std::vector<FreerdpAddins> layout() const {
    return {{2, {"xfreerdp"}, (root_ / "freerdp2").string()}, {3, {"xfreerdp3", "sdl-freerdp3"}, (root_ / "freerdp3").string()}};
  }

  fs::path root_;
  std::string savedPath_;
};

TEST_F(FreerdpAddinsTest, NoClientAndNoPluginIsNotReported) {
  EXPECT_TRUE(checkFreerdpAddins(layout(), "libvexcard-client.so", "1.2.3").empty());
}

TEST_F(FreerdpAddinsTest, EachInstalledClientIsCheckedInItsOwnFolder) {
  program("xfreerdp");
  program("sdl-freerdp3");
  plugin("freerdp2", "vexVCClientSC version 1.2.3");
  const std::vector<Finding> findings = checkFreerdpAddins(layout(), "libvexcard-client.so", "1.2.3");
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_FALSE(findings[0].problem);
  EXPECT_EQ(findings[0].text, "FreeRDP 2 (xfreerdp): plugin " + (root_ / "freerdp2/libvexcard-client.so").string() +
                                  ", version 1.2.3 (this build)");
  EXPECT_NE(findings[0].fields.str().find("\"version\":\"1.2.3\",\"this_build\":true"), std::string::npos);
  EXPECT_TRUE(findings[1].problem);
  EXPECT_EQ(findings[1].text.rfind("FreeRDP 3 (sdl-freerdp3): no plugin at " +
                                       (root_ / "freerdp3/libvexcard-client.so").string(), 0), 0u)
      << findings[1].text;
  EXPECT_NE(findings[1].fields.str().find("\"present\":false"), std::string::npos);
}

TEST_F(FreerdpAddinsTest, AnotherVersionOrNoneIsAProblem) {
  program("xfreerdp");
  program("xfreerdp3");
  plugin("freerdp2", "vexVCClientSC version 1.2.0");
  plugin("freerdp3", "some other plugin");
  const std::vector<Finding> findings = checkFreerdpAddins(layout(), "libvexcard-client.so", "1.2.3");
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_TRUE(findings[0].problem);
  EXPECT_NE(findings[0].text.find("version 1.2.0, not this probe's 1.2.3"), std::string::npos) << findings[0].text;
  EXPECT_TRUE(findings[1].problem);
  EXPECT_NE(findings[1].text.find("names no version"), std::string::npos) << findings[1].text;
}

TEST_F(FreerdpAddinsTest, APluginWithoutItsClientIsStillShown) {
  plugin("freerdp3", "vexVCClientSC version 1.2.3");
  const std::vector<Finding> findings = checkFreerdpAddins(layout(), "libvexcard-client.so", "1.2.3");
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_FALSE(findings[0].problem);
  EXPECT_EQ(findings[0].text.rfind("FreeRDP 3 (no client installed): plugin", 0), 0u) << findings[0].text;
}

TEST(PluginVersion, TheMarkIsFoundAcrossBlockEdges) {
  const fs::path file = fs::temp_directory_path() / ("vex-mark-" + std::to_string(::getpid()));
  for (size_t before : {size_t{0}, size_t{65536 - 10}, size_t{65536 - 23}, size_t{65536 + 5}}) {
    std::ofstream(file, std::ios::binary) << std::string(before, 'a') << "vexVCClientSC version 10.20.30" << '\0';
    EXPECT_EQ(versionOfPluginFile(file), "10.20.30") << before;
  }
  std::ofstream(file, std::ios::binary) << "vexVCClientSC versio";
  EXPECT_EQ(versionOfPluginFile(file), std::nullopt);
  fs::remove(file);
  EXPECT_EQ(versionOfPluginFile(file), std::nullopt);
}

}  // namespace
}  // namespace probe
