// The PC/SC service as the engine sees it: the thirteen calls and SCardCancel, in
// fixed-width values with WinSCard's meaning (platform/pcsc.h holds the constants and
// records). The process uses the machine's service; tests put a double of their own in
// its place.
//
// Every call returns the service's result code and writes its outputs only when that is
// 0 (kSuccess), unless the call says otherwise.
#pragma once

#include <cstdint>

#include "platform/pcsc.h"

namespace scard = os::pcsc;

class IPcscService {
 public:
  virtual ~IPcscService() = default;

  virtual uint32_t establishContext(uint32_t scope, uint32_t& context) = 0;
  virtual uint32_t releaseContext(uint32_t context) = 0;
  // The three buffer modes of os::pcsc::listReaders.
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
  virtual uint32_t status(uint32_t card, char* readerName, uint32_t& readerNameLength,
                          uint32_t& state, uint32_t& protocol, uint8_t* atr,
                          uint32_t& atrLength) = 0;
  virtual uint32_t getAttrib(uint32_t card, uint32_t attributeId, uint8_t* buffer,
                             uint32_t& length) = 0;
  virtual uint32_t transmit(uint32_t card, const scard::IoHeader& sendHeader,
                            const uint8_t* command, uint32_t commandLength,
                            scard::IoHeader* receiveHeader, uint8_t* response,
                            uint32_t& responseLength) = 0;
  // Writes event states and ATRs back as the service leaves them, also on failure.
  virtual uint32_t getStatusChange(uint32_t context, uint32_t timeoutMs,
                                   scard::ReaderState* states, uint32_t count) = 0;
  // Called from another thread than the wait's: see os::pcsc::cancel.
  virtual uint32_t cancel(uint32_t context) = 0;
};

// The service every worker and the status monitor call.
IPcscService& pcscService();

// Tests: route every later call to `replacement`; nullptr returns to the machine's
// service. Swap only while no worker or monitor runs.
void setPcscService(IPcscService* replacement);
