// CClientThread: one worker per server-side client, with its own thread and request
// queue; it executes that client's smart-card requests in arrival order and puts the
// results into the outbox.
//
// Everything the thread touches lives in a block that the worker and its thread own
// jointly (see "Stopping a worker" in docs/ARCHITECTURE.md): a thread that outlives its
// worker, given up inside a PC/SC call that does not return, finds its queue, event and
// lock intact, and finds the outbox detached, so its late result goes nowhere; it releases
// its client's contexts once the call has returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "channel/message.h"
#include "channel/thread_budget.h"
#include "runtime/os_wrappers.h"

class COutBox;

class CClientThread {
 public:
  using Clock = std::chrono::steady_clock;
  // How long a stop waits for the thread before giving it up.
  static constexpr std::chrono::milliseconds kStopWait{30};

  // `claim`: the thread's place in its connection's budget of workers, held until the
  // thread ends (none: not counted).
  CClientThread(COutBox& outBox, uint32_t clientId,
                std::unique_ptr<CThreadBudget::Claim> claim = nullptr);
  // Stops the worker (beginStop, then finishStop within kStopWait). Raises nothing.
  ~CClientThread();
  CClientThread(const CClientThread&) = delete;
  CClientThread& operator=(const CClientThread&) = delete;

  // Starts the thread. Raises CLockableException on a second call, CGeneralErrorException
  // when the thread or its event cannot be created (nothing is left running then).
  void init();

  uint32_t getClientId() const { return clientId_; }

  // Queues a request; the worker takes ownership. `replyWindow` is the request's token of
  // the outbox's reply wait (0: none); the worker closes it when it is done with the
  // request, and so does the worker's end for requests it never ran. Raises
  // CNotInitializedException before init, CGeneralErrorException when the queue fails (the
  // message is then destroyed, the window left to the caller).
  void push(std::unique_ptr<CMessage> message, uint64_t replyWindow = 0);

  // Queues an answer made for this client outside the worker (a request refused for lack
  // of memory): it is reported when its turn in the queue comes, after the answers of the
  // requests queued before it. Raises as push does.
  void pushAnswer(std::unique_ptr<CMessage> answer, uint64_t replyWindow = 0);

  // Stopping in two steps, so that a connection stops all its workers at once: beginStop
  // tells the thread to end and returns; finishStop waits for it until `deadline`, then
  // gives it up (a thread inside a PC/SC call that does not return). Both raise nothing;
  // the destructor does what is left of them.
  void beginStop() noexcept;
  void finishStop(Clock::time_point deadline) noexcept;

  // The worker's side of the queue. waitForRequest blocks until a request may be there;
  // pop returns the oldest one or nothing. Both raise CNotInitializedException before
  // init; pop raises CGeneralErrorException when the queue fails.
  void waitForRequest();
  std::unique_ptr<CMessage> pop();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  os::UniqueHandle thread_;
  const uint32_t clientId_;
  bool stopBegun_ = false;
};
