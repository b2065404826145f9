// The trace file where other users and hostile files are: links planted by another user,
// shared folders, FIFOs, a full disk, and two processes writing the same file. The cases
// with another user need root (files are given to the unused uid 65534), the full disk a
// mount namespace of its own; both are skipped without root.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/event.h"
#include "platform/thread.h"
#include "runtime/trace.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 65534;  // nobody

std::string gName;

bool testLookup(const char*, std::string& name) {
  if (gName.empty()) return false;
  name = gName + '\0';
  return true;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  { std::ofstream(path, std::ios::binary) << text; }
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Runs `body` in a child process and answers its exit status (-1 when it did not exit).
int inChild(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const int code = body();
    std::fflush(nullptr);
    _exit(code);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class TracePosixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/vex-trace-posix-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    dir_ = folder;
    gName.clear();
  }
  void TearDown() override {
    gName.clear();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string path(const std::string& leaf) const { return dir_ + "/" + leaf; }
  // A folder of the test's, with its mode set as given (the umask does not cut it).
  std::string folder(const std::string& leaf, mode_t mode, uid_t owner = 0) {
    const std::string made = path(leaf);
    EXPECT_EQ(::mkdir(made.c_str(), 0700), 0);
    EXPECT_EQ(::chown(made.c_str(), geteuid() == 0 ? owner : geteuid(), -1), 0);
    EXPECT_EQ(::chmod(made.c_str(), mode), 0);
    return made;
  }

  std::string dir_;
};

// Another user plants a link, a file or a hard link where the trace file is to be: none
// of the victim's files changes, and no file appears at the end of the link.
TEST_F(TracePosixTest, NothingPlantedByAnotherUserIsWrittenThrough) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to plant files of another user";
  enum class Planted { Link, DanglingLink, OthersFile, HardLink };
  static const struct {
    const char* what;
    mode_t folderMode;
    uid_t folderOwner;
    Planted planted;
  } cases[] = {
      {"another user's link in a world-writable folder", 0777, 0, Planted::Link},
      {"another user's link in a sticky world-writable folder", 01777, 0, Planted::Link},
      {"another user's link in a group-writable folder", 0770, 0, Planted::Link},
      {"another user's link in the victim's own folder", 0700, 0, Planted::Link},
      {"a link in a folder of another user's", 0755, kOtherUser, Planted::Link},
      {"another user's dangling link in a world-writable folder", 0777, 0, Planted::DanglingLink},
      {"another user's dangling link in a sticky folder", 01777, 0, Planted::DanglingLink},
      {"another user's file in a world-writable folder", 0777, 0, Planted::OthersFile},
      {"a hard link to the victim's file in a world-writable folder", 0777, 0, Planted::HardLink},
  };
  const std::string secrets = folder("secrets", 0700);
  const std::string secret = secrets + "/secret";
  writeFile(secret, "secret\n", 0600);
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string shared = folder("shared" + std::to_string(index++), c.folderMode, c.folderOwner);
    const std::string trace = shared + "/trace.log";
    const std::string target = secrets + "/created-" + std::to_string(index);
    switch (c.planted) {
      case Planted::Link:
        ASSERT_EQ(::symlink(secret.c_str(), trace.c_str()), 0);
        ASSERT_EQ(::lchown(trace.c_str(), kOtherUser, kOtherUser), 0);
        break;
      case Planted::DanglingLink:
        ASSERT_EQ(::symlink(target.c_str(), trace.c_str()), 0);
        ASSERT_EQ(::lchown(trace.c_str(), kOtherUser, kOtherUser), 0);
        break;
      case Planted::OthersFile:
        writeFile(trace, "", 0666);
        ASSERT_EQ(::chown(trace.c_str(), kOtherUser, kOtherUser), 0);
        break;
      case Planted::HardLink:
        ASSERT_EQ(::link(secret.c_str(), trace.c_str()), 0);
        break;
    }
    CTraceFile writer("k", &testLookup);
    gName = trace;
    writer.write("private record ") << 1;
    EXPECT_EQ(readFile(secret), "secret\n");
    EXPECT_FALSE(fs::exists(target));
    if (c.planted == Planted::OthersFile) {
      EXPECT_EQ(readFile(trace), "");
    }
  }
}

// The writer's own files: a link of its own in its own folder leads where it says, a new
// file is private whatever the umask, a new file is not made in a folder that others can
// write and the process does not own, and is made in a shared folder that it owns.
TEST_F(TracePosixTest, OwnLinksAreFollowedAndNewFilesArePrivate) {
  const mode_t oldMask = ::umask(022);
  const std::string own = folder("own", 0700);
  const std::string target = own + "/target.log";
  writeFile(target, "", 0600);
  ASSERT_EQ(::symlink("target.log", (own + "/link.log").c_str()), 0);  // relative to its folder
  CTraceFile writer("k", &testLookup);
  gName = own + "/link.log";
  writer.write("through the link");
  EXPECT_NE(readFile(target).find("through the link"), std::string::npos);

  gName = own + "/new.log";
  writer.write("new");
  struct stat made {};
  ASSERT_EQ(::stat(gName.c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 07777, 0600u);

  const std::string mine = folder("mine-shared", 01777);  // owned by the process
  gName = mine + "/new.log";
  writer.write("in a shared folder of mine");
  EXPECT_NE(readFile(gName).find("in a shared folder of mine"), std::string::npos);

  if (geteuid() == 0) {
    const std::string theirs = folder("theirs", 01777, kOtherUser);
    gName = theirs + "/new.log";
    writer.write("in someone else's shared folder");
    EXPECT_FALSE(fs::exists(gName));
  }
  ::umask(oldMask);
}

uint32_t writeOneRecord(void* trace) {
  static_cast<CTraceFile*>(trace)->write("into a FIFO?");
  return 0;
}

// A FIFO at the path: the record is dropped at once, with or without a reader, and
// nothing goes into the FIFO. A blocking open would wait for a reader for ever, holding
// the record lock that every thread needs.
TEST_F(TracePosixTest, AFifoAtThePathNeverBlocksAndGetsNothing) {
  const std::string fifo = path("trace.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const bool withReader : {false, true}) {
    SCOPED_TRACE(withReader ? "a reader holds the FIFO open" : "no reader");
    const int reader = withReader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    CTraceFile trace("k", &testLookup);
    gName = fifo;
    os::Handle thread = os::createThread(&writeOneRecord, &trace);
    ASSERT_NE(thread, nullptr);
    if (os::waitForSingleObject(thread, 5000) != os::WaitResult::Signalled) {
      ADD_FAILURE() << "a record blocks opening a FIFO";
      std::fflush(stdout);
      std::_Exit(1);
    }
    os::closeHandle(thread);
    if (reader >= 0) {
      char byte;
      EXPECT_LE(::read(reader, &byte, 1), 0);  // end of file or EAGAIN: no record went in
      ::close(reader);
    }
  }
}

// A full disk loses the records written while it is full, and only those. Inside a mount
// namespace of its own, on a 64 KiB file system.
TEST_F(TracePosixTest, RecordsAfterADiskWasFullAreWritten) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to mount a small file system";
  const std::string mountPoint = folder("small", 0700);
  constexpr int kSkip = 77;
  const int status = inChild([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("vex-trace-test", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0)
      return kSkip;
    // Fill it.
    const std::string filler = mountPoint + "/filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
    char block[4096] = {};
    while (::write(fd, block, sizeof block) > 0) {
    }
    ::close(fd);
    CTraceFile trace("k", &testLookup);
    gName = mountPoint + "/trace.log";
    for (int i = 0; i < 5; ++i) trace.write("while full ") << i;
    if (readFile(gName).find("while full") != std::string::npos) return 2;  // it was not full
    ::unlink(filler.c_str());
    for (int i = 0; i < 5; ++i) trace.write("after ") << i;
    const std::string text = readFile(gName);
    int found = 0;
    for (int i = 0; i < 5; ++i)
      if (text.find("\nafter " + std::to_string(i) + "\n") != std::string::npos) ++found;
    std::printf("%d of 5 records after the disk was freed reached the file\n", found);
    return found == 5 ? 0 : 1;
  });
  if (status == kSkip) GTEST_SKIP() << "no mount namespace of its own here";
  EXPECT_EQ(status, 0);
}

// Two processes trace large records into one file: every record is whole, none is cut
// into by the other's.
TEST_F(TracePosixTest, LargeRecordsOfTwoProcessesNeverInterleave) {
  const std::string log = path("shared.log");
  constexpr int kRecords = 150;
  const std::string payload(20000, 'p');
  pid_t children[2];
  for (int p = 0; p < 2; ++p) {
    std::fflush(nullptr);
    children[p] = fork();
    ASSERT_GE(children[p], 0);
    if (children[p] == 0) {
      CTraceFile trace("k", &testLookup);
      gName = log;
      const std::string message = "process " + std::to_string(p) + " ";
      for (int r = 0; r < kRecords; ++r) trace.write(message) << payload << " record " << r << " end";
      _exit(0);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Each record: "\nTIME: ... \n", then the message line.
  const std::string text = readFile(log);
  int whole = 0;
  size_t at = 0;
  while (at < text.size()) {
    if (text.compare(at, 7, "\nTIME: ") != 0) break;
    const size_t body = text.find(" \n", at);
    const size_t end = body == std::string::npos ? body : text.find('\n', body + 2);
    if (end == std::string::npos) break;
    const std::string line = text.substr(body + 2, end - body - 2);
    const std::string start = line.substr(0, 10);
    if ((start != "process 0 " && start != "process 1 ") ||
        line.compare(10, payload.size(), payload) != 0 ||
        line.compare(10 + payload.size(), 8, " record ") != 0 ||
        line.size() < 4 || line.compare(line.size() - 4, 4, " end") != 0)
      break;
    ++whole;
    at = end + 1;
  }
  EXPECT_EQ(whole, 2 * kRecords);
  EXPECT_EQ(at, text.size()) << "a record cut into at byte " << at;
}

}  // namespace
