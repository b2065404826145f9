#include "hosts/rdp/rdp_adapter.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "channel/protocol.h"
#include "hosts/connection_list.h"
#include "hosts/connection_engine.h"
#include "hosts/piece_assembly.h"
#include "runtime/trace.h"

namespace rdp {
namespace {

char gChannelName[] = "VEXCARD";

// A reply buffer written to the client, which may read the bytes until it reports that
// write complete or cancelled.
struct HeldReply {
  std::unique_ptr<uint8_t[]> bytes;
  uint32_t length;
};

// One channel connection: an init handle the client handed out, from the entry call until
// the client reports the channel terminated.
struct Connection {
  uint64_t id = 0;  // the extended interface's user parameter, unique in the process
  void* initHandle = nullptr;
  bool extended = false;      // registered through VirtualChannelEntryEx
  EntryPoints funcs{};        // the classic part of this connection's table
  EntryPointsEx funcsEx{};    // or the extended one
  ChannelDef channelDef{};  // registered with the client, which may read and mark it
  bool open = false;
  uint32_t openHandle = 0;
  std::unique_ptr<Parser> engine;
  std::deque<HeldReply> withClient;  // oldest first
  SerializedMessage unwritten;       // a reply whose write failed: offered first next time
  const uint8_t* dataToSend = nullptr;  // the latest reply while held or unwritten
  PieceAssembly assembly;
  // Calls into the adapter that work on this connection, nested ones included (a client
  // may report from inside its own functions). A connection reported terminated goes only
  // when the outermost of them returns, so no call is left holding a destroyed one.
  int calls = 0;
  bool ended = false;

  ~Connection() { destroyEngine(engine); }
};

ConnectionList<Connection>& connections() {
  static ConnectionList<Connection> list;
  return list;
}

std::atomic<uint64_t> gLastConnectionId{0};

void* userParamOf(const Connection& c) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(c.id));
}

// A connection while a call into the adapter works on it (see Connection::calls).
class InUse {
 public:
  explicit InUse(Connection* c) : c_(c) {
    if (c_ != nullptr) ++c_->calls;
  }
  ~InUse() {
    if (c_ == nullptr || --c_->calls != 0 || !c_->ended) return;
    try {
      connections().remove(c_);
    } catch (...) {
      traceLine("Error VEXCARD connection end");
    }
  }
  InUse(const InUse&) = delete;
  InUse& operator=(const InUse&) = delete;

 private:
  Connection* const c_;
};

// Ends the connection: at once when no call works on it, else when the last one returns.
// Later events of its handles find nothing.
void endConnection(Connection& c) {
  c.ended = true;
  if (c.calls == 0) connections().remove(&c);
}

// The connection whose classic VirtualChannelInit is running on this thread: the client
// may report on it before that call has handed the init handle back, and such an event
// belongs to it, whatever connection held the handle before.
thread_local Connection* tRegistering = nullptr;

Connection* connectionOfInitHandle(void* initHandle) {
  if (tRegistering != nullptr) {
    tRegistering->initHandle = initHandle;
    return tRegistering;
  }
  return connections().find([&](const Connection& c) {
    return !c.ended && !c.extended && c.initHandle == initHandle;
  });
}

Connection* connectionOfOpenHandle(uint32_t openHandle) {
  return connections().find([&](const Connection& c) {
    return !c.ended && !c.extended && c.open && c.openHandle == openHandle;
  });
}

Connection* connectionOfUserParam(void* userParam) {
  return connections().find([&](const Connection& c) {
    return !c.ended && c.extended && userParamOf(c) == userParam;
  });
}

// A result for a function the client's table left out.
constexpr uint32_t kNoFunction = 11;  // CHANNEL_RC_BAD_PROC

uint32_t openChannel(Connection& c, uint32_t& openHandle) {
  if (c.extended)
    return c.funcsEx.pVirtualChannelOpenEx != nullptr
               ? c.funcsEx.pVirtualChannelOpenEx(c.initHandle, &openHandle, gChannelName,
                                                 &MyVirtualChannelOpenEventEx)
               : kNoFunction;
  return c.funcs.pVirtualChannelOpen != nullptr
             ? c.funcs.pVirtualChannelOpen(c.initHandle, &openHandle, gChannelName,
                                           &MyVirtualChannelOpenEvent)
             : kNoFunction;
}

uint32_t writeToClient(Connection& c, uint8_t* data, uint32_t length) {
  if (c.extended)
    return c.funcsEx.pVirtualChannelWriteEx != nullptr
               ? c.funcsEx.pVirtualChannelWriteEx(c.initHandle, c.openHandle, data, length, data)
               : kNoFunction;
  return c.funcs.pVirtualChannelWrite != nullptr
             ? c.funcs.pVirtualChannelWrite(c.openHandle, data, length, data)
             : kNoFunction;
}

// Hands the reply to the client. One it refuses stays, to be offered first at the next
// delivery.
void writeReply(Connection& c, SerializedMessage reply) {
  // The buffer's address is the write's user data: the client hands it back with the
  // write-complete or write-cancelled report, which tells which buffer to release.
  uint8_t* const data = reply.bytes.get();
  const uint32_t length = reply.length;
  try {
    c.withClient.push_back(HeldReply{std::move(reply.bytes), length});
  } catch (...) {
    traceLine("Error VEXCARD reply not held");
    return;  // the reply is released here, never written
  }
  c.dataToSend = data;
  if (writeToClient(c, data, length) == CHANNEL_RC_OK) return;
  traceLine("Error gFuncs.pVirtualChannelWrite");
  // Looked up again: a client may report inside its write call, and then the bytes are
  // gone with the report.
  auto held = std::find_if(c.withClient.begin(), c.withClient.end(),
                           [&](const HeldReply& r) { return r.bytes.get() == data; });
  if (held == c.withClient.end()) {
    c.dataToSend = nullptr;
    return;
  }
  c.unwritten.bytes = std::move(held->bytes);
  c.unwritten.length = held->length;
  c.withClient.erase(held);
}

// The data-received steps for one server message: a whole one goes to the engine, a
// dropped one does not; either is answered once.
void answerMessage(Connection& c, const uint8_t* bytes, uint32_t length, bool whole) {
  if (c.dataToSend != nullptr) traceLine("Error dataToSend");
  c.dataToSend = nullptr;

  if (c.engine == nullptr) return;
  if (whole) c.engine->request(bytes, length);

  SerializedMessage reply = std::move(c.unwritten);
  c.unwritten = SerializedMessage{};
  if (reply.bytes == nullptr && !takeReply(*c.engine, reply, "Error gParser->response")) return;
  writeReply(c, std::move(reply));
}

void finishMessage(Connection& c) {
  PieceAssembly& a = c.assembly;
  std::vector<uint8_t> message = std::move(a.bytes);
  const bool whole = !a.broken;
  a.reset();
  answerMessage(c, message.data(), static_cast<uint32_t>(message.size()), whole);
}

// Joins pieces into whole messages, bounded by the announced total and kMaxJoinedMessage.
// A message ends with its last piece, or with a first piece that starts the next one.
void onDataReceived(Connection& c, const uint8_t* data, uint32_t dataLength,
                    uint32_t totalLength, uint32_t dataFlags) {
  if (data == nullptr && dataLength != 0) {
    traceLine("Error VEXCARD delivery without data");
    return;
  }
  const bool first = (dataFlags & CHANNEL_FLAG_FIRST) != 0;
  const bool last = (dataFlags & CHANNEL_FLAG_LAST) != 0;
  PieceAssembly& a = c.assembly;

  if (first && a.active) {
    a.breakOff("first piece before the last");
    finishMessage(c);
  }
  if (first && last) {  // the common case: a message in one piece, taken as it is
    if (dataLength > totalLength)
      traceLine("Error VEXCARD piece sequence: more than the total");
    answerMessage(c, data, dataLength, dataLength <= totalLength);
    return;
  }

  if (!a.active) {
    a.active = true;
    a.total = totalLength;
    if (!first) a.breakOff("piece without a first");
    else if (totalLength > kMaxJoinedMessage) a.breakOff("total too large");
  } else if (!a.broken && totalLength != a.total) {
    a.breakOff("total changed");
  }
  if (!a.broken) {
    if (dataLength > a.total - a.bytes.size()) {
      a.breakOff("more than the total");
    } else {
      try {
        a.bytes.insert(a.bytes.end(), data, data + dataLength);
      } catch (...) {
        a.breakOff("no memory");
      }
    }
  }
  if (!last) return;
  if (!a.broken && a.bytes.size() != a.total) a.breakOff("short of the total");
  finishMessage(c);
}

void onWriteReported(Connection& c, void* userData) {
  auto held = std::find_if(c.withClient.begin(), c.withClient.end(),
                           [&](const HeldReply& r) { return r.bytes.get() == userData; });
  // A client that hands back no user data reports its writes in order.
  if (held == c.withClient.end() && userData == nullptr) held = c.withClient.begin();
  if (held == c.withClient.end()) {
    traceLine("Error MyVirtualChannelOpenEvent releasing");
    return;
  }
  if (held->bytes.get() == c.dataToSend) c.dataToSend = nullptr;
  c.withClient.erase(held);
}

// FreeRDP's tables, classic or extended, are recognised by the magic number after the six
// fields they share, whatever follows it.
bool isFreeRdpTable(const void* table) {
  const auto* bytes = static_cast<const uint8_t*>(table);
  uint32_t size = 0, magic = 0;
  std::memcpy(&size, bytes, sizeof size);
  if (size < kFreeRdpMagicEnd) return false;
  std::memcpy(&magic, bytes + sizeof(EntryPoints), sizeof magic);
  return magic == kFreeRdpMagic;
}

// Registers a fresh connection through `init` (the client's classic or extended init
// call, which answers its result and the init handle). The client accepted the channel
// when the call succeeded and marked the channel initialised, or, for FreeRDP, which never
// sets that bit, when the call succeeded.
template <class Init>
int32_t registerConnection(std::unique_ptr<Connection> fresh, bool freeRdp, Init init) {
  fresh->id = ++gLastConnectionId;
  std::memcpy(fresh->channelDef.name, kChannelName, sizeof(kChannelName));
  fresh->channelDef.options = CHANNEL_OPTION_ENCRYPT_CS;
  Connection& c = connections().add(std::move(fresh));
  InUse use(&c);

  void* initHandle = c.initHandle;
  const uint32_t result = init(c, initHandle);

  const bool marked = (c.channelDef.options & CHANNEL_OPTION_INITIALIZED) != 0;
  traceLine(marked ? "CHANNEL_OPTION_INITIALIZED OK" : "CHANNEL_OPTION_INITIALIZED ERROR");
  if (result == CHANNEL_RC_OK && (marked || freeRdp) && !c.ended) {
    // A handle handed out again belongs to this connection; one that held it before
    // was never reported terminated and is gone with its client.
    while (Connection* stale = connections().find([&](const Connection& other) {
             return &other != &c && !other.ended && other.initHandle == initHandle;
           }))
      endConnection(*stale);
    c.initHandle = initHandle;
    return 1;
  }
  c.ended = true;  // goes with `use`
  return 0;
}

// The init events of either interface, for the connection they name.
void onInitEvent(Connection& c, uint32_t event) {
  switch (event) {
    case CHANNEL_EVENT_CONNECTED: {
      traceLine("MyVirtualChannelInitEvent");
      c.assembly.reset();
      c.unwritten = SerializedMessage{};
      destroyEngine(c.engine);
      bool noMemory = false;
      c.engine = createEngine(noMemory);
      if (c.engine == nullptr) return;
      // After a reconnect (disconnected, then connected again, the channel never closed)
      // the client answers that the channel is open already and hands out no handle: the
      // channel goes on under the one it has.
      uint32_t openHandle = c.openHandle;
      const uint32_t result = openChannel(c, openHandle);
      if (result != CHANNEL_RC_OK && result != CHANNEL_RC_ALREADY_OPEN)
        gTrace.write("Error gFuncs.pVirtualChannelOpen ") << result;
      c.openHandle = openHandle;
      c.open = true;
      return;
    }
    case CHANNEL_EVENT_DISCONNECTED:
      // Replies still with the client stay until it reports them; the channel stays open.
      c.assembly.reset();
      c.unwritten = SerializedMessage{};
      if (c.engine != nullptr && !destroyEngine(c.engine)) traceLine("Error delete gParser");
      return;
    case CHANNEL_EVENT_TERMINATED:
      // The client is done with this init handle and every buffer of it.
      endConnection(c);
      return;
    default:
      return;
  }
}

void onOpenEvent(Connection& c, uint32_t event, void* data, uint32_t dataLength,
                 uint32_t totalLength, uint32_t dataFlags) {
  switch (event) {
    case CHANNEL_EVENT_DATA_RECEIVED:
      onDataReceived(c, static_cast<const uint8_t*>(data), dataLength, totalLength, dataFlags);
      return;
    case CHANNEL_EVENT_WRITE_COMPLETE:
    case CHANNEL_EVENT_WRITE_CANCELLED:
      onWriteReported(c, data);
      return;
    default:
      return;
  }
}

}  // namespace

int32_t VEX_RDP_CALL VirtualChannelEntry(EntryPoints* entryPoints) noexcept {
  traceLine("VirtualChannelEntry");
  // Every table starts with the classic one, so any table at least that large serves.
  if (entryPoints == nullptr || entryPoints->cbSize < sizeof(EntryPoints) ||
      entryPoints->pVirtualChannelInit == nullptr) {
    traceLine("Error VirtualChannelEntry entry points");
    return 0;
  }
  Connection* const outer = tRegistering;
  try {
    auto fresh = std::make_unique<Connection>();
    std::memcpy(&fresh->funcs, entryPoints, sizeof(EntryPoints));
    const int32_t accepted = registerConnection(
        std::move(fresh), isFreeRdpTable(entryPoints), [&](Connection& c, void*& initHandle) {
          initHandle = nullptr;
          tRegistering = &c;
          const uint32_t result = c.funcs.pVirtualChannelInit(
              &initHandle, &c.channelDef, 1, VIRTUAL_CHANNEL_VERSION_WIN2000,
              &MyVirtualChannelInitEvent);
          tRegistering = outer;
          return result;
        });
    return accepted;
  } catch (...) {
    tRegistering = outer;
    traceLine("Error VirtualChannelEntry");
  }
  return 0;
}

int32_t VEX_RDP_CALL VirtualChannelEntryEx(EntryPointsEx* entryPoints, void* initHandle) noexcept {
  traceLine("VirtualChannelEntryEx");
  if (entryPoints == nullptr || entryPoints->cbSize < sizeof(EntryPointsEx) ||
      entryPoints->pVirtualChannelInitEx == nullptr) {
    traceLine("Error VirtualChannelEntryEx entry points");
    return 0;
  }
  try {
    auto fresh = std::make_unique<Connection>();
    fresh->extended = true;
    fresh->initHandle = initHandle;
    std::memcpy(&fresh->funcsEx, entryPoints, sizeof(EntryPointsEx));
    const bool freeRdp = isFreeRdpTable(entryPoints);
    // Events inside the init call already carry this connection's user parameter.
    return registerConnection(std::move(fresh), freeRdp, [&](Connection& c, void*&) {
      return c.funcsEx.pVirtualChannelInitEx(userParamOf(c), nullptr, c.initHandle,
                                              &c.channelDef, 1, VIRTUAL_CHANNEL_VERSION_WIN2000,
                                              &MyVirtualChannelInitEventEx);
    });
  } catch (...) {
    traceLine("Error VirtualChannelEntryEx");
  }
  return 0;
}

void VEX_RDP_CALL MyVirtualChannelInitEvent(void* initHandle, uint32_t event, void*,
                                            uint32_t) noexcept {
  try {
    Connection* c = connectionOfInitHandle(initHandle);
    InUse use(c);
    if (c != nullptr) onInitEvent(*c, event);
  } catch (...) {
    traceLine("Error MyVirtualChannelInitEvent");
  }
}

void VEX_RDP_CALL MyVirtualChannelOpenEvent(uint32_t openHandle, uint32_t event, void* data,
                                            uint32_t dataLength, uint32_t totalLength,
                                            uint32_t dataFlags) noexcept {
  try {
    Connection* c = connectionOfOpenHandle(openHandle);
    InUse use(c);
    if (c != nullptr) onOpenEvent(*c, event, data, dataLength, totalLength, dataFlags);
  } catch (...) {
    traceLine("Error MyVirtualChannelOpenEvent");
  }
}

void VEX_RDP_CALL MyVirtualChannelInitEventEx(void* userParam, void*, uint32_t event, void*,
                                              uint32_t) noexcept {
  try {
    Connection* c = connectionOfUserParam(userParam);
    InUse use(c);
    if (c != nullptr) onInitEvent(*c, event);
  } catch (...) {
    traceLine("Error MyVirtualChannelInitEvent");
  }
}

void VEX_RDP_CALL MyVirtualChannelOpenEventEx(void* userParam, uint32_t, uint32_t event,
                                              void* data, uint32_t dataLength,
                                              uint32_t totalLength, uint32_t dataFlags) noexcept {
  try {
    Connection* c = connectionOfUserParam(userParam);
    InUse use(c);
    if (c != nullptr) onOpenEvent(*c, event, data, dataLength, totalLength, dataFlags);
  } catch (...) {
    traceLine("Error MyVirtualChannelOpenEvent");
  }
}

size_t heldReplyCount() noexcept {
  size_t count = 0;
  try {
    connections().forEach([&](const Connection& c) {
      count += c.withClient.size() + (c.unwritten.bytes != nullptr ? 1 : 0);
    });
  } catch (...) {
  }
  return count;
}

Parser* engineOf(void* initHandle) noexcept {
  try {
    Connection* c = connections().find(
        [&](const Connection& c) { return !c.ended && c.initHandle == initHandle; });
    return c != nullptr ? c->engine.get() : nullptr;
  } catch (...) {
    return nullptr;
  }
}

size_t connectionCount() noexcept {
  size_t count = 0;
  try {
    connections().forEach([&](const Connection& c) { count += c.ended ? 0 : 1; });
  } catch (...) {
  }
  return count;
}

}  // namespace rdp
