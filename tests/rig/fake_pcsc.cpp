#include "tests/rig/fake_pcsc.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace vex::rig {

FakePcsc::FakePcsc() { setPcscService(this); }

FakePcsc::~FakePcsc() {
  holdCalls(false);
  setPcscService(nullptr);
  for (const void* block : allocations_) delete[] static_cast<const char*>(block);
}

void FakePcsc::addReader(const std::string& name, uint32_t state, std::vector<uint8_t> atr) {
  {
    std::lock_guard lock(mutex_);
    readers_.push_back({name, state, std::move(atr)});
    serviceStopped_ = false;
  }
  changed_.notify_all();
}

void FakePcsc::removeReader(const std::string& name) {
  {
    std::lock_guard lock(mutex_);
    std::erase_if(readers_, [&](const Reader& r) { return r.name == name; });
    if (stopWithLastReader_ && readers_.empty()) {
      serviceStopped_ = true;
      deadContexts_.insert(contexts_.begin(), contexts_.end());
      contexts_.clear();
      cards_.clear();
    }
  }
  changed_.notify_all();
}

void FakePcsc::setReaderState(const std::string& name, uint32_t state, std::vector<uint8_t> atr) {
  {
    std::lock_guard lock(mutex_);
    for (Reader& r : readers_) {
      if (r.name != name) continue;
      r.state = state;
      r.atr = std::move(atr);
      ++r.changes;
    }
  }
  changed_.notify_all();
}

void FakePcsc::failListings(uint32_t code) {
  std::lock_guard lock(mutex_);
  listFailure_ = code;
}

void FakePcsc::failWaits(uint32_t code) {
  {
    std::lock_guard lock(mutex_);
    waitFailure_ = code;
  }
  changed_.notify_all();
}

void FakePcsc::failEstablish(uint32_t code) {
  std::lock_guard lock(mutex_);
  establishFailure_ = code;
}

void FakePcsc::holdCalls(bool hold) {
  {
    std::lock_guard lock(mutex_);
    hold_ = hold;
  }
  changed_.notify_all();
}

void FakePcsc::stopServiceWithLastReader(bool stop) {
  std::lock_guard lock(mutex_);
  stopWithLastReader_ = stop;
}

std::set<uint32_t> FakePcsc::openContexts() const {
  std::lock_guard lock(mutex_);
  return contexts_;
}

size_t FakePcsc::outstandingAllocations() const {
  std::lock_guard lock(mutex_);
  return allocations_.size();
}

int FakePcsc::establishCalls() const {
  std::lock_guard lock(mutex_);
  return establishCalls_;
}

int FakePcsc::releaseCalls() const {
  std::lock_guard lock(mutex_);
  return releaseCalls_;
}

int FakePcsc::cancelCalls() const {
  std::lock_guard lock(mutex_);
  return cancelCalls_;
}

int FakePcsc::cancelledWaits() const {
  std::lock_guard lock(mutex_);
  return cancelledWaits_;
}

int FakePcsc::timedOutWaits() const {
  std::lock_guard lock(mutex_);
  return timedOutWaits_;
}

bool FakePcsc::awaitWaitInProgress(int timeoutMs) const {
  std::unique_lock lock(mutex_);
  return waitEntered_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&] { return !waiting_.empty(); });
}

uint32_t FakePcsc::contextFailure(uint32_t context) const {
  if (serviceStopped_) return scard::kServiceStopped;
  if (deadContexts_.count(context) != 0) return scard::kInvalidHandle;
  if (!contextOpen(context)) return scard::kInvalidHandle;
  return scard::kSuccess;
}

std::string FakePcsc::multiString() const {
  std::string list;
  for (const Reader& r : readers_) {
    list += r.name;
    list.push_back('\0');
  }
  list.push_back('\0');
  return list;
}

const FakePcsc::Reader* FakePcsc::findReader(const char* name) const {
  for (const Reader& r : readers_)
    if (r.name == name) return &r;
  return nullptr;
}

void FakePcsc::waitWhileHeld(std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [&] { return !hold_; });
}

uint32_t FakePcsc::establishContext(uint32_t, uint32_t& context) {
  std::lock_guard lock(mutex_);
  ++establishCalls_;
  if (establishFailure_ != 0) return establishFailure_;
  if (serviceStopped_) return scard::kNoService;
  context = nextHandle_++;
  contexts_.insert(context);
  return scard::kSuccess;
}

uint32_t FakePcsc::releaseContext(uint32_t context) {
  std::lock_guard lock(mutex_);
  ++releaseCalls_;
  if (serviceStopped_) return scard::kNoService;
  if (contexts_.erase(context) == 0) return scard::kInvalidHandle;
  std::erase_if(cards_, [&](const auto& card) { return card.second == context; });
  return scard::kSuccess;
}

uint32_t FakePcsc::listReaders(uint32_t context, char* buffer, uint32_t& length, char** allocated) {
  std::lock_guard lock(mutex_);
  if (const uint32_t failure = contextFailure(context); failure != scard::kSuccess) return failure;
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

uint32_t FakePcsc::freeMemory(uint32_t, const void* block) {
  std::lock_guard lock(mutex_);
  if (allocations_.erase(block) == 0) return scard::kInvalidParameter;
  delete[] static_cast<const char*>(block);
  return scard::kSuccess;
}

uint32_t FakePcsc::connect(uint32_t context, const char* reader, uint32_t, uint32_t,
                           uint32_t& card, uint32_t& activeProtocol) {
  std::lock_guard lock(mutex_);
  if (!contextOpen(context)) return scard::kInvalidHandle;
  if (findReader(reader) == nullptr) return scard::kUnknownReader;
  card = nextHandle_++;
  cards_[card] = context;
  activeProtocol = scard::kProtocolT1;
  return scard::kSuccess;
}

uint32_t FakePcsc::reconnect(uint32_t card, uint32_t, uint32_t, uint32_t, uint32_t& activeProtocol) {
  std::lock_guard lock(mutex_);
  if (cards_.count(card) == 0) return scard::kInvalidHandle;
  activeProtocol = scard::kProtocolT1;
  return scard::kSuccess;
}

uint32_t FakePcsc::disconnect(uint32_t card, uint32_t) {
  std::lock_guard lock(mutex_);
  return cards_.erase(card) != 0 ? scard::kSuccess : scard::kInvalidHandle;
}

uint32_t FakePcsc::beginTransaction(uint32_t card) {
  std::unique_lock lock(mutex_);
  waitWhileHeld(lock);
  return cards_.count(card) != 0 ? scard::kSuccess : scard::kInvalidHandle;
}

uint32_t FakePcsc::endTransaction(uint32_t card, uint32_t) {
  std::lock_guard lock(mutex_);
  return cards_.count(card) != 0 ? scard::kSuccess : scard::kInvalidHandle;
}

uint32_t FakePcsc::status(uint32_t card, char*, uint32_t&, uint32_t& state, uint32_t& protocol,
                          uint8_t*, uint32_t&) {
  std::lock_guard lock(mutex_);
  if (cards_.count(card) == 0) return scard::kInvalidHandle;
  state = scard::kCardSpecific;
  protocol = scard::kProtocolT1;
  return scard::kSuccess;
}

uint32_t FakePcsc::getAttrib(uint32_t card, uint32_t attributeId, uint8_t* buffer, uint32_t& length) {
  std::lock_guard lock(mutex_);
  if (cards_.count(card) == 0) return scard::kInvalidHandle;
  const uint8_t value[4] = {static_cast<uint8_t>(attributeId), 0xA5, 0x5A, 0x01};
  if (length < sizeof value) return scard::kInsufficientBuffer;
  std::memcpy(buffer, value, sizeof value);
  length = sizeof value;
  return scard::kSuccess;
}

void FakePcsc::delayTransmits(std::chrono::microseconds cardTime) {
  std::lock_guard lock(mutex_);
  transmitDelay_ = cardTime;
}

uint32_t FakePcsc::transmit(uint32_t card, const scard::IoHeader& sendHeader, const uint8_t*,
                            uint32_t, scard::IoHeader* receiveHeader, uint8_t* response,
                            uint32_t& responseLength) {
  std::chrono::microseconds delay;
  {
    std::lock_guard lock(mutex_);
    delay = transmitDelay_;
  }
  // Sleeps, then spins the last part: the scheduler's slack would blur short card times.
  const auto answerAt = std::chrono::steady_clock::now() + delay;
  if (delay > std::chrono::microseconds(300)) std::this_thread::sleep_for(delay - std::chrono::microseconds(200));
  while (std::chrono::steady_clock::now() < answerAt) {
  }
  std::unique_lock lock(mutex_);
  waitWhileHeld(lock);
  if (cards_.count(card) == 0) return scard::kInvalidHandle;
  if (responseLength < 2) return scard::kInsufficientBuffer;
  response[0] = 0x90;
  response[1] = 0x00;
  responseLength = 2;
  if (receiveHeader != nullptr) *receiveHeader = sendHeader;
  return scard::kSuccess;
}

uint32_t FakePcsc::getStatusChange(uint32_t context, uint32_t timeoutMs,
                                   scard::ReaderState* states, uint32_t count) {
  std::unique_lock lock(mutex_);
  if (const uint32_t failure = contextFailure(context); failure != scard::kSuccess) return failure;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  waiting_.insert(context);
  waitEntered_.notify_all();
  struct Leave {
    FakePcsc& self;
    uint32_t context;
    ~Leave() {
      self.waiting_.erase(context);
      self.cancelRequested_.erase(context);
    }
  } leave{*this, context};
  while (true) {
    if (cancelRequested_.count(context) != 0) {
      ++cancelledWaits_;
      return scard::kCancelled;
    }
    if (serviceStopped_) return scard::kServiceStopped;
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
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      ++timedOutWaits_;
      return scard::kTimeout;
    }
  }
}

uint32_t FakePcsc::cancel(uint32_t context) {
  {
    std::lock_guard lock(mutex_);
    ++cancelCalls_;
    if (const uint32_t failure = contextFailure(context); failure != scard::kSuccess) return failure;
    if (waiting_.count(context) != 0) cancelRequested_.insert(context);
  }
  changed_.notify_all();
  return scard::kSuccess;
}

}  // namespace vex::rig
