// The wire format's field reader and writer, and the server side's codec built on them
// (tools/vexcard-probe/wire.h). Expected bytes are written out by hand from the layout.
#include "channel/byte_io.h"

#include <gtest/gtest.h>

#include <vector>

#include "tools/vexcard-probe/wire.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(ByteReaderTest, ReadsLittleEndianFieldsInOrder) {
  const Bytes input = {0x7F, 0x78, 0x56, 0x34, 0x12, 0xAA, 0xBB, 0xCC};
  vex::ByteReader in(input);
  EXPECT_EQ(in.u8(), 0x7F);
  EXPECT_EQ(in.u32(), 0x12345678u);
  const auto rest = in.bytes(3);
  EXPECT_EQ(Bytes(rest.begin(), rest.end()), (Bytes{0xAA, 0xBB, 0xCC}));
  EXPECT_FALSE(in.failed());
  EXPECT_EQ(in.remaining(), 0u);
}

TEST(ByteReaderTest, FieldLongerThanTheBytesLeftFailsConsumesNothingAndStaysFailed) {
  static const struct {
    size_t before;  // bytes consumed first
    size_t length;  // declared length of the next field
  } cases[] = {{0, 6}, {3, 3}, {5, 1}, {0, SIZE_MAX}, {2, SIZE_MAX - 1}};
  const Bytes input = {1, 2, 3, 4, 5};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "after " << c.before << " bytes, length " << c.length);
    vex::ByteReader in(input);
    in.bytes(c.before);
    EXPECT_TRUE(in.bytes(c.length).empty());
    EXPECT_TRUE(in.failed());
    EXPECT_EQ(in.offset(), c.before);
    EXPECT_EQ(in.u8(), 0);  // a failed reader reads nothing more, even what is left
    EXPECT_EQ(in.offset(), c.before);
  }
}

TEST(ByteReaderTest, NumberCutShortReadsAsZero) {
  const Bytes input = {0x01, 0x02, 0x03};
  vex::ByteReader in(input);
  EXPECT_EQ(in.u32(), 0u);
  EXPECT_TRUE(in.failed());
  EXPECT_EQ(in.remaining(), 3u);
}

TEST(ByteWriterTest, WritesLittleEndianAndRefusesAFieldWithoutRoom) {
  uint8_t out[7] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  vex::ByteWriter writer(out);
  writer.u8(0x23);
  writer.u32(0xA1B2C3D4);
  EXPECT_FALSE(writer.failed());
  writer.u32(0x01020304);  // 2 bytes left: nothing written
  EXPECT_TRUE(writer.failed());
  writer.u8(0x55);  // nor after the failure
  EXPECT_EQ(Bytes(out, out + 7), (Bytes{0x23, 0xD4, 0xC3, 0xB2, 0xA1, 0xEE, 0xEE}));
  EXPECT_EQ(writer.offset(), 5u);
}

TEST(ByteIoTest, LittleEndianValueOfShortSpansFillsTheLowBytes) {
  EXPECT_EQ(vex::littleEndianValue(Bytes{}), 0u);
  EXPECT_EQ(vex::littleEndianValue(Bytes{0x34, 0x12}), 0x1234u);
  EXPECT_EQ(vex::littleEndianValue(Bytes{1, 2, 3, 4, 5, 6, 7, 0x88}), 0x8807060504030201u);
}

TEST(ServerCodecTest, EncodesTheLayoutByteForByte) {
  const Bytes expected = {3, 24,                    // class, command
                          0x11, 0, 0, 0,            // session id
                          5, 0, 0, 0,               // client id
                          2, 0, 0, 0,               // item count
                          11, 0, 0, 0,              // data length: 4 + 1 + 4 + 2
                          1, 0, 0, 0, 0xAB,         // item 0
                          2, 0, 0, 0, 0x00, 0xA4,   // item 1
                          '#'};
  EXPECT_EQ(probe::encode(3, 24, 5, {{0xAB}, {0x00, 0xA4}}, 0x11), expected);
}

Bytes withZeroLengthItem() {
  return {3, 25, 0, 0, 0, 0, 5, 0, 0, 0, 2, 0, 0, 0, 12, 0, 0, 0,
          4, 0, 0, 0, 0, 0, 0, 0,  // item 0: the result
          0, 0, 0, 0,              // item 1: no bytes
          '#'};
}

TEST(ServerCodecTest, DecodesAReplyAndKeepsBothRulesForEmptyItems) {
  probe::Message m;
  EXPECT_EQ(probe::decode(withZeroLengthItem(), m), "");
  EXPECT_EQ(m.messageClass, 3);
  EXPECT_EQ(m.command, 25);
  EXPECT_EQ(m.clientId, 5u);
  ASSERT_EQ(m.items.size(), 2u);
  EXPECT_EQ(m.items[0], (Bytes{0, 0, 0, 0}));
  EXPECT_TRUE(m.items[1].empty());

  EXPECT_EQ(probe::decode(withZeroLengthItem(), m, probe::EmptyItems::refused), "item 1 has length 0");
}

TEST(ServerCodecTest, RefusesMalformedReplies) {
  auto edited = [](size_t at, uint8_t value) {
    Bytes b = withZeroLengthItem();
    b[at] = value;
    return b;
  };
  Bytes cut = withZeroLengthItem();
  cut.resize(18);
  static const struct {
    const char* name;
    Bytes bytes;
    std::string problem;
  } cases[] = {
      {"shorter than a header", cut, "shorter than the 19-byte minimum (18 bytes)"},
      {"data length off by one", edited(14, 13), "data length field 13 but 12 bytes of items"},
      {"item runs past the end", edited(18, 9), "item 0 runs past the end"},
      {"count beyond the items", edited(10, 3), "item 2 has no room for its length"},
      {"count below the items", edited(10, 1), "bytes left after the last item"},
      {"no terminator", edited(30, '!'), "no '#' terminator"},
  };
  for (const auto& c : cases) {
    probe::Message m;
    EXPECT_EQ(probe::decode(c.bytes, m), c.problem) << c.name;
  }
}

}  // namespace
