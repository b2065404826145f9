// The probe's verdict: one line a person can act on, and the exit status that goes with it.
//
//   0 ok                      the channel works and a card answered (--no-card: readers listed)
//   1 channel_misbehaved      a message without exactly one reply, a malformed reply, ...
//   2 library_failed          the library could not be loaded or refused the channel
//   3 pcsc_service_not_running, pcsc_library_not_loadable, pcsc_service_failed
//                             no PC/SC service to work with
//   4 no_readers              the service runs, no reader is attached
//   5 no_card, card_not_answering
//                             readers, but no card that answers
#pragma once

#include <string>

#include "tools/vexcard-probe/host_check.h"
#include "tools/vexcard-probe/session.h"

namespace probe {

struct Verdict {
  int exitStatus = 0;
  std::string name;  // stable, for scripts
  std::string text;
};

Verdict decideVerdict(const SessionResult& session, const PcscLibrary& pcsc, bool noCard);
Verdict libraryFailed(const std::string& why);

}  // namespace probe
