// The failure form of an answer, byte by byte from the layout.
#include "channel/failure_form.h"

#include <gtest/gtest.h>

#include <vector>

#include "runtime/allocation.h"
#include "tests/hosts/wire.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(FailureFormTest, CarriesTheAnswersClassCommandAndClientWithTheResultAlone) {
  std::unique_ptr<CMessage> answer = newFailureAnswer(3, 23, 0x0105, 0x8010002F);
  ASSERT_NE(answer, nullptr);
  const SerializedMessage out = answer->serialize();
  Bytes expected = {3, 23, 0, 0, 0, 0,     // class, command, session id (below)
                    0x05, 0x01, 0, 0,      // client id
                    1, 0, 0, 0,            // one item
                    8, 0, 0, 0,            // data length
                    4, 0, 0, 0, 0x2F, 0x00, 0x10, 0x80, '#'};
  const uint32_t session = vex::test::ownSessionId();
  for (int i = 0; i < 4; ++i) expected[2 + i] = static_cast<uint8_t>(session >> (8 * i));
  EXPECT_EQ(Bytes(out.bytes.get(), out.bytes.get() + out.length), expected);
}

TEST(FailureFormTest, IsNullWhenItsItemCannotBeAllocated) {
  vex::failAllocations(0, 1);
  EXPECT_EQ(newFailureAnswer(3, 25, 7, 0x80100006), nullptr);
  vex::failAllocations(0, 0);
}

}  // namespace
