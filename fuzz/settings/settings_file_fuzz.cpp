// Arbitrary bytes as the settings files of both scopes, then the ten slots of the file
// backend as the input's tail directs. Besides crashes, leaks and undefined behaviour it
// stops when a file on disk is anything but its former content or a whole new settings
// document: reads and refused writes leave the files byte for byte (but for the user store,
// which is made in a missing or empty user file), a write leaves a file that opens again,
// and no temporary file stays behind.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/xml/fuzz_support.h"
#include "platform/files.h"
#include "settings/file_db.h"

namespace {

namespace fs = std::filesystem;

const fs::path& folder() {
  static const fs::path path = [] {
    fs::path made = fs::temp_directory_path() / ("vex-settings-fuzz-" + processTag());
    fs::create_directories(made);
    return made;
  }();
  return path;
}

std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string("\xff<missing>", 10);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void check(bool condition) {
  if (!condition) std::abort();
}

bool opens(const fs::path& path) {
  CVexFileDb db(L"", path.wstring());
  return db.keyExists(1, VexKeyPath(""), 0);
}

std::string nameFrom(FuzzedDataProvider& input) {
  static const char* const kNames[] = {"",  "K", "A", "A\\B", "v", "Quillon", "a_b (x)",
                                       "K\\", "my value", "x[2]", "1a", "a<b"};
  const size_t pick = input.ConsumeIntegralInRange<size_t>(0, std::size(kNames));
  return pick < std::size(kNames) ? kNames[pick] : input.ConsumeRandomLengthString(12);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  pinCodePageFor(input.ConsumeIntegral<uint8_t>());
  const std::string document = input.ConsumeRandomLengthString(4096);
  const fs::path user = folder() / "user.xml", machine = folder() / "machine.xml";
  fs::remove(user);
  os::FileError error;
  os::writeWholeFile(machine.wstring(), document, error);
  if (input.ConsumeBool()) os::writeWholeFile(user.wstring(), document, error);
  CVexFileDb::forgetUserStoreReady();

  {
    CVexFileDb db(user.wstring(), machine.wstring());
    bool open = false;
    for (int step = 0; step < 24 && input.remaining_bytes() > 0; ++step) {
      const std::string userBefore = contentOf(user), machineBefore = contentOf(machine);
      const bool userOpened = opens(user), machineOpened = opens(machine);
      const uint8_t scope = input.ConsumeBool() ? 0 : 1;
      const std::string key = nameFrom(input), name = nameFrom(input);
      bool mayWrite = false;
      uint32_t result = 1;
      std::string text;
      std::vector<std::string> values, names;
      uint32_t number = 0, type = 0;
      switch (input.ConsumeIntegralInRange(0, 9)) {
        case 0: open = db.openKey(scope, VexKeyPath(key), 0) != nullptr || open; break;
        case 1: db.queryValue(scope, key, 0, name, input.ConsumeBool() ? &type : nullptr, text); break;
        case 2: db.queryNumber(scope, VexKeyPath(key), 0, VexKeyPath(name), number); break;
        case 3: result = db.createKey(scope, VexKeyPath(key), false); mayWrite = true; break;
        case 4: result = db.deleteKey(scope, VexKeyPath(key), VexKeyPath(name), 0); mayWrite = true; break;
        case 5: {
          const uint32_t valueType = input.ConsumeIntegralInRange<uint32_t>(0, 5);
          result = db.setValue(scope, VexKeyPath(key), VexKeyPath(name), 0, valueType,
                               input.ConsumeRandomLengthString(32));
          mayWrite = true;
          break;
        }
        case 6:
          db.closeKey(nullptr);
          mayWrite = open;
          result = 0;
          open = false;
          break;
        case 7: db.keyExists(scope, VexKeyPath(key), 0); break;
        case 8: db.enumSubKeys(scope, key, name, values, input.ConsumeBool(), names); break;
        case 9: db.ensureUserStore(); break;
      }
      // Only a write that went through and was not held back by an open document may
      // change a file, and then into one that opens again.
      const bool written = mayWrite && result == 0 && !open;
      for (const auto& [path, before, opened] :
           {std::tuple{user, userBefore, userOpened}, std::tuple{machine, machineBefore, machineOpened}}) {
        const std::string after = contentOf(path);
        if (after == before) continue;
        // The user store is made where its file is missing, and filled where it is empty.
        const bool userStoreMade =
            path == user && (before == std::string("\xff<missing>", 10) || before.empty()) &&
            after == "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n<Quillon/>\r\n";
        check(userStoreMade || (written && opened && opens(path)));
      }
      // No temporary file stays behind; the writers' lock files ("<file>.lock") do.
      for (const fs::directory_entry& entry : fs::directory_iterator(folder())) {
        const std::string found = entry.path().string();
        check(found == user.string() || found == machine.string() ||
              found == user.string() + ".lock" || found == machine.string() + ".lock");
      }
    }
  }
  os::pinAnsiCodePage(0);
  return 0;
}
