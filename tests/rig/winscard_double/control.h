// The test's side of the WinSCard double: what the double's DLL exports besides the
// WinSCard calls, to script the service behind them (see tests/rig/pcsc_script.h for the
// meaning of each). Plain C, fixed widths; texts are zero-terminated.
#pragma once

#include <stdint.h>

#ifdef VEX_BUILDING_WINSCARD_DOUBLE
#define VEX_DOUBLE_API
#else
#define VEX_DOUBLE_API __declspec(dllimport)
#endif

extern "C" {

VEX_DOUBLE_API void vexDoubleReset(void);
VEX_DOUBLE_API void vexDoubleAddReader(const char* name, uint32_t state, const uint8_t* atr,
                                       uint32_t atrLength);
VEX_DOUBLE_API void vexDoubleRemoveReader(const char* name);
VEX_DOUBLE_API void vexDoubleSetReaderState(const char* name, uint32_t state, const uint8_t* atr,
                                            uint32_t atrLength);
VEX_DOUBLE_API void vexDoubleFailListings(uint32_t code);
VEX_DOUBLE_API void vexDoubleFailWaits(uint32_t code);
VEX_DOUBLE_API void vexDoubleFailEstablish(uint32_t code);
VEX_DOUBLE_API void vexDoubleHoldCalls(int hold);
// The calls that hang until the test lets them go: a set of bits 1 << the call's number in
// vex::rig::ScriptCall (0x3FFF: every call; 0: none).
VEX_DOUBLE_API void vexDoubleSetHungCalls(uint32_t calls);
VEX_DOUBLE_API uint32_t vexDoubleHungCalls(void);
// Calls that have begun and not returned.
VEX_DOUBLE_API int vexDoubleCallsInProgress(void);
VEX_DOUBLE_API void vexDoubleSetAnswer(const uint8_t* answer, uint32_t length);
VEX_DOUBLE_API void vexDoubleStopServiceWithLastReader(int stop);

// From now on every context and card handle is above 4 GiB (its upper half 1, 2 or 3),
// and a handle whose upper half is not the one given out is invalid. 64-bit only: the
// handles of 32-bit Windows stay as they are.
VEX_DOUBLE_API void vexDoubleUseWideHandles(int wide);

// Writes up to `capacity` open contexts (the service's handles, low halves); returns how
// many there are.
VEX_DOUBLE_API uint32_t vexDoubleOpenContexts(uint32_t* contexts, uint32_t capacity);
VEX_DOUBLE_API uint32_t vexDoubleOutstandingAllocations(void);
VEX_DOUBLE_API int vexDoubleEstablishCalls(void);
VEX_DOUBLE_API int vexDoubleReleaseCalls(void);
VEX_DOUBLE_API int vexDoubleCancelCalls(void);
VEX_DOUBLE_API int vexDoubleCancelledWaits(void);
VEX_DOUBLE_API int vexDoubleTimedOutWaits(void);
// 1 once a status wait is in progress on some context, 0 after `timeoutMs`.
VEX_DOUBLE_API int vexDoubleAwaitWaitInProgress(int timeoutMs);
// WinSCard calls that reached the double so far.
VEX_DOUBLE_API uint32_t vexDoubleCalls(void);

}  // extern "C"
