// WinSCard, the A forms. Values already have the meaning the callers expect; the
// reader-state and I/O-header records are converted field by field. On 64-bit Windows the
// service's handles are pointer-sized: callers see the 32-bit values of a HandleTable
// instead, and a value it does not know is answered as an invalid handle without a call;
// 0 is NULL and goes to WinSCard as NULL.
#include "platform/pcsc.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/lasting_global.h"
#include "platform/pcsc_handles.h"
#include "platform/win32/win32.h"

#include <winscard.h>

namespace os::pcsc {
namespace {

constexpr bool kWideHandles = sizeof(SCARDHANDLE) > sizeof(uint32_t);

// A thread given up inside a WinSCard call maps its handles when the call returns, perhaps
// while the statics go (a test program's exit): the table is a lasting global, ranked with
// the binding (platform/lasting_global.h), so it is not destroyed under such a thread.
LastingGlobal<HandleTable> gHandleStorage VEX_LOAD_ORDER(kLoadRankPcsc);
HandleTable& gHandles = gHandleStorage.object;

uint32_t result(LONG rv) { return static_cast<uint32_t>(rv); }

// The service's handle for a caller's value; false for a value that is not one. 0 is
// NULL on both bitnesses (the table never gives it out): WinSCard takes NULL where it
// documents it (listing every reader, freeing what such a listing allocated) and answers
// it for itself everywhere else.
bool nativeContext(uint32_t context, SCARDCONTEXT& native) {
  if (!kWideHandles || context == 0) {
    native = context;
    return true;
  }
  uint64_t value = 0;
  if (!gHandles.findContext(context, value)) return false;
  native = static_cast<SCARDCONTEXT>(value);
  return true;
}

bool nativeCard(uint32_t card, SCARDHANDLE& native) {
  if (!kWideHandles || card == 0) {
    native = card;
    return true;
  }
  uint64_t value = 0;
  if (!gHandles.findCard(card, value)) return false;
  native = static_cast<SCARDHANDLE>(value);
  return true;
}

// A release or disconnect that the service refused for another reason than the handle
// leaves the handle in use.
bool handleIsGone(LONG rv) {
  return rv == SCARD_S_SUCCESS || rv == static_cast<LONG>(SCARD_E_INVALID_HANDLE);
}

SCARD_IO_REQUEST nativeHeader(const IoHeader& header) {
  SCARD_IO_REQUEST native;
  native.dwProtocol = header.protocol;
  native.cbPciLength = header.headerLength;
  return native;
}

// The machine's service: WinSCard's calls, with 64-bit handles mapped.
class WinscardService final : public Service {
 public:
  uint32_t establishContext(uint32_t scope, uint32_t& context) override {
    SCARDCONTEXT native = 0;
    const LONG rv = SCardEstablishContext(scope, nullptr, nullptr, &native);
    if (rv != SCARD_S_SUCCESS) return result(rv);
    if constexpr (kWideHandles) {
      const uint32_t wire = gHandles.addContext(native);
      if (wire == 0) {
        SCardReleaseContext(native);
        return kNoMemory;
      }
      context = wire;
    } else {
      context = static_cast<uint32_t>(native);
    }
    return kSuccess;
  }

  uint32_t releaseContext(uint32_t context) override {
    SCARDCONTEXT native = 0;
    if (!nativeContext(context, native)) return kInvalidHandle;
    const LONG rv = SCardReleaseContext(native);
    if (kWideHandles && handleIsGone(rv)) gHandles.removeContext(context);
    return result(rv);
  }

  uint32_t listReaders(uint32_t context, char* buffer, uint32_t& length,
                       char** allocated) override {
    SCARDCONTEXT native = 0;
    if (!nativeContext(context, native)) return kInvalidHandle;
    DWORD nativeLen = length;
    LONG rv;
    if (buffer == nullptr && length == kAutoAllocate) {
      char* list = nullptr;
      rv = SCardListReadersA(native, nullptr, reinterpret_cast<LPSTR>(&list), &nativeLen);
      if (rv == SCARD_S_SUCCESS && allocated != nullptr) *allocated = list;
    } else {
      rv = SCardListReadersA(native, nullptr, buffer, &nativeLen);
    }
    if (rv == SCARD_S_SUCCESS || rv == static_cast<LONG>(SCARD_E_INSUFFICIENT_BUFFER))
      length = nativeLen;
    return result(rv);
  }

  uint32_t freeMemory(uint32_t context, const void* block) override {
    SCARDCONTEXT native = 0;
    if (!nativeContext(context, native)) return kInvalidHandle;
    return result(SCardFreeMemory(native, block));
  }

  uint32_t connect(uint32_t context, const char* reader, uint32_t shareMode,
                   uint32_t preferredProtocols, uint32_t& card, uint32_t& activeProtocol) override {
    SCARDCONTEXT nativeOwner = 0;
    if (!nativeContext(context, nativeOwner)) return kInvalidHandle;
    SCARDHANDLE native = 0;
    DWORD active = 0;
    const LONG rv =
        SCardConnectA(nativeOwner, reader, shareMode, preferredProtocols, &native, &active);
    if (rv != SCARD_S_SUCCESS) return result(rv);
    if constexpr (kWideHandles) {
      const uint32_t wire = gHandles.addCard(native, context);
      if (wire == 0) {
        SCardDisconnect(native, SCARD_LEAVE_CARD);
        return kNoMemory;
      }
      card = wire;
    } else {
      card = static_cast<uint32_t>(native);
    }
    activeProtocol = active;
    return kSuccess;
  }

  uint32_t reconnect(uint32_t card, uint32_t shareMode, uint32_t preferredProtocols,
                     uint32_t initialization, uint32_t& activeProtocol) override {
    SCARDHANDLE native = 0;
    if (!nativeCard(card, native)) return kInvalidHandle;
    DWORD active = 0;
    const LONG rv = SCardReconnect(native, shareMode, preferredProtocols, initialization, &active);
    if (rv == SCARD_S_SUCCESS) activeProtocol = active;
    return result(rv);
  }

  uint32_t disconnect(uint32_t card, uint32_t disposition) override {
    SCARDHANDLE native = 0;
    if (!nativeCard(card, native)) return kInvalidHandle;
    const LONG rv = SCardDisconnect(native, disposition);
    if (kWideHandles && handleIsGone(rv)) gHandles.removeCard(card);
    return result(rv);
  }

  uint32_t beginTransaction(uint32_t card) override {
    SCARDHANDLE native = 0;
    if (!nativeCard(card, native)) return kInvalidHandle;
    return result(SCardBeginTransaction(native));
  }

  uint32_t endTransaction(uint32_t card, uint32_t disposition) override {
    SCARDHANDLE native = 0;
    if (!nativeCard(card, native)) return kInvalidHandle;
    return result(SCardEndTransaction(native, disposition));
  }

  uint32_t status(uint32_t card, char* readerName, uint32_t& readerNameLength, uint32_t& state,
                  uint32_t& protocol, uint8_t* atr, uint32_t& atrLength) override {
    SCARDHANDLE native = 0;
    if (!nativeCard(card, native)) return kInvalidHandle;
    DWORD nameLen = readerNameLength;
    DWORD atrLen = atrLength;
    DWORD nativeState = 0;
    DWORD nativeProtocol = 0;
    const LONG rv =
        SCardStatusA(native, readerName, &nameLen, &nativeState, &nativeProtocol, atr, &atrLen);
    if (rv == SCARD_S_SUCCESS) {
      readerNameLength = nameLen;
      atrLength = atrLen;
      state = nativeState;
      protocol = nativeProtocol;
    }
    return result(rv);
  }

  uint32_t getAttrib(uint32_t card, uint32_t attributeId, uint8_t* buffer,
                     uint32_t& length) override {
    SCARDHANDLE native = 0;
    if (!nativeCard(card, native)) return kInvalidHandle;
    DWORD nativeLen = length;
    const LONG rv = SCardGetAttrib(native, attributeId, buffer, &nativeLen);
    if (rv == SCARD_S_SUCCESS) length = nativeLen;
    return result(rv);
  }

  uint32_t transmit(uint32_t card, const IoHeader& sendHeader, const uint8_t* command,
                    uint32_t commandLength, IoHeader* receiveHeader, uint8_t* response,
                    uint32_t& responseLength) override {
    SCARDHANDLE native = 0;
    if (!nativeCard(card, native)) return kInvalidHandle;
    const SCARD_IO_REQUEST send = nativeHeader(sendHeader);
    SCARD_IO_REQUEST receive{};
    if (receiveHeader != nullptr) receive = nativeHeader(*receiveHeader);
    DWORD nativeLen = responseLength;
    const LONG rv =
        SCardTransmit(native, &send, command, commandLength,
                      receiveHeader != nullptr ? &receive : nullptr, response, &nativeLen);
    if (rv == SCARD_S_SUCCESS) {
      responseLength = nativeLen;
      if (receiveHeader != nullptr) {
        receiveHeader->protocol = receive.dwProtocol;
        receiveHeader->headerLength = receive.cbPciLength;
      }
    }
    return result(rv);
  }

  uint32_t getStatusChange(uint32_t context, uint32_t timeoutMs, ReaderState* states,
                           uint32_t count) override {
    if (states == nullptr && count > 0) return kInvalidParameter;
    SCARDCONTEXT nativeOwner = 0;
    if (!nativeContext(context, nativeOwner)) return kInvalidHandle;
    SCARD_READERSTATEA* native = new (std::nothrow) SCARD_READERSTATEA[count > 0 ? count : 1];
    if (native == nullptr) return kNoMemory;
    for (uint32_t i = 0; i < count; ++i) {
      native[i] = SCARD_READERSTATEA{};
      native[i].szReader = states[i].reader;
      native[i].pvUserData = states[i].userData;
      native[i].dwCurrentState = states[i].currentState;
      native[i].dwEventState = states[i].eventState;
      native[i].cbAtr = states[i].atrLength;
      std::memcpy(native[i].rgbAtr, states[i].atr,
                  std::min(sizeof native[i].rgbAtr, sizeof states[i].atr));
    }
    const LONG rv = SCardGetStatusChangeA(nativeOwner, timeoutMs, native, count);
    for (uint32_t i = 0; i < count; ++i) {
      states[i].eventState = native[i].dwEventState;
      states[i].atrLength = std::min<uint32_t>(native[i].cbAtr, kAtrFieldSize);
      std::memcpy(states[i].atr, native[i].rgbAtr,
                  std::min(sizeof native[i].rgbAtr, sizeof states[i].atr));
    }
    delete[] native;
    return result(rv);
  }

  uint32_t cancel(uint32_t context) override {
    SCARDCONTEXT native = 0;
    if (!nativeContext(context, native)) return kInvalidHandle;
    return result(SCardCancel(native));
  }
};

WinscardService gMachine;

}  // namespace

Service& machineService() { return gMachine; }

const char* serviceLibraryName() { return "winscard.dll"; }

void useLibraryForTests(const char*) {}

}  // namespace os::pcsc
