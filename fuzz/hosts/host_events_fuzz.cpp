// Host events: an RDP client played against the adapter's real entries (the classic
// VirtualChannelEntry and FreeRDP's VirtualChannelEntryEx), with the project's PC/SC double
// as the service, in the orders and at the moments the input directs: entries for two
// sessions whose init handles may be handed out again, connect, disconnect, terminate,
// messages whole or in pieces, write reports in any order, refused writes, and events the
// client reports from inside its own init and write calls.
//
// Besides crashes, leaks and undefined behaviour it stops when the adapter breaks a promise:
// - a whole message delivered to a connected channel is answered by exactly one write, and
//   one delivered after a disconnect by none (a delivery during which the client itself
//   reported something else is not counted);
// - every written buffer holds the bytes written until the client reports it;
// - once every session has ended, no connection and no reply buffer is left.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "channel/protocol.h"
#include "hosts/rdp/rdp_adapter.h"
#include "tests/rig/fake_pcsc.h"
#include "tools/vexcard-probe/wire.h"

namespace {

using Bytes = probe::Bytes;

void require(bool condition) {
  if (!condition) std::abort();
}

// What the client does from inside its own init or write call.
enum class Inside { Nothing, Connect, Disconnect, Terminate, Reconnect, Deliver, Report, Count };

struct Written {
  const uint8_t* data;
  Bytes bytes;  // as written
  void* userData;
};

struct Session {
  bool extended = false;
  void* initHandle = nullptr;
  bool live = false;       // registered and not ended, as the client sees it
  bool connected = false;  // connected and not disconnected since
  bool channelOpen = false;  // the client's own flag: opening again answers ALREADY_OPEN
  uint32_t openHandle = 0;
  rdp::InitEventFn initEvent = nullptr;
  rdp::InitEventExFn initEventEx = nullptr;
  rdp::OpenEventFn openEvent = nullptr;
  rdp::OpenEventExFn openEventEx = nullptr;
  void* userParam = nullptr;
  std::deque<Written> unreported;
  uint32_t writeResult = rdp::CHANNEL_RC_OK;
  Inside insideInit = Inside::Nothing, insideWrite = Inside::Nothing;
  size_t writes = 0;
  int reportsInside = 0;  // events the client reported from inside its own calls
};

Session gSessions[2];
Session gFresh;                // the session whose entry call is running
Session* gEntering = nullptr;  // &gFresh during an entry call
uint32_t gNextOpenHandle = 1;
const Bytes gPoll = probe::encode(CLS_EMPTY, CMD_EMPTY, 0, {}, 0);

// The session an init handle names; during an entry call the one registering.
Session* ofInitHandle(void* handle) {
  if (gEntering != nullptr && gEntering->live && gEntering->initHandle == handle) return gEntering;
  for (Session& s : gSessions)
    if (s.live && s.initHandle == handle) return &s;
  return nullptr;
}
Session* ofOpenHandle(uint32_t handle) {
  for (Session& s : gSessions)
    if (s.live && s.openHandle == handle) return &s;
  return nullptr;
}

void initEvent(Session& s, uint32_t event) {
  if (s.initEvent != nullptr) s.initEvent(s.initHandle, event, nullptr, 0);
  if (s.initEventEx != nullptr) s.initEventEx(s.userParam, s.initHandle, event, nullptr, 0);
}
void openEvent(Session& s, uint32_t event, void* data, uint32_t length, uint32_t total,
               uint32_t flags) {
  if (s.openEvent != nullptr) s.openEvent(s.openHandle, event, data, length, total, flags);
  if (s.openEventEx != nullptr)
    s.openEventEx(s.userParam, s.openHandle, event, data, length, total, flags);
}

void connect(Session& s) {
  s.connected = true;
  initEvent(s, rdp::CHANNEL_EVENT_CONNECTED);
}
void disconnect(Session& s) {
  s.connected = false;
  initEvent(s, rdp::CHANNEL_EVENT_DISCONNECTED);
}
void terminate(Session& s) {
  // The client is done with the handle and every buffer of it.
  s.unreported.clear();
  s.live = false;
  s.connected = false;
  initEvent(s, rdp::CHANNEL_EVENT_TERMINATED);
  s.initEvent = nullptr;
  s.initEventEx = nullptr;
  s.openEvent = nullptr;
  s.openEventEx = nullptr;
}

void report(Session& s, size_t index, bool cancelled) {
  const Written w = s.unreported.at(index);
  require(std::memcmp(w.data, w.bytes.data(), w.bytes.size()) == 0);
  s.unreported.erase(s.unreported.begin() + static_cast<std::ptrdiff_t>(index));
  openEvent(s, cancelled ? rdp::CHANNEL_EVENT_WRITE_CANCELLED : rdp::CHANNEL_EVENT_WRITE_COMPLETE,
            w.userData, 0, 0, 0);
}

void deliver(Session& s, const Bytes& message);

void runInside(Session& s, Inside what) {
  ++s.reportsInside;
  switch (what) {
    case Inside::Connect: connect(s); break;
    case Inside::Disconnect: disconnect(s); break;
    case Inside::Terminate: terminate(s); break;
    case Inside::Reconnect: disconnect(s); connect(s); break;
    case Inside::Deliver: deliver(s, gPoll); break;
    case Inside::Report:
      if (!s.unreported.empty()) report(s, s.unreported.size() - 1, false);
      break;
    default: --s.reportsInside; break;
  }
}

uint32_t initCommon(Session& s, rdp::ChannelDef* channels) {
  require(std::memcmp(channels[0].name, "VEXCARD", 8) == 0);
  const Inside what = s.insideInit;
  s.insideInit = Inside::Nothing;
  runInside(s, what);
  return rdp::CHANNEL_RC_OK;
}
uint32_t openCommon(Session& s, uint32_t* openHandle) {
  if (s.channelOpen) return rdp::CHANNEL_RC_ALREADY_OPEN;
  s.channelOpen = true;
  s.openHandle = gNextOpenHandle++;
  *openHandle = s.openHandle;
  return rdp::CHANNEL_RC_OK;
}
uint32_t writeCommon(Session* s, void* data, uint32_t length, void* userData) {
  require(s != nullptr && data != nullptr && length > 0);
  ++s->writes;
  const auto* bytes = static_cast<const uint8_t*>(data);
  const uint32_t result = s->writeResult;
  if (result == rdp::CHANNEL_RC_OK)
    s->unreported.push_back({bytes, Bytes(bytes, bytes + length), userData});
  const Inside what = s->insideWrite;
  s->insideWrite = Inside::Nothing;
  runInside(*s, what);
  return result;
}

uint32_t VEX_RDP_CALL init(void** initHandle, rdp::ChannelDef* channels, int32_t, uint32_t,
                           rdp::InitEventFn event) {
  require(gEntering != nullptr);
  Session& s = *gEntering;
  s.initEvent = event;
  *initHandle = s.initHandle;
  return initCommon(s, channels);
}
uint32_t VEX_RDP_CALL initEx(void* userParam, void*, void* initHandle, rdp::ChannelDef* channels,
                             int32_t, uint32_t, rdp::InitEventExFn event) {
  require(gEntering != nullptr);
  Session& s = *gEntering;
  require(initHandle == s.initHandle);
  s.initEventEx = event;
  s.userParam = userParam;
  return initCommon(s, channels);
}
uint32_t VEX_RDP_CALL open(void* initHandle, uint32_t* openHandle, char*, rdp::OpenEventFn event) {
  Session* s = ofInitHandle(initHandle);
  require(s != nullptr);
  s->openEvent = event;
  return openCommon(*s, openHandle);
}
uint32_t VEX_RDP_CALL openEx(void* initHandle, uint32_t* openHandle, char*,
                             rdp::OpenEventExFn event) {
  Session* s = ofInitHandle(initHandle);
  require(s != nullptr);
  s->openEventEx = event;
  return openCommon(*s, openHandle);
}
uint32_t VEX_RDP_CALL close(uint32_t) {
  std::abort();  // the adapter never closes the channel
}
uint32_t VEX_RDP_CALL closeEx(void*, uint32_t) { std::abort(); }
uint32_t VEX_RDP_CALL write(uint32_t openHandle, void* data, uint32_t length, void* userData) {
  return writeCommon(ofOpenHandle(openHandle), data, length, userData);
}
uint32_t VEX_RDP_CALL writeEx(void* initHandle, uint32_t openHandle, void* data, uint32_t length,
                              void* userData) {
  Session* s = ofInitHandle(initHandle);
  require(s != nullptr && s->openHandle == openHandle);
  return writeCommon(s, data, length, userData);
}

// An entry call for slot `s`. A live slot enters again under its own handle (FreeRDP
// hands a handle out again without reporting the old one terminated); a handle handed out
// again means that the sessions that had it are gone with their client, once the entry
// was accepted.
void enter(Session& s, bool extended, void* initHandle, Inside insideInit) {
  if (s.live) initHandle = s.initHandle;
  gFresh = Session{};
  gFresh.extended = extended;
  gFresh.initHandle = initHandle;
  gFresh.live = true;
  gFresh.insideInit = insideInit;
  gFresh.connected = insideInit == Inside::Connect;
  gEntering = &gFresh;
  uint32_t magic = rdp::kFreeRdpMagic;
  uint8_t table[sizeof(rdp::FreeRdp3EntryPoints)] = {};
  const uint32_t size = sizeof table;
  if (extended) {
    const rdp::EntryPointsEx ex{size, 1, &initEx, &openEx, &closeEx, &writeEx};
    std::memcpy(table, &ex, sizeof ex);
  } else {
    const rdp::EntryPoints classic{size, 1, &init, &open, &close, &write};
    std::memcpy(table, &classic, sizeof classic);
  }
  std::memcpy(table + sizeof(rdp::EntryPoints), &magic, sizeof magic);
  const int32_t accepted =
      extended ? rdp::VirtualChannelEntryEx(reinterpret_cast<rdp::EntryPointsEx*>(table), initHandle)
               : rdp::VirtualChannelEntry(reinterpret_cast<rdp::EntryPoints*>(table));
  gEntering = nullptr;
  require(accepted == (gFresh.live ? 1 : 0));
  if (accepted != 1) return;
  for (Session& other : gSessions)
    if (other.live && other.initHandle == initHandle) other = Session{};
  s = gFresh;
}

void deliverPieces(Session& s, const Bytes& message, const std::vector<size_t>& cuts,
                   bool whole) {
  const size_t before = s.writes;
  const int insideBefore = s.reportsInside;
  size_t from = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    const size_t to = i < cuts.size() ? cuts[i] : message.size();
    uint32_t flags = 0;
    if (i == 0) flags |= rdp::CHANNEL_FLAG_FIRST;
    if (i == cuts.size()) flags |= rdp::CHANNEL_FLAG_LAST;
    openEvent(s, rdp::CHANNEL_EVENT_DATA_RECEIVED, const_cast<uint8_t*>(message.data() + from),
              static_cast<uint32_t>(to - from), static_cast<uint32_t>(message.size()), flags);
    from = to;
  }
  if (whole && s.reportsInside == insideBefore && s.live) require(s.writes - before == (s.connected ? 1u : 0u));
}

void deliver(Session& s, const Bytes& message) { deliverPieces(s, message, {}, true); }

Bytes messageFrom(FuzzedDataProvider& input) {
  const uint32_t client = input.ConsumeIntegralInRange<uint32_t>(1, 3);
  const Bytes context = probe::handleItem(input.ConsumeIntegralInRange<uint32_t>(0, 3));
  switch (input.ConsumeIntegralInRange(0, 7)) {
    case 0: return gPoll;
    case 1: return probe::encode(CLS_MAINTENANCE, CMD_REQUEST_MAINTENANCE_ADD_CLIENT, client, {}, 0);
    case 2: return probe::encode(CLS_SCARD, CMD_REQUEST_MAINTENANCE_REMOVE_CLIENT, client, {}, 0);
    case 3:
      return probe::encode(CLS_SCARD, CMD_REQUEST_SCARD_ESTABLISH_CONTEXT, client,
                           {probe::u32Item(2)}, 0);
    case 4:
      return probe::encode(CLS_SCARD, CMD_REQUEST_SCARD_LIST_READERS, client,
                           {context, probe::u32Item(0xFFFFFFFF)}, 0);
    case 5:
      return probe::encode(CLS_SCARD, CMD_REQUEST_SCARD_RELEASE_CONTEXT, client, {context}, 0);
    case 6: {
      const std::string bytes = input.ConsumeRandomLengthString(64);
      return Bytes(bytes.begin(), bytes.end());
    }
    default:
      return probe::encode(CLS_SCARD, CMD_REQUEST_SCARD_CONNECT, client,
                           {context, Bytes{'V', 'e', 'x', ' ', '0', 0}, probe::u32Item(2),
                            probe::u32Item(3)},
                           0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every reply at once: the reply wait would only make runs slower, not different.
  setenv("VEX_REPLY_WAIT_US", "0", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vex::rig::FakePcsc* const service = [] {
    auto* fake = new vex::rig::FakePcsc();
    fake->addReader("Vex 0", scard::kStatePresent, {0x3B, 0x80, 0x80, 0x01, 0x01});
    return fake;
  }();
  (void)service;
  FuzzedDataProvider input(data, size);
  void* const handles[] = {reinterpret_cast<void*>(0x1000), reinterpret_cast<void*>(0x2000)};
  for (int step = 0; step < 64 && input.remaining_bytes() > 0; ++step) {
    Session& s = gSessions[input.ConsumeBool() ? 1 : 0];
    const auto inside = static_cast<Inside>(
        input.ConsumeIntegralInRange<int>(0, static_cast<int>(Inside::Count) - 1));
    switch (input.ConsumeIntegralInRange(0, 8)) {
      case 0: {
        const bool extended = input.ConsumeBool();
        void* const handle = handles[input.ConsumeBool() ? 1 : 0];
        if (inside == Inside::Connect || inside == Inside::Terminate || inside == Inside::Nothing)
          enter(s, extended, handle, inside);
        else
          enter(s, extended, handle, Inside::Nothing);
        break;
      }
      case 1: if (s.live) connect(s); break;
      case 2: if (s.live) disconnect(s); break;
      case 3: if (s.live) terminate(s); break;
      case 4: if (s.live && s.channelOpen) deliver(s, messageFrom(input)); break;
      case 5:
        if (s.live && s.channelOpen) {
          const Bytes message = messageFrom(input);
          std::vector<size_t> cuts;
          for (size_t at = 1; at < message.size() && cuts.size() < 3; at += 1 + input.ConsumeIntegralInRange<size_t>(0, 20))
            cuts.push_back(at);
          deliverPieces(s, message, cuts, false);
        }
        break;
      case 6:
        if (s.live && !s.unreported.empty())
          report(s, input.ConsumeIntegralInRange<size_t>(0, s.unreported.size() - 1), input.ConsumeBool());
        break;
      case 7: s.insideWrite = inside; break;
      case 8:
        s.writeResult = input.ConsumeBool() ? rdp::CHANNEL_RC_OK : rdp::CHANNEL_RC_NOT_CONNECTED;
        break;
    }
  }
  for (Session& s : gSessions) {
    if (!s.live) continue;
    s.insideWrite = Inside::Nothing;
    while (s.live && !s.unreported.empty()) report(s, 0, false);
    if (s.live) disconnect(s);
    if (s.live) terminate(s);
    s = Session{};
  }
  require(rdp::connectionCount() == 0);
  require(rdp::heldReplyCount() == 0);
  return 0;
}
