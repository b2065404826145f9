// The scripted session the test server plays over the "VEXCARD" channel, as a remote
// session would: clients, contexts, readers, the status monitor, a card, APDUs, a
// transaction, the card pulled and put back, a message cut into channel chunks. Every
// reply is checked; the result is a count of passed and failed checks.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/card_slot.h"
#include "tests/e2e/rdp_test_server.h"
#include "tests/e2e/wire.h"

namespace e2e {

struct SessionOptions {
  std::string reader = "Vex Virtual 00 00";  // holds the card
  Bytes atr;                                  // the card's ATR; empty: not compared
  Bytes apdu = {0x00, 0xA4, 0x04, 0x00, 0x00};
  bool cardEchoes = false;  // the card answers a command with itself and 90 00
  size_t largeApduDataLength = 4000;  // data bytes of the APDU sent in many chunks
  uint32_t smallChunkSize = 500;      // server chunk size while the large APDU is sent
  CardSlot* card = nullptr;  // to pull the card and put it back; none: those steps skipped
  unsigned timingRounds = 200;
};

class Session {
 public:
  Session(RdpTestServer& server, const SessionOptions& options);

  void run();

  // The connection is about to drop in the middle of a session: a client with a context
  // and the status monitor running, left as they are.
  void leaveMidSession();
  // After the client reconnected on a new connection: the channel serves every message
  // again, with an engine as fresh as a new connection's (nothing of the dropped session
  // answers), and a client added anew is served: context, readers, card, APDU.
  void runAfterReconnect();

  unsigned passed() const { return passed_; }
  unsigned failed() const { return failed_; }

 private:
  struct ReaderState {
    std::string name;
    uint32_t currentState = 0;
    uint32_t eventState = 0;
    uint32_t atrLength = 0;
    Bytes atr;  // all 36 bytes of the report's field
  };
  struct Report {
    uint32_t result = 0;
    std::vector<ReaderState> readers;
  };

  bool check(bool condition, const std::string& what, const std::string& detail = "");

  WireMessage request(uint8_t messageClass, uint8_t command, uint32_t clientId,
                      std::vector<Bytes> items = {}) const;
  // One delivery and its one reply, strictly decoded. Nothing when the channel failed or
  // the reply was malformed (both counted as failures).
  std::optional<WireMessage> deliver(const WireMessage& message);
  // Sends `message`, then polls until the reply with `command` for `clientId` arrives;
  // status reports met meanwhile are kept for awaitReport, anything else is a failure.
  std::optional<WireMessage> call(const WireMessage& message, uint8_t replyClass,
                                  uint8_t command, uint32_t clientId,
                                  std::chrono::milliseconds within = std::chrono::seconds(5));
  // Polls for `span` and checks that nothing but empty messages and status reports comes.
  void expectSilence(const std::string& what, std::chrono::milliseconds span,
                     bool reportsAllowed = true);
  // The first report (kept or polled for) that satisfies `wanted`; earlier ones are used up.
  template <typename Predicate>
  std::optional<Report> awaitReport(const std::string& what, Predicate wanted,
                                    std::chrono::milliseconds within);
  void keepReport(const WireMessage& message);
  const ReaderState* cardReader(const Report& report) const;

  // Checks of one reply's items; each counts.
  bool expectResult(const std::optional<WireMessage>& reply, const std::string& what,
                    uint32_t result, size_t itemCount);
  std::optional<uint32_t> handleOf(const WireMessage& reply, size_t index,
                                   const std::string& what);
  std::optional<WireMessage> transmit(uint32_t clientId, uint32_t card, const Bytes& apdu,
                                      bool withReceiveHeader, uint32_t receiveLength = 258);

  void runCardSwap(uint32_t clientId, uint32_t& card);
  void measureTransmitRoundTrips(uint32_t clientId, uint32_t card);
  void runLargeMessage(uint32_t clientId, uint32_t card);

  RdpTestServer& server_;
  const SessionOptions options_;
  std::deque<WireMessage> reports_;
  Bytes cardAtr_;  // as the first report showed it
  uint32_t droppedContext_ = 0;  // of the client left behind by the dropped connection
  uint32_t cardProtocol_ = 0;
  bool channelBroken_ = false;
  unsigned passed_ = 0;
  unsigned failed_ = 0;
};

}  // namespace e2e
