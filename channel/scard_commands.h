// The smart-card requests a client worker executes: context and reader queries, card
// connection, transmit and transactions. Each request is one PC/SC call and at most one
// response (class CLS_SCARD, command + 1, the worker's client id, item 0 the result).
#pragma once

#include <cstdint>
#include <memory>

#include "channel/message.h"

// What a command needs from the worker that runs it.
class IScardWorker {
 public:
  virtual ~IScardWorker() = default;
  virtual uint32_t clientId() const = 0;
  // Hands a response on to the outbox; raises what the outbox raises.
  virtual void report(std::unique_ptr<CMessage> response) = 0;
  // Contexts the client established and has not released, so that the worker can
  // release them when it ends.
  virtual void contextEstablished(uint32_t context) = 0;
  virtual void contextReleased(uint32_t context) = 0;
};

// Server-requested buffers (reader list, attribute, receive buffer) larger than this are
// refused like a failed allocation: no PC/SC output is anywhere near it. Both are answered
// with the command's failure form and SCARD_E_NO_MEMORY, as WinSCard answers.
inline constexpr uint32_t kMaxRequestedBuffer = 1u << 20;

// True for the commands executeScardCommand handles.
bool isScardCommand(uint8_t command);

// Executes one request. A malformed request (an item missing, or longer than its field)
// raises CInvalidParameterException before any PC/SC call; the worker drops it. Raises
// what the outbox raises. A request that cannot be served for lack of memory (a buffer,
// the response) is traced here and answered with SCARD_E_NO_MEMORY in its command's
// failure form; only when even that cannot be built does the request go unanswered.
void executeScardCommand(const CMessage& request, IScardWorker& worker);
