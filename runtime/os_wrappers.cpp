#include "runtime/os_wrappers.h"

#include <string>

#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "platform/version.h"
#include "runtime/exceptions.h"

namespace {

bool computeLegacyPlatform() {
  os::VersionInfo version{};
  if (!os::queryVersion(true, version) && !os::queryVersion(false, version)) return false;
  if (version.major >= 5) return false;
  constexpr uint32_t kPlatformNt = 2;
  return !(version.major == 4 && version.minor == 0 && version.platformId == kPlatformNt);
}

}  // namespace

bool isLegacyPlatform() {
  static const bool legacy = computeLegacyPlatform();
  return legacy;
}

os::UniqueHandle createLockMutex(const char* name) {
  const bool legacy = isLegacyPlatform();
  os::Handle mutex = nullptr;
  if (name == nullptr) {
    mutex = os::createMutex(nullptr);
  } else if (legacy) {
    const std::string fullName = std::string("VEX>") + name;
    mutex = os::createMutex(fullName.c_str());
    if (mutex == nullptr) mutex = os::openMutex(fullName.c_str());
  } else {
    const std::string fullName = std::string("Local\\VEX>") + name;
    mutex = os::createMutexForEveryone(fullName.c_str());
  }
  if (mutex == nullptr) throw COSServicesException();
  return os::UniqueHandle(mutex);
}

void waitForObject(os::Handle handle, uint32_t timeoutMs) {
  switch (os::waitForSingleObject(handle, timeoutMs)) {
    case os::WaitResult::Signalled:
    case os::WaitResult::Abandoned:
      return;
    default:
      throw COSServicesException();
  }
}

void releaseLockMutex(os::Handle handle) {
  if (!os::releaseMutex(handle)) throw COSServicesException();
}
