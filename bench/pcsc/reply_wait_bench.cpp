// The bounded reply wait of Parser::response over a simulated network.
//
// reply_wait_table: a server (the probe's encoder, the test driver's reply reader) drives
// the Parser as an adapter does; every delivery and every reply is delayed by R/2, and the
// PC/SC double answers a transmit after a card time C. For R in {0.2, 5, 30} ms and C in
// {0.1, 5, 50} ms: the median time per transmit with the wait off (W = 0) and on (the
// default W), and the median number of deliveries per transmit. Off and on alternate
// transmit by transmit, each with a Parser of its own.
//
// channel_thread_busy: the share of wall time the channel thread spends in
// Parser::response during a 10 s run in which one client is blocked in a begin-transaction
// (a transaction held elsewhere) while the server polls over a 5 ms round trip.
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "bench/pcsc/bench_support.h"
#include "channel/reply_wait.h"
#include "tests/rig/pcsc_script.h"
#include "tests/support/environment.h"

namespace {

using namespace vex::bench;
using namespace vex::test;
using Micros = std::chrono::duration<double, std::micro>;

// Sleeps without the scheduler's slack: a short sleep, then a spin to the deadline.
void pause(Micros duration) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(duration);
  if (duration > Micros(300)) std::this_thread::sleep_for(duration - Micros(200));
  while (Clock::now() < deadline) {
  }
}

// The script, with a card that takes `cardTime` for every transmit.
class SlowCard final : public IPcscService {
 public:
  explicit SlowCard(vex::rig::PcscScript& script) : script_(script) { setPcscService(this); }
  ~SlowCard() override { setPcscService(nullptr); }
  Micros cardTime{0};

  uint32_t establishContext(uint32_t scope, uint32_t& context) override { return script_.establishContext(scope, context); }
  uint32_t releaseContext(uint32_t context) override { return script_.releaseContext(context); }
  uint32_t listReaders(uint32_t context, char* buffer, uint32_t& length, char** allocated) override {
    return script_.listReaders(context, buffer, length, allocated);
  }
  uint32_t freeMemory(uint32_t context, const void* block) override { return script_.freeMemory(context, block); }
  uint32_t connect(uint32_t context, const char* reader, uint32_t shareMode, uint32_t preferred, uint32_t& card,
                   uint32_t& active) override {
    return script_.connect(context, reader, shareMode, preferred, card, active);
  }
  uint32_t reconnect(uint32_t card, uint32_t shareMode, uint32_t preferred, uint32_t init, uint32_t& active) override {
    return script_.reconnect(card, shareMode, preferred, init, active);
  }
  uint32_t disconnect(uint32_t card, uint32_t disposition) override { return script_.disconnect(card, disposition); }
  uint32_t beginTransaction(uint32_t card) override { return script_.beginTransaction(card); }
  uint32_t endTransaction(uint32_t card, uint32_t disposition) override { return script_.endTransaction(card, disposition); }
  uint32_t status(uint32_t card, char* name, uint32_t& nameLength, uint32_t& state, uint32_t& protocol, uint8_t* atr,
                  uint32_t& atrLength) override {
    return script_.status(card, name, nameLength, state, protocol, atr, atrLength);
  }
  uint32_t getAttrib(uint32_t card, uint32_t id, uint8_t* buffer, uint32_t& length) override {
    return script_.getAttrib(card, id, buffer, length);
  }
  uint32_t transmit(uint32_t card, const scard::IoHeader& sendHeader, const uint8_t* command, uint32_t commandLength,
                    scard::IoHeader* receiveHeader, uint8_t* response, uint32_t& responseLength) override {
    pause(cardTime);
    return script_.transmit(card, sendHeader, command, commandLength, receiveHeader, response, responseLength);
  }
  uint32_t getStatusChange(uint32_t context, uint32_t timeoutMs, scard::ReaderState* states, uint32_t count) override {
    return script_.getStatusChange(context, timeoutMs, states, count);
  }
  uint32_t cancel(uint32_t context) override { return script_.cancel(context); }

 private:
  vex::rig::PcscScript& script_;
};

// A Parser whose W is `microseconds`, with one client connected to the card.
struct Session {
  Session(const char* microseconds, uint32_t client) {
    setEnvironment(kReplyWaitVariable, microseconds);
    channel = std::make_unique<ChannelDriver>();
    setEnvironment(kReplyWaitVariable, nullptr);
    card = connectClient(*channel, client, "Fake 0");
    request = transmitRequest(client, card);
  }
  std::unique_ptr<ChannelDriver> channel;
  uint32_t card = 0;
  Bytes request;
  Micros inResponse{0};  // the channel thread's time in Parser::response

  // One exchange over the network: the delivery travels R/2, the engine answers, the reply
  // travels R/2.
  Reply exchange(const Bytes& delivery, Micros halfTrip) {
    pause(halfTrip);
    channel->send(delivery);
    const auto answering = Clock::now();
    SerializedMessage out = channel->parser.response();
    inResponse += Clock::now() - answering;
    pause(halfTrip);
    return Reply{Bytes(out.bytes.get(), out.bytes.get() + out.length)};
  }

  // A transmit as the server makes it: delivered, then polled for until its result comes.
  int transmit(Micros halfTrip) {
    const Bytes poll = wire(1, 1, 0);
    int deliveries = 1;
    Reply r = exchange(request, halfTrip);
    while (r.empty() || r.cmd() != 25) {
      r = exchange(poll, halfTrip);
      ++deliveries;
    }
    return deliveries;
  }
};

void replyWaitTable(SlowCard& card) {
  const std::string on = std::to_string(kDefaultReplyWait.count());
  Session off("0", 1);
  Session waiting(on.c_str(), 2);
  constexpr int kTransmits = 15;
  for (double r : {0.2, 5.0, 30.0}) {
    for (double c : {0.1, 5.0, 50.0}) {
      card.cardTime = Micros(c * 1000);
      const Micros halfTrip(r * 1000 / 2);
      std::vector<double> offMs, onMs, offDeliveries, onDeliveries;
      for (int i = 0; i < kTransmits; ++i) {
        for (Session* s : {&off, &waiting}) {
          const auto started = Clock::now();
          const int deliveries = s->transmit(halfTrip);
          const double ms = microsecondsSince(started) / 1000;
          (s == &off ? offMs : onMs).push_back(ms);
          (s == &off ? offDeliveries : onDeliveries).push_back(deliveries);
        }
      }
      std::printf("reply_wait_table R=%gms C=%gms: off %.2f ms (%.0f deliveries), on %.2f ms (%.0f deliveries), "
                  "on/(R+C) %.2f\n",
                  r, c, medianOf(offMs), medianOf(offDeliveries), medianOf(onMs), medianOf(onDeliveries),
                  medianOf(onMs) / (r + c));
    }
  }
}

void channelThreadBusy(vex::rig::PcscScript& pcsc) {
  const std::string on = std::to_string(kDefaultReplyWait.count());
  Session session(on.c_str(), 3);
  pcsc.holdCalls(true);  // the transaction is held elsewhere: the begin does not return
  const Micros halfTrip(2500);
  const auto started = Clock::now();
  session.exchange(wire(3, 12, 3, {handle8(session.card)}), halfTrip);
  const Bytes poll = wire(1, 1, 0);
  while (Clock::now() - started < std::chrono::seconds(10)) session.exchange(poll, halfTrip);
  const double wall = microsecondsSince(started);
  pcsc.holdCalls(false);
  std::printf("channel_thread_busy: %.2f %% (%.1f ms of %.1f s in Parser::response, W %lld us)\n",
              100 * session.inResponse.count() / wall, session.inResponse.count() / 1000, wall / 1e6,
              static_cast<long long>(kDefaultReplyWait.count()));
}

}  // namespace

int main() {
  vex::rig::PcscScript script;
  script.addReader("Fake 0");
  SlowCard card(script);
  replyWaitTable(card);
  card.cardTime = Micros(0);
  channelThreadBusy(script);
  return 0;
}
