// Reading settings files on POSIX: the stamp that proves a file unchanged and when a read
// may stand for later ones, files that are no regular files (a FIFO must never hang a
// reader), and os::RereadFile telling every kind of change apart from none.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/posix/read_checks.h"
#include "platform/registry.h"
#include "tests/support/environment.h"
#include "tests/support/nonblocking.h"

namespace {

namespace fs = std::filesystem;
using os::posix::ReadStamp;

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

timespec at(int64_t ns) { return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}; }

TEST(ReadStampTest, ReadStandsOnlyWhenTheFileTimesAreOlderThanItsStartByTheMargin) {
  constexpr int64_t kStart = 1'700'000'000'000'000'000;
  const int64_t margin = os::settledMarginNs();
  static const struct {
    const char* what;
    int64_t modifiedBefore, changedBefore;  // how long before the read's start
    bool stands;
  } cases[] = {
      {"both long before", 60'000'000'000, 60'000'000'000, true},
      {"both just beyond the margin", margin + 1, margin + 1, true},
      {"changed exactly at the margin", margin + 1, margin, false},
      {"modified within the margin", margin - 1, 60'000'000'000, false},
      {"changed within the margin", 60'000'000'000, 1'000'000, false},
      {"changed in the same step as the read", 60'000'000'000, 0, false},
      {"modified in the future", -5'000'000'000, 60'000'000'000, false},
  };
  for (const auto& c : cases) {
    struct stat status {};
    status.st_dev = 1;
    status.st_ino = 2;
    status.st_size = 3;
    status.st_mtim = at(kStart - c.modifiedBefore);
    status.st_ctim = at(kStart - c.changedBefore);
    ReadStamp stamp;
    stamp.keep(status, at(kStart));
    EXPECT_EQ(stamp.stillStands(status), c.stands) << c.what;
  }
}

TEST(ReadStampTest, AnyFieldOfTheStampThatDiffersIsAChange) {
  struct stat seen {};
  seen.st_dev = 1;
  seen.st_ino = 2;
  seen.st_size = 3;
  seen.st_mtim = at(1'000'000'000);
  seen.st_ctim = at(2'000'000'000);
  ReadStamp stamp;
  stamp.keep(seen, at(100'000'000'000));
  ASSERT_TRUE(stamp.stillStands(seen));
  static const struct {
    const char* what;
    void (*change)(struct stat&);
  } changes[] = {
      {"device", [](struct stat& s) { s.st_dev = 9; }},
      {"inode", [](struct stat& s) { s.st_ino = 9; }},
      {"size", [](struct stat& s) { s.st_size = 9; }},
      {"modified, by a nanosecond", [](struct stat& s) { ++s.st_mtim.tv_nsec; }},
      {"changed, by a nanosecond", [](struct stat& s) { ++s.st_ctim.tv_nsec; }},
      {"changed, by a second", [](struct stat& s) { ++s.st_ctim.tv_sec; }},
  };
  for (const auto& c : changes) {
    struct stat now = seen;
    c.change(now);
    EXPECT_FALSE(stamp.stillStands(now)) << c.what;
  }
  stamp.forget();
  EXPECT_FALSE(stamp.stillStands(seen));
}

class SettingsReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("vex-read-checks-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    fs::permissions(folder_, fs::perms::owner_all);
    vex::test::setEnvironment("VEX_REGISTRY_USER_FILE", (folder_ / "user.reg").c_str());
    vex::test::setEnvironment("VEX_REGISTRY_MACHINE_FILE", (folder_ / "machine.reg").c_str());
    os::setSettledMarginNs(kMarginNs);
  }
  void TearDown() override {
    os::setSettledMarginNs(0);
    fs::remove_all(folder_);
  }
  // Waits until what was written last is older than the margin, so that the next read
  // may stand for later ones.
  static void settle() { std::this_thread::sleep_for(std::chrono::nanoseconds(kMarginNs * 3 / 2)); }
  std::wstring wide(const char* name) const { return (folder_ / name).wstring(); }

  
  static constexpr int64_t kMarginNs = 100'000'000;
  fs::path folder_;
};

TEST_F(SettingsReadTest, FilesThatAreNoRegularFilesAreRefusedWithoutOpeningTheirOtherEnd) {
  ASSERT_EQ(mkfifo((folder_ / "fifo").c_str(), 0600), 0);
  fs::create_directory(folder_ / "folder");
  writeFile(folder_ / "file", "text");
  static const struct {
    const char* name;
    int error;  // 0: opened
  } cases[] = {{"fifo", EINVAL}, {"folder", EISDIR}, {"file", 0}, {"missing", ENOENT}};
  for (const auto& c : cases) {
    vex::test::returnsWithoutBlocking(folder_ / c.name, [&] {
      struct stat status {};
      errno = 0;
      const int fd = os::posix::openRegularFile((folder_ / c.name).c_str(), status);
      EXPECT_EQ(fd >= 0 ? 0 : errno, c.error) << c.name;
      if (fd >= 0) close(fd);
    });
  }
}

TEST_F(SettingsReadTest, FifoAtASettingsPathFailsEveryReadAtOnce) {
  const fs::path fifo = folder_ / "user.reg";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  vex::test::returnsWithoutBlocking(fifo, [&] {
    os::RegistryKey key = nullptr;
    EXPECT_EQ(os::regOpenKey(os::Hive::CurrentUser, "K", os::kKeyRead, key), 1015u);
  });
  vex::test::returnsWithoutBlocking(fifo, [&] {
    uint8_t data[16];
    uint32_t size = sizeof data;
    EXPECT_EQ(os::regGetValue(os::Hive::CurrentUser, "K", os::kKeyRead, "v", nullptr, data, size),
              1015u);
  });
  vex::test::returnsWithoutBlocking(fifo, [&] {
    os::RegistryKey key = nullptr;
    EXPECT_EQ(os::regCreateKey(os::Hive::CurrentUser, "K", os::KeySecurity::Default, key), 1015u);
  });
  vex::test::returnsWithoutBlocking(fifo, [&] {
    os::RereadFile file;
    std::string bytes = "untouched";
    os::FileError error;
    EXPECT_FALSE(file.read(fifo.wstring(), 1 << 20, bytes, error));
    EXPECT_EQ(bytes, "untouched");
    EXPECT_FALSE(file.unchanged(fifo.wstring()));
  });
}

// What os::RereadFile::unchanged answers after each kind of change: it must never claim a
// file unchanged that a read would find otherwise.
TEST_F(SettingsReadTest, RereadFileIsUnchangedOnlyWhileNothingChangedSinceASettledRead) {
  const std::wstring path = wide("settings.xml");
  const fs::path file = folder_ / "settings.xml";
  os::RereadFile reader;
  std::string bytes;
  os::FileError error;
  const auto readNow = [&] { return reader.read(path, 1 << 20, bytes, error) ? bytes : "<failed>"; };

  writeFile(file, "one");
  EXPECT_EQ(readNow(), "one");
  EXPECT_FALSE(reader.unchanged(path)) << "a read of a file written just now may not stand";
  settle();
  EXPECT_EQ(readNow(), "one");
  EXPECT_TRUE(reader.unchanged(path));
  EXPECT_FALSE(reader.unchanged(wide("other.xml"))) << "another path";

  struct Change {
    const char* what;
    std::function<void()> make;
    const char* expected;  // nullptr: the read fails
  };
  const Change changes[] = {
      {"written in place, same size", [&] { writeFile(file, "two"); }, "two"},
      {"truncated and written again", [&] { writeFile(file, "three, longer"); }, "three, longer"},
      {"replaced by a rename",
       [&] {
         writeFile(folder_ / "new", "four");
         fs::rename(folder_ / "new", file);
       },
       "four"},
      {"removed", [&] { fs::remove(file); }, nullptr},
      {"created again", [&] { writeFile(file, "five"); }, "five"},
      {"made unreadable", [&] { fs::permissions(file, fs::perms::none); }, geteuid() == 0 ? "five" : nullptr},
      {"readable again", [&] { fs::permissions(file, fs::perms::owner_read); }, "five"},
      {"its times set back to what they were",
       [&] {
         struct stat before {};
         stat(file.c_str(), &before);
         writeFile(file, "six!");
         const timespec times[2] = {before.st_atim, before.st_mtim};
         utimensat(AT_FDCWD, file.c_str(), times, 0);
       },
       "six!"},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    change.make();
    EXPECT_FALSE(reader.unchanged(path));
    EXPECT_EQ(readNow(), change.expected != nullptr ? change.expected : "<failed>");
    settle();
    readNow();
    EXPECT_EQ(reader.unchanged(path), change.expected != nullptr);
  }
}

}  // namespace
