// CMessage wire format: expected bytes are written out by hand from the format.
#include <gtest/gtest.h>

#include <vector>

#include "channel/message.h"
#include "platform/process.h"
#include "runtime/allocation.h"
#include "runtime/exceptions.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const SerializedMessage& m) { return Bytes(m.bytes.get(), m.bytes.get() + m.length); }

uint32_t ownSessionId() {
  uint32_t session = 0;
  os::sessionIdOfProcess(os::currentProcessId(), session);
  return session;
}

void putU32(Bytes& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

struct AllocationsWork {
  ~AllocationsWork() { vex::failAllocations(0, 0); }
};

TEST(Message, EmptyReplyIsNineteenBytes) {
  CMessage empty(1, 1, 0);
  ASSERT_TRUE(empty.isValid());
  Bytes expected = {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '#'};
  putU32(expected, 2, ownSessionId());
  EXPECT_EQ(bytesOf(empty.serialize()), expected);
}

TEST(Message, ThreeItemsSerialiseByHandAndParseBack) {
  CMessage m(3, 27, 0x01020304);
  ASSERT_TRUE(m.addData(4, "\x00\x00\x00\x00"));
  ASSERT_TRUE(m.addData(8, "\x11\x22\x33\x44\x55\x66\x77\x88"));
  ASSERT_TRUE(m.addData(3, "abc"));
  const SerializedMessage wire = m.serialize();

  Bytes expected = {3, 27, 0, 0, 0, 0, 4, 3, 2, 1, 3, 0, 0, 0, 27, 0, 0, 0,
                    4, 0, 0, 0, 0, 0, 0, 0,
                    8, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                    3, 0, 0, 0, 'a', 'b', 'c', '#'};
  putU32(expected, 2, ownSessionId());
  ASSERT_EQ(wire.length, 46u);
  EXPECT_EQ(bytesOf(wire), expected);

  CMessage parsed(wire.bytes.get(), wire.length);
  EXPECT_EQ(parsed.getClass(), 3);
  EXPECT_EQ(parsed.getCommand(), 27);
  EXPECT_EQ(parsed.getSessionId(), ownSessionId());
  EXPECT_EQ(parsed.getClientId(), 0x01020304u);
  ASSERT_EQ(parsed.getDataCount(), 3u);
  EXPECT_EQ(Bytes(parsed.getData(1), parsed.getData(1) + parsed.getDataLength(1)),
            Bytes({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
  EXPECT_EQ(parsed.getDataLength(2), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(parsed.getData(2)), 3), "abc");
}

// One 2-byte item "hi" for client 5, as the server would send it.
Bytes twoByteItem() {
  return {3, 30, 9, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0, 6, 0, 0, 0, 2, 0, 0, 0, 'h', 'i', '#'};
}

TEST(Message, ParsesDespiteWrongDataLengthOrTerminator) {
  Bytes wrongLength = twoByteItem();
  wrongLength[14] = 0xEE;
  Bytes noTerminator = twoByteItem();
  noTerminator.pop_back();
  Bytes otherTerminator = twoByteItem();
  otherTerminator.back() = 0;
  for (const Bytes& wire : {wrongLength, noTerminator, otherTerminator}) {
    CMessage m(wire.data(), wire.size());
    ASSERT_EQ(m.getDataCount(), 1u);
    EXPECT_EQ(m.getDataLength(0), 2u);
    EXPECT_EQ(m.getClientId(), 5u);
    EXPECT_EQ(m.getSessionId(), 9u);
  }
}

TEST(Message, ZeroLengthItemIsSkippedAndLaterItemsMoveUp) {
  const Bytes wire = {3, 24, 0, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0,
                      1, 0, 0, 0, 'a', 0, 0, 0, 0, 1, 0, 0, 0, 'b', '#'};
  CMessage m(wire.data(), wire.size());
  ASSERT_EQ(m.getDataCount(), 2u);
  EXPECT_EQ(m.getData(0)[0], 'a');
  EXPECT_EQ(m.getData(1)[0], 'b');
}

TEST(Message, TruncatedOrOverlongDeliveriesYieldNoMessage) {
  const Bytes whole = twoByteItem();
  const struct {
    const char* what;
    size_t length;
  } cuts[] = {
      {"nothing", 0},
      {"inside the header", 10},
      {"header without the count's last byte", 13},
      {"header only", 18},
      {"inside the item length", 20},
      {"inside the data", 23},
  };
  for (const auto& cut : cuts) {
    EXPECT_THROW(CMessage(whole.data(), cut.length), CInvalidParameterException) << cut.what;
  }

  Bytes hugeCount = whole;
  putU32(hugeCount, 10, 0xFFFFFFFF);
  EXPECT_THROW(CMessage(hugeCount.data(), hugeCount.size()), CInvalidParameterException);
  Bytes hugeItem = whole;
  putU32(hugeItem, 18, 0xFFFFFFF0);
  EXPECT_THROW(CMessage(hugeItem.data(), hugeItem.size()), CInvalidParameterException);
  EXPECT_THROW(CMessage(nullptr, 25), CInvalidParameterException);
}

TEST(Message, HeaderOnlyDeliveryWithNoItemsParses) {
  const Bytes wire = {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  CMessage m(wire.data(), wire.size());
  EXPECT_EQ(m.getDataCount(), 0u);
}

TEST(Message, ItemIndexOutOfRangeRaises) {
  CMessage m(3, 25, 1);
  EXPECT_THROW(m.getData(0), CInvalidParameterException);
  EXPECT_THROW(m.getDataLength(0), CInvalidParameterException);
  m.addData(1, "x");
  EXPECT_NO_THROW(m.getData(0));
  EXPECT_THROW(m.getData(1), CInvalidParameterException);
}

TEST(Message, AddDataRefusesEmptyItems) {
  CMessage m(3, 25, 1);
  EXPECT_FALSE(m.addData(0, "x"));
  EXPECT_EQ(m.getDataCount(), 0u);
}

TEST(Message, AllocationFailuresAreReportedNotCrashed) {
  AllocationsWork restore;
  CMessage m(3, 25, 1);
  vex::failAllocations(0, 1);
  EXPECT_FALSE(m.addData(3, "abc"));
  EXPECT_EQ(m.getDataCount(), 0u);

  ASSERT_TRUE(m.addData(3, "abc"));
  vex::failAllocations(0, 1);
  EXPECT_THROW(m.serialize(), CMemoryException);

  const Bytes wire = twoByteItem();
  vex::failAllocations(0, 1);
  EXPECT_THROW(CMessage(wire.data(), wire.size()), CMemoryException);
}

// Where a message ends, from its items: written out by hand, fed whole or a byte at a
// time; the data-length field (offset 14) holds a wrong value throughout.
TEST(MessageExtent, EndIsFoundFromTheItemsWhateverTheDataLengthField) {
  const Bytes header0 = {3, 24, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0};
  Bytes empty = header0;
  empty.push_back('#');
  Bytes items = header0;  // three items: 2 bytes, 0 bytes, 1 byte; 18 + 6 + 4 + 5 + 1 = 34
  items[10] = 3;
  items.insert(items.end(), {2, 0, 0, 0, 0xA1, 0xA2, 0, 0, 0, 0, 1, 0, 0, 0, 0xB1, '#'});
  static const struct {
    const char* name;
    const Bytes* message;
    size_t extra;  // bytes of another message after it
  } cases[] = {
      {"no items", &empty, 0},
      {"no items, more after it", &empty, 6},
      {"three items, one empty", &items, 0},
      {"three items, more after it", &items, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes fed = *c.message;
    fed.insert(fed.end(), c.extra, 0x5A);
    MessageExtent whole;
    EXPECT_EQ(whole.take(fed), c.message->size());
    EXPECT_TRUE(whole.complete());
    EXPECT_EQ(whole.leastLength(), c.message->size());

    MessageExtent bytewise;
    for (size_t i = 0; i + 1 < c.message->size(); ++i) {
      ASSERT_EQ(bytewise.take({&fed[i], 1}), 1u) << i;
      ASSERT_FALSE(bytewise.complete()) << i;
      EXPECT_LE(bytewise.leastLength(), c.message->size()) << i;
    }
    EXPECT_EQ(bytewise.take({fed.data() + c.message->size() - 1, fed.size() - c.message->size() + 1}), 1u);
    EXPECT_TRUE(bytewise.complete());
    EXPECT_EQ(bytewise.taken(), c.message->size());
  }
}

// The least length grows with what the counts and lengths promise, so that a message too
// long to keep is known as soon as its fields say so.
TEST(MessageExtent, LeastLengthIsWhatTheFieldsPromise) {
  Bytes header(18, 0);
  putU32(header, 10, 0xFFFFFFFF);
  MessageExtent manyItems;
  manyItems.take(header);
  EXPECT_EQ(manyItems.leastLength(), 18 + 4 * uint64_t{0xFFFFFFFF} + 1);

  putU32(header, 10, 2);
  MessageExtent longItem;
  longItem.take(header);
  EXPECT_EQ(longItem.leastLength(), 18u + 4 + 4 + 1);
  const Bytes length = {0, 0, 0x10, 0};  // 1 MiB
  longItem.take(length);
  EXPECT_EQ(longItem.leastLength(), 18u + 4 + (1u << 20) + 4 + 1);
  EXPECT_EQ(longItem.taken(), 22u);
}

}  // namespace
