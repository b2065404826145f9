#include "channel/outbox.h"

#include "runtime/exceptions.h"
#include "runtime/trace.h"

COutBox::~COutBox() {
  if (!initialised_) return;
  try {
    CLockableGuard guard(lock_);
    queue_.clear();
  } catch (...) {
    traceLine("Error ~COutBox()");
  }
}

void COutBox::init() {
  lock_.init();
  initialised_ = true;
}

void COutBox::requireInitialised() const {
  if (!initialised_) throw CNotInitializedException();
}

void COutBox::push(std::unique_ptr<CMessage> message) {
  requireInitialised();
  {
    CLockableGuard guard(lock_);
    try {
      queue_.push_back(std::move(message));
    } catch (...) {
      throw CGeneralErrorException();
    }
  }
  // Outside the queue's lock: a waiting response() tests the queue under the wait's lock.
  replyWait_.messageQueued();
}

bool COutBox::isEmpty() {
  requireInitialised();
  CLockableGuard guard(lock_);
  return queue_.empty();
}

std::unique_ptr<CMessage> COutBox::pop() {
  requireInitialised();
  CLockableGuard guard(lock_);
  if (queue_.empty()) return nullptr;
  std::unique_ptr<CMessage> head = std::move(queue_.front());
  queue_.pop_front();
  return head;
}
