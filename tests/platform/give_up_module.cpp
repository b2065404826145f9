// A module of the platform layer that the unload tests load and unload: it gives up a
// thread still running its code, as a worker does when the engine stops it inside a PC/SC
// call, reads a value of the user's store, as the trace writer does for each record, and
// converts a text of a code page that the C library's iconv converts.
#include <string>
#include <string_view>

#include "platform/codepage.h"
#include "platform/event.h"
#include "platform/registry.h"
#include "platform/thread.h"

namespace {
os::Handle gRelease = nullptr;

uint32_t waitForRelease(void*) {
  os::waitForSingleObject(gRelease, os::kInfinite);
  return 0;
}
}  // namespace

extern "C" __attribute__((visibility("default"))) void giveUpAWaitingThread() {
  gRelease = os::createEvent();
  os::Handle thread = os::createThread(&waitForRelease, nullptr);
  os::giveUpThread(thread);
  os::closeHandle(thread);
}

extern "C" __attribute__((visibility("default"))) void releaseTheGivenUpThread() {
  os::setEvent(gRelease);
}

extern "C" __attribute__((visibility("default"))) unsigned readAUserStoreValue() {
  uint32_t size = 0;
  return os::regGetValue(os::Hive::CurrentUser, "K", os::kKeyRead, "v", nullptr, nullptr, size);
}

extern "C" __attribute__((visibility("default"))) bool convertAText() {
  std::u16string wide;
  return os::multiByteToWide(1252, std::string_view("caf\xE9"), wide) && wide == u"caf\u00E9";
}
