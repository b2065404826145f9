// The registry's answers, the same on both platforms: the real registry under Windows (and
// Wine), the layer's own store on POSIX. One table of reads (what Windows' RegQueryValueEx
// answers for each size, null buffer and null size) through a key handle and in one step,
// and one of names that compare without regard to case.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/registry.h"
#include "tests/support/registry_sandbox.h"

namespace {

using os::Hive;

constexpr uint32_t kUntouched = 0xAAAAAAAA;
constexpr int kNull = -1;  // a null data buffer or size

struct OwnKey {
  os::RegistryKey key = nullptr;
  ~OwnKey() {
    if (key != nullptr) os::regCloseKey(key);
  }
};

class RegistryTest : public ::testing::Test {
 protected:
  vex::test::RegistrySandbox sandbox_;
};

TEST_F(RegistryTest, ReadsAnswerAsWindowsDoes) {
  const std::string path = std::string(vex::test::kProductKey) + "\\Answers";
  {
    OwnKey key;
    ASSERT_EQ(os::regCreateKey(Hive::CurrentUser, path.c_str(), os::KeySecurity::Default, key.key), 0u);
    const struct {
      const char* name;
      uint32_t type;
      std::string data;
    } values[] = {{"text", os::kRegSz, std::string("abc") + '\0'},
                  {"number", os::kRegDword, std::string("\x2A\0\0\0", 4)},
                  {"empty", os::kRegBinary, ""}};
    for (const auto& v : values)
      ASSERT_EQ(os::regSetValue(key.key, v.name, v.type, reinterpret_cast<const uint8_t*>(v.data.data()),
                                static_cast<uint32_t>(v.data.size())),
                0u);
  }
  static const struct {
    const char* name;
    bool wide;       // the W form (values of bytes only: the W form converts texts on Windows)
    int room;        // bytes of room, or kNull for a null buffer
    int size;        // the size given in, or kNull for a null size
    bool withType;
    uint32_t result;
    uint32_t sizeOut;  // kUntouched: not written
    uint32_t typeOut;
    const char* data;  // the bytes expected in the room, or null when not looked at
  } cases[] = {
      {"text", false, 64, 64, true, 0, 4, os::kRegSz, "abc\0"},
      {"text", false, 4, 4, true, 0, 4, os::kRegSz, "abc\0"},
      {"text", false, 3, 3, true, 234, 4, os::kRegSz, nullptr},
      {"text", false, 0, 0, true, 234, 4, os::kRegSz, nullptr},
      {"text", false, kNull, 7, true, 0, 4, os::kRegSz, nullptr},
      {"text", false, kNull, kNull, true, 0, kUntouched, os::kRegSz, nullptr},
      {"text", false, 64, kNull, true, 87, kUntouched, kUntouched, nullptr},
      {"text", false, 64, 64, false, 0, 4, kUntouched, "abc\0"},
      {"number", false, 4, 4, true, 0, 4, os::kRegDword, "\x2A\0\0\0"},
      {"number", true, 4, 4, true, 0, 4, os::kRegDword, "\x2A\0\0\0"},
      {"number", true, 2, 2, true, 234, 4, os::kRegDword, nullptr},
      {"number", true, kNull, 0, false, 0, 4, kUntouched, nullptr},
      {"empty", false, 0, 0, true, 0, 0, os::kRegBinary, nullptr},
      {"empty", true, kNull, 9, true, 0, 0, os::kRegBinary, nullptr},
      {"missing", false, 64, 64, true, 2, kUntouched, kUntouched, nullptr},
      {"missing", true, kNull, kNull, true, 2, kUntouched, kUntouched, nullptr},
      {"missing", false, 64, kNull, true, 87, kUntouched, kUntouched, nullptr},
  };
  const std::wstring widePath(path.begin(), path.end());
  for (const auto& c : cases) {
    for (const bool oneStep : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (c.wide ? " W" : " A") + " room " + std::to_string(c.room) +
                   " size " + std::to_string(c.size) + (oneStep ? ", regGetValue" : ", regQueryValue"));
      uint8_t room[64];
      std::memset(room, 0xCC, sizeof room);
      uint8_t* data = c.room == kNull ? nullptr : room;
      uint32_t sizeIn = c.size == kNull ? kUntouched : static_cast<uint32_t>(c.size);
      uint32_t* size = c.size == kNull ? nullptr : &sizeIn;
      uint32_t typeOut = kUntouched;
      uint32_t* type = c.withType ? &typeOut : nullptr;
      const std::wstring wideName(c.name, c.name + std::strlen(c.name));
      uint32_t result = 0;
      if (oneStep) {
        result = c.wide ? os::regGetValue(Hive::CurrentUser, widePath.c_str(), os::kKeyRead,
                                          wideName.c_str(), type, data, size)
                        : os::regGetValue(Hive::CurrentUser, path.c_str(), os::kKeyRead, c.name,
                                          type, data, size);
      } else {
        OwnKey key;
        ASSERT_EQ(os::regOpenKey(Hive::CurrentUser, path.c_str(), os::kKeyRead, key.key), 0u);
        result = c.wide ? os::regQueryValue(key.key, wideName.c_str(), type, data, size)
                        : os::regQueryValue(key.key, c.name, type, data, size);
      }
      EXPECT_EQ(result, c.result);
      if (c.size != kNull) {
        EXPECT_EQ(sizeIn, c.sizeOut == kUntouched ? static_cast<uint32_t>(c.size) : c.sizeOut);
      }
      EXPECT_EQ(typeOut, c.typeOut);
      if (c.data != nullptr) {
        EXPECT_EQ(std::string(reinterpret_cast<char*>(room), c.sizeOut), std::string(c.data, c.sizeOut));
      }
      if (c.result != 0 && c.result != 234 && data != nullptr) {
        EXPECT_EQ(room[0], 0xCC) << "the room is written on failure";
      }
    }
  }
}

// Key and value names compare without regard to case beyond ASCII, as the registry of
// Windows compares them. Only where its comparison and Unicode's simple case folding
// agree: Windows (and Wine) keep apart what the folding joins for a few characters (ς
// and Σ, ǅ and Ǆ, ſ and S, the Kelvin sign and k, ẞ and ß, letters beyond the BMP); the
// POSIX registry's own table is tested in registry_codec_test.cpp.
TEST_F(RegistryTest, NamesCompareWithoutRegardToCaseBeyondAscii) {
  static const struct {
    const wchar_t* stored;
    const wchar_t* asked;
    bool same;
  } cases[] = {
      {L"\u00C4rger", L"\u00E4RGER", true},                     // Ärger, äRGER
      {L"\u0391\u03B8\u03AE\u03BD\u03B1", L"\u0391\u0398\u0389\u039D\u0391", true},  // Αθήνα, ΑΘΉΝΑ
      {L"\u041F\u0440\u0438\u043C\u0435\u0440", L"\u043F\u0420\u0418\u041C\u0415\u0420", true},  // Пример
      {L"\u01C4", L"\u01C6", true},                             // Ǆ, ǆ
      {L"Stra\u00DFe", L"STRASSE", false},
      {L"\u00E9", L"e\u0301", false},                           // é, e + accent
      {L"\u00C4rger", L"Arger", false},
  };
  const std::string base = vex::test::kProductKey;
  const std::wstring wideBase(base.begin(), base.end());
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(index);
    const std::wstring parent = wideBase + L"\\Names" + std::to_wstring(index++);
    // Removed here by its wide name, whatever happens: the sandbox walks keys by narrow
    // names, which these have none of in every code page.
    struct RemoveAtEnd {
      const std::wstring& parent;
      const wchar_t* name;
      ~RemoveAtEnd() {
        OwnKey owner;
        if (os::regOpenKey(Hive::CurrentUser, parent.c_str(), os::kKeyAllAccess, owner.key) == 0)
          os::regDeleteKey(owner.key, name);
      }
    } removeAtEnd{parent, c.stored};
    const uint8_t one[4] = {1, 0, 0, 0};
    {
      OwnKey key;
      ASSERT_EQ(os::regCreateKey(Hive::CurrentUser, (parent + L"\\" + c.stored).c_str(),
                                 os::KeySecurity::Default, key.key),
                0u);
      ASSERT_EQ(os::regSetValue(key.key, c.stored, os::kRegDword, one, 4), 0u);
    }
    OwnKey asked;
    EXPECT_EQ(os::regOpenKey(Hive::CurrentUser, (parent + L"\\" + c.asked).c_str(), os::kKeyRead,
                             asked.key) == 0,
              c.same);
    uint32_t size = 4;
    uint8_t data[4];
    EXPECT_EQ(os::regGetValue(Hive::CurrentUser, (parent + L"\\" + c.stored).c_str(), os::kKeyRead,
                              c.asked, nullptr, data, size) == 0,
              c.same);
  }
}

}  // namespace
