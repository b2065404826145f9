// Gives a test settings stores of its own: on POSIX two fresh store files in a folder of
// the test's (through VEX_REGISTRY_USER_FILE and VEX_REGISTRY_MACHINE_FILE); on Windows the
// product's keys of the test prefix's registry, removed before and after the test. The
// process-wide "already done" flags of the store are forgotten, as in a new process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/process.h"
#include "platform/registry.h"
#include "settings/manager.h"
#include "settings/registry_db.h"
#include "tests/support/environment.h"

namespace vex::test {

inline constexpr char kVendorKey[] = "SOFTWARE\\Halvern Card Systems";
inline constexpr char kProductKey[] = "SOFTWARE\\Halvern Card Systems\\Quillon Client";

// Removes the key and everything below it; answers whether it is gone.
inline bool deleteTree(os::Hive hive, const std::string& path) {
  os::RegistryKey key = nullptr;
  if (os::regOpenKey(hive, path.c_str(), os::kKeyAllAccess, key) != os::kErrorSuccess) return true;
  char name[256];
  std::string previous;
  while (true) {
    uint32_t size = sizeof name;
    if (os::regEnumKey(key, 0, name, size) != os::kErrorSuccess) break;
    // A name without a narrow form comes back with "?" in it and cannot be opened or
    // deleted by that name: the same first sub-key again means it stays.
    if (name == previous || !deleteTree(hive, path + "\\" + name)) break;
    previous = name;
  }
  os::regCloseKey(key);
  const size_t slash = path.rfind('\\');
  os::RegistryKey parent = nullptr;
  const std::string parentPath = slash == std::string::npos ? "" : path.substr(0, slash);
  if (os::regOpenKey(hive, parentPath.c_str(), os::kKeyAllAccess, parent) != os::kErrorSuccess)
    return false;
  const uint32_t result = os::regDeleteKey(parent, path.substr(slash + 1).c_str());
  os::regCloseKey(parent);
  return result == os::kErrorSuccess;
}

class RegistrySandbox {
 public:
  RegistrySandbox() {
    static unsigned counter = 0;
    folder_ = std::filesystem::temp_directory_path() /
              ("vex-registry-" + std::to_string(os::currentProcessId()) + "-" +
               std::to_string(counter++));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);
    setEnvironment("VEX_REGISTRY_USER_FILE", userStore().c_str());
    setEnvironment("VEX_REGISTRY_MACHINE_FILE", machineStore().c_str());
    wipe();
  }
  ~RegistrySandbox() {
    wipe();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  RegistrySandbox(const RegistrySandbox&) = delete;
  RegistrySandbox& operator=(const RegistrySandbox&) = delete;

  // The POSIX store files (unused on Windows).
  std::string userStore() const { return (folder_ / "user.reg").string(); }
  std::string machineStore() const { return (folder_ / "machine.reg").string(); }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  static void wipe() {
    deleteTree(os::Hive::CurrentUser, kVendorKey);
    deleteTree(os::Hive::LocalMachine, kVendorKey);
    vexRegistryDb::forgetUserKeysCreated();
    CVexDbManager::forgetPolicy();
  }

  std::filesystem::path folder_;
};

}  // namespace vex::test
