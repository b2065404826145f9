// CMessage: everything that crosses the channel, in both directions.
//
// Wire form, little-endian and packed: class u8, command u8, session id u32, client id
// u32, item count u32, data length u32 (sum of 4 + item length), the items (length u32,
// then the bytes), terminator '#'. An empty message is 19 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

inline constexpr uint32_t kMessageHeaderSize = 18;
inline constexpr uint8_t kMessageTerminator = 0x23;

// A serialised message; the bytes are owned by whoever holds this.
struct SerializedMessage {
  std::unique_ptr<uint8_t[]> bytes;
  uint32_t length = 0;
};

// One data item: an owned copy of at least one byte.
class CMessageDataObject {
 public:
  // Raises CInvalidParameterException for a length of 0, CMemoryException when the copy
  // cannot be allocated.
  CMessageDataObject(uint32_t length, const void* data);

  uint32_t getLength() const { return length_; }
  const uint8_t* getData() const { return data_.get(); }

 private:
  uint32_t length_;
  std::unique_ptr<uint8_t[]> data_;
};

class CMessage {
 public:
  // For sending: the session id is that of this process; the message stays invalid
  // (accessors and serialize raise CNotInitializedException) when it cannot be obtained.
  CMessage(uint8_t messageClass, uint8_t command, uint32_t clientId);

  // From a delivery of `length` bytes (outside input). Raises CInvalidParameterException
  // when the header or an item reaches past the delivered bytes, CMemoryException when an
  // item cannot be copied. The data-length field and the terminator are not checked.
  CMessage(const uint8_t* bytes, size_t length);

  CMessage(const CMessage&) = delete;
  CMessage& operator=(const CMessage&) = delete;

  bool isValid() const { return valid_; }

  // Raise CNotInitializedException on an invalid message.
  uint8_t getClass() const;
  uint8_t getCommand() const;
  uint32_t getSessionId() const;
  uint32_t getClientId() const;
  uint32_t getDataCount() const;

  // Appends a copy of the bytes as a new item. Returns false, adding nothing, for a length
  // of 0 or when memory runs out. Works on invalid messages too.
  bool addData(uint32_t length, const void* data);
  // The same for a 4-byte little-endian number.
  bool addNumber(uint32_t value);

  // Raise CInvalidParameterException when index is not below the item count. The bytes
  // stay owned by the message.
  uint32_t getDataLength(uint32_t index) const;
  const uint8_t* getData(uint32_t index) const;

  // Raises CNotInitializedException on an invalid message, CMemoryException when the
  // buffer cannot be allocated, CGeneralErrorException when the size does not fit 32 bits.
  SerializedMessage serialize() const;

 private:
  void requireValid() const;
  const CMessageDataObject& item(uint32_t index) const;

  bool valid_ = false;
  uint8_t class_ = 0;
  uint8_t command_ = 0;
  uint32_t sessionId_ = 0;
  uint32_t clientId_ = 0;
  std::vector<CMessageDataObject> items_;
};

// Where a message that arrives in pieces ends, found from the fields the parse reads: the
// header with its item count, each item's length and bytes, and the terminator byte (whose
// value is not checked). The data-length field is not used, as the parse does not use it.
// Takes the bytes in order and keeps none of them; outside input, so every count and
// length is taken as it comes and only ever compared.
class MessageExtent {
 public:
  // Takes bytes up to the message's end. Returns how many of `bytes` belong to the
  // message: all of them, or fewer when it ends inside them.
  size_t take(std::span<const uint8_t> bytes);

  bool complete() const { return part_ == Part::Done; }
  // Bytes taken so far.
  uint64_t taken() const { return taken_; }
  // The least length the whole message can have, by what was taken (its length once
  // complete).
  uint64_t leastLength() const;

 private:
  enum class Part { Header, ItemLength, ItemData, Terminator, Done };
  void itemDone();

  Part part_ = Part::Header;
  uint64_t taken_ = 0;
  uint32_t partTaken_ = 0;  // bytes of the header or of an item length field so far
  uint32_t itemsLeft_ = 0;  // the current item included
  uint32_t field_ = 0;      // the item count or item length, as far as its bytes came
  uint32_t dataLeft_ = 0;   // bytes of the current item still to come
};
