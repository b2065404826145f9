// The registry on POSIX: key handles and the calls (platform/registry.h). Each hive is one
// text file in registry-export form: platform/posix/registry_codec.h reads and writes the
// text, platform/posix/registry_store.h finds, trusts, reads and replaces the files.
#include "platform/registry.h"

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/registry_codec.h"
#include "platform/posix/registry_store.h"
#include "platform/utf.h"

namespace os {
namespace {

using namespace posix::registry;

constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorKeyDeleted = 1018;

}  // namespace

struct RegistryKeyObject {
  Hive hive;
  std::string path;  // normalised, as the caller gave it
  std::string foldedPath;
  uint32_t access;
  Snapshot snapshot;  // the store as last read; checked before every use
};

namespace {

bool canWrite(const RegistryKeyObject& key) { return (key.access & kKeyWrite & ~0x20000u) != 0; }
bool canRead(const RegistryKeyObject& key) { return (key.access & kKeyRead & ~0x20000u) != 0; }

// The key as the store holds it now: the snapshot is read again when the file changed.
uint32_t currentKeyOf(RegistryKey key, const Key*& found) {
  if (key == nullptr) return kErrorInvalidHandle;
  if (!stillCurrent(key->hive, key->snapshot)) {
    const uint32_t result = readSnapshot(key->hive, key->snapshot);
    if (result != kErrorSuccess) return result;
  }
  const auto it = key->snapshot.store->keys.find(key->foldedPath);
  if (it == key->snapshot.store->keys.end()) return kErrorKeyDeleted;
  found = &it->second;
  return kErrorSuccess;
}

uint32_t newKey(Hive hive, const std::string& path, uint32_t access, RegistryKey& key) {
  auto* opened = new (std::nothrow) RegistryKeyObject{hive, path, folded(path), access, {}};
  if (opened == nullptr) return kErrorNotEnoughMemory;
  const Key* found = nullptr;
  const uint32_t result = currentKeyOf(opened, found);
  if (result != kErrorSuccess) {
    delete opened;
    return result == kErrorKeyDeleted ? kErrorFileNotFound : result;
  }
  key = opened;
  return kErrorSuccess;
}

// Every opening reads the store's file again.
uint32_t openKey(Hive hive, std::string_view path, uint32_t access, RegistryKey& key) {
  try {
    std::string normalised;
    if (!normalisePath(path, normalised)) return kErrorFileNotFound;
    return newKey(hive, normalised, access, key);
  } catch (const std::bad_alloc&) {
    return kErrorNotEnoughMemory;
  }
}

// Everything that can fail is checked before the store is changed: a failing call leaves
// the store as it was.
uint32_t createKey(Hive hive, std::string_view path, RegistryKey& key) {
  try {
    std::string normalised;
    if (!normalisePath(path, normalised) || !writableName(normalised))
      return kErrorInvalidParameter;
    std::unique_ptr<RegistryKeyObject> created(new (std::nothrow) RegistryKeyObject{
        hive, normalised, folded(normalised), kKeyAllAccess, {}});
    if (created == nullptr) return kErrorNotEnoughMemory;
    uint32_t result = changeStore(hive, [&](Store& store, bool& changed) {
      changed = store.add(normalised);
      return kErrorSuccess;
    });
    if (result != kErrorSuccess) return result;
    const Key* found = nullptr;
    result = currentKeyOf(created.get(), found);
    // Only another writer deleting the key at once can make it missing here.
    if (result != kErrorSuccess) return result == kErrorKeyDeleted ? kErrorFileNotFound : result;
    key = created.release();
    return kErrorSuccess;
  } catch (const std::bad_alloc&) {
    return kErrorNotEnoughMemory;
  }
}

// A value's answer as Windows gives it (platform/registry.h).
uint32_t answerValue(uint32_t valueType, std::string_view stored, uint32_t* type, uint8_t* data,
                     uint32_t* size) {
  const auto bytes = static_cast<uint32_t>(stored.size());
  uint32_t result = kErrorSuccess;
  if (data != nullptr) {
    if (*size < bytes)
      result = kErrorMoreData;
    else
      std::memcpy(data, stored.data(), bytes);
  }
  if (size != nullptr) *size = bytes;
  if (type != nullptr) *type = valueType;
  return result;
}

uint32_t queryValue(RegistryKey key, std::string_view name, uint32_t* type, uint8_t* data,
                    uint32_t* size) {
  if (data != nullptr && size == nullptr) return kErrorInvalidParameter;
  if (key == nullptr) return kErrorInvalidHandle;
  if (!canRead(*key)) return kErrorAccessDenied;
  const Key* found = nullptr;
  const uint32_t result = currentKeyOf(key, found);
  if (result != kErrorSuccess) return result;
  const Value* value = findValue(const_cast<Key&>(*found), name);
  if (value == nullptr) return kErrorFileNotFound;
  return answerValue(value->type, value->data, type, data, size);
}

// One value read straight from the store's file, without a key handle: the answers of
// openKey, queryValue and closing the key, from one look at the file. The value goes
// from where the store's reads keep it into the caller's buffer, with nothing made on the
// way (the trace writer reads its file name so for every record).
uint32_t getValue(Hive hive, std::string_view path, uint32_t access, std::string_view name,
                  uint32_t* type, uint8_t* data, uint32_t* size) {
  struct Answer final : FoundValueAnswer {
    Answer(uint32_t a, uint32_t* t, uint8_t* d, uint32_t* s)
        : access(a), type(t), data(d), size(s) {}
    uint32_t take(const ValueInText& found) override {
      if (!found.keyExists) return kErrorFileNotFound;
      if (data != nullptr && size == nullptr) return kErrorInvalidParameter;
      if ((access & kKeyRead & ~0x20000u) == 0) return kErrorAccessDenied;
      if (!found.found) return kErrorFileNotFound;
      return answerValue(found.value.type, found.value.data, type, data, size);
    }
    uint32_t access;
    uint32_t* type;
    uint8_t* data;
    uint32_t* size;
  };
  try {
    std::string_view normalised;
    if (!normalisePath(path, normalised)) return kErrorFileNotFound;
    Answer answer(access, type, data, size);
    return findStoreValue(hive, normalised, name, answer);
  } catch (const std::bad_alloc&) {
    return kErrorNotEnoughMemory;
  }
}

uint32_t setValue(RegistryKey key, std::string_view name, uint32_t type, const uint8_t* data,
                  uint32_t size) {
  if (key == nullptr) return kErrorInvalidHandle;
  if (!canWrite(*key)) return kErrorAccessDenied;
  if (data == nullptr && size != 0) return 998;  // ERROR_NOACCESS
  if (!writableName(name)) return kErrorInvalidParameter;
  try {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    return changeStore(key->hive, [&](Store& store, bool& changed) {
      Key* target = store.find(key->foldedPath);
      if (target == nullptr) return kErrorKeyDeleted;
      Value* value = findValue(*target, name);
      if (value == nullptr) {
        target->values.push_back(Value{std::string(name), type, bytes});
      } else {
        value->type = type;
        value->data = bytes;
      }
      changed = true;
      return kErrorSuccess;
    });
  } catch (const std::bad_alloc&) {
    return kErrorNotEnoughMemory;
  }
}

uint32_t deleteKey(RegistryKey key, std::string_view name) {
  if (key == nullptr) return kErrorInvalidHandle;
  try {
    std::string relative;
    if (name.empty() || !normalisePath(name, relative)) return kErrorFileNotFound;
    const std::string full = key->path.empty() ? relative : key->path + '\\' + relative;
    return changeStore(key->hive, [&](Store& store, bool& changed) {
      const std::string foldedFull = folded(full);
      if (store.find(foldedFull) == nullptr) return kErrorFileNotFound;
      // As the registry answers: a key with sub-keys is not deleted, "access denied".
      if (!store.subKeys(foldedFull).empty()) return kErrorAccessDenied;
      store.keys.erase(foldedFull);
      changed = true;
      return kErrorSuccess;
    });
  } catch (const std::bad_alloc&) {
    return kErrorNotEnoughMemory;
  }
}

// The calls in their narrow and wide forms: one template gives `call` the names as the
// store's UTF-8 (narrow names as they are, wide ones converted; a null name is empty).
class Utf8Name {
 public:
  explicit Utf8Name(const char* name) : view_(name != nullptr ? name : "") {}
  // What is no character becomes U+FFFD (platform/utf.h).
  explicit Utf8Name(const wchar_t* name) {
    if (name != nullptr) os::utf::wideToUtf8(name, converted_);
    view_ = converted_;
  }
  Utf8Name(const Utf8Name&) = delete;
  Utf8Name& operator=(const Utf8Name&) = delete;
  std::string_view view() const { return view_; }

 private:
  std::string converted_;
  std::string_view view_;
};

template <typename Call, typename... Names>
uint32_t withUtf8Names(Call call, const Names*... names) {
  try {
    return call(Utf8Name(names).view()...);
  } catch (const std::bad_alloc&) {
    return kErrorNotEnoughMemory;
  }
}

template <typename Char>
uint32_t openKeyNamed(Hive hive, const Char* path, uint32_t access, RegistryKey& key) {
  return withUtf8Names([&](std::string_view utf8Path) { return openKey(hive, utf8Path, access, key); },
                       path);
}

template <typename Char>
uint32_t createKeyNamed(Hive hive, const Char* path, RegistryKey& key) {
  return withUtf8Names([&](std::string_view utf8Path) { return createKey(hive, utf8Path, key); },
                       path);
}

template <typename Char>
uint32_t queryValueNamed(RegistryKey key, const Char* name, uint32_t* type, uint8_t* data,
                         uint32_t* size) {
  return withUtf8Names(
      [&](std::string_view utf8Name) { return queryValue(key, utf8Name, type, data, size); }, name);
}

template <typename Char>
uint32_t getValueNamed(Hive hive, const Char* path, uint32_t access, const Char* name,
                       uint32_t* type, uint8_t* data, uint32_t* size) {
  return withUtf8Names(
      [&](std::string_view utf8Path, std::string_view utf8Name) {
        return getValue(hive, utf8Path, access, utf8Name, type, data, size);
      },
      path, name);
}

template <typename Char>
uint32_t setValueNamed(RegistryKey key, const Char* name, uint32_t type, const uint8_t* data,
                       uint32_t size) {
  return withUtf8Names(
      [&](std::string_view utf8Name) { return setValue(key, utf8Name, type, data, size); }, name);
}

template <typename Char>
uint32_t deleteKeyNamed(RegistryKey key, const Char* name) {
  return withUtf8Names([&](std::string_view utf8Name) { return deleteKey(key, utf8Name); }, name);
}

}  // namespace

uint32_t regOpenKey(Hive hive, const char* path, uint32_t access, RegistryKey& key) {
  return openKeyNamed(hive, path, access, key);
}
uint32_t regOpenKey(Hive hive, const wchar_t* path, uint32_t access, RegistryKey& key) {
  return openKeyNamed(hive, path, access, key);
}

uint32_t regCreateKey(Hive hive, const char* path, KeySecurity, RegistryKey& key) {
  return createKeyNamed(hive, path, key);
}
uint32_t regCreateKey(Hive hive, const wchar_t* path, KeySecurity, RegistryKey& key) {
  return createKeyNamed(hive, path, key);
}

uint32_t regQueryValue(RegistryKey key, const char* name, uint32_t* type, uint8_t* data,
                       uint32_t* size) {
  return queryValueNamed(key, name, type, data, size);
}
uint32_t regQueryValue(RegistryKey key, const wchar_t* name, uint32_t* type, uint8_t* data,
                       uint32_t* size) {
  return queryValueNamed(key, name, type, data, size);
}

uint32_t regGetValue(Hive hive, const char* path, uint32_t access, const char* name,
                     uint32_t* type, uint8_t* data, uint32_t* size) {
  return getValueNamed(hive, path, access, name, type, data, size);
}
uint32_t regGetValue(Hive hive, const wchar_t* path, uint32_t access, const wchar_t* name,
                     uint32_t* type, uint8_t* data, uint32_t* size) {
  return getValueNamed(hive, path, access, name, type, data, size);
}

uint64_t registryReads(Hive hive) { return storeReads(hive); }

uint32_t regSetValue(RegistryKey key, const char* name, uint32_t type, const uint8_t* data,
                     uint32_t size) {
  return setValueNamed(key, name, type, data, size);
}
uint32_t regSetValue(RegistryKey key, const wchar_t* name, uint32_t type, const uint8_t* data,
                     uint32_t size) {
  return setValueNamed(key, name, type, data, size);
}

uint32_t regDeleteKey(RegistryKey key, const char* name) { return deleteKeyNamed(key, name); }
uint32_t regDeleteKey(RegistryKey key, const wchar_t* name) { return deleteKeyNamed(key, name); }

uint32_t regEnumKey(RegistryKey key, uint32_t index, char* name, uint32_t& nameSize) {
  try {
    const Key* found = nullptr;
    const uint32_t result = currentKeyOf(key, found);
    if (result != kErrorSuccess) return result;
    const std::vector<const Key*> subKeys = key->snapshot.store->subKeys(key->foldedPath);
    if (index >= subKeys.size()) return kErrorNoMoreItems;
    const std::string& path = subKeys[index]->path;
    const std::string_view leaf = std::string_view(path).substr(path.rfind('\\') + 1);
    if (leaf.size() + 1 > nameSize) return kErrorMoreData;
    std::memcpy(name, leaf.data(), leaf.size());
    name[leaf.size()] = '\0';
    nameSize = static_cast<uint32_t>(leaf.size());
    return kErrorSuccess;
  } catch (const std::bad_alloc&) {
    return kErrorNotEnoughMemory;
  }
}

uint32_t regCloseKey(RegistryKey key) {
  if (key == nullptr) return kErrorInvalidHandle;
  delete key;
  return kErrorSuccess;
}

uint32_t regKeyAccessList(RegistryKey, std::vector<RegistryAccessEntry>&) {
  return kErrorNotSupported;
}

bool runningUnderWine() { return false; }

}  // namespace os
