// vexcard-e2e-server: the server side of an end-to-end run. Listens on 127.0.0.1 (port
// chosen by the system and written to --port-file), waits for one RDP client with the
// "VEXCARD" channel, plays the scripted session, then drops the connection in the middle
// of a second one as a failing network does, waits for the client to reconnect (it runs
// with +auto-reconnect) and checks that the channel serves again; prints "N passed, M
// failed". The exit status is 0 only when every check passed.
//
// With --virtual-card (inside tools/with-pcsc-rig.sh) the server puts the rig's virtual
// card into the first reader itself, pulls it and puts it back during the session, and
// knows its ATR and answers; --card-delay MS makes that card take MS before each answer,
// to time the channel against a card as slow as a real one. Otherwise it uses whatever
// card is in --reader.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include <freerdp/log.h>
#include <winpr/wlog.h>

#include "tests/e2e/rdp_test_server.h"
#include "tests/e2e/session.h"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: vexcard-e2e-server --cert FILE --key FILE --port-file FILE\n"
               "  [--virtual-card [--card-delay MS] | --reader NAME [--atr HEX]] [--apdu HEX]\n"
               "  [--large-data N] [--small-chunk N] [--rounds N] [--connect-timeout SECONDS]\n");
}

bool parseHex(const char* text, e2e::Bytes& out) {
  out.clear();
  std::string digits;
  for (const char* p = text; *p; ++p)
    if (*p != ' ' && *p != ':') digits += *p;
  if (digits.size() % 2) return false;
  for (size_t i = 0; i < digits.size(); i += 2) {
    char* end = nullptr;
    const std::string two = digits.substr(i, 2);
    const long v = std::strtol(two.c_str(), &end, 16);
    if (*end != 0) return false;
    out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

int finish(unsigned passed, unsigned failed) {
  std::printf("%u passed, %u failed\n", passed, failed);
  return failed == 0 && passed > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string certificate, key, portFile;
  unsigned connectTimeout = 30;
  e2e::SessionOptions options;
  bool virtualCard = false;
  uint32_t cardDelayMs = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    const char* value = hasValue ? argv[i + 1] : "";
    bool ok = hasValue;
    if (arg == "--virtual-card") {
      virtualCard = true;
      continue;
    } else if (arg == "--cert") {
      certificate = value;
    } else if (arg == "--key") {
      key = value;
    } else if (arg == "--port-file") {
      portFile = value;
    } else if (arg == "--card-delay") {
      cardDelayMs = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
      ok = ok && cardDelayMs <= 1000;
    } else if (arg == "--reader") {
      options.reader = value;
    } else if (arg == "--atr") {
      ok = ok && parseHex(value, options.atr);
    } else if (arg == "--apdu") {
      ok = ok && parseHex(value, options.apdu) && !options.apdu.empty();
    } else if (arg == "--large-data") {
      options.largeApduDataLength = std::strtoul(value, nullptr, 10);
    } else if (arg == "--small-chunk") {
      options.smallChunkSize = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
      ok = ok && options.smallChunkSize > 0;
    } else if (arg == "--rounds") {
      options.timingRounds = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
      ok = ok && options.timingRounds > 0;
    } else if (arg == "--connect-timeout") {
      connectTimeout = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "bad argument: %s\n", arg.c_str());
      usage();
      return 2;
    }
    ++i;
  }
  if (certificate.empty() || key.empty() || portFile.empty()) {
    usage();
    return 2;
  }
  // FreeRDP's own informational lines would drown the checks.
  WLog_SetLogLevel(WLog_GetRoot(), WLOG_ERROR);

  std::string problem;
  std::unique_ptr<e2e::CardSlot> card;
  if (virtualCard) {
    card = e2e::makeRigCard(cardDelayMs, problem);
    if (!card) {
      std::printf("FAIL the virtual card: %s\n", problem.c_str());
      return finish(0, 1);
    }
    if (!card->insert()) {
      std::printf("FAIL the virtual card goes into %s\n", options.reader.c_str());
      return finish(0, 1);
    }
    options.card = card.get();
    options.atr = card->atr();
    options.cardEchoes = true;
  }

  e2e::RdpTestServer server;
  if (!server.listen("127.0.0.1", 0, problem)) {
    std::printf("FAIL the server listens: %s\n", problem.c_str());
    return finish(0, 1);
  }
  {
    // Written whole under another name first, so that a reader never sees half a number.
    const std::string partial = portFile + ".part";
    std::ofstream(partial) << server.port() << "\n";
    if (std::rename(partial.c_str(), portFile.c_str()) != 0) {
      std::printf("FAIL the port is published in %s\n", portFile.c_str());
      return finish(0, 1);
    }
  }
  std::printf("listening on 127.0.0.1:%u\n", server.port());
  std::fflush(stdout);
  if (!server.acceptAndActivate(certificate, key, std::chrono::seconds(connectTimeout),
                                problem)) {
    std::printf("FAIL an RDP client connects and is activated: %s\n", problem.c_str());
    return finish(0, 1);
  }
  if (!server.openChannel("VEXCARD", problem)) {
    std::printf("FAIL the client's VEXCARD channel opens: %s\n", problem.c_str());
    server.logOff();
    return finish(0, 1);
  }
  e2e::Session session(server, options);
  session.run();

  session.leaveMidSession();
  server.dropConnection();
  std::printf("dropped the connection; waiting for the client to reconnect\n");
  std::fflush(stdout);
  if (!server.acceptAndActivate(certificate, key, std::chrono::seconds(connectTimeout),
                                problem)) {
    std::printf("FAIL the client reconnects after the connection dropped: %s\n", problem.c_str());
    return finish(session.passed(), session.failed() + 1);
  }
  if (!server.openChannel("VEXCARD", problem)) {
    std::printf("FAIL the client's VEXCARD channel opens after the reconnect: %s\n",
                problem.c_str());
    server.logOff();
    return finish(session.passed(), session.failed() + 1);
  }
  session.runAfterReconnect();
  // The client's transport errors at log-off are expected.
  WLog_SetLogLevel(WLog_GetRoot(), WLOG_FATAL);
  server.logOff();
  return finish(session.passed(), session.failed());
}
