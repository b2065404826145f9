// CClientThread: one worker per server-side client, with its own thread and request
// queue; it executes that client's smart-card requests in arrival order and puts the
// results into the outbox.
//
// Everything the thread touches lives in a block that the worker and its thread own
// jointly (see "Stopping a worker" in docs/ARCHITECTURE.md): a thread that outlives its
// worker, still inside a PC/SC call on POSIX, finds its queue, event and lock intact,
// and finds the outbox detached, so its late result goes nowhere.
#pragma once

#include <cstdint>
#include <memory>

#include "channel/message.h"
#include "runtime/os_wrappers.h"

class COutBox;

class CClientThread {
 public:
  CClientThread(COutBox& outBox, uint32_t clientId);
  // Stops the worker: at most about 30 ms. Raises nothing.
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

  // The worker's side of the queue. waitForRequest blocks until a request may be there;
  // pop returns the oldest one or nothing. Both raise CNotInitializedException before
  // init; pop raises CGeneralErrorException when the queue fails.
  void waitForRequest();
  std::unique_ptr<CMessage> pop();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  OsHandle thread_ = nullptr;
  const uint32_t clientId_;
};
