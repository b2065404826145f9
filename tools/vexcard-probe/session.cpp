#include "tools/vexcard-probe/session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <type_traits>
#include <utility>

#include "channel/protocol.h"
#include "tools/vexcard-probe/pcsc_names.h"

namespace probe {
namespace {

constexpr uint32_t kScopeSystem = 2;
constexpr uint32_t kAutoAllocate = 0xFFFFFFFFu;
constexpr uint32_t kShareShared = 2;
constexpr uint32_t kProtocolsT0T1 = 3;
constexpr uint32_t kLeaveCard = 0;
constexpr uint32_t kAttrAtrString = 0x00090303;
constexpr uint32_t kNoReaders = 0x8010002E;
// What a reader driver answers for an attribute it does not provide (WinSCard also gives
// ERROR_NOT_SUPPORTED).
constexpr uint32_t kUnsupportedFeature = 0x80100022;
constexpr uint32_t kErrorNotSupported = 0x32;
constexpr int kPollIntervalMs = 2;
// Between the polls that wait for a result: short, so that the figure shown is the
// engine's (the library itself waits a moment for a result about to be ready).
constexpr auto kRepollPause = std::chrono::microseconds(100);

std::atomic<bool> gInterrupted{false};

struct ReaderState {
  std::string name;
  uint32_t eventState = 0;
  Bytes atr;
};

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

bool isKnownReply(const Message& m) {
  switch (m.messageClass) {
    case CLS_EMPTY: return m.command == CMD_EMPTY && m.items.empty();
    case CLS_MAINTENANCE: return m.command == CMD_RESPONSE_MAINTENANCE_ADD_CLIENT || m.command == CMD_RESPONSE_MAINTENANCE_REMOVE_CLIENT;
    case CLS_SCARD: return m.command == CMD_RESPONSE_SCARD_GET_STATUS_CHANGE ||
                           (m.command % 2 == 1 && m.command >= CMD_RESPONSE_SCARD_BEGIN_TRANSACTION && m.command <= CMD_RESPONSE_SCARD_STATUS);
    default: return false;
  }
}

uint32_t resultOf(const Message& m) { return m.items.empty() ? 0xFFFFFFFFu : uint32_t(littleEndianValue(m.items[0])); }

std::vector<std::string> splitMultiString(const Bytes& bytes) {
  std::vector<std::string> names;
  std::string current;
  for (uint8_t b : bytes) {
    if (b != 0) current += static_cast<char>(b);
    else if (!current.empty()) names.push_back(std::move(current)), current.clear();
    else break;
  }
  return names;
}

class Session {
 public:
  Session(RdpClient& client, Output& out, const Options& options)
      : client_(client), out_(out), options_(options) {}

  SessionResult run() {
    const uint32_t id = options_.clientId;
    r_.clientStarted = call("ADD_CLIENT", encode(CLS_MAINTENANCE, CMD_REQUEST_MAINTENANCE_ADD_CLIENT, id),
                            CLS_MAINTENANCE, CMD_RESPONSE_MAINTENANCE_ADD_CLIENT, id, 2000, false)
                           .has_value();
    if (!r_.clientStarted)
      fault("add-client for client " + std::to_string(id) + " got no answer: the library started no client worker");

    send(encode(CLS_MAINTENANCE, CMD_REQUEST_MAINTENANCE_START_STATUS_CHANGE, 0));
    out_.note("START_STATUS_CHANGE sent: the monitor reports reader states unasked");

    std::optional<uint32_t> context;
    if (r_.clientStarted) {
      r_.contextAsked = true;
      if (auto reply = call("ESTABLISH_CONTEXT", encode(CLS_SCARD, CMD_REQUEST_SCARD_ESTABLISH_CONTEXT, id, {u32Item(kScopeSystem)}),
                            CLS_SCARD, CMD_RESPONSE_SCARD_ESTABLISH_CONTEXT, id, options_.timeoutMs, true,
                            [](const Message& m, Fields& f) {
                              if (resultOf(m) == 0 && m.items.size() > 1)
                                f.push_back(Field::handle("context", "context", uint32_t(littleEndianValue(m.items[1]))));
                            })) {
        r_.contextResult = resultOf(*reply);
        if (*r_.contextResult == 0 && reply->items.size() > 1) context = uint32_t(littleEndianValue(reply->items[1]));
      }
    }
    if (context) {
      r_.listAsked = true;
      if (auto reply = call("LIST_READERS", encode(CLS_SCARD, CMD_REQUEST_SCARD_LIST_READERS, id, {handleItem(*context), u32Item(kAutoAllocate)}),
                            CLS_SCARD, CMD_RESPONSE_SCARD_LIST_READERS, id, options_.timeoutMs, true,
                            [&](const Message& m, Fields& f) {
                              if (resultOf(m) == kNoReaders) f.push_back(Field::list("readers", "readers", {}));
                              if (resultOf(m) != 0 || m.items.size() < 2) return;
                              r_.listed = splitMultiString(m.items[1]);
                              f.push_back(Field::list("readers", "readers", r_.listed));
                            })) {
        r_.listResult = resultOf(*reply);
      }
    }

    std::optional<std::vector<ReaderState>> states = waitForReport(2500);
    if (states) {
      showReaders(*states, false);
      r_.monitorReaders = states->size();
    } else {
      out_.note("status monitor: no report within 2.5 s (it did not start, or there is no reader)");
    }

    std::vector<ReaderState> targets;
    if (states) {
      for (const ReaderState& reader : *states)
        if (reader.eventState & kStatePresent) targets.push_back(reader);
    } else {
      for (const auto& name : r_.listed) targets.push_back({name, 0, {}});
    }
    if (states)
      for (const ReaderState& reader : targets) r_.readersWithCard.push_back(reader.name);
    if (context && !options_.noCard)
      for (const ReaderState& reader : targets) exerciseCard(*context, reader);

    if (options_.watch) watch();

    send(encode(CLS_MAINTENANCE, CMD_REQUEST_MAINTENANCE_STOP_STATUS_CHANGE, 0));
    if (context)
      call("RELEASE_CONTEXT", encode(CLS_SCARD, CMD_REQUEST_SCARD_RELEASE_CONTEXT, id, {handleItem(*context)}),
           CLS_SCARD, CMD_RESPONSE_SCARD_RELEASE_CONTEXT, id, options_.timeoutMs, true);
    if (r_.clientStarted)
      call("REMOVE_CLIENT", encode(CLS_SCARD, CMD_REQUEST_MAINTENANCE_REMOVE_CLIENT, id),
           CLS_MAINTENANCE, CMD_RESPONSE_MAINTENANCE_REMOVE_CLIENT, id, 2000, false);
    return r_;
  }

 private:
  using Describe = void (*)(const Message&, Fields&);

  void fault(const std::string& what) {
    r_.faults.push_back(what);
    out_.emit(record("fault").text("text", what), "channel fault: " + what);
  }

  // One delivery: exactly one well-formed reply is expected.
  std::optional<Message> send(const Bytes& message) {
    ++r_.messages;
    std::vector<Bytes> replies = client_.deliver(message);
    r_.replies += static_cast<int>(replies.size());
    if (replies.size() != 1) {
      fault("message " + std::to_string(r_.messages) + " (class " + std::to_string(message[0]) + ", command " +
            std::to_string(message[1]) + ") got " + std::to_string(replies.size()) + " replies");
      if (replies.empty()) return std::nullopt;
    }
    Message reply;
    const std::string problem = decode(replies.front(), reply);
    if (!problem.empty()) {
      fault("malformed reply to message " + std::to_string(r_.messages) + ": " + problem + " [" + hex(replies.front()) + "]");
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

  // `result` null: the response carries none (or there is no response).
  void showExchange(const std::string& request, uint32_t clientId, std::optional<double> ms, int deliveries,
                    const uint32_t* result, const Fields& fields, const std::string& outcome) {
    JsonObject json = record("exchange");
    json.text("request", request).integer("client", clientId).boolean("answered", ms.has_value());
    std::string text = request + " (client " + std::to_string(clientId) + ")";
    if (!ms) {
      text += " -> no response within " + std::to_string(options_.timeoutMs) + " ms";
    } else {
      json.number("ms", *ms).integer("deliveries", deliveries);
      if (result) json.integer("result", *result).text("result_name", resultName(*result));
      char figure[32];
      std::snprintf(figure, sizeof(figure), "%.2f", *ms);
      const std::string named = result ? std::string(resultName(*result)) + " (" + hex32(*result) + ")" : "answered";
      text += " -> " + (outcome.empty() ? named : outcome + ": " + named) + " in " + figure + " ms (" +
              std::to_string(deliveries) + (deliveries == 1 ? " delivery)" : " deliveries)");
    }
    for (const Field& f : fields) {
      json.merge(f.json);
      text += "\n    " + f.label + ": " + f.shown;
    }
    out_.emit(json, text);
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
        ++r_.unanswered;
        showExchange(name, clientId, std::nullopt, deliveries, nullptr, {}, {});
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
    const uint32_t result = resultOf(*reply);
    showExchange(name, clientId, ms, deliveries, hasResult ? &result : nullptr, fields, std::exchange(outcome_, {}));
    return reply;
  }

  void showReaders(const std::vector<ReaderState>& readers, bool stamped) {
    JsonObject json = record("readers");
    std::string text;
    if (stamped) {
      const Stamp stamp = now();
      json.text("time", stamp.utc);
      text = stamp.local + " ";
    }
    json.text("source", "status monitor");
    std::vector<JsonObject> list;
    text += "status monitor: " + std::to_string(readers.size()) + " reader(s)";
    for (const ReaderState& r : readers) {
      const bool card = (r.eventState & kStatePresent) != 0;
      JsonObject reader;
      reader.text("name", r.name).integer("state", r.eventState).texts("state_names", stateNameList(r.eventState))
          .integer("event_count", r.eventState >> 16).boolean("card", card).bytes("atr", r.atr);
      list.push_back(reader);
      text += "\n    " + quoted(r.name) + ": " + stateNames(r.eventState) + " (" + hex32(r.eventState) + ")";
      if (card) text += "\n        ATR " + hex(r.atr);
    }
    json.objects("readers", list);
    out_.emit(json, text);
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

  void cardFailed(const std::string& what) {
    if (r_.cardFailure.empty()) r_.cardFailure = what;
  }

  // The step's failure as the verdict tells it: its result, or that none came.
  std::string failureOf(const char* step, const ReaderState& reader, const std::optional<Message>& reply) {
    std::string text = std::string(step) + " on " + quoted(reader.name) + " ";
    if (!reply) return text + "got no answer within " + std::to_string(options_.timeoutMs) + " ms";
    return text + "answered " + resultName(resultOf(*reply)) + " (" + hex32(resultOf(*reply)) + ")";
  }

  void exerciseCard(uint32_t context, const ReaderState& reader) {
    const uint32_t id = options_.clientId;
    Bytes name(reader.name.begin(), reader.name.end());
    name.push_back(0);
    auto connected = call("CONNECT", encode(CLS_SCARD, CMD_REQUEST_SCARD_CONNECT, id, {handleItem(context), name, u32Item(kShareShared), u32Item(kProtocolsT0T1)}),
                          CLS_SCARD, CMD_RESPONSE_SCARD_CONNECT, id, options_.timeoutMs, true,
                          [&](const Message& m, Fields& f) {
                            f.push_back(Field::text("reader", "reader", reader.name));
                            if (resultOf(m) != 0 || m.items.size() < 3) return;
                            f.push_back(Field::handle("card", "card", uint32_t(littleEndianValue(m.items[1]))));
                            const uint32_t protocol = uint32_t(littleEndianValue(m.items[2]));
                            f.push_back(Field::text("protocol", "protocol", protocol == 1 ? "T=0" : protocol == 2 ? "T=1" : hex32(protocol)));
                            if (!reader.atr.empty()) f.push_back(Field::bytes("ATR (monitor)", "atr", reader.atr));
                          });
    if (!connected || resultOf(*connected) != 0 || connected->items.size() < 3) {
      cardFailed(failureOf("CONNECT", reader, connected));
      return;
    }
    ++r_.cards;
    const uint32_t card = uint32_t(littleEndianValue(connected->items[1]));
    const uint32_t protocol = uint32_t(littleEndianValue(connected->items[2]));

    call("GET_ATTRIB", encode(CLS_SCARD, CMD_REQUEST_SCARD_GET_ATTRIB, id, {handleItem(card), u32Item(kAttrAtrString), u32Item(64)}),
         CLS_SCARD, CMD_RESPONSE_SCARD_GET_ATTRIB, id, options_.timeoutMs, true,
         [&](const Message& m, Fields& f) {
           const uint32_t result = resultOf(m);
           const bool notProvided = result == kUnsupportedFeature || result == kErrorNotSupported;
           Field attribute = Field::handle("attribute", "attribute", kAttrAtrString);
           attribute.shown += " (ATR string)";
           attribute.json.text("attribute_name", "SCARD_ATTR_ATR_STRING").boolean("provided", result == 0);
           if (notProvided) {
             attribute.shown += ": the reader's driver does not provide it (virtual readers provide none)";
             outcome_ = "not provided by the reader's driver";
           }
           f.push_back(attribute);
           if (result == 0 && m.items.size() > 1) f.push_back(Field::bytes("ATR (reader)", "atr", m.items[1]));
         });

    Bytes pci = u32Item(protocol);
    putU32(pci, 8);
    ++r_.apduTried;
    auto sent = call("TRANSMIT", encode(CLS_SCARD, CMD_REQUEST_SCARD_TRANSMIT, id, {handleItem(card), pci, Bytes{0}, options_.apdu, u32Item(258)}),
                     CLS_SCARD, CMD_RESPONSE_SCARD_TRANSMIT, id, options_.timeoutMs, true,
                     [&](const Message& m, Fields& f) {
                       f.push_back(Field::bytes("APDU", "apdu", options_.apdu));
                       if (resultOf(m) == 0) f.push_back(Field::bytes("response", "response", m.items.size() > 1 ? m.items[1] : Bytes{}));
                     });
    if (sent && resultOf(*sent) == 0) {
      ++r_.apduAnswered;
      if (r_.answeringReader.empty()) r_.answeringReader = reader.name;
    } else {
      cardFailed(failureOf("TRANSMIT", reader, sent));
    }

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
        if (auto states = readReport(report)) showReaders(*states, true);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    gInterrupted = false;  // the clean-up still runs; a second interrupt cuts it short
  }

  RdpClient& client_;
  Output& out_;
  const Options& options_;
  std::deque<Message> reports_;
  std::string outcome_;  // set by a description: what the exchange's result means
  SessionResult r_;
};

}  // namespace

std::optional<size_t> SessionResult::readers() const {
  if (listResult && *listResult == 0) return listed.size();
  if (listResult && *listResult == kNoReaders) return 0;
  return monitorReaders;
}

SessionResult runSession(RdpClient& client, Output& out, const Options& options) {
  return Session(client, out, options).run();
}

void interruptSession() { gInterrupted = true; }

}  // namespace probe
