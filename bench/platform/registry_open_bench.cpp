// Opening a key of a POSIX registry store as large as a read takes (8 MiB), which reads
// and parses the whole store:
//   registry_open_ms: one key opening, median of 9, on a store whose one key holds all
//                     of its values (about 280,000);
//   registry_open_keys_ms: the same on a store of as many keys with a few values each.
// Reading such a store was quadratic in the values of one key: half an hour at the cap.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "tests/support/environment.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kCap = 8u << 20;

std::string oneKeyOfManyValues() {
  std::string text = "REGEDIT4\n\n[HKEY_CURRENT_USER\\SOFTWARE\\Many]\n";
  for (size_t i = 0; text.size() < kCap - 64; ++i)
    text += "\"value" + std::to_string(i) + "\"=dword:" + std::to_string(10000000 + i) + "\n";
  return text;
}

std::string manyKeys() {
  std::string text = "REGEDIT4\n";
  for (size_t i = 0; text.size() < kCap - 256; ++i)
    text += "\n[HKEY_CURRENT_USER\\SOFTWARE\\Vendor\\Key" + std::to_string(i) +
            "]\n\"Name\"=\"value\"\n\"n\"=dword:0000002a\n";
  return text;
}

double medianOpenMs(const fs::path& store, const std::string& text, const char* keyPath) {
  { std::ofstream(store, std::ios::binary | std::ios::trunc) << text; }
  std::vector<double> samples;
  for (int i = 0; i < 9; ++i) {
    const auto start = std::chrono::steady_clock::now();
    os::RegistryKey key = nullptr;
    const uint32_t result = os::regOpenKey(os::Hive::CurrentUser, keyPath, os::kKeyRead, key);
    const auto end = std::chrono::steady_clock::now();
    if (result != os::kErrorSuccess) {
      std::fprintf(stderr, "opening %s failed: %u\n", keyPath, result);
      std::exit(1);
    }
    os::regCloseKey(key);
    samples.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

}  // namespace

int main() {
  const fs::path folder = fs::temp_directory_path() / ("vex-bench-registry-" + std::to_string(std::rand()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all);
  const fs::path store = folder / "user.reg";
  vex::test::setEnvironment("VEX_REGISTRY_USER_FILE", store.string().c_str());
  std::printf("registry_open_ms: %.1f\n", medianOpenMs(store, oneKeyOfManyValues(), "SOFTWARE\\Many"));
  std::printf("registry_open_keys_ms: %.1f\n", medianOpenMs(store, manyKeys(), "SOFTWARE\\Vendor"));
  fs::remove_all(folder);
  return 0;
}
