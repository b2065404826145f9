// The server's side of the "VEXCARD" wire format: messages encoded by the probe's encoder,
// replies decoded strictly here, both independent of the product's CMessage so that a fault
// shared by its encoder and parser cannot hide here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

using Bytes = std::vector<uint8_t>;

struct WireMessage {
  uint8_t messageClass = 0;
  uint8_t command = 0;
  uint32_t sessionId = 0;
  uint32_t clientId = 0;
  std::vector<Bytes> items;
};

Bytes encode(const WireMessage& message);

// Strict decoding of a reply: the delivery must be exactly one message (19 + D bytes), its
// data-length field must match the items and it must end with '#'. On failure returns
// nothing and says why in `problem`.
std::optional<WireMessage> decodeStrict(const Bytes& delivery, std::string& problem);

Bytes u32(uint32_t value);
Bytes handle8(uint32_t handle);
Bytes text(const std::string& s);  // with its terminating zero
// The little-endian value of an item of 1 to 8 bytes; nothing for other lengths.
std::optional<uint64_t> number(const Bytes& item);
std::string hex(const Bytes& bytes, size_t limit = 64);

}  // namespace e2e
