// Every test and benchmark program gets settings stores of its own, so that nothing it
// runs reads or changes the stores of the user or the machine it runs on: each store the
// caller has not named already is put into a fresh folder, which goes when the program
// ends. (On Windows the stores are the registry itself and these names go unused.)
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/process.h"
#include "tests/support/environment.h"

namespace {

class PrivateStores {
 public:
  PrivateStores() {
    try {
      const bool userNamed = named("VEX_REGISTRY_USER_FILE");
      const bool machineNamed = named("VEX_REGISTRY_MACHINE_FILE");
      if (userNamed && machineNamed) return;
      folder_ = std::filesystem::temp_directory_path() /
                ("vex-test-stores-" + std::to_string(os::currentProcessId()));
      std::filesystem::remove_all(folder_);
      std::filesystem::create_directories(folder_);
      std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);
      if (!userNamed)
        vex::test::setEnvironment("VEX_REGISTRY_USER_FILE", (folder_ / "user.reg").string().c_str());
      if (!machineNamed)
        vex::test::setEnvironment("VEX_REGISTRY_MACHINE_FILE",
                                  (folder_ / "machine.reg").string().c_str());
    } catch (...) {
      folder_.clear();  // the program then fails on whatever it needed the stores for
    }
  }
  ~PrivateStores() {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  PrivateStores(const PrivateStores&) = delete;
  PrivateStores& operator=(const PrivateStores&) = delete;

 private:
  static bool named(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0';
  }

  std::filesystem::path folder_;
};

const PrivateStores gPrivateStores;

}  // namespace
