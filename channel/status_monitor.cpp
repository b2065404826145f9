#include "channel/status_monitor.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "channel/message.h"
#include "channel/outbox.h"
#include "channel/protocol.h"
#include "platform/event.h"
#include "platform/pcsc.h"
#include "platform/thread.h"
#include "runtime/allocation.h"
#include "runtime/exceptions.h"
#include "runtime/lockable.h"
#include "runtime/pcsc.h"
#include "runtime/trace.h"

namespace {

constexpr uint32_t kWaitTimeoutMs = 1000;
constexpr uint32_t kPollPauseMs = 100;
constexpr uint32_t kLongestPauseMs = 1000;  // while the service stays away
constexpr uint32_t kCancelRetryMs = 5;      // see cancelUntilEnded
constexpr uint32_t kStopperEndMs = 2 * kCancelRetryMs;  // the stopper's end after the thread's
// A wait that no cancel reaches ends by its own timeout; cancelling longer is no use.
constexpr uint32_t kCancelTries = (kWaitTimeoutMs + 500) / kCancelRetryMs;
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

uint32_t millisecondsUntil(CGetStatusChangeData::Clock::time_point deadline) {
  const auto left = deadline - CGetStatusChangeData::Clock::now();
  if (left <= CGetStatusChangeData::Clock::duration::zero()) return 0;
  return static_cast<uint32_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

}  // namespace

// Everything the monitor thread touches, owned jointly by the monitor, its thread and the
// thread that stops it: whichever lets go last frees it. The outbox is reached only
// through `outBox`, which the monitor clears (under `reportLock`) when it stops waiting for
// the thread, so that a thread given up inside a call never reports into an outbox that
// is about to go.
struct CGetStatusChangeData::Shared {
  struct Entry {
    std::unique_ptr<char[]> name;  // zero-terminated
    uint32_t currentState = 0;
    uint32_t eventState = 0;
    uint32_t atrLength = 0;
    uint8_t atr[os::pcsc::kAtrFieldSize] = {};
  };

  Shared(COutBox& box, std::unique_ptr<CThreadBudget::Claim> claim)
      : outBox(&box), claim(std::move(claim)) {}

  // The monitor thread.
  void run();
  void pollReaders();
  // Brings knownReaders in line with the multi-string `readers` (null: no readers).
  // Returns how many known readers are gone.
  size_t updateKnownReaders(const char* readers, uint32_t length);
  void sendSingleItemReport(uint32_t value);
  // `complete`: the report tells every reader's state (a full report, or readers gone).
  void report(std::unique_ptr<CMessage> message, bool complete);

  // The context, for the monitor thread: had again when lost, dropped when the service
  // went away, released as the thread ends. cancelWait is for the stopper.
  bool ensureContext();
  void dropContext(bool traceFailure);
  void serviceLost(uint32_t result, bool inWait);
  void serviceAnswered();
  uint32_t pauseMs() const;
  void cancelWait() noexcept;

  // The stopper: cancels the wait in progress until the monitor thread has ended.
  void cancelUntilEnded() noexcept;

  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> reportLost{false};
  os::UniqueHandle wakeUp;  // ends the pause between polls early (a stop)
  os::UniqueHandle ended;   // set as the thread ends: wakes the stopper

  CLockable reportLock;  // outBox, against the monitor clearing it
  COutBox* outBox;

  CLockable contextLock;  // hContext and haveContext, against cancelWait
  uint32_t hContext = 0;
  bool haveContext = false;

  // The monitor thread's alone.
  std::vector<Entry> knownReaders;
  bool lossReported = false;     // the server has been told of the current outage
  bool establishTraced = false;  // a failed establish of this outage has been traced
  uint32_t pollsWithoutService = 0;

  // The connection's count of monitor threads, given back when the last holder goes (or,
  // where a thread is ended by force, by the monitor that ended it).
  const std::unique_ptr<CThreadBudget::Claim> claim;
};

namespace {

// Each thread takes its reference over from the one who started it.
std::shared_ptr<CGetStatusChangeData::Shared> takeOver(void* argument) {
  auto* handOver = static_cast<std::shared_ptr<CGetStatusChangeData::Shared>*>(argument);
  std::shared_ptr<CGetStatusChangeData::Shared> shared = std::move(*handOver);
  delete handOver;
  return shared;
}

uint32_t monitorMain(void* argument) {
  takeOver(argument)->run();
  return 0;
}

uint32_t stopperMain(void* argument) {
  takeOver(argument)->cancelUntilEnded();
  return 0;
}

// A thread of `shared`'s own; null when it cannot be had.
os::Handle startThread(os::ThreadFunction function, const std::shared_ptr<CGetStatusChangeData::Shared>& shared) {
  auto* handOver = new (std::nothrow) std::shared_ptr<CGetStatusChangeData::Shared>(shared);
  if (handOver == nullptr) return nullptr;
  os::Handle thread = os::createThread(function, handOver, kEngineThreadStackBytes);
  if (thread == nullptr) delete handOver;
  return thread;
}

}  // namespace

CGetStatusChangeData::CGetStatusChangeData(COutBox& outBox, std::unique_ptr<CThreadBudget::Claim> claim)
    : outBox_(outBox), claim_(std::move(claim)) {}

CGetStatusChangeData::~CGetStatusChangeData() {
  if (!thread_) return;  // never started: no thread, no context
  beginStop();
  Shared& s = *shared_;
  try {
    const Clock::time_point deadline = stopBegan_ + kStopWait;
    const bool ended = os::waitForSingleObject(thread_.get(), millisecondsUntil(deadline)) ==
                       os::WaitResult::Signalled;
    // The stopper ends as soon as it sees the monitor thread's end, unless it is inside a
    // cancel that does not return.
    if (stopper_)
      os::waitForSingleObject(stopper_.get(), ended ? std::max(millisecondsUntil(deadline), kStopperEndMs)
                                                    : millisecondsUntil(deadline));
    {
      CLockableGuard guard(s.reportLock);
      s.outBox = nullptr;  // what a thread given up still reports goes nowhere
    }
    // A thread given up inside a call finishes it and ends by itself (the monitor's thread
    // releasing its context then); nothing here calls the service. Threads ended where they
    // stood (their module going) never let go of the shared block.
    bool endedWhereTheyStood = !os::giveUpThread(thread_.get());
    if (stopper_ && !os::giveUpThread(stopper_.get())) endedWhereTheyStood = true;
    if (endedWhereTheyStood && s.claim != nullptr) s.claim->release();
    stopper_.close();
    if (!thread_.close()) throw COSServicesException();
  } catch (...) {
    traceLine("Error ~CGetStatusChangeData()");
  }
}

void CGetStatusChangeData::start() {
  if (thread_) return;
  try {
    if (shared_ == nullptr) shared_ = std::make_shared<Shared>(outBox_, std::move(claim_));
    Shared& s = *shared_;
    if (!s.reportLock.hasMutex()) s.reportLock.init();
    if (!s.contextLock.hasMutex()) s.contextLock.init();
    if (!s.wakeUp) s.wakeUp = os::UniqueHandle(os::createEvent());
    if (!s.ended) s.ended = os::UniqueHandle(os::createEvent());
  } catch (...) {
    throw CGeneralErrorException();
  }
  if (!shared_->wakeUp || !shared_->ended) throw CGeneralErrorException();
  thread_ = os::UniqueHandle(startThread(&monitorMain, shared_));
  if (!thread_) throw CGeneralErrorException();
}

void CGetStatusChangeData::beginStop() noexcept {
  if (!thread_ || stopBegun_) return;
  stopBegun_ = true;
  stopBegan_ = Clock::now();
  Shared& s = *shared_;
  s.stop = true;
  os::setEvent(s.wakeUp.get());
  // Without a stopper the wait ends by its timeout.
  stopper_ = os::UniqueHandle(startThread(&stopperMain, shared_));
}

void CGetStatusChangeData::reportLost() noexcept {
  if (shared_ != nullptr) shared_->reportLost = true;
}

void CGetStatusChangeData::Shared::run() {
  while (!stop.load()) {
    try {
      pollReaders();
    } catch (...) {
      traceLine("Error statusThread");
    }
    if (!stop.load()) os::waitForSingleObject(wakeUp.get(), pauseMs());
  }
  try {
    knownReaders.clear();
    dropContext(true);
  } catch (...) {
  }
  finished = true;
  os::setEvent(ended.get());
}

// A cancel that comes before the thread has entered its wait does not reach that wait, so
// it is repeated until the thread has ended.
void CGetStatusChangeData::Shared::cancelUntilEnded() noexcept {
  for (uint32_t i = 0; i < kCancelTries && !finished.load(); ++i) {
    cancelWait();
    os::waitForSingleObject(ended.get(), kCancelRetryMs);
  }
}

void CGetStatusChangeData::Shared::cancelWait() noexcept {
  try {
    CLockableGuard guard(contextLock);
    if (haveContext) pcscService().cancel(hContext);
  } catch (...) {
    // the wait then ends by its timeout
  }
}

bool CGetStatusChangeData::Shared::ensureContext() {
  if (haveContext) return true;
  uint32_t context = 0;
  const uint32_t rv = pcscService().establishContext(scard::kScopeUser, context);
  if (rv != scard::kSuccess) {
    if (!establishTraced) gTrace.write("Error SCardEstablishContext, rv = ") << rv;
    establishTraced = true;
    return false;
  }
  CLockableGuard guard(contextLock);
  hContext = context;
  haveContext = true;
  return true;
}

// Forgets the readers with the context, so that a new context reports them afresh.
void CGetStatusChangeData::Shared::dropContext(bool traceFailure) {
  knownReaders.clear();
  uint32_t context = 0;
  {
    CLockableGuard guard(contextLock);
    if (!haveContext) return;
    context = hContext;
    haveContext = false;
  }
  // With the service gone this fails as a rule: only a release at the end is traced.
  if (pcscService().releaseContext(context) != scard::kSuccess && traceFailure)
    traceLine("Error SCardReleaseContext");
}

void CGetStatusChangeData::Shared::serviceLost(uint32_t result, bool inWait) {
  const bool readersWereKnown = !knownReaders.empty();
  dropContext(false);
  ++pollsWithoutService;
  if (lossReported) return;
  lossReported = true;
  if (inWait) {
    sendSingleItemReport(result);
    return;
  }
  gTrace.write("Error SCardListReaders, rv = ") << result;
  if (readersWereKnown) sendSingleItemReport(scard::kNoReadersAvailable);
}

void CGetStatusChangeData::Shared::serviceAnswered() {
  lossReported = false;
  establishTraced = false;
  pollsWithoutService = 0;
}

// 100 ms, then twice as long after every poll without the service, up to 1 s.
uint32_t CGetStatusChangeData::Shared::pauseMs() const {
  if (pollsWithoutService >= 4) return kLongestPauseMs;
  return kPollPauseMs << pollsWithoutService;
}

size_t CGetStatusChangeData::Shared::updateKnownReaders(const char* readers, uint32_t length) {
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

  const size_t gone = std::erase_if(knownReaders, [&](const Entry& entry) {
    for (const auto& name : names)
      if (sameName(entry, name)) return false;
    return true;
  });
  for (const auto& name : names) {
    bool known = false;
    for (const Entry& entry : knownReaders) known = known || sameName(entry, name);
    if (known) continue;
    std::unique_ptr<uint8_t[]> copy = vex::allocateBytes(name.second + 1);
    if (copy == nullptr) throw CMemoryException();
    std::memcpy(copy.get(), name.first, name.second);
    copy[name.second] = 0;
    Entry entry;
    entry.name.reset(reinterpret_cast<char*>(copy.release()));
    knownReaders.push_back(std::move(entry));
  }
  return gone;
}

void CGetStatusChangeData::Shared::report(std::unique_ptr<CMessage> message, bool complete) {
  // Cleared before the push: the channel thread may find this one lost at once.
  if (complete) reportLost = false;
  CLockableGuard guard(reportLock);
  if (outBox != nullptr) outBox->push(std::move(message));
}

void CGetStatusChangeData::Shared::sendSingleItemReport(uint32_t value) {
  std::unique_ptr<CMessage> message = newReport();
  if (message == nullptr || !addNumber(*message, value)) {
    traceLine(kNoReportMessage);
    throw CMemoryException();
  }
  report(std::move(message), value == scard::kNoReadersAvailable);
}

void CGetStatusChangeData::Shared::pollReaders() {
  scard::Service& service = pcscService();
  if (!ensureContext()) {
    ++pollsWithoutService;
    return;
  }

  char* readers = nullptr;
  uint32_t length = scard::kAutoAllocate;
  const uint32_t rv = service.listReaders(hContext, nullptr, length, &readers);
  if (serviceGone(rv)) {
    serviceLost(rv, false);
    return;
  }
  if (rv != scard::kSuccess && rv != scard::kNoReadersAvailable) {
    gTrace.write("Error SCardListReaders, rv = ") << rv;
    throw CGeneralErrorException();
  }
  if (rv != scard::kSuccess) readers = nullptr;

  const bool lost = reportLost.load();
  const size_t oldCount = knownReaders.size();
  size_t gone = 0;
  try {
    gone = updateKnownReaders(readers, readers != nullptr ? length : 0);
  } catch (...) {
    if (readers != nullptr) service.freeMemory(hContext, readers);
    throw;
  }
  const uint32_t nReaders = static_cast<uint32_t>(knownReaders.size());
  // The last report did not get through, and fewer readers may make the next one fit:
  // forgetting what was reported makes the wait return at once with every reader.
  if (lost && gone != 0)
    for (Entry& entry : knownReaders) entry.currentState = 0;

  if (readers != nullptr && service.freeMemory(hContext, readers) != scard::kSuccess)
    traceLine("Error SCardFreeMemory(hContext, pmszReaders)");
  if (nReaders == 0) {
    serviceAnswered();
    if (oldCount != 0) sendSingleItemReport(scard::kNoReadersAvailable);
    return;
  }

  WaitArray wait(nReaders);
  if (!wait.valid()) {
    traceLine("Error new SCARD_READERSTATE[nReaders]");
    throw CMemoryException();
  }
  scard::ReaderState* records = wait.records();
  for (uint32_t i = 0; i < nReaders; ++i) {
    const Entry& entry = knownReaders[i];
    records[i].reader = entry.name.get();
    records[i].currentState = entry.currentState;
    records[i].eventState = entry.eventState;
    records[i].atrLength = entry.atrLength;
    std::memcpy(records[i].atr, entry.atr, sizeof entry.atr);
  }

  if (stop.load()) return;
  const uint32_t waitResult = service.getStatusChange(hContext, kWaitTimeoutMs, records, nReaders);
  if (waitResult == scard::kCancelled) return;  // a stop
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
  std::unique_ptr<CMessage> message = newReport();
  bool built = message != nullptr && addNumber(*message, waitResult) && addNumber(*message, nReaders);
  for (uint32_t i = 0; built && i < nReaders; ++i) {
    const scard::ReaderState& record = records[i];
    built = message->addData(static_cast<uint32_t>(std::strlen(record.reader) + 1), record.reader) &&
            addNumber(*message, record.eventState) && addNumber(*message, record.eventState) &&
            addNumber(*message, record.atrLength) &&
            message->addData(scard::kAtrFieldSize, record.atr);
  }
  if (!built) {
    traceLine(kNoReportMessage);
    throw CMemoryException();
  }
  report(std::move(message), true);

  for (uint32_t i = 0; i < nReaders; ++i) {
    Entry& entry = knownReaders[i];
    entry.eventState = records[i].eventState;
    entry.atrLength = records[i].atrLength;
    std::memcpy(entry.atr, records[i].atr, sizeof entry.atr);
    entry.currentState = entry.eventState;
  }
}
