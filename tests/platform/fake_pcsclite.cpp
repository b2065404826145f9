// A stand-in for libpcsclite.so.1 for what a daemon cannot be made to answer: every call
// returns the code a test sets, and the attribute length each call was given is kept.
// Built on pcsc-lite's own declarations, so the binding calls it exactly as it calls the
// real library.
#include <winscard.h>

namespace {
LONG gResult = SCARD_S_SUCCESS;
DWORD gAttribLength = 0;
}  // namespace

extern "C" {

__attribute__((visibility("default"))) void vexFakePcscAnswer(LONG code) { gResult = code; }
__attribute__((visibility("default"))) DWORD vexFakePcscAttribLength() { return gAttribLength; }

LONG SCardEstablishContext(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT context) {
  *context = 1;
  return gResult;
}
LONG SCardReleaseContext(SCARDCONTEXT) { return gResult; }
LONG SCardListReaders(SCARDCONTEXT, LPCSTR, LPSTR, LPDWORD) { return gResult; }
LONG SCardFreeMemory(SCARDCONTEXT, LPCVOID) { return gResult; }
LONG SCardConnect(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE, LPDWORD) { return gResult; }
LONG SCardReconnect(SCARDHANDLE, DWORD, DWORD, DWORD, LPDWORD) { return gResult; }
LONG SCardDisconnect(SCARDHANDLE, DWORD) { return gResult; }
LONG SCardBeginTransaction(SCARDHANDLE) { return gResult; }
LONG SCardEndTransaction(SCARDHANDLE, DWORD) { return gResult; }
LONG SCardStatus(SCARDHANDLE, LPSTR, LPDWORD, LPDWORD, LPDWORD, LPBYTE, LPDWORD) { return gResult; }
LONG SCardGetAttrib(SCARDHANDLE, DWORD, LPBYTE, LPDWORD length) {
  gAttribLength = *length;
  return gResult;
}
LONG SCardTransmit(SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE, DWORD, SCARD_IO_REQUEST*, LPBYTE,
                   LPDWORD) {
  return gResult;
}
LONG SCardGetStatusChange(SCARDCONTEXT, DWORD, SCARD_READERSTATE*, DWORD) { return gResult; }
LONG SCardCancel(SCARDCONTEXT) { return gResult; }

}  // extern "C"
