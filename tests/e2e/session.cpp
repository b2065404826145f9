#include "tests/e2e/session.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "channel/protocol.h"
#include "tests/e2e/direct_card.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What a Windows PC/SC service answers; the channel carries these values.
constexpr uint32_t kSuccess = 0;
constexpr uint32_t kInvalidHandle = 0x80100003;
constexpr uint32_t kInsufficientBuffer = 0x80100008;
constexpr uint32_t kUnknownReader = 0x80100009;
constexpr uint32_t kRemovedCard = 0x80100069;
constexpr uint32_t kAutoAllocate = 0xFFFFFFFF;
constexpr uint32_t kScopeSystem = 2;
constexpr uint32_t kShareShared = 2;
constexpr uint32_t kProtocolsT0T1 = 3;
constexpr uint32_t kLeaveCard = 0;
constexpr uint32_t kResetCard = 1;
constexpr uint32_t kUnsupportedFeature = 0x80100022;
constexpr uint32_t kAttrAtrString = 0x90303;
constexpr uint32_t kStateEmpty = 0x10;
constexpr uint32_t kStatePresent = 0x20;

constexpr uint32_t kServerSessionId = 3;
constexpr uint32_t kClient = 5;
constexpr uint32_t kSecondClient = 6;
constexpr uint32_t kClientWithoutWorker = 9;
constexpr uint32_t kDroppedClient = 7;

std::string hex32(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%08llx", static_cast<unsigned long long>(value));
  return text;
}

std::string describe(const WireMessage& m) {
  std::string out = "class " + std::to_string(m.messageClass) + " command " +
                    std::to_string(m.command) + " client " + std::to_string(m.clientId) +
                    " items [";
  for (size_t i = 0; i < m.items.size(); ++i) out += (i ? " " : "") + hex(m.items[i], 16);
  return out + "]";
}

std::vector<std::string> readerNames(const Bytes& multiString) {
  std::vector<std::string> names;
  std::string current;
  for (uint8_t c : multiString) {
    if (c != 0) {
      current += static_cast<char>(c);
    } else if (!current.empty()) {
      names.push_back(current);
      current.clear();
    }
  }
  return names;
}

Bytes echoOf(const Bytes& command) {
  Bytes answer = command;
  answer.insert(answer.end(), {0x90, 0x00});
  return answer;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

Session::Session(RdpTestServer& server, const SessionOptions& options)
    : server_(server), options_(options) {}

bool Session::check(bool condition, const std::string& what, const std::string& detail) {
  if (condition) {
    ++passed_;
    std::printf("ok   %s\n", what.c_str());
  } else {
    ++failed_;
    std::printf("FAIL %s%s%s\n", what.c_str(), detail.empty() ? "" : ": ", detail.c_str());
  }
  std::fflush(stdout);
  return condition;
}

WireMessage Session::request(uint8_t messageClass, uint8_t command, uint32_t clientId,
                             std::vector<Bytes> items) const {
  return WireMessage{messageClass, command, kServerSessionId, clientId, std::move(items)};
}

std::optional<WireMessage> Session::deliver(const WireMessage& message) {
  if (channelBroken_) return std::nullopt;
  std::string problem;
  const auto bytes = server_.exchange(encode(message), std::chrono::seconds(5), problem);
  if (!bytes) {
    channelBroken_ = true;
    check(false, "the client answers every delivery",
          problem + " (after " + describe(message) + ")");
    return std::nullopt;
  }
  auto reply = decodeStrict(*bytes, problem);
  if (!reply) {
    check(false, "every reply is one well-formed message", problem + ": " + hex(*bytes));
    return std::nullopt;
  }
  if (reply->messageClass == CLS_EMPTY &&
      (reply->command != CMD_EMPTY || reply->clientId != 0 || !reply->items.empty())) {
    check(false, "an empty reply is command 1 for client 0 without items", describe(*reply));
  }
  return reply;
}

void Session::keepReport(const WireMessage& message) { reports_.push_back(message); }

std::optional<WireMessage> Session::call(const WireMessage& message, uint8_t replyClass,
                                         uint8_t command, uint32_t clientId,
                                         milliseconds within) {
  const auto deadline = Clock::now() + within;
  const WireMessage poll = request(CLS_EMPTY, CMD_EMPTY, 0);
  auto reply = deliver(message);
  for (unsigned polls = 0;; ++polls) {
    if (!reply) {
      if (channelBroken_) return std::nullopt;
    } else if (reply->messageClass == CLS_EMPTY) {
    } else if (reply->messageClass == CLS_SCARD &&
               reply->command == CMD_RESPONSE_SCARD_GET_STATUS_CHANGE) {
      keepReport(*reply);
    } else if (reply->messageClass == replyClass && reply->command == command &&
               reply->clientId == clientId) {
      return reply;
    } else {
      check(false, "no reply without a request", "while waiting for command " +
                                                     std::to_string(command) + ": " +
                                                     describe(*reply));
    }
    if (Clock::now() >= deadline) {
      check(false, "command " + std::to_string(command) + " for client " +
                       std::to_string(clientId) + " arrives",
            "nothing within " + std::to_string(within.count()) + " ms");
      return std::nullopt;
    }
    // A quick answer is found by polling at once; a slow one needs no flood of polls.
    if (polls > 20) std::this_thread::sleep_for(milliseconds(2));
    reply = deliver(poll);
  }
}

void Session::expectSilence(const std::string& what, milliseconds span, bool reportsAllowed) {
  const auto deadline = Clock::now() + span;
  const WireMessage poll = request(CLS_EMPTY, CMD_EMPTY, 0);
  std::string unexpected;
  while (Clock::now() < deadline && !channelBroken_) {
    const auto reply = deliver(poll);
    if (!reply || reply->messageClass == CLS_EMPTY) {
    } else if (reportsAllowed && reply->messageClass == CLS_SCARD &&
               reply->command == CMD_RESPONSE_SCARD_GET_STATUS_CHANGE) {
      keepReport(*reply);
    } else if (unexpected.empty()) {
      unexpected = describe(*reply);
    }
    std::this_thread::sleep_for(milliseconds(2));
  }
  check(unexpected.empty() && !channelBroken_, what, unexpected);
}

template <typename Predicate>
std::optional<Session::Report> Session::awaitReport(const std::string& what, Predicate wanted,
                                                    milliseconds within) {
  const auto deadline = Clock::now() + within;
  const WireMessage poll = request(CLS_EMPTY, CMD_EMPTY, 0);
  std::string seen;
  for (;;) {
    while (!reports_.empty()) {
      const WireMessage message = reports_.front();
      reports_.pop_front();
      Report report;
      bool wellFormed = message.clientId == 0 && !message.items.empty() &&
                        message.items[0].size() == 4;
      if (wellFormed) report.result = static_cast<uint32_t>(*number(message.items[0]));
      if (wellFormed && report.result == kSuccess) {
        const auto count = message.items.size() >= 2 ? number(message.items[1]) : std::nullopt;
        wellFormed = count && message.items[1].size() == 4 &&
                     message.items.size() == 2 + 5 * *count;
        for (size_t i = 0; wellFormed && i < *count; ++i) {
          const Bytes* f = &message.items[2 + 5 * i];
          ReaderState r;
          wellFormed = f[0].size() >= 2 && f[0].back() == 0 && f[1].size() == 4 &&
                       f[2].size() == 4 && f[3].size() == 4 && f[4].size() == 36;
          if (!wellFormed) break;
          r.name.assign(f[0].begin(), f[0].end() - 1);
          r.currentState = static_cast<uint32_t>(*number(f[1]));
          r.eventState = static_cast<uint32_t>(*number(f[2]));
          r.atrLength = static_cast<uint32_t>(*number(f[3]));
          r.atr = f[4];
          wellFormed = r.currentState == r.eventState && r.atrLength <= 36;
          report.readers.push_back(r);
        }
      } else if (wellFormed) {
        wellFormed = message.items.size() == 1;
      }
      if (!wellFormed) {
        check(false, "a status report has result, count and five items per reader",
              describe(message));
        continue;
      }
      seen = describe(message);
      if (wanted(report)) {
        check(true, what);
        return report;
      }
    }
    if (Clock::now() >= deadline || channelBroken_) {
      check(false, what, "no such report within " + std::to_string(within.count()) +
                             " ms; last seen: " + (seen.empty() ? "none" : seen));
      return std::nullopt;
    }
    const auto reply = deliver(poll);
    if (reply && reply->messageClass == CLS_SCARD &&
        reply->command == CMD_RESPONSE_SCARD_GET_STATUS_CHANGE) {
      keepReport(*reply);
    } else if (reply && reply->messageClass != CLS_EMPTY) {
      check(false, "no reply without a request", describe(*reply));
    } else {
      std::this_thread::sleep_for(milliseconds(2));
    }
  }
}

const Session::ReaderState* Session::cardReader(const Report& report) const {
  for (const ReaderState& r : report.readers)
    if (r.name == options_.reader) return &r;
  return nullptr;
}

bool Session::expectResult(const std::optional<WireMessage>& reply, const std::string& what,
                           uint32_t result, size_t itemCount) {
  if (!reply) return check(false, what, "no reply");
  const bool ok = reply->items.size() == itemCount && !reply->items.empty() &&
                  reply->items[0].size() == 4 && number(reply->items[0]) == result;
  return check(ok, what,
               "expected result " + hex32(result) + " in " + std::to_string(itemCount) +
                   " item(s), got " + describe(*reply));
}

std::optional<uint32_t> Session::handleOf(const WireMessage& reply, size_t index,
                                          const std::string& what) {
  const bool ok = reply.items.size() > index && reply.items[index].size() == 8 &&
                  *number(reply.items[index]) <= 0xFFFFFFFFu;
  if (!check(ok, what + " is 8 bytes with the upper four 0", describe(reply)))
    return std::nullopt;
  return static_cast<uint32_t>(*number(reply.items[index]));
}

std::optional<WireMessage> Session::transmit(uint32_t clientId, uint32_t card,
                                             const Bytes& apdu, bool withReceiveHeader,
                                             uint32_t receiveLength) {
  Bytes sendHeader = u32(cardProtocol_);
  const Bytes headerLength = u32(8);
  sendHeader.insert(sendHeader.end(), headerLength.begin(), headerLength.end());
  std::vector<Bytes> items = {handle8(card), sendHeader,
                              Bytes{static_cast<uint8_t>(withReceiveHeader ? 1 : 0)}};
  if (withReceiveHeader) items.push_back(sendHeader);
  items.push_back(apdu);
  items.push_back(u32(receiveLength));
  return call(request(CLS_SCARD, CMD_REQUEST_SCARD_TRANSMIT, clientId, std::move(items)),
              CLS_SCARD, CMD_RESPONSE_SCARD_TRANSMIT, clientId);
}

void Session::run() {
  const WireMessage poll = request(CLS_EMPTY, CMD_EMPTY, 0);

  // The channel itself: one reply per delivery, the empty message when nothing waits.
  {
    const auto reply = deliver(poll);
    check(reply && reply->messageClass == CLS_EMPTY && reply->command == CMD_EMPTY &&
              reply->items.empty(),
          "a poll is answered with the 19-byte empty message",
          reply ? describe(*reply) : "no reply");
    if (channelBroken_) return;
  }
  deliver(request(CLS_SCARD, CMD_REQUEST_SCARD_ESTABLISH_CONTEXT, kClientWithoutWorker,
                  {u32(kScopeSystem)}));
  expectSilence("a request for a client without a worker gets no answer", milliseconds(100));

  // Two clients, each announced once with its own id.
  for (uint32_t id : {kClient, kSecondClient}) {
    const auto added = call(request(CLS_MAINTENANCE, CMD_REQUEST_MAINTENANCE_ADD_CLIENT, id),
                            CLS_MAINTENANCE, CMD_RESPONSE_MAINTENANCE_ADD_CLIENT, id);
    expectResult(added, "client " + std::to_string(id) + " is announced with item 0", 0, 1);
  }
  uint32_t contexts[2] = {};
  for (int i = 0; i < 2; ++i) {
    const uint32_t id = i == 0 ? kClient : kSecondClient;
    const auto reply = call(request(CLS_SCARD, CMD_REQUEST_SCARD_ESTABLISH_CONTEXT, id,
                                    {u32(kScopeSystem)}),
                            CLS_SCARD, CMD_RESPONSE_SCARD_ESTABLISH_CONTEXT, id);
    if (!expectResult(reply, "client " + std::to_string(id) + " establishes a context", kSuccess,
                      2))
      return;
    const auto context = handleOf(*reply, 1, "the context");
    if (!context) return;
    contexts[i] = *context;
  }
  const uint32_t context = contexts[0];

  // Reader listing in its three buffer modes.
  std::vector<std::string> listed;
  {
    const auto sized = call(request(CLS_SCARD, CMD_REQUEST_SCARD_LIST_READERS, kClient,
                                    {handle8(context), u32(0)}),
                            CLS_SCARD, CMD_RESPONSE_SCARD_LIST_READERS, kClient);
    if (!expectResult(sized, "listing with length 0 gives the needed length", kSuccess, 2)) return;
    const uint32_t needed = static_cast<uint32_t>(number(sized->items[1]).value_or(0));
    const auto listing = call(request(CLS_SCARD, CMD_REQUEST_SCARD_LIST_READERS, kClient,
                                      {handle8(context), u32(needed)}),
                              CLS_SCARD, CMD_RESPONSE_SCARD_LIST_READERS, kClient);
    if (expectResult(listing, "listing with the needed length gives the list", kSuccess, 2)) {
      const Bytes& list = listing->items[1];
      listed = readerNames(list);
      check(list.size() == needed && list.size() >= 2 && list[list.size() - 1] == 0 &&
                list[list.size() - 2] == 0,
            "the list is the needed length and ends with two zeros", hex(list));
      check(std::find(listed.begin(), listed.end(), options_.reader) != listed.end(),
            "the list names " + options_.reader, hex(list));
    }
    const auto allocated = call(request(CLS_SCARD, CMD_REQUEST_SCARD_LIST_READERS, kClient,
                                        {handle8(context), u32(kAutoAllocate)}),
                                CLS_SCARD, CMD_RESPONSE_SCARD_LIST_READERS, kClient);
    if (expectResult(allocated, "listing into a service-allocated buffer", kSuccess, 2) &&
        listing && listing->items.size() == 2)
      check(allocated->items[1] == listing->items[1],
            "the service-allocated list equals the sized one", hex(allocated->items[1]));
    const auto tooSmall = call(request(CLS_SCARD, CMD_REQUEST_SCARD_LIST_READERS, kClient,
                                       {handle8(context), u32(1)}),
                               CLS_SCARD, CMD_RESPONSE_SCARD_LIST_READERS, kClient);
    expectResult(tooSmall, "listing into a 1-byte buffer reports the buffer too small",
                 kInsufficientBuffer, 1);
  }

  // The status monitor's first report shows every reader and the card.
  deliver(request(CLS_MAINTENANCE, CMD_REQUEST_MAINTENANCE_START_STATUS_CHANGE, 0));
  const auto first = awaitReport(
      "the status monitor reports the readers with the card present",
      [&](const Report& r) {
        const ReaderState* s = cardReader(r);
        return r.result == kSuccess && s && (s->eventState & kStatePresent);
      },
      std::chrono::seconds(5));
  if (first) {
    std::vector<std::string> reported;
    for (const ReaderState& r : first->readers) reported.push_back(r.name);
    check(reported == listed, "the report lists the readers in listing order");
    const ReaderState* s = cardReader(*first);
    cardAtr_.assign(s->atr.begin(), s->atr.begin() + s->atrLength);
    check(s->atrLength > 0 && (options_.atr.empty() || cardAtr_ == options_.atr),
          "the report carries the card's ATR", hex(cardAtr_));
  }

  // A card connection.
  {
    const auto unknown = call(request(CLS_SCARD, CMD_REQUEST_SCARD_CONNECT, kClient,
                                      {handle8(context), text("No Such Reader"),
                                       u32(kShareShared), u32(kProtocolsT0T1)}),
                              CLS_SCARD, CMD_RESPONSE_SCARD_CONNECT, kClient);
    expectResult(unknown, "connecting to an unknown reader fails", kUnknownReader, 1);
  }
  const auto connected = call(request(CLS_SCARD, CMD_REQUEST_SCARD_CONNECT, kClient,
                                      {handle8(context), text(options_.reader),
                                       u32(kShareShared), u32(kProtocolsT0T1)}),
                              CLS_SCARD, CMD_RESPONSE_SCARD_CONNECT, kClient);
  if (!expectResult(connected, "connect to the card", kSuccess, 3)) return;
  const auto cardHandle = handleOf(*connected, 1, "the card handle");
  if (!cardHandle) return;
  uint32_t card = *cardHandle;
  cardProtocol_ = static_cast<uint32_t>(number(connected->items[2]).value_or(0));
  check(connected->items[2].size() == 4 && (cardProtocol_ == 1 || cardProtocol_ == 2),
        "the active protocol is T=0 or T=1", describe(*connected));

  expectResult(call(request(CLS_SCARD, CMD_REQUEST_SCARD_STATUS, kClient, {handle8(card)}),
                    CLS_SCARD, CMD_RESPONSE_SCARD_STATUS, kClient),
               "card status answers the result alone", kSuccess, 1);
  {
    // The ATR attribute, where the reader's driver answers it (the virtual reader's does
    // not); otherwise Windows' code for an unsupported feature, which pcsc-lite spells
    // differently.
    const auto atr = call(request(CLS_SCARD, CMD_REQUEST_SCARD_GET_ATTRIB, kClient,
                                  {handle8(card), u32(kAttrAtrString), u32(36)}),
                          CLS_SCARD, CMD_RESPONSE_SCARD_GET_ATTRIB, kClient);
    const bool answered = atr && !atr->items.empty() && number(atr->items[0]) == kSuccess;
    if (answered) {
      check(atr->items.size() == 2 && atr->items[1] == cardAtr_,
            "the ATR attribute equals the reported ATR", describe(*atr));
    } else {
      expectResult(atr, "the ATR attribute the reader lacks is an unsupported feature",
                   kUnsupportedFeature, 1);
    }
  }

  // APDU exchanges.
  {
    const auto reply = transmit(kClient, card, options_.apdu, false);
    if (expectResult(reply, "transmit an APDU", kSuccess, 2)) {
      const Bytes& answer = reply->items[1];
      check(options_.cardEchoes ? answer == echoOf(options_.apdu) : answer.size() >= 2,
            "the card's answer comes back", hex(answer));
    }
    const auto withHeader = transmit(kClient, card, options_.apdu, true);
    if (expectResult(withHeader, "transmit asking for the receive header", kSuccess, 3))
      check(withHeader->items[2].size() == 8, "the receive header is 8 bytes",
            describe(*withHeader));
    // A request whose flag item is not one byte is dropped; the next request is the next
    // to be answered.
    Bytes sendHeader = u32(cardProtocol_);
    sendHeader.resize(8);
    sendHeader[4] = 8;
    deliver(request(CLS_SCARD, CMD_REQUEST_SCARD_TRANSMIT, kClient,
                    {handle8(card), sendHeader, u32(0), options_.apdu, u32(258)}));
    expectResult(call(request(CLS_SCARD, CMD_REQUEST_SCARD_STATUS, kClient, {handle8(card)}),
                      CLS_SCARD, CMD_RESPONSE_SCARD_STATUS, kClient),
                 "a transmit with a 4-byte flag item is dropped, the next request answered",
                 kSuccess, 1);
  }

  // A transaction around an exchange.
  expectResult(call(request(CLS_SCARD, CMD_REQUEST_SCARD_BEGIN_TRANSACTION, kClient,
                            {handle8(card)}),
                    CLS_SCARD, CMD_RESPONSE_SCARD_BEGIN_TRANSACTION, kClient),
               "begin a transaction", kSuccess, 1);
  expectResult(transmit(kClient, card, options_.apdu, false), "transmit inside the transaction",
               kSuccess, 2);
  expectResult(call(request(CLS_SCARD, CMD_REQUEST_SCARD_END_TRANSACTION, kClient,
                            {handle8(card), u32(kLeaveCard)}),
                    CLS_SCARD, CMD_RESPONSE_SCARD_END_TRANSACTION, kClient),
               "end the transaction", kSuccess, 1);

  measureTransmitRoundTrips(kClient, card);
  runLargeMessage(kClient, card);
  runCardSwap(kClient, card);

  {
    const auto reconnected = call(request(CLS_SCARD, CMD_REQUEST_SCARD_RECONNECT, kClient,
                                          {handle8(card), u32(kShareShared),
                                           u32(kProtocolsT0T1), u32(kLeaveCard)}),
                                  CLS_SCARD, CMD_RESPONSE_SCARD_RECONNECT, kClient);
    if (expectResult(reconnected, "reconnect to the card", kSuccess, 2))
      check(number(reconnected->items[1]) == cardProtocol_,
            "reconnect keeps the active protocol", describe(*reconnected));
  }
  expectResult(call(request(CLS_SCARD, CMD_REQUEST_SCARD_DISCONNECT, kClient,
                            {handle8(card), u32(kLeaveCard)}),
                    CLS_SCARD, CMD_RESPONSE_SCARD_DISCONNECT, kClient),
               "disconnect from the card", kSuccess, 1);

  // Stopping the monitor: after the reports already queued, no more come.
  deliver(request(CLS_MAINTENANCE, CMD_REQUEST_MAINTENANCE_STOP_STATUS_CHANGE, 0));
  expectSilence("stopping the monitor produces no reply of its own", milliseconds(50));
  reports_.clear();
  if (options_.card != nullptr) {
    options_.card->remove();
    check(options_.card->insert(), "the card is pulled and put back with the monitor stopped");
  }
  expectSilence("a stopped monitor reports nothing", milliseconds(1500), false);

  // Clean-up, each client with its own id.
  for (int i = 0; i < 2; ++i) {
    const uint32_t id = i == 0 ? kClient : kSecondClient;
    expectResult(call(request(CLS_SCARD, CMD_REQUEST_SCARD_RELEASE_CONTEXT, id,
                              {handle8(contexts[i])}),
                      CLS_SCARD, CMD_RESPONSE_SCARD_RELEASE_CONTEXT, id),
                 "client " + std::to_string(id) + " releases its context", kSuccess, 1);
  }
  expectResult(call(request(CLS_SCARD, CMD_REQUEST_SCARD_RELEASE_CONTEXT, kClient,
                            {u32(context)}),
                    CLS_SCARD, CMD_RESPONSE_SCARD_RELEASE_CONTEXT, kClient),
               "releasing it again answers the service's error", kInvalidHandle, 1);
  for (uint32_t id : {kClient, kSecondClient}) {
    const auto removed = call(request(CLS_SCARD, CMD_REQUEST_MAINTENANCE_REMOVE_CLIENT, id),
                              CLS_MAINTENANCE, CMD_RESPONSE_MAINTENANCE_REMOVE_CLIENT, id);
    expectResult(removed, "client " + std::to_string(id) + " is removed with item 0", 0, 1);
  }
  deliver(request(CLS_SCARD, CMD_REQUEST_SCARD_ESTABLISH_CONTEXT, kClient, {u32(kScopeSystem)}));
  expectSilence("a removed client gets no answer", milliseconds(100), false);

  check(server_.strayReplies() == 0, "no reply arrives without a delivery",
        std::to_string(server_.strayReplies()) + " stray replies");
}

void Session::leaveMidSession() {
  const auto added =
      call(request(CLS_MAINTENANCE, CMD_REQUEST_MAINTENANCE_ADD_CLIENT, kDroppedClient),
           CLS_MAINTENANCE, CMD_RESPONSE_MAINTENANCE_ADD_CLIENT, kDroppedClient);
  expectResult(added, "before the drop: client " + std::to_string(kDroppedClient) + " is announced",
               0, 1);
  const auto established = call(request(CLS_SCARD, CMD_REQUEST_SCARD_ESTABLISH_CONTEXT,
                                        kDroppedClient, {u32(kScopeSystem)}),
                                CLS_SCARD, CMD_RESPONSE_SCARD_ESTABLISH_CONTEXT, kDroppedClient);
  if (expectResult(established, "before the drop: the client establishes a context", kSuccess, 2))
    droppedContext_ = handleOf(*established, 1, "the context").value_or(0);
  deliver(request(CLS_MAINTENANCE, CMD_REQUEST_MAINTENANCE_START_STATUS_CHANGE, 0));
  awaitReport("before the drop: the status monitor reports",
              [](const Report& r) { return r.result == kSuccess; }, std::chrono::seconds(5));
}

void Session::runAfterReconnect() {
  channelBroken_ = false;
  reports_.clear();
  const WireMessage poll = request(CLS_EMPTY, CMD_EMPTY, 0);
  unsigned answered = 0;
  for (int i = 0; i < 3; ++i) {
    const auto reply = deliver(poll);
    if (reply && reply->messageClass == CLS_EMPTY) ++answered;
  }
  if (!check(answered == 3, "after the reconnect every poll is answered with the empty message",
             std::to_string(answered) + " of 3"))
    return;
  // A fresh engine: the client, its context and the monitor of the dropped session are gone.
  deliver(request(CLS_SCARD, CMD_REQUEST_SCARD_RELEASE_CONTEXT, kDroppedClient,
                  {handle8(droppedContext_)}));
  expectSilence("after the reconnect nothing of the dropped session answers", milliseconds(1500),
                false);

  const auto added = call(request(CLS_MAINTENANCE, CMD_REQUEST_MAINTENANCE_ADD_CLIENT, kClient),
                          CLS_MAINTENANCE, CMD_RESPONSE_MAINTENANCE_ADD_CLIENT, kClient);
  expectResult(added, "after the reconnect a client is announced", 0, 1);
  const auto established = call(request(CLS_SCARD, CMD_REQUEST_SCARD_ESTABLISH_CONTEXT, kClient,
                                        {u32(kScopeSystem)}),
                                CLS_SCARD, CMD_RESPONSE_SCARD_ESTABLISH_CONTEXT, kClient);
  if (!expectResult(established, "after the reconnect the client establishes a context",
                    kSuccess, 2))
    return;
  const auto context = handleOf(*established, 1, "the context");
  if (!context) return;
  const auto listing = call(request(CLS_SCARD, CMD_REQUEST_SCARD_LIST_READERS, kClient,
                                    {handle8(*context), u32(kAutoAllocate)}),
                            CLS_SCARD, CMD_RESPONSE_SCARD_LIST_READERS, kClient);
  if (expectResult(listing, "after the reconnect the readers are listed", kSuccess, 2)) {
    const std::vector<std::string> names = readerNames(listing->items[1]);
    check(std::find(names.begin(), names.end(), options_.reader) != names.end(),
          "after the reconnect the list names " + options_.reader, hex(listing->items[1]));
  }
  const auto connected = call(request(CLS_SCARD, CMD_REQUEST_SCARD_CONNECT, kClient,
                                      {handle8(*context), text(options_.reader),
                                       u32(kShareShared), u32(kProtocolsT0T1)}),
                              CLS_SCARD, CMD_RESPONSE_SCARD_CONNECT, kClient);
  if (expectResult(connected, "after the reconnect the card is connected", kSuccess, 3)) {
    const auto card = handleOf(*connected, 1, "the card handle");
    cardProtocol_ = static_cast<uint32_t>(number(connected->items[2]).value_or(0));
    if (card) {
      const auto reply = transmit(kClient, *card, options_.apdu, false);
      if (expectResult(reply, "after the reconnect an APDU is transmitted", kSuccess, 2))
        check(!options_.cardEchoes || reply->items[1] == echoOf(options_.apdu),
              "after the reconnect the card's answer comes back", hex(reply->items[1]));
      expectResult(call(request(CLS_SCARD, CMD_REQUEST_SCARD_DISCONNECT, kClient,
                                {handle8(*card), u32(kLeaveCard)}),
                        CLS_SCARD, CMD_RESPONSE_SCARD_DISCONNECT, kClient),
                   "after the reconnect the card is disconnected", kSuccess, 1);
    }
  }
  expectResult(call(request(CLS_SCARD, CMD_REQUEST_SCARD_RELEASE_CONTEXT, kClient,
                            {handle8(*context)}),
                    CLS_SCARD, CMD_RESPONSE_SCARD_RELEASE_CONTEXT, kClient),
               "after the reconnect the context is released", kSuccess, 1);
  expectResult(call(request(CLS_SCARD, CMD_REQUEST_MAINTENANCE_REMOVE_CLIENT, kClient),
                    CLS_MAINTENANCE, CMD_RESPONSE_MAINTENANCE_REMOVE_CLIENT, kClient),
               "after the reconnect the client is removed", 0, 1);
}

void Session::measureTransmitRoundTrips(uint32_t clientId, uint32_t card) {
  DirectCard direct;
  std::string problem;
  if (!check(direct.open(options_.reader, problem), "a direct card connection for timing",
             problem))
    return;
  std::vector<double> channel, local;
  Bytes answer;
  unsigned channelFailures = 0;
  for (unsigned i = 0; i < options_.timingRounds && !channelBroken_; ++i) {
    auto start = Clock::now();
    const auto reply = transmit(clientId, card, options_.apdu, false);
    channel.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!reply || reply->items.size() != 2 || number(reply->items[0]) != kSuccess)
      ++channelFailures;
    start = Clock::now();
    if (!direct.transmit(options_.apdu, answer, problem)) break;
    local.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  check(channelFailures == 0 && channel.size() == options_.timingRounds,
        std::to_string(options_.timingRounds) + " transmits through the channel succeed",
        std::to_string(channelFailures) + " failed");
  if (!check(local.size() == options_.timingRounds,
             std::to_string(options_.timingRounds) + " direct transmits succeed", problem))
    return;
  const double channelMedian = median(channel);
  const double localMedian = median(local);
  std::printf("rdp_transmit_us: %.1f\ndirect_transmit_us: %.1f\nrdp_transmit_ratio: %.2f\n",
              channelMedian, localMedian, channelMedian / localMedian);
}

void Session::runLargeMessage(uint32_t clientId, uint32_t card) {
  // Extended-length APDU header when the data does not fit a short one.
  Bytes apdu = {0x80, 0xEE, 0x00, 0x00};
  const size_t n = options_.largeApduDataLength;
  if (n <= 255) {
    apdu.push_back(static_cast<uint8_t>(n));
  } else {
    apdu.insert(apdu.end(), {0x00, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
  for (size_t i = 0; i < n; ++i) apdu.push_back(static_cast<uint8_t>(i * 7 + 1));
  server_.setChunkSize(options_.smallChunkSize);
  const auto reply = transmit(clientId, card, apdu, false, 65538);
  server_.setChunkSize(1600);
  const size_t messageSize = encode(request(CLS_SCARD, CMD_REQUEST_SCARD_TRANSMIT, clientId,
                                            {handle8(card), Bytes(8), Bytes(1), apdu, u32(0)}))
                                 .size();
  const std::string what = "a " + std::to_string(messageSize) + "-byte request sent in " +
                           std::to_string((messageSize + options_.smallChunkSize - 1) /
                                          options_.smallChunkSize) +
                           " chunks is answered once";
  if (!expectResult(reply, what, kSuccess, 2)) return;
  const Bytes& answer = reply->items[1];
  if (options_.cardEchoes) {
    check(answer == echoOf(apdu), "the card's echo of the large APDU comes back whole",
          hex(answer));
  } else {
    check(answer.size() >= 2, "the card answers the large APDU", hex(answer));
  }
}

void Session::runCardSwap(uint32_t clientId, uint32_t& card) {
  if (options_.card == nullptr) {
    std::printf("skip the card is not pulled (no card to handle)\n");
    return;
  }
  options_.card->remove();
  awaitReport(
      "the monitor reports the reader empty",
      [&](const Report& r) {
        const ReaderState* s = cardReader(r);
        return r.result == kSuccess && s && (s->eventState & kStateEmpty) &&
               !(s->eventState & kStatePresent);
      },
      std::chrono::seconds(5));
  expectResult(transmit(clientId, card, options_.apdu, false),
               "a transmit to the pulled card reports it removed", kRemovedCard, 1);

  check(options_.card->insert(), "the card is put back");
  const auto back = awaitReport(
      "the monitor reports the card present again",
      [&](const Report& r) {
        const ReaderState* s = cardReader(r);
        return r.result == kSuccess && s && (s->eventState & kStatePresent);
      },
      std::chrono::seconds(5));
  if (back) {
    const ReaderState* s = cardReader(*back);
    check(Bytes(s->atr.begin(), s->atr.begin() + s->atrLength) == cardAtr_,
          "the card put back has the same ATR");
  }
  // The old handle is dead; a new connection works.
  const auto reconnected = call(request(CLS_SCARD, CMD_REQUEST_SCARD_RECONNECT, clientId,
                                        {handle8(card), u32(kShareShared), u32(kProtocolsT0T1),
                                         u32(kResetCard)}),
                                CLS_SCARD, CMD_RESPONSE_SCARD_RECONNECT, clientId);
  expectResult(reconnected, "the old handle reconnects to the card put back", kSuccess, 2);
  expectResult(transmit(clientId, card, options_.apdu, false),
               "a transmit to the card put back", kSuccess, 2);
}

}  // namespace e2e
