#include "channel/scard_commands.h"

#include <cstring>
#include <new>
#include <string>

#include "channel/byte_io.h"
#include "channel/failure_form.h"
#include "channel/protocol.h"
#include "runtime/allocation.h"
#include "runtime/exceptions.h"
#include "runtime/pcsc.h"
#include "runtime/trace.h"

namespace {

constexpr uint32_t kHandleField = 8;
constexpr uint32_t kNumberField = 4;
constexpr uint32_t kFlagField = 1;
constexpr uint32_t kStatusNameLength = 200;
constexpr uint32_t kStatusAtrLength = 32;

// Reads item `index` into a little-endian field of `width` bytes: a shorter item fills the
// low bytes. A missing item (getDataLength raises) or a longer one makes the request
// malformed.
uint64_t readField(const CMessage& request, uint32_t index, uint32_t width) {
  const uint32_t length = request.getDataLength(index);
  if (length > width) throw CInvalidParameterException();
  return vex::littleEndianValue({request.getData(index), length});
}

// The low 32 bits of an 8-byte handle field are the service's handle.
uint32_t readHandle(const CMessage& request, uint32_t index) {
  return static_cast<uint32_t>(readField(request, index, kHandleField));
}

uint32_t readNumber(const CMessage& request, uint32_t index) {
  return static_cast<uint32_t>(readField(request, index, kNumberField));
}

scard::IoHeader readIoHeader(const CMessage& request, uint32_t index) {
  const uint64_t field = readField(request, index, scard::kIoHeaderSize);
  scard::IoHeader header;
  header.protocol = static_cast<uint32_t>(field);
  header.headerLength = static_cast<uint32_t>(field >> 32);
  return header;
}

// The name up to its zero; an item without one is the whole name.
std::string readReaderName(const CMessage& request, uint32_t index) {
  const uint32_t length = request.getDataLength(index);
  const char* data = reinterpret_cast<const char*>(request.getData(index));
  return std::string(data, strnlen(data, length));
}

// The trace line of a response that cannot be built, by request command.
const char* noMessageTrace(uint8_t requestCommand) {
  switch (requestCommand) {
    case CMD_REQUEST_SCARD_BEGIN_TRANSACTION: return "Error cThread CMD_REQUEST_SCARD_BEGIN_TRANSACTION";
    case CMD_REQUEST_SCARD_END_TRANSACTION: return "Error cThread CMD_REQUEST_SCARD_END_TRANSACTION";
    case CMD_REQUEST_SCARD_CONNECT: return "Error cThread CMD_RESPONSE_SCARD_CONNECT";
    case CMD_REQUEST_SCARD_DISCONNECT: return "Error cThread CMD_RESPONSE_SCARD_DISCONNECT";
    case CMD_REQUEST_SCARD_RECONNECT: return "Error cThread CMD_RESPONSE_SCARD_RECONNECT";
    case CMD_REQUEST_SCARD_TRANSMIT: return "Error cThread CMD_RESPONSE_SCARD_TRANSMIT";
    case CMD_REQUEST_SCARD_ESTABLISH_CONTEXT: return "Error cThread CMD_RESPONSE_SCARD_ESTABLISH_CONTEXT";
    case CMD_REQUEST_SCARD_RELEASE_CONTEXT: return "Error cThread CMD_RESPONSE_SCARD_RELEASE_CONTEXT";
    case CMD_REQUEST_SCARD_LIST_READERS: return "Error cThread CMD_RESPONSE_SCARD_LIST_READERS";
    case CMD_REQUEST_SCARD_GET_ATTRIB: return "Error cThread CMD_RESPONSE_SCARD_GET_ATTRIB";
    default: return "Error cThread CMD_RESPONSE_SCARD_STATUS";
  }
}

// A response under construction: item 0 is the result. A part that cannot be stored
// (no memory) spoils the whole response, which is then traced and replaced by the failure
// form with SCARD_E_NO_MEMORY, as WinSCard answers a call it cannot serve for lack of
// memory: a response with an item missing would be misread by the server, and no answer
// at all would leave its caller waiting.
class Response {
 public:
  Response(IScardWorker& worker, uint8_t requestCommand, uint32_t result)
      : worker_(worker),
        command_(static_cast<uint8_t>(requestCommand + 1)),
        noMessage_(noMessageTrace(requestCommand)),
        message_(newFailureAnswer(CLS_SCARD, command_, worker.clientId(), result)) {}

  void addNumber(uint32_t value) {
    if (message_ != nullptr && !message_->addNumber(value)) message_.reset();
  }

  void addHandle(uint32_t handle) {
    uint8_t bytes[kHandleField];
    vex::ByteWriter field(bytes);
    field.u32(handle);
    field.u32(0);
    addBytes(bytes, sizeof bytes);
  }

  void addIoHeader(const scard::IoHeader& header) {
    uint8_t bytes[scard::kIoHeaderSize];
    vex::ByteWriter field(bytes);
    field.u32(header.protocol);
    field.u32(header.headerLength);
    addBytes(bytes, sizeof bytes);
  }

  // An empty part cannot be an item: it is left out and later items move up.
  void addBytes(const void* data, uint32_t length) {
    if (message_ == nullptr || length == 0) return;
    if (!message_->addData(length, data)) message_.reset();
  }

  void send() {
    if (message_ == nullptr) {
      traceLine(noMessage_);
      message_ = newFailureAnswer(CLS_SCARD, command_, worker_.clientId(), scard::kNoMemory);
      if (message_ == nullptr) return;
    }
    worker_.report(std::move(message_));
  }

 private:
  IScardWorker& worker_;
  const uint8_t command_;
  const char* const noMessage_;
  std::unique_ptr<CMessage> message_;
};

// A buffer of the size the server asked for; null when it cannot be had.
std::unique_ptr<uint8_t[]> requestedBuffer(uint32_t size) {
  if (size > kMaxRequestedBuffer) return nullptr;
  return vex::allocateBytes(size);
}

// The answer to a request whose buffer cannot be had: traced, then the failure form with
// SCARD_E_NO_MEMORY, without a PC/SC call.
void refuseForMemory(const CMessage& request, IScardWorker& worker, const char* traced) {
  traceLine(traced);
  Response(worker, request.getCommand(), scard::kNoMemory).send();
}

void establishContext(const CMessage& request, IScardWorker& worker) {
  const uint32_t scope = readNumber(request, 0);
  uint32_t context = 0;
  const uint32_t rv = pcscService().establishContext(scope, context);
  gTrace.write("after SCardEstablishContext = ") << rv;
  if (rv == scard::kSuccess) worker.contextEstablished(context);
  Response response(worker, request.getCommand(), rv);
  if (rv == scard::kSuccess) response.addHandle(context);
  response.send();
}

void releaseContext(const CMessage& request, IScardWorker& worker) {
  const uint32_t context = readHandle(request, 0);
  const uint32_t rv = pcscService().releaseContext(context);
  gTrace.write("SCardReleaseContext = ") << rv;
  if (rv == scard::kSuccess) worker.contextReleased(context);
  Response(worker, request.getCommand(), rv)
      .send();
}

void listReaders(const CMessage& request, IScardWorker& worker) {
  const uint32_t context = readHandle(request, 0);
  uint32_t length = readNumber(request, 1);
  const bool serviceAllocates = length == scard::kAutoAllocate;

  std::unique_ptr<uint8_t[]> buffer;
  if (!serviceAllocates && length != 0) {
    buffer = requestedBuffer(length);
    if (buffer == nullptr)
      return refuseForMemory(request, worker, "Error (LPTSTR)new unsigned char[pcchReaders]");
  }

  char* allocated = nullptr;
  const uint32_t rv = pcscService().listReaders(
      context, reinterpret_cast<char*>(buffer.get()), length, serviceAllocates ? &allocated : nullptr);
  gTrace.write("SCardListReaders = ") << rv;

  try {
    Response response(worker, request.getCommand(), rv);
    if (rv == scard::kSuccess) {
      if (serviceAllocates)
        response.addBytes(allocated, allocated != nullptr ? length : 0);
      else if (buffer != nullptr)
        response.addBytes(buffer.get(), length);
      else
        response.addNumber(length);
    }
    response.send();
  } catch (...) {
    if (allocated != nullptr) pcscService().freeMemory(context, allocated);
    throw;
  }
  if (allocated != nullptr) pcscService().freeMemory(context, allocated);
}

void getAttrib(const CMessage& request, IScardWorker& worker) {
  const uint32_t card = readHandle(request, 0);
  const uint32_t attributeId = readNumber(request, 1);
  uint32_t length = readNumber(request, 2);

  std::unique_ptr<uint8_t[]> buffer = requestedBuffer(length);
  if (buffer == nullptr)
    return refuseForMemory(request, worker, "Error new BYTE[cbAttrLen]");
  const uint32_t rv = pcscService().getAttrib(card, attributeId, buffer.get(), length);
  gTrace.write("SCardGetAttrib = ") << rv;
  Response response(worker, request.getCommand(), rv);
  if (rv == scard::kSuccess) response.addBytes(buffer.get(), length);
  response.send();
}

void status(const CMessage& request, IScardWorker& worker) {
  const uint32_t card = readHandle(request, 0);
  char readerName[kStatusNameLength];
  uint8_t atr[kStatusAtrLength];
  uint32_t readerNameLength = kStatusNameLength;
  uint32_t atrLength = kStatusAtrLength;
  uint32_t state = 0;
  uint32_t protocol = 0;
  const uint32_t rv = pcscService().status(card, readerName, readerNameLength, state, protocol,
                                           atr, atrLength);
  gTrace.write("SCardStatus = ") << rv;
  Response(worker, request.getCommand(), rv).send();
}

void beginTransaction(const CMessage& request, IScardWorker& worker) {
  const uint32_t card = readHandle(request, 0);
  gTrace.write("B4 SCardBeginTransaction hCard = ") << card;
  const uint32_t rv = pcscService().beginTransaction(card);
  gTrace.write("After SCardBeginTransaction rv = ") << rv << ", hCard = " << card;
  Response(worker, request.getCommand(), rv)
      .send();
}

void endTransaction(const CMessage& request, IScardWorker& worker) {
  const uint32_t card = readHandle(request, 0);
  const uint32_t disposition = readNumber(request, 1);
  gTrace.write("B4 SCardEndTransaction hCard= ") << card;
  const uint32_t rv = pcscService().endTransaction(card, disposition);
  gTrace.write("After SCardEndTransaction, rv = ") << rv << ", hCard = " << card;
  Response(worker, request.getCommand(), rv)
      .send();
}

void connect(const CMessage& request, IScardWorker& worker) {
  const uint32_t context = readHandle(request, 0);
  const std::string reader = readReaderName(request, 1);
  const uint32_t shareMode = readNumber(request, 2);
  const uint32_t preferredProtocols = readNumber(request, 3);
  gTrace.write("B4 SCardConnect hContext= ") << context;
  uint32_t card = 0;
  uint32_t activeProtocol = 0;
  const uint32_t rv = pcscService().connect(context, reader.c_str(), shareMode,
                                            preferredProtocols, card, activeProtocol);
  gTrace.write("After SCardConnect, rv = ") << rv;
  Response response(worker, request.getCommand(), rv);
  if (rv == scard::kSuccess) {
    response.addHandle(card);
    response.addNumber(activeProtocol);
  }
  response.send();
}

void disconnect(const CMessage& request, IScardWorker& worker) {
  const uint32_t card = readHandle(request, 0);
  const uint32_t disposition = readNumber(request, 1);
  const uint32_t rv = pcscService().disconnect(card, disposition);
  gTrace.write("SCardDisconnect = ") << rv;
  Response(worker, request.getCommand(), rv).send();
}

void reconnect(const CMessage& request, IScardWorker& worker) {
  const uint32_t card = readHandle(request, 0);
  const uint32_t shareMode = readNumber(request, 1);
  const uint32_t preferredProtocols = readNumber(request, 2);
  const uint32_t initialization = readNumber(request, 3);
  uint32_t activeProtocol = 0;
  const uint32_t rv = pcscService().reconnect(card, shareMode, preferredProtocols,
                                              initialization, activeProtocol);
  gTrace.write("SCardConnect = ") << rv;  // the reconnect keeps the connect wording
  Response response(worker, request.getCommand(), rv);
  if (rv == scard::kSuccess) response.addNumber(activeProtocol);
  response.send();
}

void transmit(const CMessage& request, IScardWorker& worker) {
  const uint32_t card = readHandle(request, 0);
  const scard::IoHeader sendHeader = readIoHeader(request, 1);
  const bool wantsReceiveHeader = readField(request, 2, kFlagField) != 0;
  uint32_t index = 3;
  scard::IoHeader receiveHeader;
  if (wantsReceiveHeader) receiveHeader = readIoHeader(request, index++);
  const uint32_t commandIndex = index++;
  const uint32_t commandLength = request.getDataLength(commandIndex);
  const uint8_t* command = request.getData(commandIndex);
  uint32_t receiveLength = readNumber(request, index);

  std::unique_ptr<uint8_t[]> buffer = requestedBuffer(receiveLength);
  if (buffer == nullptr)
    return refuseForMemory(request, worker, "Error new BYTE[recvLength]");
  const uint32_t rv = pcscService().transmit(card, sendHeader, command, commandLength,
                                             wantsReceiveHeader ? &receiveHeader : nullptr,
                                             buffer.get(), receiveLength);
  gTrace.write("SCardTransmit = ") << rv;
  Response response(worker, request.getCommand(), rv);
  if (rv == scard::kSuccess) {
    response.addBytes(buffer.get(), receiveLength);
    if (wantsReceiveHeader) response.addIoHeader(receiveHeader);
  }
  response.send();
}

}  // namespace

bool isScardCommand(uint8_t command) {
  switch (command) {
    case CMD_REQUEST_SCARD_BEGIN_TRANSACTION:
    case CMD_REQUEST_SCARD_END_TRANSACTION:
    case CMD_REQUEST_SCARD_CONNECT:
    case CMD_REQUEST_SCARD_DISCONNECT:
    case CMD_REQUEST_SCARD_RECONNECT:
    case CMD_REQUEST_SCARD_TRANSMIT:
    case CMD_REQUEST_SCARD_ESTABLISH_CONTEXT:
    case CMD_REQUEST_SCARD_RELEASE_CONTEXT:
    case CMD_REQUEST_SCARD_LIST_READERS:
    case CMD_REQUEST_SCARD_GET_ATTRIB:
    case CMD_REQUEST_SCARD_STATUS:
      return true;
    default:
      return false;
  }
}

void executeScardCommand(const CMessage& request, IScardWorker& worker) {
  const uint8_t command = request.getCommand();
  if (!isScardCommand(command)) throw CInvalidParameterException();
  try {
    switch (command) {
      case CMD_REQUEST_SCARD_BEGIN_TRANSACTION: return beginTransaction(request, worker);
      case CMD_REQUEST_SCARD_END_TRANSACTION: return endTransaction(request, worker);
      case CMD_REQUEST_SCARD_CONNECT: return connect(request, worker);
      case CMD_REQUEST_SCARD_DISCONNECT: return disconnect(request, worker);
      case CMD_REQUEST_SCARD_RECONNECT: return reconnect(request, worker);
      case CMD_REQUEST_SCARD_TRANSMIT: return transmit(request, worker);
      case CMD_REQUEST_SCARD_ESTABLISH_CONTEXT: return establishContext(request, worker);
      case CMD_REQUEST_SCARD_RELEASE_CONTEXT: return releaseContext(request, worker);
      case CMD_REQUEST_SCARD_LIST_READERS: return listReaders(request, worker);
      case CMD_REQUEST_SCARD_GET_ATTRIB: return getAttrib(request, worker);
      default: return status(request, worker);
    }
  } catch (const std::bad_alloc&) {
    // A working copy (a reader name, the list of open contexts) that cannot be had; every
    // response is sent last, so none has gone out yet.
    Response(worker, command, scard::kNoMemory).send();
  }
}
