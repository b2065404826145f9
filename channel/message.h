// CMessage: everything that crosses the channel, in both directions.
//
// Wire form, little-endian and packed: class u8, command u8, session id u32, client id
// u32, item count u32, data length u32 (sum of 4 + item length), the items (length u32,
// then the bytes), terminator '#'. An empty message is 19 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

// The length a message announces in its header (the kMessageHeaderSize bytes at `header`):
// header, the data-length field's bytes and the terminator. 64 bits wide, as a 32-bit
// data length plus the rest does not fit 32. Outside input: nothing is checked.
uint64_t announcedMessageLength(const uint8_t* header);
