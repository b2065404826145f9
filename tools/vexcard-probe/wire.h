// The channel format from the server's side: requests built field by field, replies
// checked strictly (a reply the library's own parser would accept may still be reported
// as malformed here: the probe is the channel's critic, not its twin). The probe, the
// FreeRDP test server and the tests all use this one codec; it shares nothing with the
// library's CMessage but the field reader and writer (channel/byte_io.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "channel/byte_io.h"

namespace probe {

using Bytes = std::vector<uint8_t>;
using vex::littleEndianValue;

struct Message {
  uint8_t messageClass = 0;
  uint8_t command = 0;
  uint32_t sessionId = 0;
  uint32_t clientId = 0;
  std::vector<Bytes> items;
};

inline void putU32(Bytes& out, uint32_t value) {
  const size_t at = out.size();
  out.resize(at + 4);
  vex::ByteWriter(std::span<uint8_t>(out).subspan(at)).u32(value);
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

inline constexpr size_t kHeaderSize = 18;  // class, command, session, client, count, data length

// class, command, session id, client id, item count, data length, items, '#'. The
// server's session id is not read by the client; tests give their own where it matters.
inline Bytes encode(const Message& message) {
  size_t dataLength = 0;
  for (const Bytes& item : message.items) dataLength += 4 + item.size();
  Bytes out(kHeaderSize + dataLength + 1);
  vex::ByteWriter writer(out);
  writer.u8(message.messageClass);
  writer.u8(message.command);
  writer.u32(message.sessionId);
  writer.u32(message.clientId);
  writer.u32(static_cast<uint32_t>(message.items.size()));
  writer.u32(static_cast<uint32_t>(dataLength));
  for (const Bytes& item : message.items) {
    writer.u32(static_cast<uint32_t>(item.size()));
    writer.bytes(item);
  }
  writer.u8('#');
  return out;
}

inline Bytes encode(uint8_t messageClass, uint8_t command, uint32_t clientId,
                    const std::vector<Bytes>& items = {}, uint32_t sessionId = 0) {
  return encode(Message{messageClass, command, sessionId, clientId, items});
}

// Whether a reply may carry an item of length 0. The library never sends one; the probe
// reports one through its other checks, the FreeRDP test refuses it outright.
enum class EmptyItems { accepted, refused };

// Returns an empty text when `bytes` is one well-formed message, otherwise what is wrong.
inline std::string decode(const Bytes& bytes, Message& message,
                          EmptyItems emptyItems = EmptyItems::accepted) {
  if (bytes.size() < kHeaderSize + 1)
    return "shorter than the 19-byte minimum (" + std::to_string(bytes.size()) + " bytes)";
  message = Message{};
  vex::ByteReader in(std::span<const uint8_t>(bytes).first(bytes.size() - 1));
  message.messageClass = in.u8();
  message.command = in.u8();
  message.sessionId = in.u32();
  message.clientId = in.u32();
  const uint32_t count = in.u32();
  const uint32_t dataLength = in.u32();
  if (dataLength != in.remaining())
    return "data length field " + std::to_string(dataLength) + " but " + std::to_string(in.remaining()) +
           " bytes of items";
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t length = in.u32();
    if (in.failed()) return "item " + std::to_string(i) + " has no room for its length";
    const std::span<const uint8_t> data = in.bytes(length);
    if (in.failed()) return "item " + std::to_string(i) + " runs past the end";
    if (length == 0 && emptyItems == EmptyItems::refused) return "item " + std::to_string(i) + " has length 0";
    message.items.emplace_back(data.begin(), data.end());
  }
  if (in.remaining() != 0) return "bytes left after the last item";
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
