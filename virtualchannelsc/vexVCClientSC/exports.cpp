// The library's two exported entries, and nothing else: an RDP client calls
// VirtualChannelEntry, an ICA client calls Load. The process-wide objects they reach
// (gTrace, gVexDbManager, the adapters' connections and their engines) live with the code
// that owns them; loading constructs them without opening a file, reading a setting or
// starting a thread, in the order written in platform/lasting_global.h. Each entry first
// binds gTrace to the settings store, so that the host's session traces where the settings
// say, and the trace's first record names this library's version.
#include "hosts/ica/ica_adapter.h"
#include "hosts/rdp/rdp_adapter.h"
#include "virtualchannelsc/vexVCClientSC/bind_trace.h"

extern "C" {

VEX_EXPORT int VEX_ICA_CALL Load(ica::DllLink* link) {
  vex::bindTraceOfEntry();
  return ica::Load(link);
}

VEX_EXPORT int32_t VEX_RDP_CALL VirtualChannelEntry(rdp::EntryPoints* entryPoints) {
  vex::bindTraceOfEntry();
  return rdp::VirtualChannelEntry(entryPoints);
}

}  // extern "C"
