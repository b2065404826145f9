// The WinSCard double: a winscard.dll of the project's own that Wine loads in place of its
// stub (the test programs that use it have it next to them and run with the override
// winscard=n,b). It implements the A forms of the calls the Windows binding makes, with
// Windows' own types and record layouts from the toolchain's headers, over the scriptable
// service of tests/rig/pcsc_script.h; control.h scripts it. Built for both bitnesses.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <winscard.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "tests/rig/pcsc_script.h"
#include "tests/rig/winscard_double/control.h"

namespace {

vex::rig::PcscScript gScript;
static_assert(vex::rig::kEveryCall == 0x3FFF, "control.h names the set of every call");
std::atomic<bool> gWide{false};
std::atomic<uint32_t> gCalls{0};

LONG answer(uint32_t rv) { return static_cast<LONG>(rv); }

// The handle WinSCard hands out for the script's handle, and back. Handles of 32-bit
// Windows are 32 bits: wide handles change nothing there.
ULONG_PTR widen(uint32_t handle) {
  if (!gWide.load()) return handle;
  return static_cast<ULONG_PTR>(uint64_t{1 + handle % 3} << 32 | handle);
}
// NULL stays NULL: the script never gives out 0 and answers it as WinSCard answers NULL.
bool narrow(ULONG_PTR native, uint32_t& handle) {
  handle = static_cast<uint32_t>(native);
  return native == 0 || widen(handle) == native;
}

// Counts the call; false (the call answers an invalid handle) for a handle never given out.
bool enter(ULONG_PTR native, uint32_t& handle) {
  ++gCalls;
  return narrow(native, handle);
}

std::vector<uint8_t> bytes(const uint8_t* data, uint32_t length) {
  return data != nullptr ? std::vector<uint8_t>(data, data + length) : std::vector<uint8_t>();
}

}  // namespace

extern "C" {

LONG WINAPI SCardEstablishContext(DWORD dwScope, LPCVOID, LPCVOID, LPSCARDCONTEXT phContext) {
  ++gCalls;
  if (phContext == nullptr) return answer(SCARD_E_INVALID_PARAMETER);
  uint32_t context = 0;
  const uint32_t rv = gScript.establishContext(dwScope, context);
  if (rv == 0) *phContext = widen(context);
  return answer(rv);
}

LONG WINAPI SCardReleaseContext(SCARDCONTEXT hContext) {
  uint32_t context = 0;
  if (!enter(hContext, context)) return answer(SCARD_E_INVALID_HANDLE);
  return answer(gScript.releaseContext(context));
}

// The three buffer modes: no buffer (the length only), SCARD_AUTOALLOCATE (the address of
// a list the service allocates is stored where the buffer argument points), a buffer.
LONG WINAPI SCardListReadersA(SCARDCONTEXT hContext, LPCSTR, LPSTR mszReaders, LPDWORD pcchReaders) {
  uint32_t context = 0;
  if (!enter(hContext, context)) return answer(SCARD_E_INVALID_HANDLE);
  if (pcchReaders == nullptr) return answer(SCARD_E_INVALID_PARAMETER);
  uint32_t length = *pcchReaders;
  uint32_t rv;
  if (mszReaders != nullptr && length == SCARD_AUTOALLOCATE) {
    char* list = nullptr;
    rv = gScript.listReaders(context, nullptr, length, &list);
    if (rv == 0) *reinterpret_cast<char**>(mszReaders) = list;
  } else if (mszReaders == nullptr) {
    length = 0;
    rv = gScript.listReaders(context, nullptr, length, nullptr);
  } else {
    rv = gScript.listReaders(context, mszReaders, length, nullptr);
  }
  if (rv == 0 || rv == static_cast<uint32_t>(SCARD_E_INSUFFICIENT_BUFFER)) *pcchReaders = length;
  return answer(rv);
}

LONG WINAPI SCardFreeMemory(SCARDCONTEXT hContext, LPCVOID pvMem) {
  uint32_t context = 0;
  if (!enter(hContext, context)) return answer(SCARD_E_INVALID_HANDLE);
  return answer(gScript.freeMemory(context, pvMem));
}

LONG WINAPI SCardConnectA(SCARDCONTEXT hContext, LPCSTR szReader, DWORD dwShareMode,
                          DWORD dwPreferredProtocols, LPSCARDHANDLE phCard,
                          LPDWORD pdwActiveProtocol) {
  uint32_t context = 0;
  if (!enter(hContext, context)) return answer(SCARD_E_INVALID_HANDLE);
  if (szReader == nullptr || phCard == nullptr || pdwActiveProtocol == nullptr)
    return answer(SCARD_E_INVALID_PARAMETER);
  uint32_t card = 0, active = 0;
  const uint32_t rv =
      gScript.connect(context, szReader, dwShareMode, dwPreferredProtocols, card, active);
  if (rv == 0) {
    *phCard = widen(card);
    *pdwActiveProtocol = active;
  }
  return answer(rv);
}

LONG WINAPI SCardReconnect(SCARDHANDLE hCard, DWORD dwShareMode, DWORD dwPreferredProtocols,
                           DWORD dwInitialization, LPDWORD pdwActiveProtocol) {
  uint32_t card = 0;
  if (!enter(hCard, card)) return answer(SCARD_E_INVALID_HANDLE);
  uint32_t active = 0;
  const uint32_t rv =
      gScript.reconnect(card, dwShareMode, dwPreferredProtocols, dwInitialization, active);
  if (rv == 0 && pdwActiveProtocol != nullptr) *pdwActiveProtocol = active;
  return answer(rv);
}

LONG WINAPI SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition) {
  uint32_t card = 0;
  if (!enter(hCard, card)) return answer(SCARD_E_INVALID_HANDLE);
  return answer(gScript.disconnect(card, dwDisposition));
}

LONG WINAPI SCardBeginTransaction(SCARDHANDLE hCard) {
  uint32_t card = 0;
  if (!enter(hCard, card)) return answer(SCARD_E_INVALID_HANDLE);
  return answer(gScript.beginTransaction(card));
}

LONG WINAPI SCardEndTransaction(SCARDHANDLE hCard, DWORD dwDisposition) {
  uint32_t card = 0;
  if (!enter(hCard, card)) return answer(SCARD_E_INVALID_HANDLE);
  return answer(gScript.endTransaction(card, dwDisposition));
}

LONG WINAPI SCardStatusA(SCARDHANDLE hCard, LPSTR szReaderName, LPDWORD pcchReaderLen,
                         LPDWORD pdwState, LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen) {
  uint32_t card = 0;
  if (!enter(hCard, card)) return answer(SCARD_E_INVALID_HANDLE);
  uint32_t nameLength = pcchReaderLen != nullptr ? *pcchReaderLen : 0;
  uint32_t atrLength = pcbAtrLen != nullptr ? *pcbAtrLen : 0;
  uint32_t state = 0, protocol = 0;
  const uint32_t rv =
      gScript.status(card, szReaderName, nameLength, state, protocol, pbAtr, atrLength);
  if (rv == 0) {
    if (pdwState != nullptr) *pdwState = state;
    if (pdwProtocol != nullptr) *pdwProtocol = protocol;
  }
  return answer(rv);
}

LONG WINAPI SCardGetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, LPBYTE pbAttr, LPDWORD pcbAttrLen) {
  uint32_t card = 0;
  if (!enter(hCard, card)) return answer(SCARD_E_INVALID_HANDLE);
  if (pbAttr == nullptr || pcbAttrLen == nullptr) return answer(SCARD_E_INVALID_PARAMETER);
  uint32_t length = *pcbAttrLen;
  const uint32_t rv = gScript.getAttrib(card, dwAttrId, pbAttr, length);
  if (rv == 0) *pcbAttrLen = length;
  return answer(rv);
}

LONG WINAPI SCardTransmit(SCARDHANDLE hCard, LPCSCARD_IO_REQUEST pioSendPci, LPCBYTE pbSendBuffer,
                          DWORD cbSendLength, LPSCARD_IO_REQUEST pioRecvPci, LPBYTE pbRecvBuffer,
                          LPDWORD pcbRecvLength) {
  uint32_t card = 0;
  if (!enter(hCard, card)) return answer(SCARD_E_INVALID_HANDLE);
  if (pioSendPci == nullptr || pbRecvBuffer == nullptr || pcbRecvLength == nullptr)
    return answer(SCARD_E_INVALID_PARAMETER);
  const scard::IoHeader send{pioSendPci->dwProtocol, pioSendPci->cbPciLength};
  scard::IoHeader receive{};
  uint32_t length = *pcbRecvLength;
  const uint32_t rv = gScript.transmit(card, send, pbSendBuffer, cbSendLength,
                                       pioRecvPci != nullptr ? &receive : nullptr, pbRecvBuffer,
                                       length);
  if (rv == 0) {
    *pcbRecvLength = length;
    if (pioRecvPci != nullptr) {
      pioRecvPci->dwProtocol = receive.protocol;
      pioRecvPci->cbPciLength = receive.headerLength;
    }
  }
  return answer(rv);
}

// Reads and writes the callers' records in SCARD_READERSTATEA's own layout.
LONG WINAPI SCardGetStatusChangeA(SCARDCONTEXT hContext, DWORD dwTimeout,
                                  LPSCARD_READERSTATEA rgReaderStates, DWORD cReaders) {
  uint32_t context = 0;
  if (!enter(hContext, context)) return answer(SCARD_E_INVALID_HANDLE);
  if (rgReaderStates == nullptr && cReaders > 0) return answer(SCARD_E_INVALID_PARAMETER);
  std::vector<scard::ReaderState> states(cReaders);
  for (DWORD i = 0; i < cReaders; ++i) {
    states[i].reader = rgReaderStates[i].szReader;
    states[i].currentState = rgReaderStates[i].dwCurrentState;
  }
  const uint32_t rv = gScript.getStatusChange(context, dwTimeout, states.data(), cReaders);
  for (DWORD i = 0; i < cReaders; ++i) {
    rgReaderStates[i].dwEventState = states[i].eventState;
    rgReaderStates[i].cbAtr = std::min<uint32_t>(states[i].atrLength, sizeof rgReaderStates[i].rgbAtr);
    std::memcpy(rgReaderStates[i].rgbAtr, states[i].atr, sizeof rgReaderStates[i].rgbAtr);
  }
  return answer(rv);
}

LONG WINAPI SCardCancel(SCARDCONTEXT hContext) {
  uint32_t context = 0;
  if (!enter(hContext, context)) return answer(SCARD_E_INVALID_HANDLE);
  return answer(gScript.cancel(context));
}

void vexDoubleReset(void) {
  gScript.reset();
  gWide = false;
  gCalls = 0;
}
void vexDoubleAddReader(const char* name, uint32_t state, const uint8_t* atr, uint32_t atrLength) {
  gScript.addReader(name, state, bytes(atr, atrLength));
}
void vexDoubleRemoveReader(const char* name) { gScript.removeReader(name); }
void vexDoubleSetReaderState(const char* name, uint32_t state, const uint8_t* atr,
                             uint32_t atrLength) {
  gScript.setReaderState(name, state, bytes(atr, atrLength));
}
void vexDoubleFailListings(uint32_t code) { gScript.failListings(code); }
void vexDoubleFailWaits(uint32_t code) { gScript.failWaits(code); }
void vexDoubleFailEstablish(uint32_t code) { gScript.failEstablish(code); }
void vexDoubleHoldCalls(int hold) { gScript.holdCalls(hold != 0); }
void vexDoubleSetHungCalls(uint32_t calls) { gScript.setHungCalls(calls); }
uint32_t vexDoubleHungCalls(void) { return gScript.hungCalls(); }
int vexDoubleCallsInProgress(void) { return gScript.callsInProgress(); }
void vexDoubleSetAnswer(const uint8_t* answer, uint32_t length) {
  gScript.setAnswer(bytes(answer, length));
}
void vexDoubleStopServiceWithLastReader(int stop) { gScript.stopServiceWithLastReader(stop != 0); }
void vexDoubleUseWideHandles(int wide) { gWide = wide != 0; }
uint32_t vexDoubleOpenContexts(uint32_t* contexts, uint32_t capacity) {
  const std::set<uint32_t> open = gScript.openContexts();
  uint32_t i = 0;
  for (uint32_t context : open)
    if (i < capacity && contexts != nullptr) contexts[i++] = context;
  return static_cast<uint32_t>(open.size());
}
uint32_t vexDoubleOutstandingAllocations(void) {
  return static_cast<uint32_t>(gScript.outstandingAllocations());
}
int vexDoubleEstablishCalls(void) { return gScript.establishCalls(); }
int vexDoubleReleaseCalls(void) { return gScript.releaseCalls(); }
int vexDoubleCancelCalls(void) { return gScript.cancelCalls(); }
int vexDoubleCancelledWaits(void) { return gScript.cancelledWaits(); }
int vexDoubleTimedOutWaits(void) { return gScript.timedOutWaits(); }
int vexDoubleAwaitWaitInProgress(int timeoutMs) { return gScript.awaitWaitInProgress(timeoutMs) ? 1 : 0; }
uint32_t vexDoubleCalls(void) { return gCalls.load(); }

}  // extern "C"
