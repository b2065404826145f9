// The probe's session: the server's side of the channel played against the library (add a
// client, establish a context, list the readers, start the monitor, and for each card:
// connect, read its ATR, send the APDU, disconnect; then release and remove the client),
// every reply checked strictly, every exchange shown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/vexcard-probe/options.h"
#include "tools/vexcard-probe/rdp_client.h"
#include "tools/vexcard-probe/report.h"

namespace probe {

// What the session found, for the verdict.
struct SessionResult {
  std::vector<std::string> faults;  // the channel's: a message without exactly one reply, ...
  int messages = 0;
  int replies = 0;
  int unanswered = 0;  // requests without a response within the timeout
  bool clientStarted = false;
  bool contextAsked = false;
  std::optional<uint32_t> contextResult;  // none: no answer within the timeout
  bool listAsked = false;
  std::optional<uint32_t> listResult;
  std::vector<std::string> listed;           // what the reader list named
  std::optional<size_t> monitorReaders;      // readers in the monitor's first report
  std::vector<std::string> readersWithCard;  // in the monitor's report
  int cards = 0;                             // connected
  int apduTried = 0;
  int apduAnswered = 0;
  std::string answeringReader;  // the reader of the first card that answered
  std::string cardFailure;      // the first thing a card did not do

  // Readers the service reported: the list, else the monitor's report; none when neither
  // said.
  std::optional<size_t> readers() const;
};

SessionResult runSession(RdpClient& client, Output& out, const Options& options);

// Set from a signal handler: the session winds down.
void interruptSession();

}  // namespace probe
