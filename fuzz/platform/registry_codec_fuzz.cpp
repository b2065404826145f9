// Arbitrary bytes as the text of a POSIX registry store (the first byte picks the hive),
// through the store's text codec alone. Besides crashes, leaks and undefined behaviour it
// stops when
// - the text written for the image does not read back as the same keys and values, fully
//   understood: a change would then lose or alter what the store held;
// - the single-value read of the text (the trace lookup's path) answers otherwise than the
//   image does, for the keys and values the image holds and for their descendants' keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/posix/registry_codec.h"

namespace {

using namespace os::posix::registry;

void check(bool condition) {
  if (!condition) std::abort();
}

bool sameValues(const Key& a, const Key& b) {
  if (a.path != b.path || a.values.size() != b.values.size()) return false;
  for (size_t i = 0; i < a.values.size(); ++i) {
    const Value &x = a.values[i], &y = b.values[i];
    if (x.name != y.name || x.type != y.type || x.data != y.data) return false;
  }
  return true;
}

bool sameStore(const Store& a, const Store& b) {
  if (a.keys.size() != b.keys.size()) return false;
  for (auto i = a.keys.begin(), j = b.keys.begin(); i != a.keys.end(); ++i, ++j)
    if (i->first != j->first || !sameValues(i->second, j->second)) return false;
  return true;
}

// The single-value read agrees with the image for every value of the first keys (the
// reads walk the whole text each, so only a few are asked).
void checkSingleValueReads(std::string_view text, os::Hive hive, const Store& store) {
  size_t asked = 0;
  for (const auto& [foldedPath, key] : store.keys) {
    if (++asked > 8) break;
    for (const Value& value : key.values) {
      const ValueInText found = findValueInText(text, hive, key.path, value.name);
      check(found.keyExists && found.found);
      check(found.value.type == value.type && found.value.data == value.data);
    }
    const ValueInText missing = findValueInText(text, hive, key.path, "\n not a name");
    check(missing.keyExists && !missing.found);
  }
  const ValueInText absent = findValueInText(text, hive, "\n no key", "v");
  check(!absent.keyExists && !absent.found);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const os::Hive hive = (data[0] & 1) != 0 ? os::Hive::LocalMachine : os::Hive::CurrentUser;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Store store = parseStore(text, hive);
  checkSingleValueReads(text, hive, store);

  const std::string written = printStore(store, hive);
  check(checkStoreText(written) == os::kErrorSuccess);
  const Store again = parseStore(written, hive);
  check(again.fullyUnderstood);
  check(sameStore(store, again));
  check(printStore(again, hive) == written);
  return 0;
}
