#include <stdlib.h>
#include <sys/stat.h>

#include "platform/posix/registry_store.h"
#include "tests/support/environment.h"

namespace vex::test {

void setEnvironment(const char* name, const char* value) {
  if (value == nullptr)
    unsetenv(name);
  else
    setenv(name, value, 1);
  // The registry takes its stores' places from the environment once; a test that names
  // other places (or another home) wants them taken again.
  os::posix::registry::forgetStoreLocations();
}

namespace {

// The modes of the files that tests make decide whether some are believed (a machine's
// settings file may be writable by its owner alone): a user's umask of 002 would make
// every one of them group-writable.
const struct UsualUmask {
  UsualUmask() { umask(022); }
} gUsualUmask;

}  // namespace

}  // namespace vex::test
