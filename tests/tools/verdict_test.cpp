// The verdict: which finding of a session gives which exit status and line.
#include "tools/vexcard-probe/verdict.h"

#include <gtest/gtest.h>

namespace probe {
namespace {

constexpr uint32_t kNoService = 0x8010001D;
constexpr uint32_t kNoReaders = 0x8010002E;
constexpr uint32_t kInternalError = 0x80100001;

// A session that reached the readers: the client started, a context, two readers.
SessionResult reachedReaders() {
  SessionResult s;
  s.clientStarted = true;
  s.contextAsked = true;
  s.contextResult = 0;
  s.listAsked = true;
  s.listResult = 0;
  s.listed = {"R0", "R1"};
  s.monitorReaders = 2;
  return s;
}

TEST(ProbeVerdict, EachFindingHasItsStatusAndLine) {
  const PcscLibrary loadable{"libpcsclite.so.1", true, ""};
  const PcscLibrary missing{"libpcsclite.so.1", false, "libpcsclite.so.1: cannot open shared object file"};
  const std::string service = pcscServiceName();

  SessionResult faulty = reachedReaders();
  faulty.faults = {"message 3 (class 1, command 1) got 2 replies", "another"};
  SessionResult noService = reachedReaders();
  noService.contextResult = kNoService;
  noService.listAsked = false;
  noService.listResult.reset();
  SessionResult hung = noService;
  hung.contextResult.reset();
  SessionResult refused = noService;
  refused.contextResult = kInternalError;
  SessionResult noReaders = reachedReaders();
  noReaders.listResult = kNoReaders;
  noReaders.listed.clear();
  noReaders.monitorReaders.reset();
  SessionResult noCard = reachedReaders();
  SessionResult answered = reachedReaders();
  answered.readersWithCard = {"R1"};
  answered.cards = answered.apduTried = answered.apduAnswered = 1;
  answered.answeringReader = "R1";
  SessionResult mute = reachedReaders();
  mute.readersWithCard = {"R0"};
  mute.cardFailure = "CONNECT on \"R0\" answered SCARD_W_UNRESPONSIVE_CARD (0x80100066)";

  static const struct {
    const char* what;
    const SessionResult* session;
    const PcscLibrary* pcsc;
    bool noCard;
    int status;
    const char* name;
    std::string text;
  } cases[] = {
      {"faults", &faulty, &loadable, false, 1, "channel_misbehaved",
       "the channel misbehaved: message 3 (class 1, command 1) got 2 replies (and 1 more)"},
      {"no service", &noService, &loadable, false, 3, "pcsc_service_not_running",
       "PC/SC service not running: start " + service},
      {"no library", &noService, &missing, false, 3, "pcsc_library_not_loadable",
       "PC/SC library not loadable: libpcsclite.so.1: cannot open shared object file"},
      {"hung service", &hung, &loadable, false, 3, "pcsc_service_failed",
       "PC/SC service did not answer SCardEstablishContext: it hangs; restart " + service},
      {"refused context", &refused, &loadable, false, 3, "pcsc_service_failed",
       "PC/SC service failed: SCardEstablishContext answered SCARD_F_INTERNAL_ERROR (0x80100001)"},
      {"no readers", &noReaders, &loadable, false, 4, "no_readers",
       "no smart-card reader: " + service + " runs but lists none; attach a reader"},
      {"no readers, no card asked", &noReaders, &loadable, true, 4, "no_readers",
       "no smart-card reader: " + service + " runs but lists none; attach a reader"},
      {"no card", &noCard, &loadable, false, 5, "no_card", "no card: the reader(s) \"R0\", \"R1\" hold no card; insert one"},
      {"no card asked", &noCard, &loadable, true, 0, "ok",
       "OK: the channel works and the PC/SC service lists 2 reader(s): \"R0\", \"R1\""},
      {"card answered", &answered, &loadable, false, 0, "ok", "OK: the channel works and the card in \"R1\" answered"},
      {"card mute", &mute, &loadable, false, 5, "card_not_answering",
       "no card answered: CONNECT on \"R0\" answered SCARD_W_UNRESPONSIVE_CARD (0x80100066)"},
  };
  for (const auto& c : cases) {
    const Verdict verdict = decideVerdict(*c.session, *c.pcsc, c.noCard);
    EXPECT_EQ(verdict.exitStatus, c.status) << c.what;
    EXPECT_EQ(verdict.name, c.name) << c.what;
    EXPECT_EQ(verdict.text, c.text) << c.what;
  }
}

TEST(ProbeVerdict, ReadersCountsTheListThenTheMonitor) {
  SessionResult s = reachedReaders();
  EXPECT_EQ(s.readers(), 2u);
  s.listResult = kNoReaders;
  EXPECT_EQ(s.readers(), 0u);  // "readers 0", not unknown
  s.listResult.reset();
  s.monitorReaders = 1;
  EXPECT_EQ(s.readers(), 1u);
  s.monitorReaders.reset();
  EXPECT_EQ(s.readers(), std::nullopt);
}

TEST(ProbeVerdict, ALibraryThatFailsIsStatusTwo) {
  const Verdict verdict = libraryFailed("cannot load /x.so: no such file");
  EXPECT_EQ(verdict.exitStatus, 2);
  EXPECT_EQ(verdict.name, "library_failed");
  EXPECT_EQ(verdict.text, "the library could not be loaded or refused the channel: cannot load /x.so: no such file");
}

}  // namespace
}  // namespace probe
