#include "tests/e2e/wire.h"

#include <cstdio>

#include "tools/vexcard-probe/wire.h"

namespace e2e {
namespace {

uint32_t getU32(const Bytes& in, size_t at) {
  return static_cast<uint32_t>(in[at]) | static_cast<uint32_t>(in[at + 1]) << 8 |
         static_cast<uint32_t>(in[at + 2]) << 16 | static_cast<uint32_t>(in[at + 3]) << 24;
}

}  // namespace

Bytes encode(const WireMessage& m) {
  return probe::encode(m.messageClass, m.command, m.clientId, m.items, m.sessionId);
}

std::optional<WireMessage> decodeStrict(const Bytes& in, std::string& problem) {
  if (in.size() < 19) {
    problem = "reply of " + std::to_string(in.size()) + " bytes is shorter than a header";
    return std::nullopt;
  }
  WireMessage m;
  m.messageClass = in[0];
  m.command = in[1];
  m.sessionId = getU32(in, 2);
  m.clientId = getU32(in, 6);
  const uint32_t count = getU32(in, 10);
  const uint32_t dataLength = getU32(in, 14);
  if (in.size() != size_t{19} + dataLength) {
    problem = "reply of " + std::to_string(in.size()) + " bytes declares data length " +
              std::to_string(dataLength);
    return std::nullopt;
  }
  size_t at = 18;
  const size_t end = 18 + size_t{dataLength};
  for (uint32_t i = 0; i < count; ++i) {
    if (end - at < 4) {
      problem = "item " + std::to_string(i) + " of " + std::to_string(count) + " has no length";
      return std::nullopt;
    }
    const uint32_t length = getU32(in, at);
    at += 4;
    if (length == 0 || end - at < length) {
      problem = "item " + std::to_string(i) + " has length " + std::to_string(length);
      return std::nullopt;
    }
    m.items.emplace_back(in.begin() + static_cast<long>(at),
                         in.begin() + static_cast<long>(at + length));
    at += length;
  }
  if (at != end) {
    problem = "data length " + std::to_string(dataLength) + " does not match the items";
    return std::nullopt;
  }
  if (in[end] != '#') {
    problem = "reply does not end with '#'";
    return std::nullopt;
  }
  return m;
}

Bytes u32(uint32_t value) { return probe::u32Item(value); }

Bytes handle8(uint32_t handle) { return probe::handleItem(handle); }

Bytes text(const std::string& s) {
  Bytes out(s.begin(), s.end());
  out.push_back(0);
  return out;
}

std::optional<uint64_t> number(const Bytes& item) {
  if (item.empty() || item.size() > 8) return std::nullopt;
  uint64_t v = 0;
  for (size_t i = 0; i < item.size(); ++i) v |= static_cast<uint64_t>(item[i]) << (8 * i);
  return v;
}

std::string hex(const Bytes& bytes, size_t limit) {
  std::string out;
  char two[4];
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  if (bytes.size() > limit) out += "...(" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

}  // namespace e2e
