// A scriptable PC/SC service for what a real daemon cannot show on demand: readers that
// appear and leave, cards inserted and removed, listings and waits failing with a chosen
// code, calls that block until the test lets them go, transactions that other contexts
// hold, a service that stops with its last reader, zero-latency answers.
//
// The script is the service itself, in the engine's fixed-width values. A handle of 0 is
// NULL, as WinSCard takes it: listing readers with it lists every reader, a list so
// allocated is freed with it, and every other call answers kInvalidHandle. Tests reach it
// through FakePcsc (fake_pcsc.h): in the process as the engine's service, or inside the
// WinSCard double (winscard_double/) behind the real Windows binding.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "runtime/pcsc.h"

namespace vex::rig {

// The service's calls, by name, for hanging some of them (PcscScript::setHungCalls).
enum class ScriptCall : uint32_t {
  EstablishContext, ReleaseContext, ListReaders, FreeMemory, Connect, Reconnect, Disconnect,
  BeginTransaction, EndTransaction, Status, GetAttrib, Transmit, GetStatusChange, Cancel,
};
inline constexpr uint32_t callBit(ScriptCall call) { return 1u << static_cast<uint32_t>(call); }
inline constexpr uint32_t kEveryCall = (callBit(ScriptCall::Cancel) << 1) - 1;

class PcscScript final : public scard::Service {
 public:
  PcscScript() = default;
  ~PcscScript();

  // Back to the state of a new script (releases what the service allocated).
  void reset();

  // Readers, in the order the service lists them.
  void addReader(const std::string& name, uint32_t state = scard::kStateEmpty,
                 std::vector<uint8_t> atr = {});
  void removeReader(const std::string& name);
  void setReaderState(const std::string& name, uint32_t state, std::vector<uint8_t> atr = {});

  // The next listings / waits / establishes answer `code` (0 switches the failure off).
  void failListings(uint32_t code);
  void failWaits(uint32_t code);
  void failEstablish(uint32_t code);

  // While held, beginTransaction and transmit do not return (until released or reset).
  void holdCalls(bool hold);
  // The calls that hang, a set of callBit values (kEveryCall: all, as a daemon stopped with
  // SIGSTOP; 0: none). A call in the set does not return until it leaves the set (or the
  // script is reset): it waits at its start, and a status wait in progress stays where it
  // is, ended neither by a change, a cancel nor its timeout.
  void setHungCalls(uint32_t calls);
  uint32_t hungCalls() const;
  // Calls that have begun and not returned yet.
  int callsInProgress() const;

  // What transmit answers (90 00 until set).
  void setAnswer(std::vector<uint8_t> answer);

  // As Windows 8 and later: the service stops when its last reader goes (a wait in
  // progress answers kServiceStopped, every context and card dies and calls with them
  // answer kServiceStopped, establishing and releasing answer kNoService) and starts
  // again with the next reader; contexts and cards of before then answer kInvalidHandle.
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

  // scard::Service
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
  // A wait in progress on the context answers kCancelled; without one nothing happens.
  uint32_t cancel(uint32_t context) override;

 private:
  struct Reader {
    std::string name;
    uint32_t state;
    std::vector<uint8_t> atr;
    uint32_t changes = 0;  // the event count WinSCard keeps in the upper half
  };
  struct Card {
    uint32_t context;
    std::string reader;
  };
  std::string multiString() const;
  const Reader* findReader(const char* name) const;
  uint32_t checkContext(uint32_t context) const;  // 0, or what a call with it answers
  uint32_t checkCard(uint32_t card) const;
  void dropCard(uint32_t card);  // and the transaction it holds
  static void pause(std::unique_lock<std::mutex>& lock);  // a millisecond without the lock
  bool hung(ScriptCall call) const { return (hung_.load() & callBit(call)) != 0; }
  // Counts a call for as long as it runs, and waits at its start while it is hung.
  class Call {
   public:
    Call(PcscScript& script, ScriptCall which);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

   private:
    PcscScript& script_;
  };
  void waitWhileHeld(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  std::vector<Reader> readers_;
  std::set<uint32_t> contexts_;
  std::map<uint32_t, Card> cards_;
  std::map<std::string, uint32_t> transactions_;  // reader -> the card holding it
  std::set<uint32_t> waiting_;          // contexts with a wait in progress
  std::set<uint32_t> cancelRequested_;  // contexts whose wait in progress is to end
  std::set<const void*> allocations_;
  std::vector<uint8_t> answer_ = {0x90, 0x00};
  uint32_t nextHandle_ = 0x1000;
  uint32_t listFailure_ = 0;
  uint32_t waitFailure_ = 0;
  uint32_t establishFailure_ = 0;
  bool hold_ = false;
  std::atomic<uint32_t> hung_{0};
  std::atomic<int> callsInProgress_{0};
  bool stopWithLastReader_ = false;
  bool stopped_ = false;
  int establishCalls_ = 0;
  int releaseCalls_ = 0;
  int cancelCalls_ = 0;
  int cancelledWaits_ = 0;
  int timedOutWaits_ = 0;
};

}  // namespace vex::rig
