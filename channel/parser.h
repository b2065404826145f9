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
  Parser() = default;
  // Stops every worker and the status monitor, then frees the queued messages.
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
  // its place: what a lost monitor report told is reported again. Raises nothing.
  void replyNotSent(uint8_t command) noexcept;

  // The queue of outgoing messages, for tests and diagnostics.
  COutBox& outBox() { return outBox_; }

 private:
  void refuseForMemory(const uint8_t* bytes, uint32_t length) noexcept;
  void handleMaintenance(const CMessage& message);
  void routeToClient(std::unique_ptr<CMessage> message);
  void addClient(uint32_t clientId);
  void startStatusMonitor();

  // Declared in the order of the channel's data model; the destructor tears them down in
  // its own order (workers and monitor before the outbox they write into).
  std::unique_ptr<CGetStatusChangeData> statusMonitor_;
  bool initialised_ = false;
  COutBox outBox_;
  std::vector<std::unique_ptr<CClientThread>> clients_;
};
