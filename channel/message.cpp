#include "channel/message.h"

#include <cstring>
#include <limits>
#include <new>

#include "platform/process.h"
#include "runtime/allocation.h"
#include "runtime/exceptions.h"

namespace {

uint32_t readU32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void writeU32(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
  p[2] = static_cast<uint8_t>(value >> 16);
  p[3] = static_cast<uint8_t>(value >> 24);
}

}  // namespace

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
  class_ = bytes[0];
  command_ = bytes[1];
  sessionId_ = readU32(bytes + 2);
  clientId_ = readU32(bytes + 6);
  const uint32_t count = readU32(bytes + 10);

  size_t offset = kMessageHeaderSize;
  for (uint32_t i = 0; i < count; ++i) {
    if (length - offset < 4) throw CInvalidParameterException();
    const uint32_t itemLength = readU32(bytes + offset);
    offset += 4;
    if (length - offset < itemLength) throw CInvalidParameterException();
    if (itemLength > 0) {
      try {
        items_.emplace_back(itemLength, bytes + offset);
      } catch (const std::bad_alloc&) {
        throw CMemoryException();
      }
    }
    offset += itemLength;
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

  uint8_t* p = out.bytes.get();
  p[0] = class_;
  p[1] = command_;
  writeU32(p + 2, sessionId_);
  writeU32(p + 6, clientId_);
  writeU32(p + 10, static_cast<uint32_t>(items_.size()));
  writeU32(p + 14, static_cast<uint32_t>(dataLength));
  p += kMessageHeaderSize;
  for (const auto& it : items_) {
    writeU32(p, it.getLength());
    std::memcpy(p + 4, it.getData(), it.getLength());
    p += 4 + it.getLength();
  }
  *p = kMessageTerminator;
  return out;
}

uint64_t announcedMessageLength(const uint8_t* header) {
  constexpr size_t kDataLengthOffset = 14;
  return uint64_t{kMessageHeaderSize} + readU32(header + kDataLengthOffset) + 1;
}
