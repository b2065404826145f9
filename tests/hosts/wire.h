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
using probe::u32Item;

inline uint32_t getU32(const uint8_t* p) { return static_cast<uint32_t>(probe::littleEndianValue({p, 4})); }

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
