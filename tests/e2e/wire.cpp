#include "tests/e2e/wire.h"

#include <cstdio>

namespace e2e {

std::optional<WireMessage> decodeStrict(const Bytes& in, std::string& problem) {
  WireMessage m;
  problem = probe::decode(in, m, probe::EmptyItems::refused);
  if (!problem.empty()) {
    problem = "reply of " + std::to_string(in.size()) + " bytes: " + problem;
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
  return probe::littleEndianValue(item);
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
