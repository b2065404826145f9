#include "channel/message.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "channel/byte_io.h"
#include "platform/process.h"
#include "runtime/allocation.h"
#include "runtime/exceptions.h"

CMessageDataObject::CMessageDataObject(uint32_t length, const void* data) : length_(length) {
  if (length == 0) throw CInvalidParameterException();
  data_ = vex::allocateBytes(length);
  if (data_ == nullptr) throw CMemoryException();
  std::memcpy(data_.get(), data, length);
}

CMessage::CMessage(uint8_t messageClass, uint8_t command, uint32_t clientId)
    : class_(messageClass), command_(command), clientId_(clientId) {
  valid_ = os::sessionIdOfProcess(os::currentProcessId(), sessionId_);
}

CMessage::CMessage(const uint8_t* bytes, size_t length) {
  if (bytes == nullptr || length < kMessageHeaderSize) throw CInvalidParameterException();
  vex::ByteReader in({bytes, length});
  class_ = in.u8();
  command_ = in.u8();
  sessionId_ = in.u32();
  clientId_ = in.u32();
  const uint32_t count = in.u32();
  in.u32();  // the data length, not checked

  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t itemLength = in.u32();
    const std::span<const uint8_t> data = in.bytes(itemLength);
    if (in.failed()) throw CInvalidParameterException();
    if (itemLength > 0) {
      try {
        items_.emplace_back(itemLength, data.data());
      } catch (const std::bad_alloc&) {
        throw CMemoryException();
      }
    }
  }
  valid_ = true;
}

void CMessage::requireValid() const {
  if (!valid_) throw CNotInitializedException();
}

uint8_t CMessage::getClass() const {
  requireValid();
  return class_;
}

uint8_t CMessage::getCommand() const {
  requireValid();
  return command_;
}

uint32_t CMessage::getSessionId() const {
  requireValid();
  return sessionId_;
}

uint32_t CMessage::getClientId() const {
  requireValid();
  return clientId_;
}

uint32_t CMessage::getDataCount() const {
  requireValid();
  return static_cast<uint32_t>(items_.size());
}

bool CMessage::addData(uint32_t length, const void* data) {
  try {
    items_.emplace_back(length, data);
    return true;
  } catch (const CException&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool CMessage::addNumber(uint32_t value) {
  uint8_t bytes[4];
  vex::ByteWriter(bytes).u32(value);
  return addData(sizeof bytes, bytes);
}

const CMessageDataObject& CMessage::item(uint32_t index) const {
  requireValid();
  if (index >= items_.size()) throw CInvalidParameterException();
  return items_[index];
}

uint32_t CMessage::getDataLength(uint32_t index) const { return item(index).getLength(); }

const uint8_t* CMessage::getData(uint32_t index) const { return item(index).getData(); }

SerializedMessage CMessage::serialize() const {
  requireValid();
  uint64_t dataLength = 0;
  for (const auto& it : items_) dataLength += 4 + uint64_t{it.getLength()};
  const uint64_t total = kMessageHeaderSize + dataLength + 1;
  if (total > std::numeric_limits<uint32_t>::max()) throw CGeneralErrorException();

  SerializedMessage out;
  out.length = static_cast<uint32_t>(total);
  out.bytes = vex::allocateBytes(out.length);
  if (out.bytes == nullptr) throw CMemoryException();

  vex::ByteWriter writer({out.bytes.get(), out.length});
  writer.u8(class_);
  writer.u8(command_);
  writer.u32(sessionId_);
  writer.u32(clientId_);
  writer.u32(static_cast<uint32_t>(items_.size()));
  writer.u32(static_cast<uint32_t>(dataLength));
  for (const auto& it : items_) {
    writer.u32(it.getLength());
    writer.bytes({it.getData(), it.getLength()});
  }
  writer.u8(kMessageTerminator);
  return out;
}

namespace {
constexpr uint32_t kItemCountOffset = 10;
constexpr uint32_t kLengthFieldSize = 4;
}  // namespace

size_t MessageExtent::take(std::span<const uint8_t> bytes) {
  size_t used = 0;
  while (used < bytes.size() && part_ != Part::Done) {
    const uint8_t byte = bytes[used];
    switch (part_) {
      case Part::Header:
        if (partTaken_ >= kItemCountOffset && partTaken_ < kItemCountOffset + kLengthFieldSize)
          field_ |= uint32_t{byte} << (8 * (partTaken_ - kItemCountOffset));
        if (++partTaken_ == kMessageHeaderSize) {
          itemsLeft_ = field_;
          part_ = itemsLeft_ > 0 ? Part::ItemLength : Part::Terminator;
          partTaken_ = field_ = 0;
        }
        ++used;
        break;
      case Part::ItemLength:
        field_ |= uint32_t{byte} << (8 * partTaken_);
        if (++partTaken_ == kLengthFieldSize) {
          dataLeft_ = field_;
          partTaken_ = field_ = 0;
          part_ = Part::ItemData;
          if (dataLeft_ == 0) itemDone();
        }
        ++used;
        break;
      case Part::ItemData: {
        const uint32_t run =
            static_cast<uint32_t>(std::min<size_t>(dataLeft_, bytes.size() - used));
        dataLeft_ -= run;
        used += run;
        if (dataLeft_ == 0) itemDone();
        break;
      }
      case Part::Terminator:
        part_ = Part::Done;
        ++used;
        break;
      case Part::Done:
        break;
    }
  }
  taken_ += used;
  return used;
}

void MessageExtent::itemDone() {
  part_ = --itemsLeft_ > 0 ? Part::ItemLength : Part::Terminator;
}

uint64_t MessageExtent::leastLength() const {
  // What the part in progress still needs, then 4 bytes for each later item, then the
  // terminator.
  const uint64_t laterItems = itemsLeft_ > 0 ? uint64_t{itemsLeft_ - 1} * kLengthFieldSize : 0;
  switch (part_) {
    case Part::Header:
      return taken_ + (kMessageHeaderSize - partTaken_) + 1;
    case Part::ItemLength:
      return taken_ + (kLengthFieldSize - partTaken_) + laterItems + 1;
    case Part::ItemData:
      return taken_ + dataLeft_ + laterItems + 1;
    case Part::Terminator:
      return taken_ + 1;
    case Part::Done:
      break;
  }
  return taken_;
}
