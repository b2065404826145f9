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
#include "tests/hosts/wire.h"

namespace {

using vex::test::Bytes;
using vex::test::wireMessage;

void* const kInitHandle = reinterpret_cast<void*>(0x4E58);
constexpr uint32_t kOpenHandle = 3;
constexpr auto kSleepAfterBroadcast = std::chrono::milliseconds(3);

rdp::InitEventFn gInitEvent = nullptr;
rdp::OpenEventFn gOpenEvent = nullptr;
std::vector<std::pair<void*, Bytes>> gWrites;

uint32_t VEX_RDP_CALL init(void** initHandle, rdp::ChannelDef* channels, int32_t, uint32_t,
                           rdp::InitEventFn event) {
  gInitEvent = event;
  channels[0].options |= rdp::CHANNEL_OPTION_INITIALIZED;
  *initHandle = kInitHandle;
  return rdp::CHANNEL_RC_OK;
}
uint32_t VEX_RDP_CALL open(void*, uint32_t* openHandle, char*, rdp::OpenEventFn event) {
  gOpenEvent = event;
  *openHandle = kOpenHandle;
  return rdp::CHANNEL_RC_OK;
}
uint32_t VEX_RDP_CALL close(uint32_t) { return rdp::CHANNEL_RC_OK; }
uint32_t VEX_RDP_CALL write(uint32_t, void* data, uint32_t length, void* userData) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  gWrites.emplace_back(userData, Bytes(bytes, bytes + length));
  return rdp::CHANNEL_RC_OK;
}

void deliver(const Bytes& message) {
  gWrites.clear();
  gOpenEvent(kOpenHandle, rdp::CHANNEL_EVENT_DATA_RECEIVED, const_cast<uint8_t*>(message.data()),
             static_cast<uint32_t>(message.size()), static_cast<uint32_t>(message.size()),
             rdp::CHANNEL_FLAG_ONLY);
  if (gWrites.size() != 1) {
    std::fprintf(stderr, "unload_host: %zu replies to one message\n", gWrites.size());
    std::_Exit(3);
  }
  gOpenEvent(kOpenHandle, rdp::CHANNEL_EVENT_WRITE_COMPLETE, gWrites.front().first, 0, 0, 0);
}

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
  rdp::EntryPoints table{sizeof(rdp::EntryPoints), 1, &init, &open, &close, &write};
  gInitEvent = nullptr;
  gOpenEvent = nullptr;
  if (entry == nullptr || entry(&table) != 1 || gInitEvent == nullptr) return false;
  gInitEvent(kInitHandle, rdp::CHANNEL_EVENT_CONNECTED, nullptr, 0);
  if (gOpenEvent == nullptr) return false;

  deliver(wireMessage(CLS_MAINTENANCE, CMD_REQUEST_MAINTENANCE_ADD_CLIENT, 5));
  deliver(wireMessage(CLS_MAINTENANCE, CMD_REQUEST_MAINTENANCE_START_STATUS_CHANGE, 0));
  deliver(wireMessage(CLS_EMPTY, CMD_EMPTY, 0));

  gInitEvent(kInitHandle, rdp::CHANNEL_EVENT_DISCONNECTED, nullptr, 0);
  gInitEvent(kInitHandle, rdp::CHANNEL_EVENT_TERMINATED, nullptr, 0);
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
