#include "tests/rig/pcsc_script.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace vex::rig {

PcscScript::~PcscScript() { reset(); }

void PcscScript::reset() {
  std::lock_guard lock(mutex_);
  for (const void* block : allocations_) delete[] static_cast<const char*>(block);
  allocations_.clear();
  readers_.clear();
  contexts_.clear();
  cards_.clear();
  transactions_.clear();
  cancelRequested_ = waiting_;  // a wait still in progress ends
  answer_ = {0x90, 0x00};
  // The handles go on counting: the Windows binding may still hold values of before.
  listFailure_ = waitFailure_ = establishFailure_ = 0;
  hold_ = stopWithLastReader_ = stopped_ = false;
  hung_ = 0;
  establishCalls_ = releaseCalls_ = cancelCalls_ = cancelledWaits_ = timedOutWaits_ = 0;
}

void PcscScript::addReader(const std::string& name, uint32_t state, std::vector<uint8_t> atr) {
  {
    std::lock_guard lock(mutex_);
    readers_.push_back({name, state, std::move(atr)});
    stopped_ = false;  // a stopped service starts again with a reader
  }
}

void PcscScript::removeReader(const std::string& name) {
  {
    std::lock_guard lock(mutex_);
    std::erase_if(readers_, [&](const Reader& r) { return r.name == name; });
    if (readers_.empty() && stopWithLastReader_ && !stopped_) {
      stopped_ = true;
      contexts_.clear();
      cards_.clear();
      transactions_.clear();
    }
  }
}

void PcscScript::setReaderState(const std::string& name, uint32_t state, std::vector<uint8_t> atr) {
  {
    std::lock_guard lock(mutex_);
    for (Reader& r : readers_) {
      if (r.name != name) continue;
      r.state = state;
      r.atr = std::move(atr);
      ++r.changes;
    }
  }
}

void PcscScript::failListings(uint32_t code) {
  std::lock_guard lock(mutex_);
  listFailure_ = code;
}

void PcscScript::failWaits(uint32_t code) {
  {
    std::lock_guard lock(mutex_);
    waitFailure_ = code;
  }
}

void PcscScript::failEstablish(uint32_t code) {
  std::lock_guard lock(mutex_);
  establishFailure_ = code;
}

// Polls, holding nothing: a caller given up inside a hung call may be left there.
PcscScript::Call::Call(PcscScript& script, ScriptCall which) : script_(script) {
  ++script_.callsInProgress_;
  while (script_.hung(which)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

PcscScript::Call::~Call() { --script_.callsInProgress_; }

void PcscScript::setHungCalls(uint32_t calls) { hung_ = calls & kEveryCall; }

uint32_t PcscScript::hungCalls() const { return hung_.load(); }

int PcscScript::callsInProgress() const { return callsInProgress_.load(); }

void PcscScript::holdCalls(bool hold) {
  {
    std::lock_guard lock(mutex_);
    hold_ = hold;
  }
}

void PcscScript::setAnswer(std::vector<uint8_t> answer) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(answer);
}

void PcscScript::stopServiceWithLastReader(bool stop) {
  std::lock_guard lock(mutex_);
  stopWithLastReader_ = stop;
}

std::set<uint32_t> PcscScript::openContexts() const {
  std::lock_guard lock(mutex_);
  return contexts_;
}

size_t PcscScript::outstandingAllocations() const {
  std::lock_guard lock(mutex_);
  return allocations_.size();
}

int PcscScript::establishCalls() const {
  std::lock_guard lock(mutex_);
  return establishCalls_;
}

int PcscScript::releaseCalls() const {
  std::lock_guard lock(mutex_);
  return releaseCalls_;
}

int PcscScript::cancelCalls() const {
  std::lock_guard lock(mutex_);
  return cancelCalls_;
}

int PcscScript::cancelledWaits() const {
  std::lock_guard lock(mutex_);
  return cancelledWaits_;
}

int PcscScript::timedOutWaits() const {
  std::lock_guard lock(mutex_);
  return timedOutWaits_;
}

bool PcscScript::awaitWaitInProgress(int timeoutMs) const {
  std::unique_lock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (waiting_.empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pause(lock);
  }
  return true;
}

std::string PcscScript::multiString() const {
  std::string list;
  for (const Reader& r : readers_) {
    list += r.name;
    list.push_back('\0');
  }
  list.push_back('\0');
  return list;
}

const PcscScript::Reader* PcscScript::findReader(const char* name) const {
  for (const Reader& r : readers_)
    if (r.name == name) return &r;
  return nullptr;
}

uint32_t PcscScript::checkContext(uint32_t context) const {
  if (stopped_) return scard::kServiceStopped;
  return contexts_.count(context) != 0 ? scard::kSuccess : scard::kInvalidHandle;
}

uint32_t PcscScript::checkCard(uint32_t card) const {
  if (stopped_) return scard::kServiceStopped;
  return cards_.count(card) != 0 ? scard::kSuccess : scard::kInvalidHandle;
}

void PcscScript::dropCard(uint32_t card) {
  std::erase_if(transactions_, [&](const auto& held) { return held.second == card; });
  cards_.erase(card);
}

// Polls rather than waiting on a condition variable: a caller ended by force inside a
// wait (Windows ends blocked workers so) must hold nothing and leave no waiter behind
// that a later wake-up would wait for, as winpthreads' condition variables do.
void PcscScript::pause(std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  lock.lock();
}

void PcscScript::waitWhileHeld(std::unique_lock<std::mutex>& lock) {
  while (hold_) pause(lock);
}

uint32_t PcscScript::establishContext(uint32_t, uint32_t& context) {
  const Call call(*this, ScriptCall::EstablishContext);
  std::lock_guard lock(mutex_);
  ++establishCalls_;
  if (establishFailure_ != 0) return establishFailure_;
  if (stopped_) return scard::kNoService;
  context = nextHandle_++;
  contexts_.insert(context);
  return scard::kSuccess;
}

uint32_t PcscScript::releaseContext(uint32_t context) {
  const Call call(*this, ScriptCall::ReleaseContext);
  {
    std::lock_guard lock(mutex_);
    ++releaseCalls_;
    if (stopped_) return scard::kNoService;
    if (contexts_.erase(context) == 0) return scard::kInvalidHandle;
    std::vector<uint32_t> ofContext;
    for (const auto& card : cards_)
      if (card.second.context == context) ofContext.push_back(card.first);
    for (uint32_t card : ofContext) dropCard(card);
  }
  return scard::kSuccess;
}

uint32_t PcscScript::listReaders(uint32_t context, char* buffer, uint32_t& length, char** allocated) {
  const Call call(*this, ScriptCall::ListReaders);
  std::lock_guard lock(mutex_);
  // 0 is NULL: every reader, not limited to a context (a stopped service has none).
  if (context != 0)
    if (const uint32_t rv = checkContext(context)) return rv;
  if (listFailure_ != 0) return listFailure_;
  if (readers_.empty()) return scard::kNoReadersAvailable;
  const std::string list = multiString();
  const auto needed = static_cast<uint32_t>(list.size());
  if (buffer == nullptr && length == scard::kAutoAllocate) {
    char* block = new char[needed];
    std::memcpy(block, list.data(), needed);
    allocations_.insert(block);
    *allocated = block;
  } else if (buffer != nullptr) {
    if (length < needed) {
      length = needed;
      return scard::kInsufficientBuffer;
    }
    std::memcpy(buffer, list.data(), needed);
  }
  length = needed;
  return scard::kSuccess;
}

uint32_t PcscScript::freeMemory(uint32_t, const void* block) {
  const Call call(*this, ScriptCall::FreeMemory);
  std::lock_guard lock(mutex_);
  if (allocations_.erase(block) == 0) return scard::kInvalidParameter;
  delete[] static_cast<const char*>(block);
  return scard::kSuccess;
}

uint32_t PcscScript::connect(uint32_t context, const char* reader, uint32_t, uint32_t,
                             uint32_t& card, uint32_t& activeProtocol) {
  const Call call(*this, ScriptCall::Connect);
  std::lock_guard lock(mutex_);
  if (const uint32_t rv = checkContext(context)) return rv;
  if (findReader(reader) == nullptr) return scard::kUnknownReader;
  card = nextHandle_++;
  cards_[card] = Card{context, reader};
  activeProtocol = scard::kProtocolT1;
  return scard::kSuccess;
}

uint32_t PcscScript::reconnect(uint32_t card, uint32_t, uint32_t, uint32_t, uint32_t& activeProtocol) {
  const Call call(*this, ScriptCall::Reconnect);
  std::lock_guard lock(mutex_);
  if (const uint32_t rv = checkCard(card)) return rv;
  activeProtocol = scard::kProtocolT1;
  return scard::kSuccess;
}

uint32_t PcscScript::disconnect(uint32_t card, uint32_t) {
  const Call call(*this, ScriptCall::Disconnect);
  {
    std::lock_guard lock(mutex_);
    if (const uint32_t rv = checkCard(card)) return rv;
    dropCard(card);
  }
  return scard::kSuccess;
}

// Waits while the calls are held or another card holds the reader's transaction; a card
// that goes meanwhile (its context released, the service stopped) ends the wait.
uint32_t PcscScript::beginTransaction(uint32_t card) {
  const Call call(*this, ScriptCall::BeginTransaction);
  std::unique_lock lock(mutex_);
  while (true) {
    if (const uint32_t rv = checkCard(card)) return rv;
    const std::string& reader = cards_.at(card).reader;
    auto held = transactions_.find(reader);
    if (!hold_ && (held == transactions_.end() || held->second == card)) {
      transactions_[reader] = card;
      return scard::kSuccess;
    }
    pause(lock);
  }
}

uint32_t PcscScript::endTransaction(uint32_t card, uint32_t) {
  const Call call(*this, ScriptCall::EndTransaction);
  {
    std::lock_guard lock(mutex_);
    if (const uint32_t rv = checkCard(card)) return rv;
    auto held = transactions_.find(cards_.at(card).reader);
    if (held == transactions_.end() || held->second != card) return scard::kNotTransacted;
    transactions_.erase(held);
  }
  return scard::kSuccess;
}

uint32_t PcscScript::status(uint32_t card, char*, uint32_t&, uint32_t& state, uint32_t& protocol,
                            uint8_t*, uint32_t&) {
  const Call call(*this, ScriptCall::Status);
  std::lock_guard lock(mutex_);
  if (const uint32_t rv = checkCard(card)) return rv;
  state = scard::kCardSpecific;
  protocol = scard::kProtocolT1;
  return scard::kSuccess;
}

uint32_t PcscScript::getAttrib(uint32_t card, uint32_t attributeId, uint8_t* buffer, uint32_t& length) {
  const Call call(*this, ScriptCall::GetAttrib);
  std::lock_guard lock(mutex_);
  if (const uint32_t rv = checkCard(card)) return rv;
  const uint8_t value[4] = {static_cast<uint8_t>(attributeId), 0xA5, 0x5A, 0x01};
  if (length < sizeof value) return scard::kInsufficientBuffer;
  std::memcpy(buffer, value, sizeof value);
  length = sizeof value;
  return scard::kSuccess;
}

uint32_t PcscScript::transmit(uint32_t card, const scard::IoHeader& sendHeader, const uint8_t*,
                              uint32_t, scard::IoHeader* receiveHeader, uint8_t* response,
                              uint32_t& responseLength) {
  const Call call(*this, ScriptCall::Transmit);
  std::unique_lock lock(mutex_);
  waitWhileHeld(lock);
  if (const uint32_t rv = checkCard(card)) return rv;
  if (responseLength < answer_.size()) return scard::kInsufficientBuffer;
  std::copy(answer_.begin(), answer_.end(), response);
  responseLength = static_cast<uint32_t>(answer_.size());
  if (receiveHeader != nullptr) *receiveHeader = sendHeader;
  return scard::kSuccess;
}

uint32_t PcscScript::cancel(uint32_t context) {
  const Call call(*this, ScriptCall::Cancel);
  std::lock_guard lock(mutex_);
  ++cancelCalls_;
  if (const uint32_t rv = checkContext(context)) return rv;
  if (waiting_.count(context) != 0) cancelRequested_.insert(context);
  return scard::kSuccess;
}

uint32_t PcscScript::getStatusChange(uint32_t context, uint32_t timeoutMs,
                                     scard::ReaderState* states, uint32_t count) {
  const Call call(*this, ScriptCall::GetStatusChange);
  std::unique_lock lock(mutex_);
  if (const uint32_t rv = checkContext(context)) return rv;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  waiting_.insert(context);
  struct Leave {
    PcscScript& self;
    uint32_t context;
    ~Leave() {
      self.waiting_.erase(context);
      self.cancelRequested_.erase(context);
    }
  } leave{*this, context};
  while (true) {
    while (hung(ScriptCall::GetStatusChange)) pause(lock);
    if (cancelRequested_.count(context) != 0) {
      ++cancelledWaits_;
      return scard::kCancelled;
    }
    if (const uint32_t rv = checkContext(context)) return rv;
    if (waitFailure_ != 0) return waitFailure_;
    bool anyChange = false;
    for (uint32_t i = 0; i < count; ++i) {
      const Reader* reader = findReader(states[i].reader);
      if (reader == nullptr) return scard::kUnknownReader;
      const uint32_t actual = reader->changes << 16 | reader->state;
      if (actual != (states[i].currentState & ~scard::kStateChanged)) {
        anyChange = true;
        states[i].eventState = actual | scard::kStateChanged;
      } else {
        states[i].eventState = actual;
      }
      states[i].atrLength = static_cast<uint32_t>(reader->atr.size());
      std::memset(states[i].atr, 0, sizeof states[i].atr);
      if (!reader->atr.empty())
        std::memcpy(states[i].atr, reader->atr.data(), std::min<size_t>(reader->atr.size(), 36));
    }
    if (anyChange) return scard::kSuccess;
    if (std::chrono::steady_clock::now() >= deadline) {
      ++timedOutWaits_;
      return scard::kTimeout;
    }
    pause(lock);
  }
}

}  // namespace vex::rig
