// The one replacement policy of every Unicode conversion: each ill-formed piece of input
// becomes one U+FFFD, the count says so, and every user of the module sees the same.
#include <gtest/gtest.h>

#include <string>

#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/utf.h"

namespace {

// UTF-8 inputs and the UTF-16 they decode to, with the number of replacements: each
// maximal ill-formed subpart is one U+FFFD.
const struct {
  const char* name;
  std::string bytes;
  std::u16string text;
  size_t replaced;
} kUtf8Cases[] = {
    {"ascii and two- to four-byte forms", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
     u"a\u00E9\u20AC\U0001F600", 0},
    {"continuation without lead", "\x80" "b", u"\uFFFD" u"b", 1},
    {"lead byte never used", "\xFF" "b", u"\uFFFD" u"b", 1},
    {"overlong two-byte form", "\xC0\x80", u"\uFFFD\uFFFD", 2},
    {"overlong three-byte form", "\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD", 3},
    {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", 3},
    {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", 4},
    {"cut three-byte form then text", "\xE2\x82" "x", u"\uFFFD" u"x", 1},
    {"cut at the end", "a\xF0\x9F\x98", u"a\uFFFD", 1},
};

TEST(Utf, Utf8DecodesEachIllFormedSubpartToOneReplacement) {
  for (const auto& c : kUtf8Cases) {
    std::u16string text;
    EXPECT_EQ(os::utf::utf8ToUtf16(c.bytes, text), c.replaced) << c.name;
    EXPECT_EQ(text, c.text) << c.name;
    // The scan agrees with the decoder: valid exactly when nothing is replaced.
    EXPECT_EQ(os::utf::scanUtf8(c.bytes).valid, c.replaced == 0) << c.name;
    // Code page 65001 and paths built from UTF-8 convert alike.
    std::u16string viaCodePage;
    ASSERT_TRUE(os::multiByteToWide(os::kCodePageUtf8, c.bytes, viaCodePage)) << c.name;
    EXPECT_EQ(viaCodePage, c.text) << c.name;
    std::u16string path;
    os::utf::wideToUtf16(os::widePathFromUtf8(c.bytes), path);
    EXPECT_EQ(path, c.text) << c.name;
  }
}

TEST(Utf, ScanTellsACutSequenceFromABrokenOne) {
  EXPECT_TRUE(os::utf::scanUtf8("a\xE2\x82").endedInsideSequence);
  EXPECT_FALSE(os::utf::scanUtf8("a\xE2x").endedInsideSequence);
  EXPECT_EQ(os::utf::scanUtf8("\xC3\xA9" "a\xE2\x82\xAC").multiByteSequences, 2u);
}

TEST(Utf, EncodersReplaceWhatIsNoScalarValue) {
  const std::u16string lone = {u'x', char16_t(0xD800), u'y', char16_t(0xDC00)};
  std::string utf8;
  EXPECT_EQ(os::utf::utf16ToUtf8(lone, utf8), 2u);
  EXPECT_EQ(utf8, "x\xEF\xBF\xBDy\xEF\xBF\xBD");
  bool lost = false;
  std::string viaCodePage;
  ASSERT_TRUE(os::wideToMultiByte(os::kCodePageUtf8, lone, viaCodePage, &lost));
  EXPECT_EQ(viaCodePage, utf8);
  EXPECT_TRUE(lost);

  std::string utf32;
  EXPECT_EQ(os::utf::utf16ToUtf32Le(lone, utf32), 2u);
  EXPECT_EQ(utf32, std::string("x\0\0\0\xFD\xFF\0\0y\0\0\0\xFD\xFF\0\0", 16));
  std::u16string back;
  EXPECT_EQ(os::utf::utf32LeToUtf16(std::string("\0\xD8\0\0\0\0\x11\0A\0\0\0", 12), back), 2u);
  EXPECT_EQ(back, u"\uFFFD\uFFFD" u"A");

  std::u16string pair;
  EXPECT_EQ(os::utf::appendUtf16(pair, 0x1F600), 0u);
  EXPECT_EQ(pair, u"\U0001F600");
}

TEST(Utf, WideTextRoundTripsAndReplacesUnpairedSurrogates) {
  std::wstring wide;
  EXPECT_EQ(os::utf::utf16ToWide(u"a\U0001F600", wide), 0u);
  std::u16string back;
  EXPECT_EQ(os::utf::wideToUtf16(wide, back), 0u);
  EXPECT_EQ(back, u"a\U0001F600");
  wide.clear();
  EXPECT_EQ(os::utf::utf16ToWide(std::u16string{char16_t(0xDBFF), u'z'}, wide), 1u);
  std::string utf8;
  EXPECT_EQ(os::utf::wideToUtf8(wide, utf8), 0u);
  EXPECT_EQ(utf8, "\xEF\xBF\xBDz");
}

}  // namespace
