// A stand-in for libpcsclite.so.1 for what a daemon cannot be made to answer: every call
// returns the code a test sets, records what the binding passed and hands back what the
// test scripted (fake_pcsclite.h). Built on pcsc-lite's own declarations, so the binding
// calls it exactly as it calls the real library.
#include "tests/platform/fake_pcsclite.h"

#include <winscard.h>

#include <cstring>

static_assert(sizeof(DWORD) == sizeof(unsigned long) && sizeof(LONG) == sizeof(long));
static_assert(sizeof FakePcscLite::atr == MAX_ATR_SIZE);

namespace {
FakePcscLite gLite;
char gList[] = "R\0";  // one reader, "R"

LONG answer() {
  ++gLite.calls;
  return gLite.result;
}
}  // namespace

extern "C" {

__attribute__((visibility("default"))) FakePcscLite* vexFakePcscLite() { return &gLite; }

LONG SCardEstablishContext(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT context) {
  *context = 7;
  if (gLite.result == SCARD_S_SUCCESS) ++gLite.established;
  return answer();
}
LONG SCardReleaseContext(SCARDCONTEXT) {
  ++gLite.released;
  return answer();
}
LONG SCardListReaders(SCARDCONTEXT context, LPCSTR, LPSTR readers, LPDWORD length) {
  gLite.listedWith = context;
  gLite.length = *length;
  if (*length == SCARD_AUTOALLOCATE)
    *reinterpret_cast<char**>(readers) = gList;
  else if (readers != nullptr && *length >= sizeof gList)
    std::memcpy(readers, gList, sizeof gList);
  *length = sizeof gList;
  return answer();
}
LONG SCardFreeMemory(SCARDCONTEXT context, LPCVOID block) {
  gLite.freedWith = context;
  gLite.freed = block;
  return answer();
}
LONG SCardConnect(SCARDCONTEXT, LPCSTR, DWORD, DWORD protocols, LPSCARDHANDLE card,
                  LPDWORD active) {
  gLite.protocols = protocols;
  *card = 1;
  *active = gLite.activeProtocol;
  return answer();
}
LONG SCardReconnect(SCARDHANDLE, DWORD, DWORD protocols, DWORD, LPDWORD active) {
  gLite.protocols = protocols;
  *active = gLite.activeProtocol;
  return answer();
}
LONG SCardDisconnect(SCARDHANDLE, DWORD) { return answer(); }
LONG SCardBeginTransaction(SCARDHANDLE) { return answer(); }
LONG SCardEndTransaction(SCARDHANDLE, DWORD) { return answer(); }
LONG SCardStatus(SCARDHANDLE, LPSTR, LPDWORD, LPDWORD state, LPDWORD protocol, LPBYTE, LPDWORD) {
  *state = gLite.cardState;
  *protocol = gLite.activeProtocol;
  return answer();
}
LONG SCardGetAttrib(SCARDHANDLE, DWORD, LPBYTE, LPDWORD length) {
  gLite.length = *length;
  return answer();
}
LONG SCardTransmit(SCARDHANDLE, const SCARD_IO_REQUEST* send, LPCBYTE, DWORD,
                   SCARD_IO_REQUEST* receive, LPBYTE, LPDWORD) {
  gLite.sendProtocol = send->dwProtocol;
  gLite.sendHeaderLength = send->cbPciLength;
  if (receive != nullptr) {
    receive->dwProtocol = gLite.receiveProtocol;
    receive->cbPciLength = gLite.receiveHeaderLength;
  }
  return answer();
}
LONG SCardGetStatusChange(SCARDCONTEXT, DWORD, SCARD_READERSTATE* states, DWORD count) {
  for (DWORD i = 0; i < count; ++i) {
    states[i].dwEventState = gLite.cardState;
    states[i].cbAtr = gLite.atrLength;
    std::memcpy(states[i].rgbAtr, gLite.atr, sizeof gLite.atr);
  }
  return answer();
}
LONG SCardCancel(SCARDCONTEXT) { return answer(); }

}  // extern "C"
