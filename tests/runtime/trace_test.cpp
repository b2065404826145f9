// The trace writer: record format, append mode, following the looked-up file name, whole
// records across threads, and records after a thread that never finished its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "runtime/trace.h"

namespace {

namespace fs = std::filesystem;

std::string gName;  // what the test lookup answers; empty: no setting
std::string gAskedKey;

bool testLookup(const char* keyName, std::string& name) {
  gAskedKey = keyName;
  if (gName.empty()) return false;
  // As a registry text value: the stored zero is part of the name.
  name = gName + '\0';
  return true;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class TraceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vex-trace-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    gName.clear();
  }
  void TearDown() override {
    gName.clear();
    fs::remove_all(dir_);
  }
  std::string path(const char* leaf) { return (dir_ / leaf).string(); }

  fs::path dir_;
};

TEST_F(TraceFileTest, RecordHasBlankLineHeaderMessageAndHexValues) {
  CTraceFile trace("TraceFileLogName_test", &testLookup);
  gName = path("a.log");
  trace.write("After SCardConnect, rv = ") << uint32_t{0x8010002E} << " cmd " << uint8_t{27}
                                           << " zero " << 0;
  EXPECT_EQ(gAskedKey, "TraceFileLogName_test");

  const std::string text = readFile(gName);
  // Line ends are CR LF on Windows (text mode).
  const std::regex record(
      "\r?\nTIME: day = [1-9][0-9]? time = [0-9]{1,2}:[0-9]{1,2}:[0-9]{1,2}:[0-9]{1,3} "
      "PId = [0-9a-f]+ TId = [0-9a-f]+ \r?\n"
      "After SCardConnect, rv = 8010002e cmd 1b zero 0\r?\n");
  EXPECT_TRUE(std::regex_match(text, record)) << text;
}

TEST_F(TraceFileTest, NoSettingWritesNothingAndCreatesNoFile) {
  CTraceFile trace("k", &testLookup);
  trace.write("dropped") << 1;
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(TraceFileTest, AppendsToAnExistingFile) {
  gName = path("append.log");
  { std::ofstream(gName, std::ios::binary) << "earlier\n"; }
  CTraceFile trace("k", &testLookup);
  trace.write("later");
  const std::string text = readFile(gName);
  EXPECT_EQ(text.rfind("earlier\n", 0), 0u) << text;
  EXPECT_NE(text.find("later"), std::string::npos);
}

TEST_F(TraceFileTest, FollowsTheSettingOnEveryRecord) {
  CTraceFile trace("k", &testLookup);
  trace.write("off before");
  gName = path("first.log");
  trace.write("one");
  gName = path("second.log");
  trace.write("two");
  gName.clear();
  trace.write("off after");
  gName = path("first.log");
  trace.write("three");

  const std::string first = readFile(path("first.log"));
  const std::string second = readFile(path("second.log"));
  EXPECT_NE(first.find("one"), std::string::npos);
  EXPECT_NE(first.find("three"), std::string::npos);
  EXPECT_EQ(first.find("two"), std::string::npos);
  EXPECT_NE(second.find("two"), std::string::npos);
  EXPECT_EQ(first.find("off"), std::string::npos);
  EXPECT_EQ(second.find("off"), std::string::npos);
}

TEST_F(TraceFileTest, UnopenableFileIsSkippedUntilTheNameChanges) {
  CTraceFile trace("k", &testLookup);
  gName = path("missing-dir/x.log");
  trace.write("lost");
  gName = path("ok.log");
  trace.write("kept");
  EXPECT_NE(readFile(gName).find("kept"), std::string::npos);
}

// logrotate moves the file away (or removes it) and the writer keeps the same name: the
// next record goes to the file now at the path, not into the one moved away. The path is
// looked at once per millisecond, so each change is given a few.
TEST_F(TraceFileTest, ARotatedOrRemovedFileIsFollowedByANewOne) {
  CTraceFile trace("k", &testLookup);
  gName = path("rotated.log");
  trace.write("first");
  fs::rename(gName, path("rotated.log.1"));
  os::sleepMilliseconds(5);
  trace.write("second");
  fs::remove(gName);
  os::sleepMilliseconds(5);
  trace.write("third");
  { std::ofstream(gName, std::ios::binary | std::ios::trunc) << "replaced\n"; }
  os::sleepMilliseconds(5);
  trace.write("fourth");

  const std::string moved = readFile(path("rotated.log.1"));
  EXPECT_NE(moved.find("first"), std::string::npos);
  EXPECT_EQ(moved.find("second"), std::string::npos) << moved;
  const std::string now = readFile(gName);
  EXPECT_EQ(now.rfind("replaced\n", 0), 0u) << now;
  EXPECT_NE(now.find("fourth"), std::string::npos) << now;
  EXPECT_EQ(now.find("third"), std::string::npos);
}

// A record longer than the bound keeps its beginning and says how much it left out; the
// next record is whole again.
TEST_F(TraceFileTest, ARecordOverTheBoundIsCutAndMarked) {
  CTraceFile trace("k", &testLookup);
  gName = path("long.log");
  const std::string longText(100000, 'x');
  trace.write("long ") << longText << " end";
  trace.write("short ") << 1;

  std::string text = readFile(gName);
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());  // Windows' line ends
  const size_t second = text.find("\nTIME: ", 1);
  ASSERT_NE(second, std::string::npos);
  const std::string first = text.substr(0, second);
  EXPECT_LE(first.size(), CTraceFile::kMaxRecordBytes);
  const size_t header = first.find(" \n") + 2;
  std::smatch mark;
  const std::string tail = first.substr(first.size() - 64);
  ASSERT_TRUE(std::regex_search(tail, mark, std::regex("x \\[record cut: ([0-9]+) bytes left out\\]\n$")))
      << tail;
  const size_t kept = first.size() - header - mark.length(0) + 1;  // the x before the mark
  EXPECT_EQ(kept + std::stoul(mark[1]), std::string("long ").size() + longText.size() + 4);
  EXPECT_NE(text.find("\nshort 1\n", second), std::string::npos);
}

// A folder at the path is no file to write: nothing is written, and nothing breaks.
TEST_F(TraceFileTest, AFolderAtThePathIsNotWritten) {
  CTraceFile trace("k", &testLookup);
  fs::create_directories(path("folder.log"));
  gName = path("folder.log");
  trace.write("nowhere") << 1;
  EXPECT_TRUE(fs::is_empty(path("folder.log")));
}

TEST_F(TraceFileTest, FirstRecordGoesOnceBeforeTheFirstRecordThatReachesAFile) {
  CTraceFile trace("k", &testLookup);
  trace.setFirstRecord("vexVCClientSC version 9.8.7");
  trace.write("off");
  gName = path("missing-dir/x.log");
  trace.write("lost");
  gName = path("first.log");
  trace.write("one ") << 26;
  trace.write("two");
  gName = path("second.log");
  trace.write("three");

  std::string first = readFile(path("first.log"));
  std::erase(first, '\r');  // text mode on Windows
  first = std::regex_replace(first, std::regex("\nTIME: [^\n]* \n"), "|");
  EXPECT_EQ(first, "|vexVCClientSC version 9.8.7\n|one 1a\n|two\n");
  // Once per writer: a file opened later gets no second one.
  EXPECT_EQ(readFile(path("second.log")).find("version"), std::string::npos);
}

TEST_F(TraceFileTest, RecordsFromEightThreadsNeverInterleave) {
  CTraceFile trace("k", &testLookup);
  gName = path("threads.log");
  constexpr int kThreads = 8, kRecords = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&trace, t] {
      for (int r = 0; r < kRecords; ++r)
        trace.write("thread ") << t << " record " << r << " end";
    });
  }
  for (auto& thread : threads) thread.join();

  std::ifstream in(gName);
  std::string line;
  std::vector<int> next(kThreads, 0);
  int records = 0;
  const std::regex message("thread ([0-7]) record ([0-9a-f]+) end\r?");
  while (std::getline(in, line)) {
    if (line.empty() || line == "\r") {
      ASSERT_TRUE(std::getline(in, line));
      ASSERT_EQ(line.rfind("TIME: ", 0), 0u) << line;
      ASSERT_TRUE(std::getline(in, line));
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, message)) << line;
      const int t = std::stoi(m[1]);
      EXPECT_EQ(std::stoi(m[2], nullptr, 16), next[t]++) << "records of one thread out of order";
      ++records;
    } else {
      FAIL() << "stray line: " << line;
    }
  }
  EXPECT_EQ(records, kThreads * kRecords);
}

// A thread that leaves its record unfinished: it returns inside it, or waits there until
// it is ended by force.
struct UnfinishedRecord {
  CTraceFile* trace;
  os::Handle inside;  // set once the record has begun
  bool returnInside;
};

uint32_t leaveARecordUnfinished(void* argument) {
  auto* task = static_cast<UnfinishedRecord*>(argument);
  // Never destroyed, so the record never ends; static storage, so that nothing leaks.
  alignas(TraceRecord) static unsigned char storage[sizeof(TraceRecord)];
  ::new (static_cast<void*>(storage)) TraceRecord(task->trace->write("unfinished"));
  os::setEvent(task->inside);
  while (!task->returnInside) os::sleepMilliseconds(1000);
  return 0;
}

uint32_t writeOneRecord(void* trace) {
  static_cast<CTraceFile*>(trace)->write("after ") << 1;
  return 0;
}

TEST_F(TraceFileTest, ARecordLeftUnfinishedByItsThreadDoesNotBlockLaterRecords) {
  static const struct {
    const char* how;
    bool returnInside;
  } cases[] = {
      {"the thread returns inside its record", true},
#ifdef _WIN32  // POSIX cannot end a thread by force: it only gives it up
      {"the thread is ended by force inside its record", false},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    CTraceFile trace("k", &testLookup);
    gName = path(c.returnInside ? "returned.log" : "terminated.log");
    UnfinishedRecord task{&trace, os::createEvent(), c.returnInside};
    os::Handle thread = os::createThread(&leaveARecordUnfinished, &task);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(os::waitForSingleObject(task.inside, 5000), os::WaitResult::Signalled);
    if (!c.returnInside) os::terminateThread(thread, 0);
    ASSERT_EQ(os::waitForSingleObject(thread, 5000), os::WaitResult::Signalled);

    os::Handle writer = os::createThread(&writeOneRecord, &trace);
    ASSERT_NE(writer, nullptr);
    if (os::waitForSingleObject(writer, 5000) != os::WaitResult::Signalled) {
      // The writer stays blocked for ever, and so would every later record of the process.
      ADD_FAILURE() << "a later record blocks behind the unfinished one";
      std::fflush(stdout);
      std::_Exit(1);
    }
    const std::string text = readFile(gName);
    EXPECT_NE(text.find("unfinished"), std::string::npos);
    EXPECT_NE(text.find("\nafter 1"), std::string::npos) << text;
    os::closeHandle(writer);
    os::closeHandle(thread);
    os::closeHandle(task.inside);
  }
}

}  // namespace
