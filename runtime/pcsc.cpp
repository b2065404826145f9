#include "runtime/pcsc.h"

#include <atomic>

namespace {

class CPlatformPcscService final : public IPcscService {
 public:
  uint32_t establishContext(uint32_t scope, uint32_t& context) override {
    return os::pcsc::establishContext(scope, context);
  }
  uint32_t releaseContext(uint32_t context) override { return os::pcsc::releaseContext(context); }
  uint32_t listReaders(uint32_t context, char* buffer, uint32_t& length,
                       char** allocated) override {
    return os::pcsc::listReaders(context, buffer, length, allocated);
  }
  uint32_t freeMemory(uint32_t context, const void* block) override {
    return os::pcsc::freeMemory(context, block);
  }
  uint32_t connect(uint32_t context, const char* reader, uint32_t shareMode,
                   uint32_t preferredProtocols, uint32_t& card, uint32_t& activeProtocol) override {
    return os::pcsc::connect(context, reader, shareMode, preferredProtocols, card, activeProtocol);
  }
  uint32_t reconnect(uint32_t card, uint32_t shareMode, uint32_t preferredProtocols,
                     uint32_t initialization, uint32_t& activeProtocol) override {
    return os::pcsc::reconnect(card, shareMode, preferredProtocols, initialization, activeProtocol);
  }
  uint32_t disconnect(uint32_t card, uint32_t disposition) override {
    return os::pcsc::disconnect(card, disposition);
  }
  uint32_t beginTransaction(uint32_t card) override { return os::pcsc::beginTransaction(card); }
  uint32_t endTransaction(uint32_t card, uint32_t disposition) override {
    return os::pcsc::endTransaction(card, disposition);
  }
  uint32_t status(uint32_t card, char* readerName, uint32_t& readerNameLength, uint32_t& state,
                  uint32_t& protocol, uint8_t* atr, uint32_t& atrLength) override {
    return os::pcsc::status(card, readerName, readerNameLength, state, protocol, atr, atrLength);
  }
  uint32_t getAttrib(uint32_t card, uint32_t attributeId, uint8_t* buffer,
                     uint32_t& length) override {
    return os::pcsc::getAttrib(card, attributeId, buffer, length);
  }
  uint32_t transmit(uint32_t card, const scard::IoHeader& sendHeader, const uint8_t* command,
                    uint32_t commandLength, scard::IoHeader* receiveHeader, uint8_t* response,
                    uint32_t& responseLength) override {
    return os::pcsc::transmit(card, sendHeader, command, commandLength, receiveHeader, response,
                              responseLength);
  }
  uint32_t getStatusChange(uint32_t context, uint32_t timeoutMs, scard::ReaderState* states,
                           uint32_t count) override {
    return os::pcsc::getStatusChange(context, timeoutMs, states, count);
  }
  uint32_t cancel(uint32_t context) override { return os::pcsc::cancel(context); }
};

CPlatformPcscService gPlatformService;
std::atomic<IPcscService*> gReplacement{nullptr};

}  // namespace

IPcscService& pcscService() {
  IPcscService* replacement = gReplacement.load(std::memory_order_acquire);
  return replacement != nullptr ? *replacement : gPlatformService;
}

void setPcscService(IPcscService* replacement) {
  gReplacement.store(replacement, std::memory_order_release);
}
