// What unloading a module of the platform layer must do: a module whose thread was given
// up stays loaded (unloading it would pull code from under the thread); one that read the
// settings store leaves no descriptor of the store open behind it; a host thread that
// converted a text through it does not keep it loaded (nothing of it runs at that
// thread's exit).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/descriptors.h"

#ifndef GIVE_UP_MODULE_PATH
#error "GIVE_UP_MODULE_PATH names the module under test"
#endif

namespace {

namespace fs = std::filesystem;

TEST(ModuleUnload, StoreReadByTheModuleIsNotLeftOpen) {
  const fs::path store = fs::temp_directory_path() / ("vex-unload-" + std::to_string(getpid()));
  std::ofstream(store) << "REGEDIT4\n[HKEY_CURRENT_USER\\K]\n\"v\"=\"x\"\n";
  setenv("VEX_REGISTRY_USER_FILE", store.c_str(), 1);
  void* module = dlopen(GIVE_UP_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto read = reinterpret_cast<unsigned (*)()>(dlsym(module, "readAUserStoreValue"));
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read(), 0u);
  dlclose(module);
  ASSERT_EQ(dlopen(GIVE_UP_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr)
      << "the module stayed loaded: this test proves nothing then";
  EXPECT_EQ(vex::test::descriptorLeadingTo(store), -1);
  fs::remove(store);
}

TEST(ModuleUnload, HostThreadThatConvertedDoesNotKeepTheModuleLoaded) {
  void* module = dlopen(GIVE_UP_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto convert = reinterpret_cast<bool (*)()>(dlsym(module, "convertAText"));
  ASSERT_NE(convert, nullptr);
  std::mutex lock;
  std::condition_variable changed;
  bool converted = false, leave = false, result = false;
  std::thread host([&] {
    std::unique_lock<std::mutex> guard(lock);
    result = convert();
    converted = true;
    changed.notify_all();
    changed.wait(guard, [&] { return leave; });
  });
  {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return converted; });
  }
  EXPECT_TRUE(result);
  dlclose(module);
  void* again = dlopen(GIVE_UP_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_EQ(again, nullptr) << "the module stays loaded while the host thread lives";
  if (again != nullptr) dlclose(again);
  {
    std::lock_guard<std::mutex> guard(lock);
    leave = true;
  }
  changed.notify_all();
  host.join();
}

TEST(ThreadGiveUp, ModuleStaysLoadedWhileAGivenUpThreadMayRunItsCode) {
  void* module = dlopen(GIVE_UP_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto giveUp = reinterpret_cast<void (*)()>(dlsym(module, "giveUpAWaitingThread"));
  auto release = reinterpret_cast<void (*)()>(dlsym(module, "releaseTheGivenUpThread"));
  ASSERT_NE(giveUp, nullptr);
  ASSERT_NE(release, nullptr);
  giveUp();

  dlclose(module);
  void* again = dlopen(GIVE_UP_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(again, nullptr) << "the module was unloaded under its running thread";
  release();  // valid only because the module is still there
  dlclose(again);
}

}  // namespace
