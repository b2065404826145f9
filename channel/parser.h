// Parser: the engine's entry point for the host adapters. For every delivery the adapter
// calls request(), then response(), and sends what response() produced: exactly one
// message per delivery, the oldest queued result or the empty message.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "channel/client_thread.h"
#include "channel/message.h"
#include "channel/outbox.h"
#include "channel/status_monitor.h"

class Parser {
 public:
  // A connection runs at most this many client workers, those given up inside a PC/SC
  // call that has not returned included; an add-client request past it gets no worker.
  static constexpr uint32_t kMaxClients = 256;
  // ... and at most this many status monitor threads: the one that reports, and those
  // given up and still inside a call; a start request past it starts none.
  static constexpr uint32_t kMaxMonitorThreads = 4;

  Parser() = default;
  // Stops every worker and the status monitor, all at once, and frees the queued
  // messages: at most about 60 ms, whatever the PC/SC service does.
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Raises what the outbox's init raises; a second call only traces.
  void init();

  // Parses and dispatches one delivery (outside input). Raises nothing.
  void request(const uint8_t* bytes, uint32_t length) noexcept;

  // The reply to the current delivery; the caller owns the bytes. While the outbox is
  // empty and a smart-card request's window is open, waits (at most W after that request
  // was routed, W from VEX_REPLY_WAIT_US; channel/reply_wait.h) for a message to be
  // queued. Raises what serialisation raises (the popped message is destroyed all the
  // same).
  SerializedMessage response();

  // The adapter could not send a reply of `command` whole and sent its failure answer in
  // its place. For a monitor report, the monitor's next report (at the next change, at
  // its own pace) tells the server what the lost one did. Raises nothing.
  void replyNotSent(uint8_t command) noexcept;

  // The queue of outgoing messages, for tests and diagnostics.
  COutBox& outBox() { return outBox_; }

 private:
  void refuseForMemory(const uint8_t* bytes, uint32_t length) noexcept;
  void handleMaintenance(const CMessage& message);
  void routeToClient(std::unique_ptr<CMessage> message);
  void addClient(uint32_t clientId);
  void startStatusMonitor();
  std::vector<std::unique_ptr<CClientThread>>::iterator findClient(uint32_t clientId);

  // Declared in the order of the channel's data model; the destructor tears them down in
  // its own order (workers and monitor before the outbox they write into).
  std::unique_ptr<CGetStatusChangeData> statusMonitor_;
  bool initialised_ = false;
  COutBox outBox_;
  std::vector<std::unique_ptr<CClientThread>> clients_;
  // The threads' claims share the counts: a thread given up keeps its place after the
  // Parser is gone, which no later Parser counts (it has budgets of its own).
  CThreadBudget clientBudget_{kMaxClients};
  CThreadBudget monitorBudget_{kMaxMonitorThreads};
};
