// A host that leaves in the middle of a session: it loads the built library as an RDP
// client does, connects, adds two clients with a context each and starts the status
// monitor, then, without a disconnect event,
//   exit_host <library> exit          calls exit(), or
//   exit_host <library> unload        unloads the library, then returns from main, or
//   exit_host <library> unload-hung   unloads it while the PC/SC service does not answer,
//                                     with a worker and the monitor inside its calls (the
//                                     WinSCard double's calls hung under Wine, the rig's
//                                     pcscd stopped with SIGSTOP elsewhere), then lets the
//                                     service go on and runs a while: what the library
//                                     left inside those calls must not run into its
//                                     unloaded code.
// The library must let the process end promptly and cleanly: exit code 0 and no sanitizer
// report. The time from the leaving step until the library's statics are gone must stay
// under 2 s; it is measured here where the platform runs those statics before the
// process's own last exit handler (POSIX exit, and every unload); a hang shows as the
// test's timeout.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channel/protocol.h"
#include "hosts/rdp/rdp_abi.h"
#include "platform/library.h"
#include "tests/hosts/rdp_host.h"

#ifndef _WIN32
#include <signal.h>
#endif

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

// Stops (true) or lets go on (false) the PC/SC service: the WinSCard double's calls under
// Wine, the rig's pcscd elsewhere. False when there is no such service to stop.
bool hangTheService(os::SharedLibrary& service, bool hang) {
#ifdef _WIN32
  using SetHungCalls = void (*)(uint32_t);
  auto set = reinterpret_cast<SetHungCalls>(service.symbol("vexDoubleSetHungCalls"));
  if (set == nullptr) return false;
  set(hang ? 0x3FFFu : 0u);
  return true;
#else
  (void)service;
  const char* pid = std::getenv("VEX_PCSCD_PID");
  return pid != nullptr && kill(static_cast<pid_t>(std::atoi(pid)), hang ? SIGSTOP : SIGCONT) == 0;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 3 ? argv[2] : "";
  if (mode != "exit" && mode != "unload" && mode != "unload-hung") {
    std::fprintf(stderr, "usage: exit_host <library> exit|unload|unload-hung\n");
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

  const bool hung = mode == "unload-hung";
  if (hung) {
    if (!hangTheService(service, true)) {
      std::fprintf(stderr, "exit_host: no service to stop\n");
      return 2;
    }
    // A worker goes into a call that does not return; the monitor's wait ends by its
    // timeout (or does not), and the listing after it does not return.
    deliver(wireMessage(CLS_SCARD, CMD_REQUEST_SCARD_ESTABLISH_CONTEXT, 5, {Bytes{2, 0, 0, 0}}), "exit_host");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }

  gLeaving = true;
  gLeft = Clock::now();
  if (mode == "exit") std::exit(0);
  library.reset();
  checkLeavingTime();
  gLeaving = false;
  if (hung) {
    hangTheService(service, false);
    // The calls return; nothing of the unloaded library may run then.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    std::printf("exit_host: the service answered again after the unload\n");
  }
  return 0;
}
