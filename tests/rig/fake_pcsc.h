// A scriptable PC/SC service for what a real daemon cannot show on demand: readers that
// appear and leave, listings and waits failing with a chosen code, a service that stops
// with its last reader, cancellable waits, calls that block until the test lets them go,
// zero-latency answers. Installs itself as the process's service for its lifetime.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "runtime/pcsc.h"

namespace vex::rig {

class FakePcsc final : public IPcscService {
 public:
  FakePcsc();
  ~FakePcsc() override;

  // Readers, in the order the service lists them.
  void addReader(const std::string& name, uint32_t state = scard::kStateEmpty,
                 std::vector<uint8_t> atr = {});
  void removeReader(const std::string& name);
  void setReaderState(const std::string& name, uint32_t state, std::vector<uint8_t> atr = {});

  // The next listings / waits answer `code` (0 switches the failure off).
  void failListings(uint32_t code);
  void failWaits(uint32_t code);
  void failEstablish(uint32_t code);

  // While held, beginTransaction and transmit do not return (until released or reset).
  void holdCalls(bool hold);
  // Every later transmit takes `cardTime` before it answers, holding no lock meanwhile (a
  // thread ended inside it leaves nothing locked).
  void delayTransmits(std::chrono::microseconds cardTime);

  // As Windows 8 and later: the service stops when its last reader goes (a wait in
  // progress answers kServiceStopped, every context dies, establishing answers kNoService)
  // and starts again with the next reader; contexts of before answer kInvalidHandle.
  void stopServiceWithLastReader(bool stop);

  std::set<uint32_t> openContexts() const;
  size_t outstandingAllocations() const;
  int establishCalls() const;
  int releaseCalls() const;
  int cancelCalls() const;
  // Waits cancelled while in progress, and waits that ran into their timeout.
  int cancelledWaits() const;
  int timedOutWaits() const;
  // Blocks until a wait is in progress on some context; false after `timeoutMs`.
  bool awaitWaitInProgress(int timeoutMs = 3000) const;

  // IPcscService
  uint32_t establishContext(uint32_t scope, uint32_t& context) override;
  uint32_t releaseContext(uint32_t context) override;
  uint32_t listReaders(uint32_t context, char* buffer, uint32_t& length, char** allocated) override;
  uint32_t freeMemory(uint32_t context, const void* block) override;
  uint32_t connect(uint32_t context, const char* reader, uint32_t shareMode,
                   uint32_t preferredProtocols, uint32_t& card, uint32_t& activeProtocol) override;
  uint32_t reconnect(uint32_t card, uint32_t shareMode, uint32_t preferredProtocols,
                     uint32_t initialization, uint32_t& activeProtocol) override;
  uint32_t disconnect(uint32_t card, uint32_t disposition) override;
  uint32_t beginTransaction(uint32_t card) override;
  uint32_t endTransaction(uint32_t card, uint32_t disposition) override;
  uint32_t status(uint32_t card, char* readerName, uint32_t& readerNameLength, uint32_t& state,
                  uint32_t& protocol, uint8_t* atr, uint32_t& atrLength) override;
  uint32_t getAttrib(uint32_t card, uint32_t attributeId, uint8_t* buffer,
                     uint32_t& length) override;
  uint32_t transmit(uint32_t card, const scard::IoHeader& sendHeader, const uint8_t* command,
                    uint32_t commandLength, scard::IoHeader* receiveHeader, uint8_t* response,
                    uint32_t& responseLength) override;
  uint32_t getStatusChange(uint32_t context, uint32_t timeoutMs, scard::ReaderState* states,
                           uint32_t count) override;
  uint32_t cancel(uint32_t context) override;

 private:
  struct Reader {
    std::string name;
    uint32_t state;
    std::vector<uint8_t> atr;
    uint32_t changes = 0;  // the event count WinSCard keeps in the upper half
  };
  std::string multiString() const;
  const Reader* findReader(const char* name) const;
  bool contextOpen(uint32_t context) const { return contexts_.count(context) != 0; }
  // The result of a listing or wait on `context` before anything else is looked at.
  uint32_t contextFailure(uint32_t context) const;
  void waitWhileHeld(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  mutable std::condition_variable waitEntered_;
  std::vector<Reader> readers_;
  std::set<uint32_t> contexts_;
  std::map<uint32_t, uint32_t> cards_;  // card -> context
  std::set<const void*> allocations_;
  uint32_t nextHandle_ = 0x1000;
  uint32_t listFailure_ = 0;
  uint32_t waitFailure_ = 0;
  uint32_t establishFailure_ = 0;
  bool hold_ = false;
  std::chrono::microseconds transmitDelay_{0};
  bool stopWithLastReader_ = false;
  bool serviceStopped_ = false;
  std::set<uint32_t> deadContexts_;      // established before the service stopped
  std::set<uint32_t> cancelRequested_;   // contexts whose wait in progress is to end
  std::set<uint32_t> waiting_;           // contexts with a wait in progress
  int establishCalls_ = 0;
  int releaseCalls_ = 0;
  int cancelCalls_ = 0;
  int cancelledWaits_ = 0;
  int timedOutWaits_ = 0;
};

}  // namespace vex::rig
