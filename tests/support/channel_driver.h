// Drives a Parser the way a host adapter does: one delivery, then one response. Requests
// are built by the server side's encoder (the probe's, not the encoder under test);
// replies are returned as the bytes the channel would carry.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "channel/parser.h"
#include "tools/vexcard-probe/wire.h"

namespace vex::test {

using Bytes = std::vector<uint8_t>;

inline Bytes le32(uint32_t v) { return probe::u32Item(v); }
inline Bytes handle8(uint32_t h) { return probe::handleItem(h); }
inline Bytes text(const char* s, bool withZero = true) {
  Bytes b(s, s + std::char_traits<char>::length(s));
  if (withZero) b.push_back(0);
  return b;
}
inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes wire(uint8_t cls, uint8_t cmd, uint32_t clientId, const std::vector<Bytes>& items = {}) {
  return probe::encode(cls, cmd, clientId, items);
}

// The 4-byte little-endian number at `offset`; std::out_of_range when the bytes end before it.
inline uint32_t u32At(const Bytes& b, size_t offset) {
  vex::ByteReader in(b);
  in.bytes(offset);
  const uint32_t value = in.u32();
  if (in.failed()) throw std::out_of_range("no 4-byte number at this offset");
  return value;
}

inline uint32_t u32Of(const Bytes& b) { return u32At(b, 0); }

// A reply as the server reads it.
struct Reply {
  Bytes bytes;
  uint8_t cls() const { return bytes.at(0); }
  uint8_t cmd() const { return bytes.at(1); }
  uint32_t clientId() const { return u32(6); }
  uint32_t count() const { return u32(10); }
  bool empty() const { return cls() == 1 && cmd() == 1; }
  uint32_t u32(size_t offset) const { return u32At(bytes, offset); }
  // Everything after the session id: client id, count, data length, items, terminator.
  Bytes afterSession() const { return Bytes(bytes.begin() + 6, bytes.end()); }
  // The items of a well-formed reply; a malformed one raises std::runtime_error.
  std::vector<Bytes> items() const {
    probe::Message message;
    const std::string problem = probe::decode(bytes, message);
    if (!problem.empty()) throw std::runtime_error("malformed reply: " + problem);
    return message.items;
  }
  uint32_t result() const { return u32(22); }
};

// The expected bytes after the session id for a response, written from the layout.
inline Bytes expectedAfterSession(uint32_t clientId, const std::vector<Bytes>& items) {
  Bytes all = wire(0, 0, clientId, items);
  return Bytes(all.begin() + 6, all.end());
}

class ChannelDriver {
 public:
  ChannelDriver() { parser.init(); }

  Reply deliver(const Bytes& bytes) {
    parser.request(bytes.data(), static_cast<uint32_t>(bytes.size()));
    SerializedMessage out = parser.response();
    return Reply{Bytes(out.bytes.get(), out.bytes.get() + out.length)};
  }
  Reply poll() { return deliver(wire(1, 1, 0)); }
  // A request alone, without the response call: for queueing several requests at once.
  void send(const Bytes& bytes) { parser.request(bytes.data(), static_cast<uint32_t>(bytes.size())); }

  // Polls until a non-empty reply arrives; an empty reply when none came in time.
  Reply next(int timeoutMs = 3000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
      Reply r = poll();
      if (!r.empty() || std::chrono::steady_clock::now() >= deadline) return r;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  // Sends a request and returns the next non-empty reply.
  Reply call(const Bytes& bytes, int timeoutMs = 3000) {
    Reply r = deliver(bytes);
    return r.empty() ? next(timeoutMs) : r;
  }
  // True when nothing arrives for `ms`.
  bool quietFor(int ms) { return next(ms).empty(); }

  Reply addClient(uint32_t id) { return call(wire(2, 6, id)); }

  Parser parser;
};

}  // namespace vex::test
