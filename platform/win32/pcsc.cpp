// WinSCard, the A forms. Values already have the meaning the callers expect; only the
// handle widths (ULONG_PTR on x64) and the reader-state and I/O-header records are
// converted field by field.
#include "platform/pcsc.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/win32/win32.h"

#include <winscard.h>

namespace os::pcsc {
namespace {

SCARDCONTEXT nativeHandle(uint32_t handle) { return static_cast<SCARDCONTEXT>(handle); }
uint32_t handleOf(ULONG_PTR handle) { return static_cast<uint32_t>(handle); }
uint32_t result(LONG rv) { return static_cast<uint32_t>(rv); }

SCARD_IO_REQUEST nativeHeader(const IoHeader& header) {
  SCARD_IO_REQUEST native;
  native.dwProtocol = header.protocol;
  native.cbPciLength = header.headerLength;
  return native;
}

}  // namespace

void useLibraryForTests(const char*) {}

uint32_t establishContext(uint32_t scope, uint32_t& context) {
  SCARDCONTEXT native = 0;
  const LONG rv = SCardEstablishContext(scope, nullptr, nullptr, &native);
  if (rv == SCARD_S_SUCCESS) context = handleOf(native);
  return result(rv);
}

uint32_t releaseContext(uint32_t context) { return result(SCardReleaseContext(nativeHandle(context))); }

uint32_t listReaders(uint32_t context, char* buffer, uint32_t& length, char** allocated) {
  DWORD nativeLen = length;
  LONG rv;
  if (buffer == nullptr && length == kAutoAllocate) {
    char* list = nullptr;
    rv = SCardListReadersA(nativeHandle(context), nullptr, reinterpret_cast<LPSTR>(&list),
                           &nativeLen);
    if (rv == SCARD_S_SUCCESS && allocated != nullptr) *allocated = list;
  } else {
    rv = SCardListReadersA(nativeHandle(context), nullptr, buffer, &nativeLen);
  }
  if (rv == SCARD_S_SUCCESS || rv == static_cast<LONG>(SCARD_E_INSUFFICIENT_BUFFER))
    length = nativeLen;
  return result(rv);
}

uint32_t freeMemory(uint32_t context, const void* block) {
  return result(SCardFreeMemory(nativeHandle(context), block));
}

uint32_t connect(uint32_t context, const char* reader, uint32_t shareMode,
                 uint32_t preferredProtocols, uint32_t& card, uint32_t& activeProtocol) {
  SCARDHANDLE native = 0;
  DWORD active = 0;
  const LONG rv = SCardConnectA(nativeHandle(context), reader, shareMode, preferredProtocols,
                                &native, &active);
  if (rv == SCARD_S_SUCCESS) {
    card = handleOf(native);
    activeProtocol = active;
  }
  return result(rv);
}

uint32_t reconnect(uint32_t card, uint32_t shareMode, uint32_t preferredProtocols,
                   uint32_t initialization, uint32_t& activeProtocol) {
  DWORD active = 0;
  const LONG rv =
      SCardReconnect(nativeHandle(card), shareMode, preferredProtocols, initialization, &active);
  if (rv == SCARD_S_SUCCESS) activeProtocol = active;
  return result(rv);
}

uint32_t disconnect(uint32_t card, uint32_t disposition) {
  return result(SCardDisconnect(nativeHandle(card), disposition));
}

uint32_t beginTransaction(uint32_t card) { return result(SCardBeginTransaction(nativeHandle(card))); }

uint32_t endTransaction(uint32_t card, uint32_t disposition) {
  return result(SCardEndTransaction(nativeHandle(card), disposition));
}

uint32_t status(uint32_t card, char* readerName, uint32_t& readerNameLength, uint32_t& state,
                uint32_t& protocol, uint8_t* atr, uint32_t& atrLength) {
  DWORD nameLen = readerNameLength;
  DWORD atrLen = atrLength;
  DWORD nativeState = 0;
  DWORD nativeProtocol = 0;
  const LONG rv = SCardStatusA(nativeHandle(card), readerName, &nameLen, &nativeState,
                               &nativeProtocol, atr, &atrLen);
  if (rv == SCARD_S_SUCCESS) {
    readerNameLength = nameLen;
    atrLength = atrLen;
    state = nativeState;
    protocol = nativeProtocol;
  }
  return result(rv);
}

uint32_t getAttrib(uint32_t card, uint32_t attributeId, uint8_t* buffer, uint32_t& length) {
  DWORD nativeLen = length;
  const LONG rv = SCardGetAttrib(nativeHandle(card), attributeId, buffer, &nativeLen);
  if (rv == SCARD_S_SUCCESS) length = nativeLen;
  return result(rv);
}

uint32_t transmit(uint32_t card, const IoHeader& sendHeader, const uint8_t* command,
                  uint32_t commandLength, IoHeader* receiveHeader, uint8_t* response,
                  uint32_t& responseLength) {
  const SCARD_IO_REQUEST send = nativeHeader(sendHeader);
  SCARD_IO_REQUEST receive{};
  if (receiveHeader != nullptr) receive = nativeHeader(*receiveHeader);
  DWORD nativeLen = responseLength;
  const LONG rv = SCardTransmit(nativeHandle(card), &send, command, commandLength,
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
                         uint32_t count) {
  if (states == nullptr && count > 0) return kInvalidParameter;
  SCARD_READERSTATEA* native = new (std::nothrow) SCARD_READERSTATEA[count > 0 ? count : 1];
  if (native == nullptr) return kNoMemory;
  for (uint32_t i = 0; i < count; ++i) {
    native[i] = SCARD_READERSTATEA{};
    native[i].szReader = states[i].reader;
    native[i].pvUserData = states[i].userData;
    native[i].dwCurrentState = states[i].currentState;
    native[i].dwEventState = states[i].eventState;
    native[i].cbAtr = states[i].atrLength;
    std::memcpy(native[i].rgbAtr, states[i].atr, std::min(sizeof native[i].rgbAtr, sizeof states[i].atr));
  }
  const LONG rv = SCardGetStatusChangeA(nativeHandle(context), timeoutMs, native, count);
  for (uint32_t i = 0; i < count; ++i) {
    states[i].eventState = native[i].dwEventState;
    states[i].atrLength = std::min<uint32_t>(native[i].cbAtr, kAtrFieldSize);
    std::memcpy(states[i].atr, native[i].rgbAtr, std::min(sizeof native[i].rgbAtr, sizeof states[i].atr));
  }
  delete[] native;
  return result(rv);
}

uint32_t cancel(uint32_t context) { return result(SCardCancel(nativeHandle(context))); }

}  // namespace os::pcsc
