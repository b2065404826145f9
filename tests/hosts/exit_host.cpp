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
#include "tests/hosts/rdp_host.h"

namespace {

using Clock = std::chrono::steady_clock;
using vex::test::Bytes;
using vex::test::wireMessage;
namespace host = vex::test::host;

constexpr auto kBound = std::chrono::milliseconds(2000);
Clock::time_point gLeft;
bool gLeaving = false;
using host::deliver;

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
  rdp::EntryPoints table = host::entryPoints();
  if (entry == nullptr || entry(&table) != 1 || host::gInitEvent == nullptr) return 2;
  host::initEvent(rdp::CHANNEL_EVENT_CONNECTED);
  if (host::gOpenEvent == nullptr) return 2;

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
    deliver(wireMessage(CLS_MAINTENANCE, CMD_REQUEST_MAINTENANCE_ADD_CLIENT, client), "exit_host");
    deliver(wireMessage(CLS_SCARD, CMD_REQUEST_SCARD_ESTABLISH_CONTEXT, client, {Bytes{2, 0, 0, 0}}), "exit_host");
  }
  deliver(wireMessage(CLS_MAINTENANCE, CMD_REQUEST_MAINTENANCE_START_STATUS_CHANGE, 0), "exit_host");
  // Polls until the monitor has reported (it then waits on the service), or for 3 s where
  // there is no service to report.
  const Bytes poll = wireMessage(CLS_EMPTY, CMD_EMPTY, 0);
  bool reported = false;
  for (const auto until = Clock::now() + std::chrono::seconds(3); !reported && Clock::now() < until;) {
    reported = deliver(poll, "exit_host") == CMD_RESPONSE_SCARD_GET_STATUS_CHANGE;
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
