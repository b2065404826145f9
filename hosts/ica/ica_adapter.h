// The ICA virtual driver adapter: Load hands the client engine the driver's eight
// procedures; open binds the channel "VEXCARD" through the winstation driver and creates
// the engine; every arrival is answered with one reply through the winstation driver's
// output procedures; close destroys the engine.
//
// Each Load makes a driver instance of its own (its driver record is the driver data the
// client engine passes back), with its own engine, pending reply and arrival assembly, until
// unload. A message that arrives in pieces is joined until its items are whole.
// The client engine and the winstation driver call one instance one at a time. None of
// these raises.
#pragma once

#include <cstdint>

#include "hosts/ica/ica_abi.h"

class Parser;

namespace ica {

// The exported entry. Fills the link record with the driver's procedure table and data.
int VEX_ICA_CALL Load(DllLink* link) noexcept;

int VEX_ICA_CALL DriverUnload(void* driverData, void* link, uint16_t* size) noexcept;
int VEX_ICA_CALL DriverOpen(void* driverData, void* openRecord, uint16_t* size) noexcept;
int VEX_ICA_CALL DriverClose(void* driverData, void* parameters, uint16_t* size) noexcept;
int VEX_ICA_CALL DriverInfo(void* driverData, void* descriptor, uint16_t* size) noexcept;
int VEX_ICA_CALL DriverPoll(void* driverData, void* parameters, uint16_t* size) noexcept;
int VEX_ICA_CALL DriverQueryInformation(void* driverData, void* query, uint16_t* size) noexcept;
int VEX_ICA_CALL DriverSetInformation(void* driverData, void* parameters,
                                      uint16_t* size) noexcept;

// The data-arrival hook that open installs.
int VEX_ICA_CALL ICADataArrival(void* driverData, uint16_t channel, uint8_t* data,
                                uint16_t length) noexcept;

// Largest message the adapter joins from arrivals; one whose fields promise more is let go.
inline constexpr uint32_t kMaxJoinedMessage = 1u << 20;

// For tests and diagnostics, by the driver data Load handed out: whether a reply is
// waiting to be offered again, and the engine of that instance (or null).
bool replyPending(const void* driverData) noexcept;
Parser* engineOf(const void* driverData) noexcept;

}  // namespace ica
