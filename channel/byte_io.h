// Fields of the "VEXCARD" wire format read from and written to byte spans: little-endian,
// explicit widths, and every length checked against the bytes left. The product's message
// codec and the server side's codec (tools/vexcard-probe/wire.h) both use these, so a field
// is laid out in one place only.
//
// Failure contract, the same for the reader and the writer: an operation that needs more
// bytes than are left moves nothing, returns zero (or no bytes) and marks the object failed;
// later operations fail too. Check failed() once after a group of fields.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vex {

// The little-endian value of up to 8 bytes; a shorter span fills the low bytes.
inline uint64_t littleEndianValue(std::span<const uint8_t> bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes.size() && i < 8; ++i) value |= uint64_t{bytes[i]} << (8 * i);
  return value;
}

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  bool failed() const { return failed_; }
  size_t offset() const { return offset_; }
  size_t remaining() const { return bytes_.size() - offset_; }

  uint8_t u8() {
    const std::span<const uint8_t> field = take(1);
    return field.empty() ? 0 : field[0];
  }

  uint32_t u32() { return static_cast<uint32_t>(littleEndianValue(take(4))); }

  // The next `length` bytes, still owned by the input.
  std::span<const uint8_t> bytes(size_t length) { return take(length); }

 private:
  std::span<const uint8_t> take(size_t length) {
    if (failed_ || length > remaining()) {
      failed_ = true;
      return {};
    }
    const std::span<const uint8_t> field = bytes_.subspan(offset_, length);
    offset_ += length;
    return field;
  }

  std::span<const uint8_t> bytes_;
  size_t offset_ = 0;
  bool failed_ = false;
};

class ByteWriter {
 public:
  explicit ByteWriter(std::span<uint8_t> out) : out_(out) {}

  bool failed() const { return failed_; }
  size_t offset() const { return offset_; }

  void u8(uint8_t value) {
    if (std::span<uint8_t> field = take(1); !field.empty()) field[0] = value;
  }

  void u32(uint32_t value) {
    std::span<uint8_t> field = take(4);
    for (size_t i = 0; i < field.size(); ++i) field[i] = static_cast<uint8_t>(value >> (8 * i));
  }

  void bytes(std::span<const uint8_t> data) {
    std::span<uint8_t> field = take(data.size());
    if (!field.empty()) std::copy(data.begin(), data.end(), field.begin());
  }

 private:
  std::span<uint8_t> take(size_t length) {
    if (failed_ || length > out_.size() - offset_) {
      failed_ = true;
      return {};
    }
    const std::span<uint8_t> field = out_.subspan(offset_, length);
    offset_ += length;
    return field;
  }

  std::span<uint8_t> out_;
  size_t offset_ = 0;
  bool failed_ = false;
};

}  // namespace vex
