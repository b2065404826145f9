// The channel format from the server's side: requests built field by field, replies
// checked strictly (a reply the library's own parser would accept may still be reported
// as malformed here: the probe is the channel's critic, not its twin). The tests build
// their requests with the same encoder, which shares nothing with the library's CMessage.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace probe {

using Bytes = std::vector<uint8_t>;

struct Message {
  uint8_t cls = 0;
  uint8_t cmd = 0;
  uint32_t sessionId = 0;
  uint32_t clientId = 0;
  std::vector<Bytes> items;
};

inline void putU32(Bytes& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

inline Bytes u32Item(uint32_t value) {
  Bytes item;
  putU32(item, value);
  return item;
}

// A handle travels as 8 bytes: the 32-bit handle, then four zero bytes.
inline Bytes handleItem(uint32_t handle) {
  Bytes item = u32Item(handle);
  putU32(item, 0);
  return item;
}

// Little-endian value of an item of up to 8 bytes.
inline uint64_t valueOf(const Bytes& item) {
  uint64_t value = 0;
  for (size_t i = 0; i < item.size() && i < 8; ++i) value |= uint64_t(item[i]) << (8 * i);
  return value;
}

// class, command, session id, client id, item count, data length, items, '#'. The
// server's session id is not read by the client; tests give their own where it matters.
inline Bytes encode(uint8_t cls, uint8_t cmd, uint32_t clientId, const std::vector<Bytes>& items = {},
                    uint32_t sessionId = 0) {
  Bytes out = {cls, cmd};
  putU32(out, sessionId);
  putU32(out, clientId);
  putU32(out, static_cast<uint32_t>(items.size()));
  uint32_t dataLength = 0;
  for (const Bytes& item : items) dataLength += 4 + static_cast<uint32_t>(item.size());
  putU32(out, dataLength);
  for (const Bytes& item : items) {
    putU32(out, static_cast<uint32_t>(item.size()));
    out.insert(out.end(), item.begin(), item.end());
  }
  out.push_back('#');
  return out;
}

// Returns an empty text when `bytes` is one well-formed message, otherwise what is wrong.
inline std::string decode(const Bytes& bytes, Message& message) {
  auto u32At = [&](size_t at) {
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
  };
  if (bytes.size() < 19) return "shorter than the 19-byte minimum (" + std::to_string(bytes.size()) + " bytes)";
  message = Message{};
  message.cls = bytes[0];
  message.cmd = bytes[1];
  message.sessionId = u32At(2);
  message.clientId = u32At(6);
  const uint32_t count = u32At(10);
  const uint32_t dataLength = u32At(14);
  if (dataLength != bytes.size() - 19)
    return "data length field " + std::to_string(dataLength) + " but " + std::to_string(bytes.size() - 19) + " bytes of items";
  size_t at = 18;
  for (uint32_t i = 0; i < count; ++i) {
    if (bytes.size() - 1 - at < 4) return "item " + std::to_string(i) + " has no room for its length";
    const uint32_t length = u32At(at);
    at += 4;
    if (length > bytes.size() - 1 - at) return "item " + std::to_string(i) + " runs past the end";
    message.items.emplace_back(bytes.begin() + at, bytes.begin() + at + length);
    at += length;
  }
  if (at != bytes.size() - 1) return "bytes left after the last item";
  if (bytes.back() != '#') return "no '#' terminator";
  return {};
}

inline std::string hex(const Bytes& bytes, const char* separator = " ") {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += separator;
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// Parses "00 A4 04 00", "00A40400" or "00:a4:04:00". Returns false for anything else.
inline bool parseHex(const std::string& text, Bytes& out) {
  out.clear();
  int high = -1;
  for (char c : text) {
    int value;
    if (c >= '0' && c <= '9') value = c - '0';
    else if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
    else if (c == ' ' || c == ':' || c == '-') {
      if (high >= 0) return false;
      continue;
    } else return false;
    if (high < 0) high = value;
    else {
      out.push_back(static_cast<uint8_t>(high << 4 | value));
      high = -1;
    }
  }
  return high < 0 && !out.empty();
}

}  // namespace probe
