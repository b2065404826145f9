// Hand-built channel messages for the host tests: the server side's encoder (the probe's),
// never the encoder under test.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "platform/process.h"
#include "tools/vexcard-probe/wire.h"

namespace vex::test {

using Bytes = std::vector<uint8_t>;
using probe::putU32;

inline Bytes le32(uint32_t value) {
  Bytes bytes;
  putU32(bytes, value);
  return bytes;
}

inline uint32_t getU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline Bytes wireMessage(uint8_t cls, uint8_t cmd, uint32_t clientId,
                         std::initializer_list<Bytes> items = {}, uint32_t sessionId = 0) {
  return probe::encode(cls, cmd, clientId, items, sessionId);
}

inline uint32_t ownSessionId() {
  uint32_t session = 0;
  os::sessionIdOfProcess(os::currentProcessId(), session);
  return session;
}

// The empty message as this process sends it.
inline Bytes emptyReply() { return wireMessage(1, 1, 0, {}, ownSessionId()); }

}  // namespace vex::test
