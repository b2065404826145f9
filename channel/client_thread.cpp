#include "channel/client_thread.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <new>
#include <vector>

#include "channel/outbox.h"
#include "channel/protocol.h"
#include "channel/scard_commands.h"
#include "platform/event.h"
#include "platform/thread.h"
#include "runtime/exceptions.h"
#include "runtime/lockable.h"
#include "runtime/pcsc.h"
#include "runtime/trace.h"

// The state the worker thread touches. The CClientThread and its running thread each hold
// a reference; whichever lets go last frees it. The outbox is reached only through
// `outBox`, which the CClientThread clears (under the lock) when it stops waiting for the
// thread, so that a thread still finishing a PC/SC call never reports into an outbox
// that is about to go.
struct CClientThread::Shared final : IScardWorker {
  // A queued request and its window of the outbox's reply wait (0: none). An answer made
  // outside the worker waits in the same queue, so that it leaves after the answers of the
  // requests before it.
  struct Request {
    std::unique_ptr<CMessage> message;
    uint64_t replyWindow = 0;
    bool isAnswer = false;
  };

  Shared(COutBox& box, uint32_t id, std::unique_ptr<CThreadBudget::Claim> claim)
      : outBox(&box), id(id), claim(std::move(claim)) {}

  uint32_t clientId() const override { return id; }

  void report(std::unique_ptr<CMessage> response) override {
    CLockableGuard guard(lock);
    if (outBox != nullptr) outBox->push(std::move(response));
  }

  void closeReplyWindow(uint64_t window) {
    if (window == 0) return;
    CLockableGuard guard(lock);
    runningWindow = 0;
    if (outBox != nullptr) outBox->replyWait().close(window);
  }

  void contextEstablished(uint32_t context) override {
    CLockableGuard guard(lock);
    openContexts.push_back(context);
  }
  void contextReleased(uint32_t context) override {
    CLockableGuard guard(lock);
    auto it = std::find(openContexts.begin(), openContexts.end(), context);
    if (it != openContexts.end()) openContexts.erase(it);
  }

  void requireInitialised() const {
    if (!initialised.load()) throw CNotInitializedException();
  }

  void push(std::unique_ptr<CMessage> message, uint64_t replyWindow, bool isAnswer = false) {
    requireInitialised();
    CLockableGuard guard(lock);
    try {
      queue.push_back(Request{std::move(message), replyWindow, isAnswer});
      os::setEvent(event.get());
    } catch (...) {
      throw CGeneralErrorException();
    }
  }

  void waitForRequest() {
    requireInitialised();
    os::waitForSingleObject(event.get(), os::kInfinite);
  }

  Request pop() {
    requireInitialised();
    CLockableGuard guard(lock);
    try {
      if (queue.empty()) return Request{};
      Request head = std::move(queue.front());
      queue.pop_front();
      runningWindow = head.replyWindow;
      if (!queue.empty()) os::setEvent(event.get());
      return head;
    } catch (...) {
      throw CGeneralErrorException();
    }
  }

  bool announce(uint8_t command) {
    std::unique_ptr<CMessage> message(new (std::nothrow) CMessage(CLS_MAINTENANCE, command, id));
    const uint32_t zero = 0;
    if (message == nullptr || !message->addData(sizeof zero, &zero)) return false;
    report(std::move(message));
    return true;
  }

  void handle(const CMessage& request) {
    const uint8_t command = request.getCommand();
    if (command == CMD_REQUEST_MAINTENANCE_REMOVE_CLIENT) {
      if (id != 0 && !announce(CMD_RESPONSE_MAINTENANCE_REMOVE_CLIENT))
        traceLine("Error cThread CMD_REQUEST_MAINTENANCE_REMOVE_CLIENT");
      stop = true;
    } else if (isScardCommand(command)) {
      executeScardCommand(request, *this);
    } else {
      traceLine("Error invalid request");
    }
  }

  // Releasing a context ends the cards and transactions opened on it, so a client that
  // goes away never leaves the local card locked for the other programs of the machine.
  // The thread does it as it ends, also when it was given up inside a call: then once that
  // call has returned, that is once the service answers again.
  void releaseOpenContexts() {
    while (true) {
      uint32_t context = 0;
      {
        CLockableGuard guard(lock);
        if (openContexts.empty()) return;
        context = openContexts.back();
      }
      pcscService().releaseContext(context);
      CLockableGuard guard(lock);
      if (!openContexts.empty() && openContexts.back() == context) openContexts.pop_back();
    }
  }

  void run() {
    // The thread may run before init returns; init signals the event once it has set
    // `initialised`.
    while (!initialised.load()) os::waitForSingleObject(event.get(), os::kInfinite);
    try {
      if (!announce(CMD_RESPONSE_MAINTENANCE_ADD_CLIENT)) {
        traceLine("Error new CMessage()");
        stop = true;
      }
    } catch (...) {
    }
    while (!stop.load()) {
      Request request;
      try {
        waitForRequest();
        request = pop();
        if (request.isAnswer)
          report(std::move(request.message));
        else if (request.message != nullptr)
          handle(*request.message);
      } catch (...) {
        // a malformed request or a failing outbox: the request is dropped, the worker goes on
      }
      // Answered or not, the request no longer holds the channel thread's reply wait.
      closeReplyWindow(request.replyWindow);
    }
    try {
      releaseOpenContexts();
    } catch (...) {
    }
  }

  std::atomic<bool> initialised{false};
  CLockable lock;  // the queue and the outbox reference
  os::UniqueHandle event;
  COutBox* outBox;
  const uint32_t id;
  std::atomic<bool> stop{false};
  std::deque<Request> queue;
  uint64_t runningWindow = 0;  // the window of the request being run, under `lock`
  std::vector<uint32_t> openContexts;  // under `lock`
  // The thread's place in the connection's budget: given back when the thread ends (or, for
  // a thread ended where it stood, by the worker that ended it).
  const std::unique_ptr<CThreadBudget::Claim> claim;
};

namespace {

uint32_t workerMain(void* argument) {
  auto* handOver = static_cast<std::shared_ptr<CClientThread::Shared>*>(argument);
  std::shared_ptr<CClientThread::Shared> shared = std::move(*handOver);
  delete handOver;
  try {
    shared->run();
  } catch (...) {
  }
  if (shared->claim != nullptr) shared->claim->release();
  return 0;
}

uint32_t millisecondsUntil(CClientThread::Clock::time_point deadline) {
  const auto left = deadline - CClientThread::Clock::now();
  if (left <= CClientThread::Clock::duration::zero()) return 0;
  return static_cast<uint32_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

}  // namespace

CClientThread::CClientThread(COutBox& outBox, uint32_t clientId,
                             std::unique_ptr<CThreadBudget::Claim> claim)
    : shared_(std::make_shared<Shared>(outBox, clientId, std::move(claim))), clientId_(clientId) {}

void CClientThread::init() {
  Shared& s = *shared_;
  if (s.lock.hasMutex()) throw CLockableException();
  s.lock.init();
  // The event comes first: the thread waits on it for its start-up, so no thread runs
  // without one.
  try {
    s.event = os::UniqueHandle(os::createEvent());
    if (s.event) {
      auto* handOver = new std::shared_ptr<Shared>(shared_);
      thread_ = os::UniqueHandle(os::createThread(&workerMain, handOver, kEngineThreadStackBytes));
      if (!thread_) delete handOver;
    }
  } catch (...) {
    // handled below like a missing handle
  }
  if (thread_) {
    s.initialised = true;
    os::setEvent(s.event.get());
    return;
  }
  s.event.close();
  throw CGeneralErrorException();
}

CClientThread::~CClientThread() {
  beginStop();
  finishStop(Clock::now() + kStopWait);
}

void CClientThread::beginStop() noexcept {
  Shared& s = *shared_;
  s.stop = true;
  if (!thread_ || stopBegun_) return;
  stopBegun_ = true;
  try {
    // The wake-up goes in at once: a thread idle in waitForRequest runs once more and then
    // sees `stop`; one inside a request, or with a remove request queued, ends before it.
    std::unique_ptr<CMessage> wakeUp(new (std::nothrow)
                                         CMessage(CLS_MAINTENANCE, CMD_REQUEST_MAINTENANCE_REMOVE_CLIENT, 0));
    if (wakeUp != nullptr) s.push(std::move(wakeUp), 0);
  } catch (...) {
    traceLine("Error ~CClientThread()");
  }
}

void CClientThread::finishStop(Clock::time_point deadline) noexcept {
  os::UniqueHandle thread = std::move(thread_);  // once: a later call finds nothing to do
  if (!thread) return;
  Shared& s = *shared_;
  try {
    os::waitForSingleObject(thread.get(), millisecondsUntil(deadline));
    {
      CLockableGuard guard(s.lock);
      // No reply will come for the request the thread may still be in, nor for those
      // it never ran: their windows close now, not at their deadline.
      if (s.outBox != nullptr) {
        s.outBox->replyWait().close(s.runningWindow);
        for (const auto& request : s.queue) s.outBox->replyWait().close(request.replyWindow);
      }
      s.outBox = nullptr;  // a late result of a thread that outlives us goes nowhere
      s.queue.clear();
    }
    // A thread still inside a call finishes it, releases its client's contexts and ends by
    // itself; nothing here calls the service, which may not answer. One ended where it
    // stood (its module going) never gives its place back itself.
    if (!os::giveUpThread(thread.get()) && s.claim != nullptr) s.claim->release();
    if (!thread.close()) throw COSServicesException();
    // The event stays with the shared state: a thread that is still running may wait on
    // it once more. Signal it so that such a thread sees `stop` and ends.
    os::setEvent(s.event.get());
  } catch (...) {
    traceLine("Error ~CClientThread()");
  }
}

void CClientThread::pushAnswer(std::unique_ptr<CMessage> answer, uint64_t replyWindow) {
  shared_->push(std::move(answer), replyWindow, true);
}

void CClientThread::push(std::unique_ptr<CMessage> message, uint64_t replyWindow) {
  shared_->push(std::move(message), replyWindow);
}

void CClientThread::waitForRequest() { shared_->waitForRequest(); }

std::unique_ptr<CMessage> CClientThread::pop() { return std::move(shared_->pop().message); }
