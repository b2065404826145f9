// What each exported entry does first: bind gTrace to the settings store, so that the
// host's session traces where the settings say, with a first record that names this
// library's version.
#pragma once

#include "runtime/trace.h"
#include "trace_settings/trace_lookup.h"
#include "vex_version.h"

namespace vex {

// Also the mark by which vexcard-probe tells the version of a plugin file it finds.
inline constexpr char kVersionRecord[] = "vexVCClientSC version " VEX_VERSION;

inline void bindTraceOfEntry() noexcept {
  gTrace.setFirstRecord(kVersionRecord);
  bindTraceToSettings();
}

}  // namespace vex
