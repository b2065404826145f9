// The machine's PC/SC smart-card service, in fixed-width values with WinSCard's meaning:
// the calls of os::pcsc::Service, implemented once per platform (machineService()).
//
// Windows binds winscard.dll (the A forms). POSIX loads pcsc-lite at first use with
// dlopen("libpcsclite.so.1") and maps what pcsc-lite spells differently (result codes,
// protocol bits, I/O headers, ATR sizes) so that callers see what WinSCard would answer;
// the mapping is listed in docs/ARCHITECTURE.md. When the service cannot be loaded every
// call answers kNoService.
//
// Handles are 32-bit values: the service's own where its handles are that wide, values of
// a table (pcsc_handles.h) where they are wider (64-bit Windows). Every call returns the
// service's result code; outputs are written only when it is 0, unless a call says
// otherwise.
#pragma once

#include <cstdint>

namespace os::pcsc {

// Result codes and constants, with WinSCard's values.
inline constexpr uint32_t kSuccess = 0;
inline constexpr uint32_t kInternalError = 0x80100001;
inline constexpr uint32_t kCancelled = 0x80100002;
inline constexpr uint32_t kInvalidHandle = 0x80100003;
inline constexpr uint32_t kInvalidParameter = 0x80100004;
inline constexpr uint32_t kNoMemory = 0x80100006;
inline constexpr uint32_t kInsufficientBuffer = 0x80100008;
inline constexpr uint32_t kUnknownReader = 0x80100009;
inline constexpr uint32_t kTimeout = 0x8010000A;
inline constexpr uint32_t kSharingViolation = 0x8010000B;
inline constexpr uint32_t kNoSmartcard = 0x8010000C;
inline constexpr uint32_t kCommError = 0x80100013;  // pcsc-lite: the daemon went away mid-call
inline constexpr uint32_t kNotTransacted = 0x80100016;
inline constexpr uint32_t kReaderUnavailable = 0x80100017;
inline constexpr uint32_t kNoService = 0x8010001D;
inline constexpr uint32_t kServiceStopped = 0x8010001E;
inline constexpr uint32_t kUnexpected = 0x8010001F;
inline constexpr uint32_t kUnsupportedFeature = 0x80100022;
inline constexpr uint32_t kNoReadersAvailable = 0x8010002E;
inline constexpr uint32_t kRemovedCard = 0x80100069;

inline constexpr uint32_t kAutoAllocate = 0xFFFFFFFF;
inline constexpr uint32_t kInfiniteTimeout = 0xFFFFFFFF;

inline constexpr uint32_t kScopeUser = 0;
inline constexpr uint32_t kScopeSystem = 2;

inline constexpr uint32_t kShareExclusive = 1;
inline constexpr uint32_t kShareShared = 2;
inline constexpr uint32_t kShareDirect = 3;

inline constexpr uint32_t kProtocolUndefined = 0;
inline constexpr uint32_t kProtocolT0 = 1;
inline constexpr uint32_t kProtocolT1 = 2;
inline constexpr uint32_t kProtocolRaw = 0x10000;
inline constexpr uint32_t kProtocolDefault = 0x80000000;

inline constexpr uint32_t kLeaveCard = 0;
inline constexpr uint32_t kResetCard = 1;
inline constexpr uint32_t kUnpowerCard = 2;

inline constexpr uint32_t kStateUnaware = 0;
inline constexpr uint32_t kStateChanged = 0x2;
inline constexpr uint32_t kStateEmpty = 0x10;
inline constexpr uint32_t kStatePresent = 0x20;

// WinSCard's card-state enumeration of SCardStatus (pcsc-lite answers a bit mask).
inline constexpr uint32_t kCardAbsent = 1;
inline constexpr uint32_t kCardSpecific = 6;

inline constexpr uint32_t kAtrFieldSize = 36;  // the ATR field of a reader-state record
inline constexpr uint32_t kIoHeaderSize = 8;   // SCARD_IO_REQUEST as the channel carries it

// SCARD_IO_REQUEST without the protocol-specific bytes that may follow it.
struct IoHeader {
  uint32_t protocol = 0;
  uint32_t headerLength = kIoHeaderSize;
};

// SCARD_READERSTATEA: the reader name is borrowed, user data is not used.
struct ReaderState {
  const char* reader = nullptr;
  void* userData = nullptr;
  uint32_t currentState = 0;
  uint32_t eventState = 0;
  uint32_t atrLength = 0;
  uint8_t atr[kAtrFieldSize] = {};
};

// The service's calls. The machine's service implements them (machineService()); tests
// put a scriptable one of their own in its place (runtime/pcsc.h).
class Service {
 public:
  virtual uint32_t establishContext(uint32_t scope, uint32_t& context) = 0;
  virtual uint32_t releaseContext(uint32_t context) = 0;

  // Three buffer modes, as SCardListReadersA: `buffer` given: fills it, `length` in is its
  // size; no buffer and `length` kAutoAllocate: the service allocates the list and stores
  // it in `allocated` (release it with freeMemory); no buffer otherwise: only `length` out.
  // `length` out is the list's length, also when the buffer is too small.
  virtual uint32_t listReaders(uint32_t context, char* buffer, uint32_t& length,
                               char** allocated) = 0;
  virtual uint32_t freeMemory(uint32_t context, const void* block) = 0;

  virtual uint32_t connect(uint32_t context, const char* reader, uint32_t shareMode,
                           uint32_t preferredProtocols, uint32_t& card,
                           uint32_t& activeProtocol) = 0;
  virtual uint32_t reconnect(uint32_t card, uint32_t shareMode, uint32_t preferredProtocols,
                             uint32_t initialization, uint32_t& activeProtocol) = 0;
  virtual uint32_t disconnect(uint32_t card, uint32_t disposition) = 0;
  virtual uint32_t beginTransaction(uint32_t card) = 0;
  virtual uint32_t endTransaction(uint32_t card, uint32_t disposition) = 0;

  // The name and ATR buffers are filled as far as they reach; the lengths are in and out.
  virtual uint32_t status(uint32_t card, char* readerName, uint32_t& readerNameLength,
                          uint32_t& state, uint32_t& protocol, uint8_t* atr,
                          uint32_t& atrLength) = 0;
  virtual uint32_t getAttrib(uint32_t card, uint32_t attributeId, uint8_t* buffer,
                             uint32_t& length) = 0;

  // `receiveHeader` may be null; when given, the service's receive header is written back.
  virtual uint32_t transmit(uint32_t card, const IoHeader& sendHeader, const uint8_t* command,
                            uint32_t commandLength, IoHeader* receiveHeader, uint8_t* response,
                            uint32_t& responseLength) = 0;

  // Event states, ATR lengths and ATRs are written back also on failure (a timeout), as
  // the service leaves them.
  virtual uint32_t getStatusChange(uint32_t context, uint32_t timeoutMs, ReaderState* states,
                                   uint32_t count) = 0;

  // Ends a getStatusChange in progress on `context` (from another thread); it answers
  // kCancelled. Without one in progress nothing happens.
  virtual uint32_t cancel(uint32_t context) = 0;

 protected:
  // Services live as long as the process (the machine's) or the test that made them; none
  // is deleted through this interface.
  ~Service() = default;
};

// The machine's service: constant state, usable from load to unload.
Service& machineService();

// The library the machine's service is reached through: "libpcsclite.so.1" (POSIX, loaded
// at first use), "winscard.dll" (Windows, linked).
const char* serviceLibraryName();

// Tests: load the service from another library (POSIX; a missing one gives kNoService).
// Only while no call is in flight. Windows ignores it.
void useLibraryForTests(const char* name);

}  // namespace os::pcsc
