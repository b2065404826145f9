// A host that unloads the library as soon as its session has ended and keeps running:
//   unload_host <library> [rounds]
// Each round loads the library, connects, adds a client (a worker thread) and starts the
// status monitor (its thread), then disconnects (which stops both threads and waits for
// them), terminates the channel, unloads the library and goes on. Once a wait for one of
// the library's threads has returned, no code of the library may run on that thread any
// more, or it runs in unmapped memory.
//
// The window is made wide: the program defines pthread_cond_broadcast, which the library's
// threads reach in place of the C library's, and on any thread but the main one it lets the
// real call wake the waiters and then sleeps before returning into the library. A thread
// that signals its end with a broadcast and still has library code to run is then still
// inside the library when the host unloads it. The library must really be gone after each
// round (checked with RTLD_NOLOAD), or the round proves nothing.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "channel/protocol.h"
#include "hosts/rdp/rdp_abi.h"
#include "tests/hosts/rdp_host.h"

namespace {

using vex::test::Bytes;
using vex::test::wireMessage;
namespace host = vex::test::host;

constexpr auto kSleepAfterBroadcast = std::chrono::milliseconds(3);

void deliver(const Bytes& message) { host::deliver(message, "unload_host"); }

bool onMainThread() { return syscall(SYS_gettid) == getpid(); }

// Loads, runs and unloads one session; false when the library could not be used.
bool runRound(const char* path) {
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "unload_host: %s\n", dlerror());
    return false;
  }
  using Entry = int32_t(VEX_RDP_CALL*)(rdp::EntryPoints*);
  auto entry = reinterpret_cast<Entry>(dlsym(library, "VirtualChannelEntry"));
  rdp::EntryPoints table = host::entryPoints();
  if (entry == nullptr || entry(&table) != 1 || host::gInitEvent == nullptr) return false;
  host::initEvent(rdp::CHANNEL_EVENT_CONNECTED);
  if (host::gOpenEvent == nullptr) return false;

  deliver(wireMessage(CLS_MAINTENANCE, CMD_REQUEST_MAINTENANCE_ADD_CLIENT, 5));
  deliver(wireMessage(CLS_MAINTENANCE, CMD_REQUEST_MAINTENANCE_START_STATUS_CHANGE, 0));
  deliver(wireMessage(CLS_EMPTY, CMD_EMPTY, 0));

  host::initEvent(rdp::CHANNEL_EVENT_DISCONNECTED);
  host::initEvent(rdp::CHANNEL_EVENT_TERMINATED);
  dlclose(library);
  return true;
}

}  // namespace

extern "C" int pthread_cond_broadcast(pthread_cond_t* condition) {
  using Broadcast = int (*)(pthread_cond_t*);
  static const auto real = reinterpret_cast<Broadcast>(dlsym(RTLD_NEXT, "pthread_cond_broadcast"));
  const int result = real(condition);
  if (!onMainThread()) std::this_thread::sleep_for(kSleepAfterBroadcast);
  return result;
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: unload_host <library> [rounds]\n");
    return 2;
  }
  const int rounds = argc == 3 ? std::atoi(argv[2]) : 40;
  int unloaded = 0;
  for (int round = 0; round < rounds; ++round) {
    if (!runRound(argv[1])) return 2;
    if (dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD) == nullptr) {
      ++unloaded;
    } else {
      std::fprintf(stderr, "unload_host: round %d: the library stayed loaded\n", round);
      return 1;
    }
    // The host goes on: a thread still in the library's code would now run into
    // unmapped memory.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::printf("unload_host: %d rounds, the library unloaded after each\n", unloaded);
  return 0;
}
