// The Linux library's third entry: FreeRDP's extended static channel entry, which FreeRDP
// tries before VirtualChannelEntry. Its own channels use it, and FreeRDP 3.4 to 3.14 accept
// no other: their connect sequence loads the channels a second time without registering the
// client's instance again, so that a classic VirtualChannelInit then answers
// CHANNEL_RC_NOT_INITIALIZED and the client refuses the plugin. The Windows DLL keeps its
// two exports; the build adds this file on Linux only.
#include "hosts/rdp/rdp_adapter.h"
#include "virtualchannelsc/vexVCClientSC/bind_trace.h"

extern "C" {

VEX_EXPORT int32_t VEX_RDP_CALL VirtualChannelEntryEx(rdp::EntryPointsEx* entryPoints,
                                                      void* initHandle) {
  vex::bindTraceOfEntry();
  return rdp::VirtualChannelEntryEx(entryPoints, initHandle);
}

}  // extern "C"
