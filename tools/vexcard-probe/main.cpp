// vexcard-probe: plays the server side of the "VEXCARD" channel against the built
// library, loaded as an RDP client loads it, and shows what the channel sees (readers,
// cards, states and an APDU exchange) and what stands around it (the settings source and
// the tracing, the PC/SC library, where the clients look for the plugin). Ends with one
// verdict line and its exit status (verdict.h); the options are in options.cpp's usage.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tools/vexcard-probe/explain_trace.h"
#include "tools/vexcard-probe/host_check.h"
#include "tools/vexcard-probe/options.h"
#include "tools/vexcard-probe/pcsc_names.h"
#include "tools/vexcard-probe/rdp_client.h"
#include "tools/vexcard-probe/report.h"
#include "tools/vexcard-probe/session.h"
#include "tools/vexcard-probe/verdict.h"
#include "vex_version.h"

#ifndef VEX_PROBE_DEFAULT_LIBRARY
#define VEX_PROBE_DEFAULT_LIBRARY "vexVCClientSC"
#endif

namespace probe {
namespace {

extern "C" void onInterrupt(int) { interruptSession(); }

void reportSurroundings(Output& out, const PcscLibrary& pcsc, int& hostProblems) {
  const SettingsReport settings = reportSettings();
  std::string stores;
  std::vector<JsonObject> storeList;
  for (const Store& store : settings.stores) {
    stores += (stores.empty() ? "" : ", ") + (store.scope == "file" ? "" : store.scope + " ") + store.location;
    storeList.push_back(JsonObject().text("scope", store.scope).text("location", store.location));
  }
  out.emit(record("settings").text("source", settings.source).objects("stores", storeList),
           "settings: " + (settings.source == "file" ? std::string("settings file") : settings.source) + " (" + stores + ")");
  JsonObject tracing = record("tracing");
  tracing.boolean("on", settings.tracing);
  if (settings.tracing) tracing.text("file", settings.traceFile);
  else tracing.null("file");
  tracing.boolean("folder_missing", settings.traceFolderMissing);
  std::string text = settings.tracing ? "tracing: on, to " + settings.traceFile
                                      : "tracing: off (TraceFileLogName_vexVCClientSC is not set)";
  if (settings.traceFolderMissing) text += ", but its folder does not exist: nothing is written";
  out.emit(tracing, text);

  JsonObject library = record("pcsc_library");
  library.text("name", pcsc.name).boolean("loadable", pcsc.loadable);
  if (pcsc.loadable) library.null("error");
  else library.text("error", pcsc.error);
  out.emit(library, "PC/SC library: " + pcsc.name + (pcsc.loadable ? " loads" : " does not load: " + pcsc.error));

  for (const Finding& finding : checkHostClients()) {
    hostProblems += finding.problem ? 1 : 0;
    JsonObject json = record("host");
    json.text("check", finding.check).boolean("problem", finding.problem).text("text", finding.text).merge(finding.fields);
    out.emit(json, std::string(finding.problem ? "host PROBLEM: " : "host: ") + finding.text);
  }
}

void reportEnd(Output& out, const Verdict& verdict, const SessionResult* session, int hostProblems) {
  JsonObject summary = record("summary");
  summary.text("verdict", verdict.name).integer("exit_status", verdict.exitStatus).text("text", verdict.text)
      .boolean("channel_ok", session != nullptr && session->faults.empty()).integer("host_problems", hostProblems);
  if (session != nullptr) {
    const SessionResult& s = *session;
    summary.integer("messages", s.messages).integer("replies", s.replies).boolean("client_started", s.clientStarted);
    if (s.contextResult) summary.integer("service_result", *s.contextResult).text("service_result_name", resultName(*s.contextResult));
    else summary.null("service_result").null("service_result_name");
    if (s.readers()) summary.integer("readers", static_cast<int64_t>(*s.readers()));
    else summary.null("readers");
    summary.integer("cards", s.cards).integer("apdu_tried", s.apduTried).integer("apdu_answered", s.apduAnswered)
        .integer("unanswered", s.unanswered);

    std::string text = s.faults.empty() ? "channel OK" : "CHANNEL MISBEHAVED";
    text += "; " + std::to_string(s.messages) + " messages, " + std::to_string(s.replies) + " replies";
    text += "; client " + std::string(s.clientStarted ? "started" : "not started");
    if (s.contextResult) text += "; service " + std::string(resultName(*s.contextResult));
    text += "; readers " + (s.readers() ? std::to_string(*s.readers()) : std::string("unknown"));
    text += "; cards " + std::to_string(s.cards) + "; APDU exchanges " + std::to_string(s.apduAnswered) + "/" +
            std::to_string(s.apduTried) + " answered";
    if (s.unanswered != 0) text += "; " + std::to_string(s.unanswered) + " request(s) unanswered";
    if (!out.json()) out.emit({}, "summary: " + text);
  }
  std::string line = "verdict: " + verdict.text;
  if (hostProblems > 0) line += " (" + std::to_string(hostProblems) + " host problem(s) above)";
  out.emit(summary, line);
}

int explain(const Options& options) {
  std::ifstream trace(options.explainTrace, std::ios::binary);
  if (!trace) {
    std::fprintf(stderr, "vexcard-probe: cannot read the trace file '%s'\n", options.explainTrace.c_str());
    return 1;
  }
  Output out(options.json);
  if (explainTrace(trace, out) == 0) {
    std::fprintf(stderr, "vexcard-probe: '%s' holds no trace record\n", options.explainTrace.c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace probe

int main(int argc, char** argv) {
  using namespace probe;
  Options options;
  options.library = VEX_PROBE_DEFAULT_LIBRARY;
  std::string error;
  switch (parseArguments(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
    case Command::BadUsage:
      std::fprintf(stderr, "vexcard-probe: %s\nTry 'vexcard-probe --help'.\n", error.c_str());
      return 64;
    case Command::Help:
      std::fputs(usageText(VEX_PROBE_DEFAULT_LIBRARY).c_str(), stdout);
      return 0;
    case Command::Version:
      std::puts("vexcard-probe " VEX_VERSION);
      return 0;
    case Command::ExplainTrace:
      return explain(options);
    case Command::Run:
      break;
  }
  std::signal(SIGINT, onInterrupt);
  Output out(options.json);
  out.emit(record("probe").text("version", VEX_VERSION).text("library", options.library),
           "vexcard-probe " VEX_VERSION ": library " + options.library);
  const PcscLibrary pcsc = checkPcscLibrary();
  int hostProblems = 0;
  reportSurroundings(out, pcsc, hostProblems);

  RdpClient client;
  if (!client.connect(options.library, error)) {
    const Verdict verdict = libraryFailed(error);
    reportEnd(out, verdict, nullptr, hostProblems);
    return verdict.exitStatus;
  }
  out.note("channel VEXCARD registered, connected and opened");
  const SessionResult session = runSession(client, out, options);
  client.disconnect();
  const Verdict verdict = decideVerdict(session, pcsc, options.noCard);
  reportEnd(out, verdict, &session, hostProblems);
  return verdict.exitStatus;
}
