// COutBox: the locked first-in first-out queue of outgoing messages. Workers and the
// status monitor push from their threads; only the channel thread pops.
#pragma once

#include <deque>
#include <memory>

#include "channel/message.h"
#include "channel/reply_wait.h"
#include "runtime/lockable.h"

class COutBox {
 public:
  COutBox() = default;
  // Destroys every queued message.
  ~COutBox();
  COutBox(const COutBox&) = delete;
  COutBox& operator=(const COutBox&) = delete;

  // Raises CLockableException on a second call, COSServicesException when the lock cannot
  // be created.
  void init();

  // Each raises CNotInitializedException before init, CGeneralErrorException when the
  // locked body fails (push: the message is then destroyed).
  void push(std::unique_ptr<CMessage> message);
  bool isEmpty();
  std::unique_ptr<CMessage> pop();  // empty when nothing is queued

  // The windows of requests awaiting their reply; push() tells it of every message.
  CReplyWait& replyWait() { return replyWait_; }

 private:
  void requireInitialised() const;

  bool initialised_ = false;
  CLockable lock_;
  std::deque<std::unique_ptr<CMessage>> queue_;
  CReplyWait replyWait_;
};
