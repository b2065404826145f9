// Replacing a settings file as a whole on POSIX: what killed writers leave behind goes
// under the writers' lock (a temporary name that is taken is passed over: files_test.cpp).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/posix/replace_file.h"

namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// The number of a process that has ended (and been reaped): a writer killed long ago.
pid_t endedProcess() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

class ReplaceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("vex-replace-file-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    target_ = folder_ / "store.reg";
    writeFile(target_, "old");
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_, target_;
};

TEST_F(ReplaceFileTest, TemporariesOfWritersThatAreGoneAreRemovedWhenTheLockIsTaken) {
  const std::string gone = std::to_string(endedProcess());
  const std::string self = std::to_string(getpid());
  const std::string stale = "store.reg.~" + gone + ".3.tmp";
  // Kept: a living process's (this one's, and init's), another file's, and names of
  // another form.
  const std::set<std::string> kept = {
      "store.reg", "store.reg.~" + self + ".999999.tmp", "store.reg.~1.0.tmp",
      "other.reg.~" + gone + ".0.tmp", "store.reg.~" + gone + ".tmp", "store.reg.~" + gone + ".1.tmp.bak",
      "store.reg.~x" + gone + ".1.tmp"};
  for (const std::string& name : kept) writeFile(folder_ / name, "a writer's bytes");
  writeFile(folder_ / stale, "a killed writer's bytes");

  const int lock = os::posix::lockForWriting(target_.string());
  ASSERT_GE(lock, 0);
  close(lock);
  std::set<std::string> expected = kept;
  expected.insert("store.reg.lock");
  EXPECT_EQ(namesIn(folder_), expected);
}

TEST_F(ReplaceFileTest, TemporariesAreRemovedBesideTheFileALinkLeadsTo) {
  fs::create_directory(folder_ / "real");
  writeFile(folder_ / "real" / "store.reg", "old");
  fs::remove(target_);
  fs::create_symlink(folder_ / "real" / "store.reg", target_);
  const std::string stale = "store.reg.~" + std::to_string(endedProcess()) + ".0.tmp";
  writeFile(folder_ / "real" / stale, "a killed writer's bytes");
  const int lock = os::posix::lockForWriting(target_.string());
  ASSERT_GE(lock, 0);
  close(lock);
  EXPECT_FALSE(fs::exists(folder_ / "real" / stale));
}

}  // namespace
