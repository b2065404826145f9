// The text of a registry store on POSIX (platform/registry.h describes the format): the
// store's image, its parsing from the export text and its writing back. Only text in and
// text out, no files: platform/posix/registry_store.h reads and replaces those, and the
// fuzz target fuzz/platform drives this part alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace os::posix::registry {

struct Value {
  std::string name;
  uint32_t type = kRegNone;
  std::string data;
};

struct Key {
  std::string path;  // as first written, components separated by "\"
  std::vector<Value> values;
};

// How the store compares key and value names, as the Windows registry does without regard
// to case: by Unicode's simple case folding (platform/posix/case_folding.h), with ASCII
// letters in upper case so that sorting folded names gives the registry's order for
// them; bytes that are no UTF-8 compare as they are. `folded` is the form that compares
// equal exactly when sameName does.
std::string folded(std::string_view text);
bool sameName(std::string_view a, std::string_view b);

// Keys by folded path; the hive's root is the empty path and always present. A path's
// parent is always present too. Sorting by the folded path gives the enumeration order.
struct Store {
  std::map<std::string, Key, std::less<>> keys{{"", Key{}}};
  bool fullyUnderstood = true;

  Key* find(const std::string& foldedPath) {
    auto it = keys.find(foldedPath);
    return it == keys.end() ? nullptr : &it->second;
  }
  // Adds the key and its missing ancestors; answers whether anything was added.
  bool add(const std::string& path) {
    const size_t before = keys.size();
    size_t unbounded = SIZE_MAX;
    addWithin(path, unbounded);
    return keys.size() != before;
  }
  // Adds the key and its missing ancestors as long as the path bytes they take stay
  // within `budget` (which they use up); answers whether the key is there afterwards. The
  // ancestors are looked at from the deepest on, so that a key under ancestors already
  // there costs one look, however deep it is.
  bool addWithin(const std::string& path, size_t& budget);
  // The direct sub-keys of a key, in enumeration order.
  std::vector<const Key*> subKeys(const std::string& foldedPath) const {
    std::vector<const Key*> result;
    const std::string prefix = foldedPath.empty() ? std::string() : foldedPath + '\\';
    for (auto it = keys.lower_bound(prefix); it != keys.end(); ++it) {
      if (it->first.compare(0, prefix.size(), prefix) != 0) break;
      if (it->first.size() == prefix.size()) continue;  // the root itself
      if (it->first.find('\\', prefix.size()) == std::string::npos) result.push_back(&it->second);
    }
    return result;
  }
};

Value* findValue(Key& key, std::string_view name);

// "HKEY_CURRENT_USER" or "HKEY_LOCAL_MACHINE".
std::string_view hiveName(Hive hive);

// Checks a key path given by a caller and gives it without a trailing "\". Like the
// registry: no leading "\", no empty name inside, names of at most 255 bytes.
bool normalisePath(std::string_view path, std::string& normalised);
// The same as a part of `path`.
bool normalisePath(std::string_view path, std::string_view& normalised);

// Whether a key or value name may be written into the store: its lines hold one key
// section or one value each, so a line break in a name would end the line and lose the
// key or value (and leave a store that is never rewritten).
bool writableName(std::string_view name);

// The image of a hive's export text. Lines it cannot read are skipped and leave
// `fullyUnderstood` false.
Store parseStore(std::string_view text, Hive hive);

// What the store's text says about one value of one key, read without building the whole
// image: the same answers as parseStore and a lookup in its result.
struct ValueInText {
  bool keyExists = false;
  bool found = false;
  Value value;
};
ValueInText findValueInText(std::string_view text, Hive hive, std::string_view keyPath,
                            std::string_view name);

// The export text of a store, which parseStore reads back as the same keys and values.
std::string printStore(const Store& store, Hive hive);

// A store is an export in its 8-bit form; one in UTF-16 (with its byte-order mark) is
// refused as unreadable, 1015 (kErrorRegistryCorrupt); else 0.
uint32_t checkStoreText(std::string_view text);

}  // namespace os::posix::registry
