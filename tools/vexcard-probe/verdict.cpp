#include "tools/vexcard-probe/verdict.h"

#include "tools/vexcard-probe/pcsc_names.h"

namespace probe {
namespace {

constexpr uint32_t kNoService = 0x8010001D;
constexpr uint32_t kServiceStopped = 0x8010001E;
constexpr uint32_t kNoReaders = 0x8010002E;

std::string named(uint32_t result) { return std::string(resultName(result)) + " (" + hex32(result) + ")"; }

std::string quotedList(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "\"" : ", \"") + name + "\"";
  return out;
}

// The service's answer to a request of the session: none at all, or a failure.
Verdict serviceFailure(const char* step, const std::optional<uint32_t>& result, const PcscLibrary& pcsc) {
  if (!result)
    return {3, "pcsc_service_failed",
            std::string("PC/SC service did not answer ") + step + ": it hangs; restart " + pcscServiceName()};
  if (*result == kNoService || *result == kServiceStopped) {
    if (!pcsc.loadable) return {3, "pcsc_library_not_loadable", "PC/SC library not loadable: " + pcsc.error};
    return {3, "pcsc_service_not_running", std::string("PC/SC service not running: start ") + pcscServiceName()};
  }
  return {3, "pcsc_service_failed", std::string("PC/SC service failed: ") + step + " answered " + named(*result)};
}

}  // namespace

Verdict libraryFailed(const std::string& why) {
  return {2, "library_failed", "the library could not be loaded or refused the channel: " + why};
}

Verdict decideVerdict(const SessionResult& s, const PcscLibrary& pcsc, bool noCard) {
  if (!s.faults.empty())
    return {1, "channel_misbehaved",
            "the channel misbehaved: " + s.faults.front() +
                (s.faults.size() > 1 ? " (and " + std::to_string(s.faults.size() - 1) + " more)" : "")};
  if (s.contextAsked && (!s.contextResult || *s.contextResult != 0))
    return serviceFailure("SCardEstablishContext", s.contextResult, pcsc);
  if (s.listAsked && (!s.listResult || (*s.listResult != 0 && *s.listResult != kNoReaders)))
    return serviceFailure("SCardListReaders", s.listResult, pcsc);
  const std::optional<size_t> readers = s.readers();
  if (readers && *readers == 0)
    return {4, "no_readers",
            std::string("no smart-card reader: ") + pcscServiceName() + " runs but lists none; attach a reader"};
  if (noCard)
    return {0, "ok", "OK: the channel works and the PC/SC service lists " + std::to_string(readers.value_or(0)) +
                         " reader(s): " + quotedList(s.listed)};
  if (s.apduAnswered > 0)
    return {0, "ok", "OK: the channel works and the card in \"" + s.answeringReader + "\" answered"};
  if (s.readersWithCard.empty() && s.cards == 0 && s.cardFailure.empty())
    return {5, "no_card", "no card: the reader(s) " + quotedList(s.listed) + " hold no card; insert one"};
  return {5, "card_not_answering", "no card answered: " + (s.cardFailure.empty() ? std::string("no APDU was sent") : s.cardFailure)};
}

}  // namespace probe
