#include "channel/parser.h"

#include <algorithm>
#include <new>

#include "channel/byte_io.h"
#include "channel/failure_form.h"
#include "channel/protocol.h"
#include "channel/scard_commands.h"
#include "runtime/exceptions.h"
#include "runtime/pcsc.h"
#include "runtime/trace.h"

// Every worker and the monitor are told to stop first and then waited for against one
// deadline each, so that a connection whose workers are all inside calls that do not
// return still goes within one worker's bound, not one bound per worker.
Parser::~Parser() {
  try {
    const CClientThread::Clock::time_point begun = CClientThread::Clock::now();
    if (statusMonitor_ != nullptr) statusMonitor_->beginStop();
    for (auto& client : clients_) client->beginStop();
    for (auto& client : clients_) client->finishStop(begun + CClientThread::kStopWait);
    clients_.clear();
    statusMonitor_.reset();
  } catch (...) {
    traceLine("Error ~Parser()");
  }
}

void Parser::init() {
  traceLine("in The Parser::init ");
  if (initialised_) return;
  outBox_.init();
  outBox_.replyWait().setBound(replyWaitFromEnvironment());
  initialised_ = true;
}

void Parser::request(const uint8_t* bytes, uint32_t length) noexcept {
  std::unique_ptr<CMessage> message;
  try {
    message = std::make_unique<CMessage>(bytes, length);
  } catch (const CMemoryException&) {
    refuseForMemory(bytes, length);
    return;
  } catch (const std::bad_alloc&) {
    refuseForMemory(bytes, length);
    return;
  } catch (...) {
    return;  // malformed: dropped without a trace
  }

  switch (message->getClass()) {
    case CLS_EMPTY:
      break;
    case CLS_MAINTENANCE:
      try {
        handleMaintenance(*message);
      } catch (...) {
        traceLine("Error Parser CLS_MAINTENANCE");
      }
      break;
    case CLS_SCARD:
      try {
        routeToClient(std::move(message));
      } catch (...) {
        traceLine("Error Parser CLS_REQUEST");
      }
      break;
    default:
      traceLine("Error, parser - request - default");
      break;
  }
}

// A well-formed smart-card request for a client that has a worker, which cannot be kept
// for lack of memory: answered with its command's failure form and SCARD_E_NO_MEMORY, as
// the worker answers a request it cannot serve, in its turn among the client's answers.
// Anything else is dropped, as a malformed delivery is.
void Parser::refuseForMemory(const uint8_t* bytes, uint32_t length) noexcept {
  try {
    vex::ByteReader in({bytes, length});
    const uint8_t messageClass = in.u8();
    const uint8_t command = in.u8();
    in.u32();  // session id
    const uint32_t clientId = in.u32();
    const uint32_t count = in.u32();
    in.u32();  // data length
    for (uint32_t i = 0; i < count && !in.failed(); ++i) in.bytes(in.u32());
    if (in.failed() || messageClass != CLS_SCARD || !isScardCommand(command)) return;
    auto worker = findClient(clientId);
    if (worker == clients_.end()) return;
    std::unique_ptr<CMessage> answer =
        newFailureAnswer(CLS_SCARD, static_cast<uint8_t>(command + 1), clientId, scard::kNoMemory);
    if (answer == nullptr) return;
    // Through the worker's queue: the client's earlier requests are answered first.
    CReplyWait& replyWait = outBox_.replyWait();
    const uint64_t window = replyWait.open();
    try {
      (*worker)->pushAnswer(std::move(answer), window);
    } catch (...) {
      replyWait.close(window);
    }
  } catch (...) {
  }
}

void Parser::handleMaintenance(const CMessage& message) {
  switch (message.getCommand()) {
    case CMD_REQUEST_MAINTENANCE_ADD_CLIENT:
      addClient(message.getClientId());
      break;
    case CMD_REQUEST_MAINTENANCE_START_STATUS_CHANGE:
      startStatusMonitor();
      break;
    case CMD_REQUEST_MAINTENANCE_STOP_STATUS_CHANGE:
      statusMonitor_.reset();
      break;
    default:
      break;
  }
}

std::vector<std::unique_ptr<CClientThread>>::iterator Parser::findClient(uint32_t clientId) {
  return std::find_if(clients_.begin(), clients_.end(),
                      [&](const auto& client) { return client->getClientId() == clientId; });
}

// A client that has a worker keeps it: a repeated add-client starts no second thread (its
// requests would never reach that one anyway). Past the cap the server gets no worker, as
// when a thread cannot be started, and the clients there keep theirs.
void Parser::addClient(uint32_t clientId) {
  if (findClient(clientId) != clients_.end()) {
    gTrace.write("Error CMD_REQUEST_MAINTENANCE_ADD_CLIENT: the client has a worker, id = ") << clientId;
    return;
  }
  std::unique_ptr<CThreadBudget::Claim> claim = clientBudget_.claim();
  if (claim == nullptr) {
    gTrace.write("Error CMD_REQUEST_MAINTENANCE_ADD_CLIENT: no more workers, id = ") << clientId;
    return;
  }
  std::unique_ptr<CClientThread> worker(new (std::nothrow) CClientThread(outBox_, clientId, std::move(claim)));
  if (worker == nullptr) {
    traceLine("Error new CClientThread()");
    return;
  }
  try {
    worker->init();
    clients_.push_back(std::move(worker));
  } catch (...) {
    traceLine("Error aClientThread->init()");
  }
}

// A second start replaces the running monitor after stopping it, so that only one
// monitor ever reports and the new one reports every reader afresh.
void Parser::startStatusMonitor() {
  statusMonitor_.reset();
  std::unique_ptr<CThreadBudget::Claim> claim = monitorBudget_.claim();
  if (claim == nullptr) throw CGeneralErrorException();  // earlier monitors are still inside calls
  statusMonitor_.reset(new (std::nothrow) CGetStatusChangeData(outBox_, std::move(claim)));
  if (statusMonitor_ == nullptr) {
    traceLine("Error new CGetStatusChangeData(&outBox)");
    return;
  }
  statusMonitor_->start();
}

void Parser::routeToClient(std::unique_ptr<CMessage> message) {
  auto worker = findClient(message->getClientId());
  if (worker == clients_.end()) return;  // no such client: dropped without a reply

  const bool removing = message->getCommand() == CMD_REQUEST_MAINTENANCE_REMOVE_CLIENT;
  // A smart-card request may be answered within its window by the reply to this very
  // delivery; the remove answer is queued before request() returns anyway.
  CReplyWait& replyWait = outBox_.replyWait();
  const uint64_t window = isScardCommand(message->getCommand()) ? replyWait.open() : 0;
  try {
    (*worker)->push(std::move(message), window);
  } catch (...) {
    replyWait.close(window);
    throw;
  }
  if (removing) {
    std::unique_ptr<CClientThread> removed = std::move(*worker);
    clients_.erase(worker);
    removed.reset();  // waits for the worker to end (about 30 ms at most)
  }
}

SerializedMessage Parser::response() {
  outBox_.replyWait().waitWhileEmpty([this] { return outBox_.isEmpty(); });
  if (outBox_.isEmpty()) return CMessage(CLS_EMPTY, CMD_EMPTY, 0).serialize();
  std::unique_ptr<CMessage> next = outBox_.pop();
  SerializedMessage reply = next->serialize();
  gTrace.write("in The Parser::response, CMD = ") << next->getCommand();
  return reply;
}

void Parser::replyNotSent(uint8_t command) noexcept {
  if (command == CMD_RESPONSE_SCARD_GET_STATUS_CHANGE && statusMonitor_ != nullptr)
    statusMonitor_->reportLost();
}
