// The POSIX registry's store text: how names compare (as the Windows registry compares
// them, without regard to case by Unicode's simple case folding) and the reading of a
// store as large as reads take.
#include <gtest/gtest.h>

#include <string>

#include "platform/posix/case_folding.h"
#include "platform/posix/registry_codec.h"

namespace {

using namespace os::posix::registry;
using os::Hive;

TEST(RegistryCodecTest, NamesCompareBySimpleCaseFolding) {
  static const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"TraceFileLogName", "tracefilelogname", true},
      {"useSysDef", "useSysDeg", false},
      {"ab", "abc", false},
      {"", "", true},
      {"\xC3\x84rger", "\xC3\xA4RGER", true},                           // Ärger, äRGER
      {"\xC3\x84rger", "Arger", false},
      {"\xCE\xA3\xCE\xAF\xCF\x83\xCF\x85\xCF\x86\xCE\xBF\xCF\x82",      // Σίσυφος
       "\xCE\xA3\xCE\x8A\xCE\xA3\xCE\xA5\xCE\xA6\xCE\x9F\xCE\xA3", true},  // ΣΊΣΥΦΟΣ
      {"\xCF\x82", "\xCE\xA3", true},                                   // ς, Σ
      {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80",              // Пример
       "\xD0\xBF\xD0\xA0\xD0\x98\xD0\x9C\xD0\x95\xD0\xA0", true},      // пРИМЕР
      {"\xC5\xBF", "S", true},                      // ſ folds to s: lengths differ
      {"x\xE2\x84\xAAy", "XKY", true},              // the Kelvin sign folds to k
      {"Stra\xC3\x9F" "e", "STRASSE", false},       // ß is one character, never "ss"
      {"\xE1\xBA\x9E", "\xC3\x9F", true},           // ẞ, ß (status S)
      {"\xC4\xB0", "i", false},                     // İ has no simple folding
      {"\xC4\xB1", "I", false},                     // nor has ı
      {"\xC7\x85", "\xC7\x86", true},               // ǅ, ǆ
      {"\xC7\x84", "\xC7\x85", true},               // Ǆ, ǅ
      {"\xE1\x8E\xA0", "\xEA\xAD\xB0", true},       // Cherokee Ꭰ, ꭰ
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", true},  // Deseret 𐐀, 𐐨 (outside the BMP)
      {"\xC3\xA9", "e\xCC\x81", false},             // é and e + accent: no normalisation
      {"a\xFF", "A\xFF", true},                     // bytes that are no UTF-8 stay bytes
      {"a\xFF", "a\xFE", false},
      {"\xC3", "\xC3\xA4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(sameName(c.a, c.b), c.same);
    EXPECT_EQ(sameName(c.b, c.a), c.same);
    EXPECT_EQ(folded(c.a) == folded(c.b), c.same);
  }
}

TEST(RegistryCodecTest, FoldingTableMapsWhatUnicodeMaps) {
  static const struct {
    char32_t from;
    char32_t to;
  } cases[] = {
      {U'A', U'a'},       {U'a', U'a'},       {0x00C0, 0x00E0}, {0x00DF, 0x00DF},
      {0x0100, 0x0101},   {0x0101, 0x0101},   {0x0130, 0x0130}, {0x017F, U's'},
      {0x0345, 0x03B9},   {0x03C2, 0x03C3},   {0x1E9E, 0x00DF}, {0x1F88, 0x1F80},
      {0x212A, U'k'},     {0x2126, 0x03C9},   {0xFF21, 0xFF41}, {0xAB70, 0x13A0},
      {0x10400, 0x10428}, {0x1E921, 0x1E943}, {0x10FFFF, 0x10FFFF},
  };
  for (const auto& c : cases)
    EXPECT_EQ(static_cast<uint32_t>(os::posix::simpleCaseFold(c.from)), static_cast<uint32_t>(c.to))
        << std::hex << static_cast<uint32_t>(c.from);
}

TEST(RegistryCodecTest, KeysAndValuesAreFoundByFoldedNames) {
  const std::string text =
      "REGEDIT4\n"
      "[HKEY_CURRENT_USER\\Stra\xC3\x9F" "e\\\xC5\xBFub]\n"  // Straße\ſub
      "\"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80\"=\"one\"\n"  // Пример
      "\"\xD0\xBF\xD0\xA0\xD0\x98\xD0\x9C\xD0\x95\xD0\xA0\"=\"two\"\n";  // пРИМЕР: the same
  const Store store = parseStore(text, Hive::CurrentUser);
  ASSERT_NE(store.keys.find(folded("STRA\xC3\x9F" "E\\SUB")), store.keys.end());
  ASSERT_NE(store.keys.find(folded("stra\xC3\x9F" "e")), store.keys.end());
  const Key& key = store.keys.at(folded("STRA\xC3\x9F" "E\\SUB"));
  ASSERT_EQ(key.values.size(), 1u);
  EXPECT_EQ(key.values[0].data, std::string("two") + '\0');

  // The single-value read agrees, also for the ancestor that has no section of its own.
  const ValueInText value = findValueInText(text, Hive::CurrentUser, "STRA\xC3\x9F" "E\\SUB",
                                            "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80");
  EXPECT_TRUE(value.found);
  EXPECT_EQ(value.value.data, std::string("two") + '\0');
  EXPECT_TRUE(findValueInText(text, Hive::CurrentUser, "STRA\xC3\x9F" "E", "x").keyExists);
  EXPECT_FALSE(findValueInText(text, Hive::CurrentUser, "STRASSE", "x").keyExists);
}

// One key holding every value of a store at the most a read takes (8 MiB): read whole, a
// later line of a name replacing the earlier one in its place. Looking each line's name up
// among the values read so far took about half an hour for such a store.
TEST(RegistryCodecTest, AStoreAtTheCapWithAllValuesInOneKeyIsReadWhole) {
  constexpr size_t kCap = 8u << 20;
  std::string text = "REGEDIT4\n[HKEY_CURRENT_USER\\Many]\n\"Value0\"=\"first\"\n";
  size_t count = 0;
  while (text.size() < kCap - 64) {
    text += "\"value" + std::to_string(count) + "\"=dword:" + std::to_string(10000000 + count) + "\n";
    ++count;
  }
  text += "\"VALUE0\"=\"last\"\n";
  const Store store = parseStore(text, Hive::CurrentUser);
  EXPECT_TRUE(store.fullyUnderstood);
  const Key& key = store.keys.at(folded("Many"));
  ASSERT_EQ(key.values.size(), count);
  EXPECT_EQ(key.values[0].name, "VALUE0");
  EXPECT_EQ(key.values[0].data, std::string("last") + '\0');
  EXPECT_EQ(key.values[count - 1].name, "value" + std::to_string(count - 1));
  EXPECT_GT(count, 250000u);
}

}  // namespace
