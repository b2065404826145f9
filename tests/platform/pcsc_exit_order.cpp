// The PC/SC binding outlives every engine: at process exit the engines' last calls
// (releasing contexts, cancelling the monitor's wait) still reach the service.
//   pcsc_exit_order <stand-in for pcsc-lite>
// A holder made at first use, before the binding's first call (as the adapters' connection
// lists are made at the host's first entry call, before any PC/SC call), calls the service
// from its destructor as the statics go. The call must reach the stand-in and answer its
// result; a binding destroyed before the holder would answer SCARD_E_NO_SERVICE.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>

#include "platform/pcsc.h"
#include "tests/platform/fake_pcsclite.h"

namespace {

FakePcscLite* gScript = nullptr;

struct LastCaller {
  ~LastCaller() {
    const int before = gScript->calls;
    const uint32_t result = os::pcsc::machineService().releaseContext(1);
    const bool reached = gScript->calls == before + 1 && result == 0;
    std::printf("pcsc_exit_order: the last call as the statics go %s (result %x)\n",
                reached ? "reached the service" : "did not reach the service", result);
    std::fflush(stdout);
    if (!reached) _exit(1);
  }
};

LastCaller& lastCaller() {
  static LastCaller holder;
  return holder;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pcsc_exit_order <stand-in for pcsc-lite>\n");
    return 2;
  }
  void* fake = dlopen(argv[1], RTLD_NOW);  // kept loaded, as the binding keeps it
  const auto script =
      fake != nullptr ? reinterpret_cast<FakePcscLite* (*)()>(dlsym(fake, "vexFakePcscLite"))
                      : nullptr;
  if (script == nullptr) {
    std::fprintf(stderr, "pcsc_exit_order: cannot load %s\n", argv[1]);
    return 2;
  }
  gScript = script();
  *gScript = FakePcscLite{};
  lastCaller();
  os::pcsc::useLibraryForTests(argv[1]);  // the binding's first use, after the holder
  uint32_t context = 0;
  if (os::pcsc::machineService().establishContext(os::pcsc::kScopeSystem, context) != 0) {
    std::fprintf(stderr, "pcsc_exit_order: the stand-in does not answer\n");
    return 2;
  }
  return 0;  // the statics go
}
