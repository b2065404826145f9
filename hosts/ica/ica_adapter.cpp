#include "hosts/ica/ica_adapter.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "channel/failure_form.h"
#include "channel/message.h"
#include "channel/protocol.h"
#include "hosts/connection_list.h"
#include "hosts/connection_engine.h"
#include "hosts/piece_assembly.h"
#include "runtime/trace.h"

namespace ica {
namespace {

using AnyProcedure = void (*)();
const AnyProcedure gDriverProcedures[8] = {
    reinterpret_cast<AnyProcedure>(&Load),
    reinterpret_cast<AnyProcedure>(&DriverUnload),
    reinterpret_cast<AnyProcedure>(&DriverOpen),
    reinterpret_cast<AnyProcedure>(&DriverClose),
    reinterpret_cast<AnyProcedure>(&DriverInfo),
    reinterpret_cast<AnyProcedure>(&DriverPoll),
    reinterpret_cast<AnyProcedure>(&DriverQueryInformation),
    reinterpret_cast<AnyProcedure>(&DriverSetInformation),
};

// Client libraries requested at open (their tables are not used).
const char* const kClientLibraries[] = {
    "CTXMEM",  "CTXMODULE", "CTXCLIB", "CTXMOUSE", "CTXTMR",        "CTXLOG",
    "CTXMEMINI", "CTXKBD",  "CTXOS",   "CTXWND",   "CTXENG",        "VP.LIB.SUBLST",
    "CTXFILE", "CTXPATH",   "CTXGRAPH", "CTXSCA"};

// The channel header in front of every reply: channel number and length.
constexpr uint32_t kChannelHeaderSize = 4;
// The smallest answer to a request: the result alone (a 4-byte item), 27 bytes. Every
// reply too large for a write falls back to such an answer.
constexpr uint32_t kSmallestAnswer = kMessageHeaderSize + 4 + 4 + 1;

// One driver instance, from Load until unload.
struct Instance {
  VirtualDriver record{};  // handed to the client engine as the driver's data
  void* const* libMgrTable = nullptr;
  uint16_t channel = 0;
  void* wdData = nullptr;
  OutBufReserveProc outBufReserve = nullptr;
  OutBufAppendProc outBufAppend = nullptr;
  OutBufWriteProc outBufWrite = nullptr;
  AppendVdHeaderProc appendVdHeader = nullptr;
  uint16_t maxDataSize = 0;  // the largest write size less one
  std::unique_ptr<Parser> engine;
  SerializedMessage pendingReply;  // refused by the output procedures, offered again
  // The server message arriving in pieces: no piece is marked as the last, so its end is
  // found from its own items (`extent`); its bytes are kept up to kMaxJoinedMessage.
  PieceAssembly assembly;
  MessageExtent extent;

  void forgetMessageInProgress() noexcept {
    assembly.reset();
    extent = MessageExtent{};
  }

  ~Instance() { destroyEngine(engine); }
};

ConnectionList<Instance>& instances() {
  static ConnectionList<Instance> list;
  return list;
}

Instance* instanceOf(const void* driverData) {
  if (driverData == nullptr) return nullptr;
  return instances().find([&](const Instance& i) { return &i.record == driverData; });
}

int VdCallWd(VirtualDriver* driver, uint16_t index, void* parameters, uint16_t* size) {
  const DllLink* wd = driver->wdLink;
  if (wd == nullptr || wd->procedures == nullptr || index >= wd->procCount)
    return kClientErrorBadProcIndex;
  const auto procedures = static_cast<const DriverProcedure*>(wd->procedures);
  return procedures[index](wd->data, parameters, size);
}

void requestClientLibraries(void* const* libMgrTable) {
  if (libMgrTable == nullptr || libMgrTable[kLibMgrUse] == nullptr) return;
  const auto use = reinterpret_cast<LibMgrUseFn>(libMgrTable[kLibMgrUse]);
  for (const char* name : kClientLibraries) {
    void* table = nullptr;
    use(name, nullptr, &table);
  }
}

bool fitsOneWrite(const Instance& in, uint32_t length) {
  return length <= in.maxDataSize && length + kChannelHeaderSize <= 0xFFFFu;
}

// A reply the winstation driver cannot take in one write goes as its failure answer: the
// server's caller gets its answer, and the reply does not block every later one. The
// engine is told, so that what a lost monitor report told is reported again.
void replaceOversizedReply(Instance& in) {
  SerializedMessage& reply = in.pendingReply;
  if (fitsOneWrite(in, reply.length)) return;
  const uint8_t command = reply.length > 1 ? reply.bytes[1] : 0;
  gTrace.write("Error reply larger than the winstation driver takes, CMD = ") << command;
  in.engine->replyNotSent(command);
  SerializedMessage answer;
  if (!serializeFailureAnswer(reply, kCommDataLost, answer) || !fitsOneWrite(in, answer.length))
    buildEmptyReply(answer);
  reply = std::move(answer);
}

int sendReply(Instance& in) {
  if (in.pendingReply.bytes == nullptr) {
    if (!takeReply(*in.engine, in.pendingReply, nullptr)) return kClientStatusSuccess;
    replaceOversizedReply(in);
    if (in.pendingReply.bytes == nullptr) return kClientStatusSuccess;
  }
  if (in.outBufReserve == nullptr || in.appendVdHeader == nullptr ||
      in.outBufAppend == nullptr || in.outBufWrite == nullptr)
    return kClientErrorNullMemPointer;

  const auto length = static_cast<uint16_t>(in.pendingReply.length);
  int status = in.outBufReserve(in.wdData, static_cast<uint16_t>(length + kChannelHeaderSize));
  if (status != 0) return status;
  status = in.appendVdHeader(in.wdData, in.channel, length);
  if (status != 0) return status;
  status = in.outBufAppend(in.wdData, in.pendingReply.bytes.get(), length);
  if (status != 0) return status;
  status = in.outBufWrite(in.wdData);
  if (status != 0) return status;
  in.pendingReply = SerializedMessage{};
  return kClientStatusSuccess;
}

// Keeps an arrival of the message in progress (`extent` has taken it) and hands the
// message to the engine once it is whole. A message that cannot be shorter than the bound
// is let go at once: the next arrival starts a new one.
void keepPiece(Instance& in, const uint8_t* data, uint32_t length) {
  PieceAssembly& a = in.assembly;
  if (in.extent.leastLength() > kMaxJoinedMessage) {
    traceLine("Error VEXCARD piece sequence: message too large");
    in.forgetMessageInProgress();
    return;
  }
  if (!a.broken) {
    try {
      a.bytes.insert(a.bytes.end(), data, data + length);
    } catch (...) {
      a.breakOff("no memory");  // its end is still found: the next message is not lost
    }
  }
  if (!in.extent.complete()) return;
  if (!a.broken) in.engine->request(a.bytes.data(), static_cast<uint32_t>(a.bytes.size()));
  in.forgetMessageInProgress();
}

// Hands every whole server message to the engine once: one that arrives whole at once,
// or, joined, one that arrives in pieces. A message is whole when its items are, whatever
// its data-length field says.
void takeArrival(Instance& in, const uint8_t* data, uint32_t length) {
  const std::span<const uint8_t> arrival(data, length);
  PieceAssembly& a = in.assembly;
  if (a.active) {
    if (in.extent.take(arrival) == length) {
      keepPiece(in, data, length);
      return;
    }
    // The message ends inside the arrival, so the arrival cannot belong to it.
    traceLine("Error VEXCARD piece sequence: piece beyond the message");
    in.forgetMessageInProgress();  // the arrival starts the next message
  }
  if (length == 0) return;
  MessageExtent extent;
  extent.take(arrival);
  if (extent.complete()) {
    in.engine->request(data, length);
    return;
  }
  a.active = true;
  in.extent = extent;
  keepPiece(in, data, length);
}

int openChannel(Instance& in, VdOpen* open) {
  VirtualDriver* const driver = &in.record;
  traceLine("Driver isOpen");

  OpenVirtualChannel channel{kChannelName, 0};
  WdQueryInformation query{kWdOpenVirtualChannel, &channel, sizeof(channel), 0};
  uint16_t size = sizeof(query);
  int status = VdCallWd(driver, kWdQueryInformation, &query, &size);
  if (status != 0) {
    traceLine("Error VdCallWd");
    return status;
  }
  in.channel = channel.channel;
  open->channelMask = in.channel < 32 ? 1u << in.channel : 0;
  driver->privateData = nullptr;

  VdWriteHook hook{};
  hook.channel = in.channel;
  hook.driverData = driver;
  hook.writeProc = &ICADataArrival;
  WdSetInformation set{kWdVirtualWriteHook, &hook, sizeof(hook)};
  size = sizeof(set);
  status = VdCallWd(driver, kWdSetInformation, &set, &size);
  if (status != 0) {
    traceLine("Error VdCallWd");
    return status;
  }
  in.wdData = hook.wdData;
  in.outBufReserve = hook.outBufReserve;
  in.outBufAppend = hook.outBufAppend;
  in.outBufWrite = hook.outBufWrite;
  in.appendVdHeader = hook.appendVdHeader;

  // Nothing of an earlier connection is answered in this one.
  in.pendingReply = SerializedMessage{};
  in.forgetMessageInProgress();
  destroyEngine(in.engine);

  // Replies may be as long as the largest write less one. A driver whose writes cannot
  // hold the smallest answer could carry no answer at all (and 0 would wrap to 65535):
  // open fails instead of serving a channel that answers nothing.
  if (hook.maximumWriteSize <= kSmallestAnswer) {
    gTrace.write("Error VEXCARD largest write too small: ") << hook.maximumWriteSize;
    return kClientError;
  }
  in.maxDataSize = static_cast<uint16_t>(hook.maximumWriteSize - 1);
  bool noMemory = false;
  in.engine = createEngine(noMemory);
  if (in.engine == nullptr) return noMemory ? kClientErrorNoMemory : kClientError;
  return kClientStatusSuccess;
}

void putBytes(uint8_t* buffer, size_t offset, const void* value, size_t width) {
  std::memcpy(buffer + offset, value, width);
}

}  // namespace

int VEX_ICA_CALL Load(DllLink* link) noexcept {
  if (link == nullptr) return kClientErrorNullMemPointer;
  try {
    auto fresh = std::make_unique<Instance>();
    fresh->libMgrTable = link->libMgrCallTable;
    Instance& in = instances().add(std::move(fresh));
    link->procCount = 8;
    link->procedures = const_cast<AnyProcedure*>(gDriverProcedures);
    link->data = &in.record;
    return kClientStatusSuccess;
  } catch (...) {
    return kClientErrorNoMemory;
  }
}

int VEX_ICA_CALL DriverUnload(void* driverData, void* link, uint16_t*) noexcept {
  if (auto* record = static_cast<DllLink*>(link)) {
    record->procCount = 0;
    record->procedures = nullptr;
    record->data = nullptr;
  }
  try {
    if (Instance* in = instanceOf(driverData)) instances().remove(in);
  } catch (...) {
  }
  return kClientStatusSuccess;
}

int VEX_ICA_CALL DriverOpen(void* driverData, void* openRecord, uint16_t*) noexcept {
  auto* open = static_cast<VdOpen*>(openRecord);
  int status = kClientError;
  try {
    Instance* in = instanceOf(driverData);
    if (in == nullptr || open == nullptr) return kClientErrorNullMemPointer;
    VirtualDriver* const driver = &in->record;
    try {
      requestClientLibraries(in->libMgrTable);
    } catch (...) {
    }
    std::memset(driver, 0, sizeof(*driver));
    driver->wdLink = open->wdLink;
    try {
      status = openChannel(*in, open);
    } catch (...) {
    }
    driver->channelMask = open->channelMask;
  } catch (...) {
  }
  return status;
}

int VEX_ICA_CALL DriverClose(void* driverData, void*, uint16_t*) noexcept {
  traceLine("DriverClose");
  try {
    if (Instance* in = instanceOf(driverData)) {
      destroyEngine(in->engine);
      // Nothing of this connection is answered any more; a later open starts afresh.
      in->pendingReply = SerializedMessage{};
      in->forgetMessageInProgress();
    }
  } catch (...) {
  }
  return kClientStatusSuccess;
}

int VEX_ICA_CALL DriverInfo(void* driverData, void* descriptor, uint16_t* size) noexcept {
  auto* info = static_cast<DllInfo*>(descriptor);
  if (size != nullptr) *size = 8;
  if (info == nullptr) return kClientErrorNullMemPointer;
  const uint16_t offered = info->byteCount;
  info->byteCount = kModuleRecordSize;
  if (offered < kModuleRecordSize || info->buffer == nullptr) return kClientErrorBufferTooSmall;

  uint8_t* record = info->buffer;
  const uint16_t byteCount = kModuleRecordSize;
  putBytes(record, 0, &byteCount, 2);
  record[3] = 3;  // module class: virtual driver
  record[4] = 1;  // lowest version
  record[5] = 1;  // highest version
  putBytes(record, 19, kChannelName, sizeof(kChannelName));
  const auto* driver = static_cast<const VirtualDriver*>(driverData);
  const uint32_t mask = driver != nullptr ? driver->channelMask : 0;
  putBytes(record, 36, &mask, 4);
  record[40] = 0;
  record[41] = 0;
  return kClientStatusSuccess;
}

// A reply the output procedures refused goes as soon as they take it, so a server that
// waits for it does not stall until its next message. The poll's own result stays.
int VEX_ICA_CALL DriverPoll(void* driverData, void*, uint16_t*) noexcept {
  try {
    Instance* in = instanceOf(driverData);
    if (in != nullptr && in->engine != nullptr && in->pendingReply.bytes != nullptr) sendReply(*in);
  } catch (...) {
  }
  return kClientStatusNoData;
}

int VEX_ICA_CALL DriverQueryInformation(void* driverData, void* queryRecord,
                                        uint16_t* size) noexcept {
  auto* query = static_cast<VdQueryInformation*>(queryRecord);
  if (query == nullptr) return kClientErrorNullMemPointer;
  if (query->informationClass != kVdLastError) {
    if (size != nullptr) *size = 16;
    return kClientStatusSuccess;
  }
  if (query->informationLength < kLastErrorRecordSize || query->information == nullptr)
    return kClientErrorBufferTooSmall;
  const auto* driver = static_cast<const VirtualDriver*>(driverData);
  const int32_t lastError = driver != nullptr ? driver->lastError : 0;
  auto* buffer = static_cast<uint8_t*>(query->information);
  putBytes(buffer, 0, &lastError, 4);
  buffer[4] = 0;
  query->returnLength = kLastErrorRecordSize;
  return kClientStatusSuccess;
}

int VEX_ICA_CALL DriverSetInformation(void*, void*, uint16_t*) noexcept {
  return kClientStatusSuccess;
}

// Every arrival is answered at once, also one that only continues a message.
int VEX_ICA_CALL ICADataArrival(void* driverData, uint16_t, uint8_t* data,
                                uint16_t length) noexcept {
  try {
    Instance* in = instanceOf(driverData);
    if (in == nullptr || in->engine == nullptr) return kClientStatusSuccess;
    takeArrival(*in, data, data != nullptr ? length : 0);
    return sendReply(*in);
  } catch (...) {
    return kClientStatusSuccess;
  }
}

bool replyPending(const void* driverData) noexcept {
  try {
    const Instance* in = instanceOf(driverData);
    return in != nullptr && in->pendingReply.bytes != nullptr;
  } catch (...) {
    return false;
  }
}

Parser* engineOf(const void* driverData) noexcept {
  try {
    Instance* in = instanceOf(driverData);
    return in != nullptr ? in->engine.get() : nullptr;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace ica
