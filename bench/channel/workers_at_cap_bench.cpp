// What a connection costs at its cap of client workers (Parser::kMaxClients): a server adds
// that many clients; once every worker has announced itself, the process's threads, its
// resident memory and its address space are read from /proc/self/status, before and after.
// The address space is what runs out first in a 32-bit client: each worker reserves its
// stack there (kEngineThreadStackBytes), whatever it touches of it.
//
// glibc gives threads that allocate malloc arenas of their own, 64 MiB of address space
// each on 64-bit systems (reserved, hardly used): that is the C library's, not the engine's,
// and would hide the stacks, so the program keeps malloc to one arena.
//
// Prints workers_at_cap, threads_at_cap (the process's, this program's main thread
// included), rss_at_cap_kib, rss_per_worker_kib and address_space_per_worker_kib.
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "channel/parser.h"
#include "channel/protocol.h"
#include "tools/vexcard-probe/wire.h"

namespace {

struct ProcessStatus {
  long threads = 0;
  long rssKib = 0;
  long sizeKib = 0;
};

ProcessStatus readStatus() {
  ProcessStatus status;
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "Threads:") in >> status.threads;
    else if (key == "VmRSS:") in >> status.rssKib;
    else if (key == "VmSize:") in >> status.sizeKib;
    in.ignore(1 << 16, '\n');
  }
  return status;
}

uint32_t announcements(Parser& parser) {
  uint32_t count = 0;
  while (!parser.outBox().isEmpty())
    if (parser.outBox().pop()->getCommand() == CMD_RESPONSE_MAINTENANCE_ADD_CLIENT) ++count;
  return count;
}

}  // namespace

int main() {
  mallopt(M_ARENA_MAX, 1);
  Parser parser;
  parser.init();
  const ProcessStatus before = readStatus();
  for (uint32_t id = 1; id <= Parser::kMaxClients; ++id) {
    const std::vector<uint8_t> add = probe::encode(CLS_MAINTENANCE, CMD_REQUEST_MAINTENANCE_ADD_CLIENT, id, {});
    parser.request(add.data(), static_cast<uint32_t>(add.size()));
  }
  uint32_t announced = 0;
  for (int i = 0; i < 10000 && announced < Parser::kMaxClients; ++i) {
    announced += announcements(parser);
    if (announced < Parser::kMaxClients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const ProcessStatus at = readStatus();
  const double workers = announced;
  std::printf("workers_at_cap: %u\n", announced);
  std::printf("threads_at_cap: %ld\n", at.threads);
  std::printf("rss_at_cap_kib: %ld\n", at.rssKib);
  std::printf("rss_per_worker_kib: %.1f\n", (at.rssKib - before.rssKib) / workers);
  std::printf("address_space_per_worker_kib: %.1f\n", (at.sizeKib - before.sizeKib) / workers);
  return announced == Parser::kMaxClients ? 0 : 1;
}
