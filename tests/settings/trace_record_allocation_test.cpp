// A trace record whose file-name lookup finds the settings as the last record found them
// makes nothing on the heap, whichever store holds the setting, and with tracing on or
// off: every record of every thread runs the lookup. (A program of its own: it replaces
// the global allocation functions to count what is allocated.)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <thread>

#include "platform/files.h"
#include "runtime/trace.h"
#include "settings/file_db.h"
#include "settings/manager.h"
#include "settings/registry_db.h"
#include "tests/support/environment.h"
#include "tests/support/registry_sandbox.h"
#include "tests/xml/temp_folder.h"
#include "trace_settings/trace_lookup.h"

namespace {
std::atomic<bool> gCounting{false};
std::atomic<uint64_t> gAllocations{0};

void* allocate(std::size_t size) noexcept {
  if (gCounting.load(std::memory_order_relaxed))
    gAllocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* allocateOrThrow(std::size_t size) {
  if (void* memory = allocate(size)) return memory;
  throw std::bad_alloc();
}
}  // namespace

// Every ordinary form, so that whatever one form allocates another frees (a sanitizer's
// runtime brings its own forms and tells a mismatch).
void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

namespace {

constexpr char kKey[] = "TraceFileLogName_vexVCClientSC";

// gVexDbManager chooses its backend at its first use: made again, as in a new process.
void restartSettingsManager() {
  CVexDbManager::forgetPolicy();
  CVexFileDb::forgetUserStoreReady();
  gVexDbManager.~CVexDbManager();
  new (&gVexDbManager) CVexDbManager(0, std::wstring());
}

void setTraceName(uint8_t scope, const std::string& name) {
  vexRegistryDb db{std::wstring()};
  ASSERT_EQ(db.createKey(scope, VexKeyPath(""), false), 0u);
  ASSERT_EQ(db.setValue(scope, VexKeyPath(""), VexKeyPath(kKey), 0, vex::kTypeText, name + '\0'),
            0u);
}

TEST(TraceRecordAllocations, NoneWhileTheSettingsStayAsTheyAre) {
  constexpr auto kMargin = std::chrono::milliseconds(100);
  os::setSettledMarginNs(std::chrono::nanoseconds(kMargin).count());
  vex::bindTraceToSettings();
  TempFolder folder;
  const std::string log = folder.file("trace.log").string();
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool tracing;
  };
  const Case cases[] = {
      {"the user's store names the file", [&] { setTraceName(vex::kUserScope, log); }, true},
      {"the machine's store names it, the user's has no value",
       [&] { setTraceName(vex::kMachineScope, log); }, true},
      {"no store holds the setting", [] {}, false},
      {"the settings file names the file",
       [&] {
         folder.write("QLNClientDB.xml",
                      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<Quillon>\r\n"
                      "<TraceFileLogName_vexVCClientSC>" + log +
                          "</TraceFileLogName_vexVCClientSC>\r\n</Quillon>\r\n");
         vex::test::setEnvironment("VEX_DATABASE_PATH", folder.file("QLNClientDB.xml").c_str());
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vex::test::RegistrySandbox stores;
    c.arrange();
    restartSettingsManager();
    // The first records read the stores; once their times are settled, a record's read
    // may stand for the next ones.
    gTrace.write("read");
    std::this_thread::sleep_for(kMargin * 2);
    gTrace.write("read once settled");
    const std::string before = folder.read("trace.log");
    gAllocations = 0;
    gCounting = true;
    for (int i = 0; i < 50; ++i) gTrace.write("counted ") << i;
    gCounting = false;
    EXPECT_EQ(gAllocations.load(), 0u);
    EXPECT_EQ(folder.read("trace.log").size() > before.size(), c.tracing);
    vex::test::setEnvironment("VEX_DATABASE_PATH", nullptr);
    restartSettingsManager();
    gTrace.write("");  // closes the trace file
  }
  os::setSettledMarginNs(0);
}

}  // namespace
