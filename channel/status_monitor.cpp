#include "channel/status_monitor.h"

#include <cstring>
#include <new>

#include "channel/message.h"
#include "channel/outbox.h"
#include "channel/protocol.h"
#include "platform/event.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "runtime/allocation.h"
#include "runtime/exceptions.h"
#include "runtime/pcsc.h"
#include "runtime/trace.h"

namespace {

constexpr uint32_t kWaitTimeoutMs = 1000;
constexpr uint32_t kPollPauseMs = 100;
constexpr uint32_t kLongestPauseMs = 1000;  // while the service stays away
constexpr uint32_t kCancelRetryMs = 5;     // see the destructor
constexpr char kNoReportMessage[] =
    "Error new CMessage(CLS_SCARD, CMD_RESPONSE_SCARD_GET_STATUS_CHANGE)";

// The wait array, one record per known reader; it borrows the entries' names.
class WaitArray {
 public:
  explicit WaitArray(uint32_t count) : count_(count) {
    storage_ = vex::allocateBytes(sizeof(scard::ReaderState) * count);
    if (storage_ == nullptr) return;
    for (uint32_t i = 0; i < count; ++i) new (storage_.get() + i * sizeof(scard::ReaderState)) scard::ReaderState{};
  }
  bool valid() const { return storage_ != nullptr; }
  scard::ReaderState* records() { return reinterpret_cast<scard::ReaderState*>(storage_.get()); }
  uint32_t count() const { return count_; }

 private:
  std::unique_ptr<uint8_t[]> storage_;
  uint32_t count_;
};

bool addNumber(CMessage& message, uint32_t value) {
  return message.addNumber(value);
}

// Results that mean the context is gone with the service (stopped, restarted, or its
// daemon killed: pcsc-lite answers a wait cut off that way with SCARD_F_COMM_ERROR).
bool serviceGone(uint32_t result) {
  return result == scard::kServiceStopped || result == scard::kNoService ||
         result == scard::kInvalidHandle || result == scard::kCommError;
}

std::unique_ptr<CMessage> newReport() {
  return std::unique_ptr<CMessage>(new (std::nothrow)
                                       CMessage(CLS_SCARD, CMD_RESPONSE_SCARD_GET_STATUS_CHANGE, 0));
}

}  // namespace

CGetStatusChangeData::CGetStatusChangeData(COutBox& outBox) : outBox_(outBox) {}

CGetStatusChangeData::~CGetStatusChangeData() {
  if (started_.load()) {
    try {
      stop_ = true;
      if (thread_) {
        os::setEvent(wakeUp_.get());
        // The cancel is repeated until the thread ends: one that comes before the thread
        // has entered its wait does not reach that wait.
        while (!finished_.load()) {
          cancelWait();
          const os::WaitResult ended = os::waitForSingleObject(thread_.get(), kCancelRetryMs);
          if (ended == os::WaitResult::Signalled) break;
          if (ended != os::WaitResult::Timeout) os::sleepMilliseconds(1);
        }
        waitForThreadExit(thread_.get());
        os::terminateThread(thread_.get(), 0);
        if (!thread_.close()) throw COSServicesException();
      }
      knownReaders_.clear();
      if (haveContext_ && pcscService().releaseContext(hContext_) != scard::kSuccess)
        traceLine("Error SCardReleaseContext");
    } catch (...) {
      traceLine("Error ~CGetStatusChangeData()");
    }
  }
  knownReaders_.clear();
}

void CGetStatusChangeData::start() {
  if (started_.load()) return;
  try {
    if (!contextLock_.hasMutex()) contextLock_.init();
  } catch (...) {
    throw CGeneralErrorException();
  }
  if (!wakeUp_) wakeUp_ = os::UniqueHandle(os::createEvent());  // kept by a start that fails
  if (!wakeUp_) throw CGeneralErrorException();
  uint32_t context = 0;
  if (pcscService().establishContext(scard::kScopeUser, context) != scard::kSuccess)
    throw CGeneralErrorException();
  hContext_ = context;
  haveContext_ = true;
  os::Handle thread = nullptr;
  try {
    thread = os::createThread(&CGetStatusChangeData::statusThread, this);
  } catch (...) {
    thread = nullptr;
  }
  if (thread == nullptr) {
    try {
      pcscService().releaseContext(hContext_);
    } catch (...) {
    }
    hContext_ = 0;
    haveContext_ = false;
    throw CGeneralErrorException();
  }
  thread_ = os::UniqueHandle(thread);
  started_ = true;
}

void CGetStatusChangeData::reportAllAgain() noexcept {
  reportAgain_ = true;
  if (!started_.load()) return;
  os::setEvent(wakeUp_.get());
  cancelWait();
}

void CGetStatusChangeData::cancelWait() noexcept {
  try {
    CLockableGuard guard(contextLock_);
    if (haveContext_) pcscService().cancel(hContext_);
  } catch (...) {
    // the wait then ends by its timeout
  }
}

bool CGetStatusChangeData::ensureContext() {
  if (haveContext_) return true;
  uint32_t context = 0;
  const uint32_t rv = pcscService().establishContext(scard::kScopeUser, context);
  if (rv != scard::kSuccess) {
    if (!establishTraced_) gTrace.write("Error SCardEstablishContext, rv = ") << rv;
    establishTraced_ = true;
    return false;
  }
  CLockableGuard guard(contextLock_);
  hContext_ = context;
  haveContext_ = true;
  return true;
}

// Forgets the readers with the context, so that the new context reports them afresh.
void CGetStatusChangeData::dropContext() {
  knownReaders_.clear();
  uint32_t context = 0;
  {
    CLockableGuard guard(contextLock_);
    if (!haveContext_) return;
    context = hContext_;
    haveContext_ = false;
  }
  pcscService().releaseContext(context);  // fails, as a rule, with the service gone
}

void CGetStatusChangeData::serviceLost(uint32_t result, bool inWait) {
  const bool readersWereKnown = !knownReaders_.empty();
  dropContext();
  ++pollsWithoutService_;
  if (lossReported_) return;
  lossReported_ = true;
  if (inWait) {
    sendSingleItemReport(result);
    return;
  }
  gTrace.write("Error SCardListReaders, rv = ") << result;
  if (readersWereKnown) sendSingleItemReport(scard::kNoReadersAvailable);
}

void CGetStatusChangeData::serviceAnswered() {
  lossReported_ = false;
  establishTraced_ = false;
  pollsWithoutService_ = 0;
}

// 100 ms, then twice as long after every poll without the service, up to 1 s.
uint32_t CGetStatusChangeData::pauseMs() const {
  if (pollsWithoutService_ >= 4) return kLongestPauseMs;
  return kPollPauseMs << pollsWithoutService_;
}

uint32_t CGetStatusChangeData::statusThread(void* self) {
  auto* monitor = static_cast<CGetStatusChangeData*>(self);
  while (!monitor->started_.load()) os::sleepMilliseconds(1);
  while (!monitor->stop_.load()) {
    try {
      monitor->pollReaders();
    } catch (...) {
      traceLine("Error statusThread");
    }
    if (!monitor->stop_.load()) os::waitForSingleObject(monitor->wakeUp_.get(), monitor->pauseMs());
  }
  monitor->finished_ = true;
  return 0;
}

void CGetStatusChangeData::updateKnownReaders(const char* readers, uint32_t length) {
  // The names of the listing, each bounded by the listing's length.
  std::vector<std::pair<const char*, size_t>> names;
  for (uint32_t offset = 0; readers != nullptr && offset < length;) {
    const size_t nameLength = strnlen(readers + offset, length - offset);
    if (nameLength == 0) break;
    names.emplace_back(readers + offset, nameLength);
    offset += static_cast<uint32_t>(nameLength) + 1;
  }
  auto sameName = [](const Entry& entry, const std::pair<const char*, size_t>& name) {
    return std::strlen(entry.name.get()) == name.second &&
           std::memcmp(entry.name.get(), name.first, name.second) == 0;
  };

  std::erase_if(knownReaders_, [&](const Entry& entry) {
    for (const auto& name : names)
      if (sameName(entry, name)) return false;
    return true;
  });
  for (const auto& name : names) {
    bool known = false;
    for (const Entry& entry : knownReaders_) known = known || sameName(entry, name);
    if (known) continue;
    std::unique_ptr<uint8_t[]> copy = vex::allocateBytes(name.second + 1);
    if (copy == nullptr) throw CMemoryException();
    std::memcpy(copy.get(), name.first, name.second);
    copy[name.second] = 0;
    Entry entry;
    entry.name.reset(reinterpret_cast<char*>(copy.release()));
    knownReaders_.push_back(std::move(entry));
  }
}

void CGetStatusChangeData::sendSingleItemReport(uint32_t value) {
  std::unique_ptr<CMessage> report = newReport();
  if (report == nullptr || !addNumber(*report, value)) {
    traceLine(kNoReportMessage);
    throw CMemoryException();
  }
  outBox_.push(std::move(report));
}

void CGetStatusChangeData::pollReaders() {
  if (!started_.load()) throw CNotInitializedException();
  scard::Service& service = pcscService();
  if (!ensureContext()) {
    ++pollsWithoutService_;
    return;
  }

  char* readers = nullptr;
  uint32_t length = scard::kAutoAllocate;
  const uint32_t rv = service.listReaders(hContext_, nullptr, length, &readers);
  if (serviceGone(rv)) {
    serviceLost(rv, false);
    return;
  }
  if (rv != scard::kSuccess && rv != scard::kNoReadersAvailable) {
    gTrace.write("Error SCardListReaders, rv = ") << rv;
    throw CGeneralErrorException();
  }
  if (rv != scard::kSuccess) readers = nullptr;

  // Forgetting the readers makes every one new: reported as after a start.
  const bool afresh = reportAgain_.exchange(false);
  if (afresh) knownReaders_.clear();
  const size_t oldCount = knownReaders_.size();
  try {
    updateKnownReaders(readers, readers != nullptr ? length : 0);
  } catch (...) {
    if (readers != nullptr) service.freeMemory(hContext_, readers);
    throw;
  }
  const uint32_t nReaders = static_cast<uint32_t>(knownReaders_.size());

  if (readers != nullptr && service.freeMemory(hContext_, readers) != scard::kSuccess)
    traceLine("Error SCardFreeMemory(hContext, pmszReaders)");
  if (nReaders == 0) {
    serviceAnswered();
    if (oldCount != 0 || afresh) sendSingleItemReport(scard::kNoReadersAvailable);
    return;
  }

  WaitArray wait(nReaders);
  if (!wait.valid()) {
    traceLine("Error new SCARD_READERSTATE[nReaders]");
    throw CMemoryException();
  }
  scard::ReaderState* records = wait.records();
  for (uint32_t i = 0; i < nReaders; ++i) {
    const Entry& entry = knownReaders_[i];
    records[i].reader = entry.name.get();
    records[i].currentState = entry.currentState;
    records[i].eventState = entry.eventState;
    records[i].atrLength = entry.atrLength;
    std::memcpy(records[i].atr, entry.atr, sizeof entry.atr);
  }

  if (stop_.load()) return;
  const uint32_t waitResult = service.getStatusChange(hContext_, kWaitTimeoutMs, records, nReaders);
  if (waitResult == scard::kCancelled) return;  // a stop, or reportAllAgain
  if (serviceGone(waitResult)) {
    serviceLost(waitResult, true);
    return;
  }
  serviceAnswered();
  if (waitResult == scard::kTimeout) return;
  if (waitResult != scard::kSuccess) {
    sendSingleItemReport(waitResult);
    return;
  }

  // The report is built from the records and sent before the entries take the new
  // states over: a report that cannot be built or sent leaves the entries as they were,
  // so the same change is found again at the next poll.
  std::unique_ptr<CMessage> report = newReport();
  bool built = report != nullptr && addNumber(*report, waitResult) && addNumber(*report, nReaders);
  for (uint32_t i = 0; built && i < nReaders; ++i) {
    const scard::ReaderState& record = records[i];
    built = report->addData(static_cast<uint32_t>(std::strlen(record.reader) + 1), record.reader) &&
            addNumber(*report, record.eventState) && addNumber(*report, record.eventState) &&
            addNumber(*report, record.atrLength) &&
            report->addData(scard::kAtrFieldSize, record.atr);
  }
  if (!built) {
    traceLine(kNoReportMessage);
    throw CMemoryException();
  }
  outBox_.push(std::move(report));

  for (uint32_t i = 0; i < nReaders; ++i) {
    Entry& entry = knownReaders_[i];
    entry.eventState = records[i].eventState;
    entry.atrLength = records[i].atrLength;
    std::memcpy(entry.atr, records[i].atr, sizeof entry.atr);
    entry.currentState = entry.eventState;
  }
}
