// vexcard-probe: plays the server side of the "VEXCARD" channel against the built
// library, loaded as an RDP client loads it, and shows what the channel sees: readers,
// cards, states and an APDU exchange.
//
//   vexcard-probe [--library PATH] [--apdu HEX] [--client-id N] [--timeout MS]
//                 [--watch] [--json]
//
// Exit status: 0 the channel behaved (whatever the smart-card service answered), 1 the
// channel misbehaved (a message not answered by exactly one reply, a malformed reply),
// 2 the library could not be loaded or refused the channel, 64 bad usage.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "channel/protocol.h"
#include "tools/vexcard-probe/pcsc_names.h"
#include "tools/vexcard-probe/rdp_client.h"
#include "tools/vexcard-probe/wire.h"

#ifndef VEX_PROBE_DEFAULT_LIBRARY
#define VEX_PROBE_DEFAULT_LIBRARY "vexVCClientSC"
#endif

namespace probe {
namespace {

constexpr uint32_t kScopeSystem = 2;
constexpr uint32_t kAutoAllocate = 0xFFFFFFFFu;
constexpr uint32_t kShareShared = 2;
constexpr uint32_t kProtocolsT0T1 = 3;
constexpr uint32_t kLeaveCard = 0;
constexpr uint32_t kAttrAtrString = 0x00090303;
constexpr uint32_t kNoReaders = 0x8010002E;
constexpr int kPollIntervalMs = 2;
// Between the polls that wait for a result: short, so that the figure shown is the
// engine's (the library itself waits a moment for a result about to be ready).
constexpr auto kRepollPause = std::chrono::microseconds(100);

std::atomic<bool> gInterrupted{false};
extern "C" void onInterrupt(int) { gInterrupted = true; }

struct Options {
  std::string library = VEX_PROBE_DEFAULT_LIBRARY;
  Bytes apdu = {0x00, 0xA4, 0x04, 0x00, 0x00};  // SELECT, no AID: the card's default application
  uint32_t clientId = 1;
  int timeoutMs = 5000;
  bool watch = false;
  bool json = false;
};

std::string hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", value);
  return text;
}

std::string jsonText(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
    else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
      out += escaped;
    } else out += static_cast<char>(c);
  }
  return out + "\"";
}

using Fields = std::vector<std::pair<std::string, std::string>>;

struct ReaderState {
  std::string name;
  uint32_t eventState = 0;
  Bytes atr;
};

// Everything the probe prints goes through here: a readable transcript, or one JSON
// object per line for scripts.
class Output {
 public:
  explicit Output(bool json) : json_(json) {}

  void note(const std::string& text) {
    if (json_) line("{\"type\":\"note\",\"text\":" + jsonText(text) + "}");
    else line(text);
  }

  void exchange(const std::string& request, uint32_t clientId, std::optional<double> ms, int deliveries,
                std::optional<uint32_t> result, const Fields& fields) {
    if (json_) {
      std::string out = "{\"type\":\"exchange\",\"request\":" + jsonText(request) +
                        ",\"client\":" + std::to_string(clientId);
      out += ",\"answered\":" + std::string(ms ? "true" : "false");
      if (ms) out += ",\"ms\":" + formatMs(*ms) + ",\"deliveries\":" + std::to_string(deliveries);
      if (result) out += ",\"result\":" + std::to_string(*result) + ",\"result_name\":" + jsonText(resultName(*result));
      for (const auto& [key, value] : fields) out += "," + jsonText(key) + ":" + jsonText(value);
      line(out + "}");
      return;
    }
    std::string out = request + " (client " + std::to_string(clientId) + ")";
    if (!ms) out += " -> no response";
    else {
      if (result) out += " -> " + std::string(resultName(*result)) + " (" + hex32(*result) + ")";
      else out += " -> answered";
      out += " in " + formatMs(*ms) + " ms (" + std::to_string(deliveries) +
             (deliveries == 1 ? " delivery)" : " deliveries)");
    }
    line(out);
    for (const auto& [key, value] : fields) line("    " + key + ": " + value);
  }

  void readers(const std::string& source, const std::vector<ReaderState>& readers) {
    if (json_) {
      std::string out = "{\"type\":\"readers\",\"source\":" + jsonText(source) + ",\"readers\":[";
      for (size_t i = 0; i < readers.size(); ++i) {
        const ReaderState& r = readers[i];
        out += (i ? "," : "") + std::string("{\"name\":") + jsonText(r.name) +
               ",\"state\":" + std::to_string(r.eventState) + ",\"state_names\":" +
               jsonText(stateNames(r.eventState)) + ",\"card\":" +
               ((r.eventState & kStatePresent) ? "true" : "false") + ",\"atr\":" + jsonText(hex(r.atr, "")) + "}";
      }
      line(out + "]}");
      return;
    }
    line(source + ": " + std::to_string(readers.size()) + " reader(s)");
    for (const ReaderState& r : readers) {
      line("    \"" + r.name + "\": " + stateNames(r.eventState) + " (" + hex32(r.eventState) + ")");
      if (r.eventState & kStatePresent) line("        ATR " + hex(r.atr));
    }
  }

  void summary(bool channelOk, const std::string& text) {
    if (json_) line("{\"type\":\"summary\",\"channel_ok\":" + std::string(channelOk ? "true" : "false") + ",\"text\":" + jsonText(text) + "}");
    else line("summary: " + text);
  }

 private:
  static std::string formatMs(double ms) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f", ms);
    return text;
  }
  static void line(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  bool json_;
};

bool isKnownReply(const Message& m) {
  switch (m.messageClass) {
    case CLS_EMPTY: return m.command == CMD_EMPTY && m.items.empty();
    case CLS_MAINTENANCE: return m.command == CMD_RESPONSE_MAINTENANCE_ADD_CLIENT || m.command == CMD_RESPONSE_MAINTENANCE_REMOVE_CLIENT;
    case CLS_SCARD: return m.command == CMD_RESPONSE_SCARD_GET_STATUS_CHANGE ||
                           (m.command % 2 == 1 && m.command >= CMD_RESPONSE_SCARD_BEGIN_TRANSACTION && m.command <= CMD_RESPONSE_SCARD_STATUS);
    default: return false;
  }
}

class Session {
 public:
  Session(RdpClient& client, Output& out, const Options& options)
      : client_(client), out_(out), options_(options) {}

  int run() {
    const uint32_t id = options_.clientId;
    const bool clientStarted = call("ADD_CLIENT", encode(CLS_MAINTENANCE, CMD_REQUEST_MAINTENANCE_ADD_CLIENT, id),
                                    CLS_MAINTENANCE, CMD_RESPONSE_MAINTENANCE_ADD_CLIENT, id, 2000, false)
                                   .has_value();
    if (!clientStarted) out_.note("client " + std::to_string(id) + " did not start: add-client unanswered (the library has no working client workers)");

    send(encode(CLS_MAINTENANCE, CMD_REQUEST_MAINTENANCE_START_STATUS_CHANGE, 0));
    out_.note("START_STATUS_CHANGE sent: the monitor reports reader states unasked");

    std::optional<uint32_t> context;
    std::vector<std::string> listed;
    if (clientStarted) {
      if (auto reply = call("ESTABLISH_CONTEXT", encode(CLS_SCARD, CMD_REQUEST_SCARD_ESTABLISH_CONTEXT, id, {u32Item(kScopeSystem)}),
                            CLS_SCARD, CMD_RESPONSE_SCARD_ESTABLISH_CONTEXT, id, options_.timeoutMs, true,
                            [](const Message& m, Fields& f) { if (m.items.size() > 1) f.push_back({"context", hex32(uint32_t(littleEndianValue(m.items[1])))}); })) {
        serviceResult_ = resultOf(*reply);
        if (serviceResult_ == 0 && reply->items.size() > 1) context = uint32_t(littleEndianValue(reply->items[1]));
      }
    }
    if (context) {
      if (auto reply = call("LIST_READERS", encode(CLS_SCARD, CMD_REQUEST_SCARD_LIST_READERS, id, {handleItem(*context), u32Item(kAutoAllocate)}),
                            CLS_SCARD, CMD_RESPONSE_SCARD_LIST_READERS, id, options_.timeoutMs, true,
                            [&](const Message& m, Fields& f) {
                              if (resultOf(m) != 0 || m.items.size() < 2) return;
                              listed = splitMultiString(m.items[1]);
                              std::string names;
                              for (const auto& n : listed) names += (names.empty() ? "\"" : ", \"") + n + "\"";
                              f.push_back({"readers", names.empty() ? "none" : names});
                            })) {
        (void)reply;
      }
    }

    std::optional<std::vector<ReaderState>> states = waitForReport(2500);
    if (states) out_.readers("status monitor", *states);
    else out_.note("status monitor: no report within 2.5 s (it did not start, or there is no reader)");

    std::vector<ReaderState> targets;
    if (states) {
      for (const ReaderState& r : *states)
        if (r.eventState & kStatePresent) targets.push_back(r);
    } else {
      for (const auto& name : listed) targets.push_back({name, 0, {}});
    }
    if (context)
      for (const ReaderState& reader : targets) exerciseCard(*context, reader);

    if (options_.watch) watch();

    send(encode(CLS_MAINTENANCE, CMD_REQUEST_MAINTENANCE_STOP_STATUS_CHANGE, 0));
    if (context)
      call("RELEASE_CONTEXT", encode(CLS_SCARD, CMD_REQUEST_SCARD_RELEASE_CONTEXT, id, {handleItem(*context)}),
           CLS_SCARD, CMD_RESPONSE_SCARD_RELEASE_CONTEXT, id, options_.timeoutMs, true);
    if (clientStarted)
      call("REMOVE_CLIENT", encode(CLS_SCARD, CMD_REQUEST_MAINTENANCE_REMOVE_CLIENT, id),
           CLS_MAINTENANCE, CMD_RESPONSE_MAINTENANCE_REMOVE_CLIENT, id, 2000, false);

    std::string text;
    if (faults_.empty()) text = "channel OK";
    else text = "CHANNEL MISBEHAVED: " + faults_.front() + (faults_.size() > 1 ? " (and " + std::to_string(faults_.size() - 1) + " more)" : "");
    text += "; " + std::to_string(messages_) + " messages, " + std::to_string(replies_) + " replies";
    text += "; client " + std::string(clientStarted ? "started" : "not started");
    if (serviceResult_) text += "; service " + std::string(resultName(*serviceResult_));
    text += "; readers " + (states ? std::to_string(states->size()) : listed.empty() ? std::string("unknown") : std::to_string(listed.size()));
    text += "; cards " + std::to_string(cards_) + "; APDU exchanges " + std::to_string(apduOk_) + "/" + std::to_string(apduTried_) + " answered";
    if (unanswered_ != 0) text += "; " + std::to_string(unanswered_) + " request(s) unanswered";
    out_.summary(faults_.empty(), text);
    return faults_.empty() ? 0 : 1;
  }

 private:
  using Describe = void (*)(const Message&, Fields&);

  static uint32_t resultOf(const Message& m) { return m.items.empty() ? 0xFFFFFFFFu : uint32_t(littleEndianValue(m.items[0])); }

  static std::vector<std::string> splitMultiString(const Bytes& bytes) {
    std::vector<std::string> names;
    std::string current;
    for (uint8_t b : bytes) {
      if (b != 0) current += static_cast<char>(b);
      else if (!current.empty()) names.push_back(std::move(current)), current.clear();
      else break;
    }
    return names;
  }

  void fault(const std::string& what) {
    faults_.push_back(what);
    out_.note("channel fault: " + what);
  }

  // One delivery: exactly one well-formed reply is expected.
  std::optional<Message> send(const Bytes& message) {
    ++messages_;
    std::vector<Bytes> replies = client_.deliver(message);
    replies_ += static_cast<int>(replies.size());
    if (replies.size() != 1) {
      fault("message " + std::to_string(messages_) + " (class " + std::to_string(message[0]) + ", command " +
            std::to_string(message[1]) + ") got " + std::to_string(replies.size()) + " replies");
      if (replies.empty()) return std::nullopt;
    }
    Message reply;
    const std::string problem = decode(replies.front(), reply);
    if (!problem.empty()) {
      fault("malformed reply to message " + std::to_string(messages_) + ": " + problem + " [" + hex(replies.front()) + "]");
      return std::nullopt;
    }
    if (!isKnownReply(reply)) {
      fault("reply of unknown class " + std::to_string(reply.messageClass) + " / command " + std::to_string(reply.command));
      return std::nullopt;
    }
    return reply;
  }

  // Keeps what is not the awaited response: status reports for later, anything else shown.
  void keep(const Message& m) {
    if (m.messageClass == CLS_EMPTY) return;
    if (m.messageClass == CLS_SCARD && m.command == CMD_RESPONSE_SCARD_GET_STATUS_CHANGE) {
      reports_.push_back(m);
      return;
    }
    out_.note("late or unexpected reply: class " + std::to_string(m.messageClass) + ", command " + std::to_string(m.command) +
              ", client " + std::to_string(m.clientId));
  }

  template <typename DescribeFn = Describe>
  std::optional<Message> call(const std::string& name, const Bytes& request, uint8_t cls, uint8_t cmd,
                              uint32_t clientId, int timeoutMs, bool hasResult, DescribeFn describe = nullptr) {
    const auto started = std::chrono::steady_clock::now();
    std::optional<Message> reply = send(request);
    int deliveries = 1;
    const Bytes poll = encode(CLS_EMPTY, CMD_EMPTY, 0);
    for (;;) {
      if (reply && reply->messageClass == cls && reply->command == cmd && reply->clientId == clientId) break;
      if (reply) keep(*reply);
      const double waited = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
      if (waited > timeoutMs || gInterrupted) {
        ++unanswered_;
        out_.exchange(name, clientId, std::nullopt, deliveries, std::nullopt, {});
        return std::nullopt;
      }
      std::this_thread::sleep_for(kRepollPause);
      reply = send(poll);
      ++deliveries;
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    Fields fields;
    if constexpr (!std::is_same_v<DescribeFn, Describe>) describe(*reply, fields);
    else if (describe != nullptr) describe(*reply, fields);
    out_.exchange(name, clientId, ms, deliveries, hasResult ? std::optional<uint32_t>(resultOf(*reply)) : std::nullopt,
                  fields);
    return reply;
  }

  // Decodes one status report; a report of any other shape is a channel fault.
  std::optional<std::vector<ReaderState>> readReport(const Message& m) {
    if (m.items.size() == 1) {
      const uint32_t result = resultOf(m);
      if (result == kNoReaders) return std::vector<ReaderState>{};
      out_.note("status monitor: wait failed with " + std::string(resultName(result)) + " (" + hex32(result) + ")");
      return std::nullopt;
    }
    if (m.items.size() < 2 || resultOf(m) != 0) {
      fault("malformed status report (" + std::to_string(m.items.size()) + " items)");
      return std::nullopt;
    }
    const uint64_t count = littleEndianValue(m.items[1]);
    if (m.items.size() != 2 + 5 * count) {
      fault("status report announces " + std::to_string(count) + " readers but holds " + std::to_string(m.items.size()) + " items");
      return std::nullopt;
    }
    std::vector<ReaderState> readers;
    for (uint64_t i = 0; i < count; ++i) {
      const Bytes* item = &m.items[2 + 5 * i];
      ReaderState r;
      r.name.assign(item[0].begin(), item[0].end());
      while (!r.name.empty() && r.name.back() == '\0') r.name.pop_back();
      r.eventState = uint32_t(littleEndianValue(item[2]));
      const size_t atrLength = std::min<size_t>(littleEndianValue(item[3]), item[4].size());
      r.atr.assign(item[4].begin(), item[4].begin() + atrLength);
      readers.push_back(std::move(r));
    }
    return readers;
  }

  std::optional<std::vector<ReaderState>> waitForReport(int timeoutMs) {
    const auto started = std::chrono::steady_clock::now();
    const Bytes poll = encode(CLS_EMPTY, CMD_EMPTY, 0);
    while (reports_.empty()) {
      if (std::chrono::steady_clock::now() - started > std::chrono::milliseconds(timeoutMs) || gInterrupted) return std::nullopt;
      if (auto reply = send(poll)) keep(*reply);
      if (reports_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(kPollIntervalMs * 5));
    }
    const Message report = reports_.front();
    reports_.pop_front();
    return readReport(report);
  }

  void exerciseCard(uint32_t context, const ReaderState& reader) {
    const uint32_t id = options_.clientId;
    Bytes name(reader.name.begin(), reader.name.end());
    name.push_back(0);
    auto connected = call("CONNECT", encode(CLS_SCARD, CMD_REQUEST_SCARD_CONNECT, id, {handleItem(context), name, u32Item(kShareShared), u32Item(kProtocolsT0T1)}),
                          CLS_SCARD, CMD_RESPONSE_SCARD_CONNECT, id, options_.timeoutMs, true,
                          [&](const Message& m, Fields& f) {
                            f.push_back({"reader", reader.name});
                            if (resultOf(m) != 0 || m.items.size() < 3) return;
                            f.push_back({"card", hex32(uint32_t(littleEndianValue(m.items[1])))});
                            const uint32_t protocol = uint32_t(littleEndianValue(m.items[2]));
                            f.push_back({"protocol", protocol == 1 ? "T=0" : protocol == 2 ? "T=1" : hex32(protocol)});
                            if (!reader.atr.empty()) f.push_back({"ATR (monitor)", hex(reader.atr)});
                          });
    if (!connected || resultOf(*connected) != 0 || connected->items.size() < 3) return;
    ++cards_;
    const uint32_t card = uint32_t(littleEndianValue(connected->items[1]));
    const uint32_t protocol = uint32_t(littleEndianValue(connected->items[2]));

    call("GET_ATTRIB", encode(CLS_SCARD, CMD_REQUEST_SCARD_GET_ATTRIB, id, {handleItem(card), u32Item(kAttrAtrString), u32Item(64)}),
         CLS_SCARD, CMD_RESPONSE_SCARD_GET_ATTRIB, id, options_.timeoutMs, true,
         [&](const Message& m, Fields& f) {
           f.push_back({"attribute", "0x00090303 (ATR string)"});
           if (resultOf(m) == 0 && m.items.size() > 1) f.push_back({"ATR (reader)", hex(m.items[1])});
         });

    Bytes pci = u32Item(protocol);
    putU32(pci, 8);
    ++apduTried_;
    auto sent = call("TRANSMIT", encode(CLS_SCARD, CMD_REQUEST_SCARD_TRANSMIT, id, {handleItem(card), pci, Bytes{0}, options_.apdu, u32Item(258)}),
                     CLS_SCARD, CMD_RESPONSE_SCARD_TRANSMIT, id, options_.timeoutMs, true,
                     [&](const Message& m, Fields& f) {
                       f.push_back({"APDU", hex(options_.apdu)});
                       if (resultOf(m) == 0) f.push_back({"response", m.items.size() > 1 ? hex(m.items[1]) : "(none)"});
                     });
    if (sent && resultOf(*sent) == 0) ++apduOk_;

    call("DISCONNECT", encode(CLS_SCARD, CMD_REQUEST_SCARD_DISCONNECT, id, {handleItem(card), u32Item(kLeaveCard)}),
         CLS_SCARD, CMD_RESPONSE_SCARD_DISCONNECT, id, options_.timeoutMs, true);
  }

  void watch() {
    out_.note("watching reader and card events; interrupt (Ctrl-C) to stop");
    const Bytes poll = encode(CLS_EMPTY, CMD_EMPTY, 0);
    while (!gInterrupted) {
      if (auto reply = send(poll)) keep(*reply);
      while (!reports_.empty()) {
        const Message report = reports_.front();
        reports_.pop_front();
        if (auto states = readReport(report)) out_.readers("status monitor", *states);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  RdpClient& client_;
  Output& out_;
  const Options& options_;
  std::vector<std::string> faults_;
  std::deque<Message> reports_;
  std::optional<uint32_t> serviceResult_;
  int messages_ = 0;
  int replies_ = 0;
  int unanswered_ = 0;
  int cards_ = 0;
  int apduTried_ = 0;
  int apduOk_ = 0;
};

void usage(std::FILE* to) {
  std::fputs(
      "usage: vexcard-probe [--library PATH] [--apdu HEX] [--client-id N] [--timeout MS]\n"
      "                     [--watch] [--json]\n"
      "Loads the VEXCARD channel library as an RDP client does and plays the server:\n"
      "adds a client, lists the readers, watches their states, connects to each card,\n"
      "reads its ATR, sends one APDU (default SELECT 00 A4 04 00 00) and cleans up.\n"
      "  --library PATH  the library to load (default " VEX_PROBE_DEFAULT_LIBRARY ")\n"
      "  --apdu HEX      the command APDU to send, e.g. \"00 A4 04 00 07 A0 00 00 00 03 10 10\"\n"
      "  --client-id N   the client id the probe uses (default 1)\n"
      "  --timeout MS    how long to wait for each response (default 5000)\n"
      "  --watch         keep showing reader and card events until interrupted\n"
      "  --json          one JSON object per line instead of the transcript\n"
      "Exit status: 0 channel OK, 1 channel misbehaved, 2 library not loaded or channel\n"
      "refused, 64 bad usage.\n",
      to);
}

bool parseArguments(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string text;
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      std::exit(0);
    } else if (arg == "--watch") options.watch = true;
    else if (arg == "--json") options.json = true;
    else if (arg == "--library") {
      if (!value(options.library)) return false;
    } else if (arg == "--apdu") {
      if (!value(text) || !parseHex(text, options.apdu)) return false;
    } else if (arg == "--client-id") {
      if (!value(text)) return false;
      char* end = nullptr;
      const unsigned long id = std::strtoul(text.c_str(), &end, 0);
      if (*end != 0 || id == 0 || id > 0xFFFFFFFFul) return false;
      options.clientId = static_cast<uint32_t>(id);
    } else if (arg == "--timeout") {
      if (!value(text)) return false;
      char* end = nullptr;
      const long ms = std::strtol(text.c_str(), &end, 10);
      if (*end != 0 || ms <= 0 || ms > 600000) return false;
      options.timeoutMs = static_cast<int>(ms);
    } else return false;
  }
  return true;
}

}  // namespace
}  // namespace probe

int main(int argc, char** argv) {
  using namespace probe;
  Options options;
  if (!parseArguments(argc, argv, options)) {
    usage(stderr);
    return 64;
  }
  std::signal(SIGINT, onInterrupt);
  Output out(options.json);
  out.note("library: " + options.library);

  RdpClient client;
  std::string error;
  if (!client.connect(options.library, error)) {
    out.summary(false, "could not set up the channel: " + error);
    return 2;
  }
  out.note("channel VEXCARD registered, connected and opened");
  const int status = Session(client, out, options).run();
  client.disconnect();
  return status;
}
