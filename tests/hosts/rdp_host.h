// The RDP client of the host programs (exit_host, unload_host): one connection with fixed
// handles, every write kept until the next delivery, each delivery answered by exactly one
// write or the program ends.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "hosts/rdp/rdp_abi.h"
#include "tests/hosts/wire.h"

namespace vex::test::host {

inline void* const kInitHandle = reinterpret_cast<void*>(0x4E58);
inline constexpr uint32_t kOpenHandle = 3;

inline rdp::InitEventFn gInitEvent = nullptr;
inline rdp::OpenEventFn gOpenEvent = nullptr;
inline std::vector<std::pair<void*, Bytes>> gWrites;

inline uint32_t VEX_RDP_CALL init(void** initHandle, rdp::ChannelDef* channels, int32_t,
                                  uint32_t, rdp::InitEventFn event) {
  gInitEvent = event;
  channels[0].options |= rdp::CHANNEL_OPTION_INITIALIZED;
  *initHandle = kInitHandle;
  return rdp::CHANNEL_RC_OK;
}
inline uint32_t VEX_RDP_CALL open(void*, uint32_t* openHandle, char*, rdp::OpenEventFn event) {
  gOpenEvent = event;
  *openHandle = kOpenHandle;
  return rdp::CHANNEL_RC_OK;
}
inline uint32_t VEX_RDP_CALL close(uint32_t) { return rdp::CHANNEL_RC_OK; }
inline uint32_t VEX_RDP_CALL write(uint32_t, void* data, uint32_t length, void* userData) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  gWrites.emplace_back(userData, Bytes(bytes, bytes + length));
  return rdp::CHANNEL_RC_OK;
}

// The client's table; the connection's events are set by the entry and connect calls.
inline rdp::EntryPoints entryPoints() {
  gInitEvent = nullptr;
  gOpenEvent = nullptr;
  return rdp::EntryPoints{sizeof(rdp::EntryPoints), 1, &init, &open, &close, &write};
}

inline void initEvent(uint32_t event) { gInitEvent(kInitHandle, event, nullptr, 0); }

// Delivers one message and reports its write complete; returns the reply's command. A
// delivery answered by anything but one write ends the program with status 3.
inline uint8_t deliver(const Bytes& message, const char* program) {
  gWrites.clear();
  gOpenEvent(kOpenHandle, rdp::CHANNEL_EVENT_DATA_RECEIVED, const_cast<uint8_t*>(message.data()),
             static_cast<uint32_t>(message.size()), static_cast<uint32_t>(message.size()),
             rdp::CHANNEL_FLAG_ONLY);
  if (gWrites.size() != 1) {
    std::fprintf(stderr, "%s: %zu replies to one message\n", program, gWrites.size());
    std::_Exit(3);
  }
  const auto [userData, reply] = gWrites.front();
  gOpenEvent(kOpenHandle, rdp::CHANNEL_EVENT_WRITE_COMPLETE, userData, 0, 0, 0);
  return reply.size() > 1 ? reply[1] : 0;
}

}  // namespace vex::test::host
