// The server's side of the "VEXCARD" wire format: the probe's codec, independent of the
// product's CMessage so that a fault shared by its encoder and parser cannot hide here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/vexcard-probe/wire.h"

namespace e2e {

using Bytes = std::vector<uint8_t>;

using WireMessage = probe::Message;

using probe::encode;

// Strict decoding of a reply: the delivery must be exactly one message (19 + D bytes), its
// data-length field must match the items, no item may be empty and it must end with '#'. On
// failure returns nothing and says why in `problem`.
std::optional<WireMessage> decodeStrict(const Bytes& delivery, std::string& problem);

Bytes u32(uint32_t value);
Bytes handle8(uint32_t handle);
Bytes text(const std::string& s);  // with its terminating zero
// The little-endian value of an item of 1 to 8 bytes; nothing for other lengths.
std::optional<uint64_t> number(const Bytes& item);
std::string hex(const Bytes& bytes, size_t limit = 64);

}  // namespace e2e
