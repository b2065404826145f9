// Windows: what writers killed while replacing a file left beside it goes when the
// writers' lock is next taken (a temporary name that is taken is passed over:
// files_test.cpp).
#include "platform/win32/win32.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "platform/files.h"
#include "platform/process.h"
#include "tests/xml/temp_folder.h"

namespace {

// A process of this program, started suspended: it lives, doing nothing, until it is
// killed or the test ends.
class IdleProcess {
 public:
  IdleProcess() {
    wchar_t program[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, program, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(program) + L"\" --gtest_list_tests";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    started_ = CreateProcessW(program, command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                              nullptr, nullptr, &startup, &process_) != FALSE;
  }
  ~IdleProcess() {
    if (!started_) return;
    kill();
    CloseHandle(process_.hThread);
    CloseHandle(process_.hProcess);
  }
  IdleProcess(const IdleProcess&) = delete;
  IdleProcess& operator=(const IdleProcess&) = delete;

  bool started() const { return started_; }
  std::wstring id() const { return std::to_wstring(process_.dwProcessId); }
  // As a writer is killed. The handle stays open, so the number is given to no other
  // process while the test runs.
  void kill() {
    TerminateProcess(process_.hProcess, 9);
    WaitForSingleObject(process_.hProcess, INFINITE);
  }

 private:
  PROCESS_INFORMATION process_{};
  bool started_ = false;
};

std::set<std::wstring> namesIn(const std::filesystem::path& folder) {
  std::set<std::wstring> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.insert(entry.path().filename().wstring());
  return names;
}

TEST(FilesWin32, TemporariesOfWritersThatAreGoneAreRemovedWhenTheLockIsTaken) {
  TempFolder folder;
  IdleProcess killed, living;
  ASSERT_TRUE(killed.started() && living.started());
  killed.kill();
  const std::wstring gone = killed.id();
  const std::wstring self = std::to_wstring(os::currentProcessId());
  // A killed writer's, one of a number no process has (a writer gone long ago), that one
  // written in other case (names compare without regard to case).
  const std::set<std::wstring> stale = {L"db.xml.~" + gone + L".3.tmp", L"db.xml.~2147483632.0.tmp",
                                        L"DB.XML.~2147483632.1.tmp"};
  // Kept: a living process's (this one's, the idle one's), another file's, names of
  // another form.
  const std::set<std::wstring> kept = {L"db.xml",
                                       L"db.xml.~" + self + L".999999.tmp",
                                       L"db.xml.~" + living.id() + L".0.tmp",
                                       L"other.xml.~" + gone + L".0.tmp",
                                       L"db.xml.~" + gone + L".tmp",
                                       L"db.xml.~" + gone + L".1.tmp.bak",
                                       L"db.xml.~x" + gone + L".1.tmp",
                                       L"db.xml.~99999999999.1.tmp"};
  os::FileError error;
  for (const auto* names : {&stale, &kept})
    for (const std::wstring& name : *names)
      ASSERT_TRUE(os::writeWholeFile((folder.file("") / name).wstring(), "a writer's bytes", error))
          << error.message;

  os::FileLock lock;
  ASSERT_TRUE(lock.acquire(folder.wide("db.xml"), error)) << error.message;
  lock.release();
  std::set<std::wstring> expected = kept;
  expected.insert(L"db.xml.lock");
  EXPECT_EQ(namesIn(folder.file("")), expected);
}

}  // namespace
