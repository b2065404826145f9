#include "hosts/rdp/rdp_adapter.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "channel/protocol.h"
#include "hosts/connection_list.h"
#include "hosts/engine_slot.h"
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

// One channel connection: an init handle the client handed out, from VirtualChannelInit
// until it reports the channel terminated.
struct Connection {
  void* initHandle = nullptr;
  EntryPoints funcs{};    // the classic part of this connection's table
  ChannelDef channelDef{};  // registered with the client, which may read and mark it
  bool open = false;
  uint32_t openHandle = 0;
  std::unique_ptr<Parser> engine;
  std::deque<HeldReply> withClient;  // oldest first
  SerializedMessage unwritten;       // a reply whose write failed: offered first next time
  const uint8_t* dataToSend = nullptr;  // the latest reply while held or unwritten
  PieceAssembly assembly;

  ~Connection() { destroyEngine(engine); }
};

ConnectionList<Connection>& connections() {
  static ConnectionList<Connection> list;
  return list;
}

// The connection whose VirtualChannelInit is running: the client may report on it before
// that call has handed the init handle back.
thread_local Connection* tRegistering = nullptr;

Connection* connectionOfInitHandle(void* initHandle) {
  Connection* found =
      connections().find([&](const Connection& c) { return c.initHandle == initHandle; });
  if (found == nullptr && tRegistering != nullptr) {
    tRegistering->initHandle = initHandle;
    found = tRegistering;
  }
  return found;
}

Connection* connectionOfOpenHandle(uint32_t openHandle) {
  return connections().find(
      [&](const Connection& c) { return c.open && c.openHandle == openHandle; });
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
  if (c.funcs.pVirtualChannelWrite != nullptr &&
      c.funcs.pVirtualChannelWrite(c.openHandle, data, length, data) == CHANNEL_RC_OK)
    return;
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

// FreeRDP's table is recognised by its magic number, whatever follows it.
bool isFreeRdpTable(const EntryPoints* entryPoints) {
  if (entryPoints->cbSize < kFreeRdpMagicEnd) return false;
  uint32_t magic = 0;
  std::memcpy(&magic, reinterpret_cast<const uint8_t*>(entryPoints) + sizeof(EntryPoints),
              sizeof magic);
  return magic == kFreeRdpMagic;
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
  try {
    auto fresh = std::make_unique<Connection>();
    std::memcpy(&fresh->funcs, entryPoints, sizeof(EntryPoints));
    const bool freeRdp = isFreeRdpTable(entryPoints);
    std::memcpy(fresh->channelDef.name, kChannelName, sizeof(kChannelName));
    fresh->channelDef.options = CHANNEL_OPTION_ENCRYPT_CS;
    Connection& c = connections().add(std::move(fresh));

    void* initHandle = nullptr;
    tRegistering = &c;
    const uint32_t result = c.funcs.pVirtualChannelInit(
        &initHandle, &c.channelDef, 1, VIRTUAL_CHANNEL_VERSION_WIN2000,
        &MyVirtualChannelInitEvent);
    tRegistering = nullptr;

    const bool marked = (c.channelDef.options & CHANNEL_OPTION_INITIALIZED) != 0;
    traceLine(marked ? "CHANNEL_OPTION_INITIALIZED OK" : "CHANNEL_OPTION_INITIALIZED ERROR");
    // FreeRDP accepts a channel without ever setting the initialised bit.
    if (result == CHANNEL_RC_OK && (marked || freeRdp)) {
      // A handle handed out again belongs to this connection; one that held it before
      // was never reported terminated and is gone with its client.
      while (Connection* stale = connections().find([&](const Connection& other) {
               return &other != &c && other.initHandle == initHandle;
             }))
        connections().remove(stale);
      c.initHandle = initHandle;
      return 1;
    }
    connections().remove(&c);
  } catch (...) {
    tRegistering = nullptr;
    traceLine("Error VirtualChannelEntry");
  }
  return 0;
}

void VEX_RDP_CALL MyVirtualChannelInitEvent(void* initHandle, uint32_t event, void*,
                                            uint32_t) noexcept {
  try {
    Connection* c = connectionOfInitHandle(initHandle);
    if (c == nullptr) return;
    switch (event) {
      case CHANNEL_EVENT_CONNECTED: {
        traceLine("MyVirtualChannelInitEvent");
        c->assembly.reset();
        c->unwritten = SerializedMessage{};
        destroyEngine(c->engine);
        bool noMemory = false;
        c->engine = createEngine(noMemory);
        if (c->engine == nullptr || c->funcs.pVirtualChannelOpen == nullptr) return;
        uint32_t openHandle = 0;
        c->funcs.pVirtualChannelOpen(initHandle, &openHandle, gChannelName,
                                     &MyVirtualChannelOpenEvent);
        c->openHandle = openHandle;
        c->open = true;
        return;
      }
      case CHANNEL_EVENT_DISCONNECTED:
        // Replies still with the client stay until it reports them.
        c->assembly.reset();
        c->unwritten = SerializedMessage{};
        if (c->engine != nullptr && !destroyEngine(c->engine)) traceLine("Error delete gParser");
        return;
      case CHANNEL_EVENT_TERMINATED:
        // The client is done with this init handle and every buffer of it.
        connections().remove(c);
        return;
      default:
        return;
    }
  } catch (...) {
    traceLine("Error MyVirtualChannelInitEvent");
  }
}

void VEX_RDP_CALL MyVirtualChannelOpenEvent(uint32_t openHandle, uint32_t event, void* data,
                                            uint32_t dataLength, uint32_t totalLength,
                                            uint32_t dataFlags) noexcept {
  try {
    Connection* c = connectionOfOpenHandle(openHandle);
    if (c == nullptr) return;
    switch (event) {
      case CHANNEL_EVENT_DATA_RECEIVED:
        onDataReceived(*c, static_cast<const uint8_t*>(data), dataLength, totalLength,
                       dataFlags);
        return;
      case CHANNEL_EVENT_WRITE_COMPLETE:
      case CHANNEL_EVENT_WRITE_CANCELLED:
        onWriteReported(*c, data);
        return;
      default:
        return;
    }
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
    Connection* c = connections().find([&](const Connection& c) { return c.initHandle == initHandle; });
    return c != nullptr ? c->engine.get() : nullptr;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace rdp
