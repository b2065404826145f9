// pcsc-lite, loaded at first use with dlopen("libpcsclite.so.1").
//
// The library is never linked: inside FreeRDP's client, libwinpr2 exports SCard*
// functions of its own with Windows-sized types (32-bit DWORD, 36-byte ATR), and a plain
// link would bind to those. pcsc-lite on LP64 uses 64-bit DWORD and LONG, a 33-byte ATR
// field and a 16-byte SCARD_IO_REQUEST; everything is converted here, field by field, and
// the values pcsc-lite spells differently from WinSCard are mapped (docs/ARCHITECTURE.md).
#include "platform/pcsc.h"

#include <winscard.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/lasting_global.h"
#include "platform/library.h"

namespace os::pcsc {
namespace {

constexpr uint32_t kLiteProtocolRaw = SCARD_PROTOCOL_RAW;  // 4; WinSCard: 0x10000
constexpr uint32_t kLiteProtocolAny = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
constexpr DWORD kLiteIoHeaderSize = sizeof(SCARD_IO_REQUEST);  // 16 on LP64

struct Functions {
  LONG (*establishContext)(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT);
  LONG (*releaseContext)(SCARDCONTEXT);
  LONG (*listReaders)(SCARDCONTEXT, LPCSTR, LPSTR, LPDWORD);
  LONG (*freeMemory)(SCARDCONTEXT, LPCVOID);
  LONG (*connect)(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE, LPDWORD);
  LONG (*reconnect)(SCARDHANDLE, DWORD, DWORD, DWORD, LPDWORD);
  LONG (*disconnect)(SCARDHANDLE, DWORD);
  LONG (*beginTransaction)(SCARDHANDLE);
  LONG (*endTransaction)(SCARDHANDLE, DWORD);
  LONG (*status)(SCARDHANDLE, LPSTR, LPDWORD, LPDWORD, LPDWORD, LPBYTE, LPDWORD);
  LONG (*getAttrib)(SCARDHANDLE, DWORD, LPBYTE, LPDWORD);
  LONG (*transmit)(SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE, DWORD, SCARD_IO_REQUEST*,
                   LPBYTE, LPDWORD);
  LONG (*getStatusChange)(SCARDCONTEXT, DWORD, SCARD_READERSTATE*, DWORD);
  LONG (*cancel)(SCARDCONTEXT);
};

// pcsc-lite's functions, taken from a library loaded once for the process. It is never
// unloaded, not even when this library is: pcsc-lite leaves handlers behind that run at
// thread or process exit, and a host that unloads the channel plugin (the probe does)
// would then crash in unmapped code.
class Library {
 public:
  Library() = default;
  // Binds nothing any more: a call that came after would answer kNoService. None comes:
  // the binding is a lasting global that outlives every engine (see gLibrary).
  ~Library() {
    std::lock_guard lock(mutex_);
    forget();
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Null when the library or one of its functions is missing.
  const Functions* functions(const char* name) {
    std::lock_guard lock(mutex_);
    if (!tried_) {
      tried_ = true;
      load(name);
    }
    return loaded_ ? &functions_ : nullptr;
  }

  void reload(const char* name) {
    std::lock_guard lock(mutex_);
    forget();
    tried_ = true;
    load(name);
  }

 private:
  template <typename F>
  bool bind(F& target, const char* symbol) {
    target = reinterpret_cast<F>(library_->symbol(symbol));
    return target != nullptr;
  }

  void load(const char* name) {
    if (loadCount_ == kMaxLoads) return;
    os::SharedLibrary& slot = loads_[loadCount_];
    if (!slot.open(name)) return;
    slot.keepLoaded();
    ++loadCount_;
    library_ = &slot;
    Functions& f = functions_;
    loaded_ = bind(f.establishContext, "SCardEstablishContext") &&
              bind(f.releaseContext, "SCardReleaseContext") &&
              bind(f.listReaders, "SCardListReaders") &&
              bind(f.freeMemory, "SCardFreeMemory") && bind(f.connect, "SCardConnect") &&
              bind(f.reconnect, "SCardReconnect") && bind(f.disconnect, "SCardDisconnect") &&
              bind(f.beginTransaction, "SCardBeginTransaction") &&
              bind(f.endTransaction, "SCardEndTransaction") && bind(f.status, "SCardStatus") &&
              bind(f.getAttrib, "SCardGetAttrib") && bind(f.transmit, "SCardTransmit") &&
              bind(f.getStatusChange, "SCardGetStatusChange") && bind(f.cancel, "SCardCancel");
    if (!loaded_) forget();
  }

  // Drops the functions; the library itself stays loaded (see above).
  void forget() {
    library_ = nullptr;
    loaded_ = false;
  }

  // Every library loaded, kept in this object rather than on the heap, so that unloading
  // this module leaves no allocation behind. Tests switch libraries a few times at most.
  static constexpr size_t kMaxLoads = 9;
  os::SharedLibrary loads_[kMaxLoads];
  size_t loadCount_ = 0;

  std::mutex mutex_;
  os::SharedLibrary* library_ = nullptr;  // one of loads_
  bool tried_ = false;
  bool loaded_ = false;
  Functions functions_{};
};

// Ranked with the other lasting globals (platform/lasting_global.h), so that it outlives
// the engines, whose last calls (releasing contexts, cancelling the monitor's wait) come as
// the statics go. Made at the first call it would go before them: the connections are made
// earlier, at the host's first entry call.
LastingGlobal<Library> gLibrary VEX_LOAD_ORDER(kLoadRankPcsc);

Library& library() { return gLibrary.object; }

const Functions* lite() { return library().functions(serviceLibraryName()); }

// Result codes are 32-bit values in a 64-bit LONG. pcsc-lite gives SCARD_E_UNSUPPORTED_FEATURE
// the value of WinSCard's SCARD_E_UNEXPECTED and documents that it never answers the latter,
// so the value means the former in every call.
uint32_t result(LONG rv) {
  const uint32_t code = static_cast<uint32_t>(rv);
  return code == kUnexpected ? kUnsupportedFeature : code;
}

// Handles are 32-bit values of the daemon, zero-extended into pcsc-lite's LONG.
SCARDCONTEXT liteHandle(uint32_t handle) { return static_cast<SCARDCONTEXT>(handle); }
uint32_t handleOf(SCARDHANDLE handle) { return static_cast<uint32_t>(handle); }

DWORD liteProtocols(uint32_t protocols) {
  DWORD lite = protocols & ~(kProtocolRaw | kProtocolDefault | kLiteProtocolRaw);
  if (protocols & kProtocolRaw) lite |= kLiteProtocolRaw;
  if (protocols & kProtocolDefault) lite |= kLiteProtocolAny;
  return lite;
}

uint32_t protocolsOf(DWORD lite) {
  uint32_t protocols = static_cast<uint32_t>(lite & ~DWORD{kLiteProtocolRaw});
  if (lite & kLiteProtocolRaw) protocols |= kProtocolRaw;
  return protocols;
}

SCARD_IO_REQUEST liteHeader(const IoHeader& header) {
  SCARD_IO_REQUEST lite;
  lite.dwProtocol = liteProtocols(header.protocol);
  lite.cbPciLength = header.headerLength == kIoHeaderSize ? kLiteIoHeaderSize : header.headerLength;
  return lite;
}

IoHeader headerOf(const SCARD_IO_REQUEST& lite) {
  IoHeader header;
  header.protocol = protocolsOf(lite.dwProtocol);
  header.headerLength = lite.cbPciLength == kLiteIoHeaderSize
                            ? kIoHeaderSize
                            : static_cast<uint32_t>(lite.cbPciLength);
  return header;
}

DWORD liteLength(uint32_t length) {
  return length == kAutoAllocate ? SCARD_AUTOALLOCATE : DWORD{length};
}

// pcsc-lite reports the card state of SCardStatus as a bit mask (SCARD_ABSENT 0x2 ...
// SCARD_SPECIFIC 0x40, event count in the upper half); WinSCard as one value, 0 to 6.
uint32_t cardStateOf(DWORD liteState) {
  const DWORD bits = liteState & 0xFFFF;
  for (uint32_t state = kCardSpecific; state > 0; --state) {
    if (bits & (DWORD{1} << state)) return state;
  }
  return 0;
}

// The machine's service: pcsc-lite's calls with their values mapped.
class LiteService final : public Service {
 public:
  uint32_t establishContext(uint32_t scope, uint32_t& context) override {
    const Functions* f = lite();
    if (f == nullptr) return kNoService;
    SCARDCONTEXT lite = 0;
    const LONG rv = f->establishContext(scope, nullptr, nullptr, &lite);
    if (rv == SCARD_S_SUCCESS) context = handleOf(lite);
    return result(rv);
  }

  uint32_t releaseContext(uint32_t context) override {
    const Functions* f = lite();
    if (f == nullptr) return kNoService;
    return result(f->releaseContext(liteHandle(context)));
  }

  uint32_t listReaders(uint32_t context, char* buffer, uint32_t& length,
                       char** allocated) override {
    const Functions* f = lite();
    if (f == nullptr) return kNoService;
    if (context == 0) return listWithoutContext(*f, buffer, length, allocated);
    return listWith(*f, liteHandle(context), buffer, length, allocated);
  }

  uint32_t freeMemory(uint32_t context, const void* block) override {
    if (context == 0) {  // a list that listWithoutContext allocated, or none
      std::free(const_cast<void*>(block));
      return kSuccess;
    }
    const Functions* f = lite();
    if (f == nullptr) return kNoService;
    return result(f->freeMemory(liteHandle(context), block));
  }

  uint32_t connect(uint32_t context, const char* reader, uint32_t shareMode,
                   uint32_t preferredProtocols, uint32_t& card, uint32_t& activeProtocol) override {
    const Functions* f = lite();
    if (f == nullptr) return kNoService;
    SCARDHANDLE liteCard = 0;
    DWORD active = 0;
    const LONG rv = f->connect(liteHandle(context), reader, shareMode,
                               liteProtocols(preferredProtocols), &liteCard, &active);
    if (rv == SCARD_S_SUCCESS) {
      card = handleOf(liteCard);
      activeProtocol = protocolsOf(active);
    }
    // A reader without a card: pcsc-lite answers SCARD_E_NO_SMARTCARD, WinSCard
    // SCARD_W_REMOVED_CARD.
    if (rv == SCARD_E_NO_SMARTCARD) return kRemovedCard;
    return result(rv);
  }

  uint32_t reconnect(uint32_t card, uint32_t shareMode, uint32_t preferredProtocols,
                     uint32_t initialization, uint32_t& activeProtocol) override {
    const Functions* f = lite();
    if (f == nullptr) return kNoService;
    DWORD active = 0;
    const LONG rv = f->reconnect(liteHandle(card), shareMode, liteProtocols(preferredProtocols),
                                 initialization, &active);
    if (rv == SCARD_S_SUCCESS) activeProtocol = protocolsOf(active);
    return result(rv);
  }

  uint32_t disconnect(uint32_t card, uint32_t disposition) override {
    const Functions* f = lite();
    if (f == nullptr) return kNoService;
    return result(f->disconnect(liteHandle(card), disposition));
  }

  uint32_t beginTransaction(uint32_t card) override {
    const Functions* f = lite();
    if (f == nullptr) return kNoService;
    return result(f->beginTransaction(liteHandle(card)));
  }

  uint32_t endTransaction(uint32_t card, uint32_t disposition) override {
    const Functions* f = lite();
    if (f == nullptr) return kNoService;
    return result(f->endTransaction(liteHandle(card), disposition));
  }

  uint32_t status(uint32_t card, char* readerName, uint32_t& readerNameLength, uint32_t& state,
                  uint32_t& protocol, uint8_t* atr, uint32_t& atrLength) override {
    const Functions* f = lite();
    if (f == nullptr) return kNoService;
    DWORD nameLen = readerNameLength;
    DWORD atrLen = atrLength;
    DWORD liteState = 0;
    DWORD liteProtocol = 0;
    const LONG rv =
        f->status(liteHandle(card), readerName, &nameLen, &liteState, &liteProtocol, atr, &atrLen);
    if (rv == SCARD_S_SUCCESS) {
      readerNameLength = static_cast<uint32_t>(nameLen);
      atrLength = static_cast<uint32_t>(atrLen);
      state = cardStateOf(liteState);
      protocol = protocolsOf(liteProtocol);
    }
    return result(rv);
  }

  uint32_t getAttrib(uint32_t card, uint32_t attributeId, uint8_t* buffer,
                     uint32_t& length) override {
    const Functions* f = lite();
    if (f == nullptr) return kNoService;
    // pcsc-lite refuses buffers over MAX_BUFFER_SIZE (264 bytes) as too small, WinSCard takes
    // them; no attribute is longer, and on success the length is the attribute's own.
    DWORD liteLen = std::min<DWORD>(length, MAX_BUFFER_SIZE);
    const LONG rv = f->getAttrib(liteHandle(card), attributeId, buffer, &liteLen);
    if (rv == SCARD_S_SUCCESS) length = static_cast<uint32_t>(liteLen);
    return result(rv);
  }

  uint32_t transmit(uint32_t card, const IoHeader& sendHeader, const uint8_t* command,
                    uint32_t commandLength, IoHeader* receiveHeader, uint8_t* response,
                    uint32_t& responseLength) override {
    const Functions* f = lite();
    if (f == nullptr) return kNoService;
    const SCARD_IO_REQUEST send = liteHeader(sendHeader);
    SCARD_IO_REQUEST receive{};
    if (receiveHeader != nullptr) receive = liteHeader(*receiveHeader);
    DWORD liteLen = responseLength;
    const LONG rv = f->transmit(liteHandle(card), &send, command, commandLength,
                                receiveHeader != nullptr ? &receive : nullptr, response, &liteLen);
    if (rv == SCARD_S_SUCCESS) {
      responseLength = static_cast<uint32_t>(liteLen);
      if (receiveHeader != nullptr) *receiveHeader = headerOf(receive);
    }
    return result(rv);
  }

  uint32_t getStatusChange(uint32_t context, uint32_t timeoutMs, ReaderState* states,
                           uint32_t count) override {
    const Functions* f = lite();
    if (f == nullptr) return kNoService;
    // pcsc-lite watches at most PCSCLITE_MAX_READERS_CONTEXTS readers in one call.
    constexpr uint32_t kMaxReaders = 16;
    if (count > kMaxReaders || (states == nullptr && count > 0)) return kInvalidParameter;
    SCARD_READERSTATE lite[kMaxReaders] = {};
    for (uint32_t i = 0; i < count; ++i) {
      lite[i].szReader = states[i].reader;
      lite[i].pvUserData = states[i].userData;
      lite[i].dwCurrentState = states[i].currentState;
      lite[i].dwEventState = states[i].eventState;
      lite[i].cbAtr = std::min<uint32_t>(states[i].atrLength, MAX_ATR_SIZE);
      std::memcpy(lite[i].rgbAtr, states[i].atr, MAX_ATR_SIZE);
    }
    const LONG rv = f->getStatusChange(liteHandle(context), timeoutMs, lite, count);
    for (uint32_t i = 0; i < count; ++i) {
      states[i].eventState = static_cast<uint32_t>(lite[i].dwEventState);
      states[i].atrLength = static_cast<uint32_t>(std::min<DWORD>(lite[i].cbAtr, MAX_ATR_SIZE));
      std::memcpy(states[i].atr, lite[i].rgbAtr, MAX_ATR_SIZE);
      std::memset(states[i].atr + MAX_ATR_SIZE, 0, kAtrFieldSize - MAX_ATR_SIZE);
    }
    return result(rv);
  }

  uint32_t cancel(uint32_t context) override {
    const Functions* f = lite();
    if (f == nullptr) return kNoService;
    return result(f->cancel(liteHandle(context)));
  }

 private:
  uint32_t listWith(const Functions& f, SCARDCONTEXT context, char* buffer, uint32_t& length,
                    char** allocated) {
    DWORD liteLen = buffer != nullptr ? DWORD{length} : liteLength(length);
    LONG rv;
    if (buffer == nullptr && length == kAutoAllocate) {
      char* list = nullptr;
      rv = f.listReaders(context, nullptr, reinterpret_cast<LPSTR>(&list), &liteLen);
      if (rv == SCARD_S_SUCCESS && allocated != nullptr) *allocated = list;
    } else {
      rv = f.listReaders(context, nullptr, buffer, &liteLen);
    }
    if (rv == SCARD_S_SUCCESS || rv == SCARD_E_INSUFFICIENT_BUFFER)
      length = static_cast<uint32_t>(liteLen);
    return result(rv);
  }

  // WinSCard lists every reader of the machine for a NULL context; pcsc-lite knows no
  // such context and answers it as an invalid handle. A context of the binding's own
  // stands in for the one listing. A list the service allocated belongs to that context,
  // so the caller gets a copy of its own (malloc), which freeMemory with 0 frees.
  uint32_t listWithoutContext(const Functions& f, char* buffer, uint32_t& length,
                              char** allocated) {
    SCARDCONTEXT own = 0;
    const LONG rv = f.establishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &own);
    if (rv != SCARD_S_SUCCESS) return result(rv);
    uint32_t answer;
    if (buffer == nullptr && length == kAutoAllocate) {
      char* list = nullptr;
      answer = listWith(f, own, nullptr, length, &list);
      if (answer == kSuccess && list != nullptr) {
        char* copy = static_cast<char*>(std::malloc(length));
        if (copy == nullptr) {
          answer = kNoMemory;
        } else {
          std::memcpy(copy, list, length);
          if (allocated != nullptr) *allocated = copy;
          else std::free(copy);
        }
        f.freeMemory(own, list);
      }
    } else {
      answer = listWith(f, own, buffer, length, allocated);
    }
    f.releaseContext(own);
    return answer;
  }

};

LiteService gMachine;

}  // namespace

Service& machineService() { return gMachine; }

const char* serviceLibraryName() { return "libpcsclite.so.1"; }

void useLibraryForTests(const char* name) { library().reload(name); }

}  // namespace os::pcsc
