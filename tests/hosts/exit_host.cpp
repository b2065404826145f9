// A host that leaves in the middle of a session: it loads the built library as an RDP
// client does, connects, adds two clients with a context each and starts the status
// monitor, then, without a disconnect event,
//   exit_host <library> exit     calls exit(), or
//   exit_host <library> unload   unloads the library, then returns from main.
// The library must let the process end promptly and cleanly: exit code 0 and no sanitizer
// report. The time from the leaving step until the library's statics are gone must stay
// under 2 s; it is measured here where the platform runs those statics before the
// process's own last exit handler (POSIX exit, and every unload); a hang shows as the
// test's timeout.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channel/protocol.h"
#include "hosts/rdp/rdp_abi.h"
#include "platform/library.h"
#include "tests/hosts/wire.h"

namespace {

using Clock = std::chrono::steady_clock;
using vex::test::Bytes;
using vex::test::wireMessage;

constexpr auto kBound = std::chrono::milliseconds(2000);
void* const kInitHandle = reinterpret_cast<void*>(0x4E58);
constexpr uint32_t kOpenHandle = 3;

rdp::InitEventFn gInitEvent = nullptr;
rdp::OpenEventFn gOpenEvent = nullptr;
std::vector<std::pair<void*, Bytes>> gWrites;
Clock::time_point gLeft;
bool gLeaving = false;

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

// Delivers one message; returns the command of its reply and reports the write complete.
uint8_t deliver(const Bytes& message) {
  gWrites.clear();
  gOpenEvent(kOpenHandle, rdp::CHANNEL_EVENT_DATA_RECEIVED, const_cast<uint8_t*>(message.data()),
             static_cast<uint32_t>(message.size()), static_cast<uint32_t>(message.size()),
             rdp::CHANNEL_FLAG_ONLY);
  if (gWrites.size() != 1) {
    std::fprintf(stderr, "exit_host: %zu replies to one message\n", gWrites.size());
    std::_Exit(3);
  }
  const auto [userData, reply] = gWrites.front();
  gOpenEvent(kOpenHandle, rdp::CHANNEL_EVENT_WRITE_COMPLETE, userData, 0, 0, 0);
  return reply.size() > 1 ? reply[1] : 0;
}

// Runs last of all exit handlers: registered before the library was loaded.
void checkLeavingTime() {
  if (!gLeaving) return;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - gLeft);
  std::printf("exit_host: the library's statics were gone %lld ms after leaving\n",
              static_cast<long long>(took.count()));
  std::fflush(stdout);
  if (took >= kBound) std::_Exit(4);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[2], "exit") != 0 && std::strcmp(argv[2], "unload") != 0)) {
    std::fprintf(stderr, "usage: exit_host <library> exit|unload\n");
    return 2;
  }
  std::atexit(&checkLeavingTime);
  auto library = std::make_unique<os::SharedLibrary>();
  if (!library->open(argv[1])) {
    std::fprintf(stderr, "exit_host: %s\n", library->error().c_str());
    return 2;
  }
  using Entry = int32_t(VEX_RDP_CALL*)(rdp::EntryPoints*);
  auto entry = reinterpret_cast<Entry>(library->symbol("VirtualChannelEntry"));
  rdp::EntryPoints table{sizeof(rdp::EntryPoints), 1, &init, &open, &close, &write};
  if (entry == nullptr || entry(&table) != 1 || gInitEvent == nullptr) return 2;
  gInitEvent(kInitHandle, rdp::CHANNEL_EVENT_CONNECTED, nullptr, 0);
  if (gOpenEvent == nullptr) return 2;

  // Under Wine the library's WinSCard is the project's double (placed beside this program):
  // give it a reader with a card, so that the monitor reports and then waits in the service.
  os::SharedLibrary service;
  if (service.open("winscard.dll")) {
    using AddReader = void (*)(const char*, uint32_t, const uint8_t*, uint32_t);
    if (auto add = reinterpret_cast<AddReader>(service.symbol("vexDoubleAddReader"))) {
      static const uint8_t atr[] = {0x3B, 0x80, 0x80, 0x01, 0x01};
      add("Vex Double 0", 0x20, atr, sizeof atr);  // a card present
    }
  }

  for (uint32_t client : {5u, 6u}) {
    deliver(wireMessage(CLS_MAINTENANCE, CMD_REQUEST_MAINTENANCE_ADD_CLIENT, client));
    deliver(wireMessage(CLS_SCARD, CMD_REQUEST_SCARD_ESTABLISH_CONTEXT, client, {Bytes{2, 0, 0, 0}}));
  }
  deliver(wireMessage(CLS_MAINTENANCE, CMD_REQUEST_MAINTENANCE_START_STATUS_CHANGE, 0));
  // Polls until the monitor has reported (it then waits on the service), or for 3 s where
  // there is no service to report.
  const Bytes poll = wireMessage(CLS_EMPTY, CMD_EMPTY, 0);
  bool reported = false;
  for (const auto until = Clock::now() + std::chrono::seconds(3); !reported && Clock::now() < until;) {
    reported = deliver(poll) == CMD_RESPONSE_SCARD_GET_STATUS_CHANGE;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::printf("exit_host: monitor %s\n", reported ? "reporting" : "silent (no service)");
  std::fflush(stdout);

  gLeaving = true;
  gLeft = Clock::now();
  if (std::strcmp(argv[2], "exit") == 0) std::exit(0);
  library.reset();
  checkLeavingTime();
  gLeaving = false;
  return 0;
}
