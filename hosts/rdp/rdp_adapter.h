// The RDP static virtual channel adapter: registers "VEXCARD" with the client, creates
// the engine when the client connects, answers every message from the server with one
// reply, and destroys the engine when the client disconnects.
//
// Each entry call is a connection of its own, known by the init handle the client hands
// out (and the open handle of its channel), with its own engine, replies and piece
// assembly. The classic entry and the extended one FreeRDP offers (VirtualChannelEntryEx)
// lead to the same connection and the same behaviour; only the way the client calls in
// differs. A client calls one connection's callbacks one at a time; connections may be
// called from threads of their own. None of them raises.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hosts/rdp/rdp_abi.h"

class Parser;

namespace rdp {

// The exported entries. Each returns 1 when the client accepted the channel, 0 otherwise.
int32_t VEX_RDP_CALL VirtualChannelEntry(EntryPoints* entryPoints) noexcept;
int32_t VEX_RDP_CALL VirtualChannelEntryEx(EntryPointsEx* entryPoints, void* initHandle) noexcept;

void VEX_RDP_CALL MyVirtualChannelInitEvent(void* initHandle, uint32_t event, void* data,
                                            uint32_t dataLength) noexcept;

void VEX_RDP_CALL MyVirtualChannelOpenEvent(uint32_t openHandle, uint32_t event, void* data,
                                            uint32_t dataLength, uint32_t totalLength,
                                            uint32_t dataFlags) noexcept;

// The extended interface's events: the user parameter names the connection.
void VEX_RDP_CALL MyVirtualChannelInitEventEx(void* userParam, void* initHandle, uint32_t event,
                                              void* data, uint32_t dataLength) noexcept;

void VEX_RDP_CALL MyVirtualChannelOpenEventEx(void* userParam, uint32_t openHandle,
                                              uint32_t event, void* data, uint32_t dataLength,
                                              uint32_t totalLength, uint32_t dataFlags) noexcept;

// Largest message the adapter joins from pieces; a longer announced total is refused.
inline constexpr uint32_t kMaxJoinedMessage = 1u << 20;

// Reply buffers of every connection: those handed to VirtualChannelWrite whose write the
// client has not yet reported complete or cancelled, and those whose write failed, kept
// for the next delivery. For tests and diagnostics.
size_t heldReplyCount() noexcept;

// The engine of the connection with this init handle, or null. For tests and diagnostics.
Parser* engineOf(void* initHandle) noexcept;

// Connections the adapter holds (registered and not yet ended). For tests and diagnostics.
size_t connectionCount() noexcept;

}  // namespace rdp
