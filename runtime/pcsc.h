// The PC/SC service as the engine sees it: the calls of os::pcsc::Service (platform/pcsc.h,
// with the constants and records), in fixed-width values with WinSCard's meaning. The
// process uses the machine's service; tests put a scriptable one in its place.
#pragma once

#include "platform/pcsc.h"

namespace scard = os::pcsc;

// The service every worker and the status monitor call.
scard::Service& pcscService();

// Tests: route every later call to `replacement`; nullptr returns to the machine's
// service. Swap only while no worker or monitor runs.
void setPcscService(scard::Service* replacement);
