// The table of 32-bit wire values for wide PC/SC handles: values that fit are kept,
// wide ones (also with equal low halves) get distinct values, and a value the table did
// not give out, or gave out for the other kind, is unknown.
#include "platform/pcsc_handles.h"

#include <gtest/gtest.h>

namespace {

using os::pcsc::HandleTable;

constexpr uint64_t kWide = 0x500000000ull;

TEST(PcscHandles, HandlesThatFitKeepTheirValueWideOnesGetDistinctValues) {
  HandleTable table;
  const uint32_t small = table.addContext(0x1000);
  const uint32_t wide = table.addContext(kWide | 0x1000);       // same low half as `small`
  const uint32_t otherWide = table.addContext(2 * kWide | 0x1000);
  EXPECT_EQ(small, 0x1000u);
  EXPECT_NE(wide, 0u);
  EXPECT_NE(wide, small);
  EXPECT_NE(otherWide, wide);
  EXPECT_NE(otherWide, small);

  static const struct {
    uint32_t wire;
    uint64_t native;
  } cases[] = {{0x1000, 0x1000}, {wide, kWide | 0x1000}, {otherWide, 2 * kWide | 0x1000}};
  for (const auto& c : cases) {
    uint64_t native = 0;
    EXPECT_TRUE(table.findContext(c.wire, native)) << std::hex << c.wire;
    EXPECT_EQ(native, c.native);
  }
}

TEST(PcscHandles, AFittingHandleWhoseValueIsTakenGetsAnother) {
  HandleTable table;
  const uint32_t wide = table.addContext(kWide);
  const uint32_t fitting = table.addContext(wide);  // a native handle equal to that value
  EXPECT_NE(fitting, wide);
  EXPECT_NE(fitting, 0u);
  uint64_t native = 0;
  ASSERT_TRUE(table.findContext(wide, native));
  EXPECT_EQ(native, kWide);
  ASSERT_TRUE(table.findContext(fitting, native));
  EXPECT_EQ(native, uint64_t{wide});
  EXPECT_NE(table.addContext(0), 0u);  // 0 is never a wire value
}

TEST(PcscHandles, UnknownValuesAndTheOtherKindAreNotFound) {
  HandleTable table;
  const uint32_t context = table.addContext(kWide | 7);
  const uint32_t card = table.addCard(kWide | 8, context);
  ASSERT_NE(card, 0u);
  uint64_t native = 0;
  EXPECT_TRUE(table.findCard(card, native));
  EXPECT_EQ(native, kWide | 8);

  static const struct {
    const char* what;
    uint32_t wire;
    bool asCard;
  } cases[] = {
      {"never given out", 0x12345678, false},
      {"zero", 0, false},
      {"the low half of the wide context", 7, false},
      {"a card used as a context", card, false},
      {"a context used as a card", context, true},
      {"never given out, as a card", 0x12345678, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    native = 0x99;
    EXPECT_FALSE(c.asCard ? table.findCard(c.wire, native) : table.findContext(c.wire, native));
    EXPECT_EQ(native, 0x99u);  // untouched
  }
  EXPECT_EQ(table.addCard(kWide | 9, 0x12345678), 0u);  // no such context
  EXPECT_EQ(table.addCard(kWide | 9, card), 0u);        // a card owns no cards
}

TEST(PcscHandles, RemovingAContextRemovesItsCardsOnly) {
  HandleTable table;
  const uint32_t first = table.addContext(kWide | 1);
  const uint32_t second = table.addContext(kWide | 2);
  const uint32_t firstCard = table.addCard(kWide | 3, first);
  const uint32_t secondCard = table.addCard(kWide | 4, second);
  const uint32_t removedCard = table.addCard(kWide | 5, second);

  table.removeCard(removedCard);
  table.removeCard(second);  // not a card: ignored
  table.removeContext(first);
  table.removeContext(secondCard);  // not a context: ignored

  uint64_t native = 0;
  EXPECT_FALSE(table.findContext(first, native));
  EXPECT_FALSE(table.findCard(firstCard, native));
  EXPECT_FALSE(table.findCard(removedCard, native));
  EXPECT_TRUE(table.findContext(second, native));
  EXPECT_TRUE(table.findCard(secondCard, native));
  EXPECT_EQ(native, kWide | 4);

  // A released value may be given out again, to another handle.
  const uint32_t again = table.addContext(kWide | 6);
  ASSERT_TRUE(table.findContext(again, native));
  EXPECT_EQ(native, kWide | 6);
}

}  // namespace
