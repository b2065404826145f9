#include "settings/registry_db.h"

#include <new>
#include <string_view>

namespace {

constexpr char kBaseKeyPath[] = "SOFTWARE\\Halvern Card Systems\\Quillon Client\\";
constexpr wchar_t kWideBaseKeyPath[] = L"SOFTWARE\\Halvern Card Systems\\Quillon Client\\";
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorFilenameExcedRange = 206;
constexpr size_t kNameBufferBytes = 260;

os::Hive hiveOf(uint8_t scope) {
  return scope == vex::kUserScope ? os::Hive::CurrentUser : os::Hive::LocalMachine;
}

// Closes a key this operation opened for itself, on every path out.
class OwnKey {
 public:
  OwnKey() = default;
  ~OwnKey() {
    if (key != nullptr) os::regCloseKey(key);
  }
  OwnKey(const OwnKey&) = delete;
  OwnKey& operator=(const OwnKey&) = delete;
  os::RegistryKey key = nullptr;
};

}  // namespace

bool vexRegistryDb::userKeysCreated = false;

vexRegistryDb::vexRegistryDb(const std::wstring& path)
    : baseKeyPath(kBaseKeyPath), wideBaseKeyPath(path.empty() ? kWideBaseKeyPath : path) {}

vexRegistryDb::~vexRegistryDb() {
  if (enumKey != nullptr && enumKey != currentKey) os::regCloseKey(enumKey);
  if (currentKey != nullptr) os::regCloseKey(currentKey);
}

void vexRegistryDb::forgetUserKeysCreated() { userKeysCreated = false; }

uint32_t vexRegistryDb::openFullPath(uint8_t scope, const VexKeyPath& keyPath, uint32_t access,
                                     os::RegistryKey& key) const {
  if (keyPath.wide)
    return os::regOpenKey(hiveOf(scope), (wideBaseKeyPath + keyPath.wideText).c_str(), access,
                          key);
  return os::regOpenKey(hiveOf(scope), (baseKeyPath + keyPath.narrowText).c_str(), access, key);
}

VexKeyHandle vexRegistryDb::openKey(uint8_t scope, const VexKeyPath& keyPath, uint32_t access) {
  try {
    os::RegistryKey key = nullptr;
    if (openFullPath(scope, keyPath, access, key) != vex::kSuccess) return nullptr;
    if (currentKey != nullptr && currentKey != key) closeKey(currentKey);
    currentKey = key;
    return key;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

namespace {

// The bytes of a value as read: all of them as stored (a text keeps its terminating
// zero), except that one zero byte reads as the empty text.
std::string_view valueBytes(const uint8_t* data, uint32_t size) {
  if (size == 1 && data[0] == 0) return {};
  return {reinterpret_cast<const char*>(data), size};
}

// Outputs untouched on failure.
uint32_t readValue(os::RegistryKey key, const std::string& valueName, uint32_t* type,
                   std::string& text) {
  uint32_t size = 0;
  uint32_t result = os::regQueryValue(key, valueName.c_str(), nullptr, nullptr, size);
  if (result != vex::kSuccess) return result;
  std::string bytes(size, '\0');
  uint32_t valueType = 0;
  result = os::regQueryValue(key, valueName.c_str(), &valueType,
                             reinterpret_cast<uint8_t*>(bytes.data()), size);
  if (result != vex::kSuccess) return result;
  text = valueBytes(reinterpret_cast<const uint8_t*>(bytes.data()), size);
  if (type != nullptr) *type = valueType;
  return vex::kSuccess;
}

// The same for a key this read opens for itself, in one step: the value usually fits the
// buffer here, so the store is looked at once and nothing is allocated but what `text`
// lacks room for (the trace writer reads its file name so for every record); a larger
// value is read again at its size.
uint32_t getValue(os::Hive hive, const char* keyPath, uint32_t access,
                  const std::string& valueName, uint32_t* type, std::string& text) {
  uint8_t buffer[512];
  uint32_t size = sizeof buffer;
  uint32_t valueType = 0;
  uint32_t result =
      os::regGetValue(hive, keyPath, access, valueName.c_str(), &valueType, buffer, size);
  if (result == vex::kSuccess) {
    text = valueBytes(buffer, size);
  } else if (result == os::kErrorMoreData) {
    std::string bytes(size, '\0');
    result = os::regGetValue(hive, keyPath, access, valueName.c_str(), &valueType,
                             reinterpret_cast<uint8_t*>(bytes.data()), size);
    if (result != vex::kSuccess) return result;
    text = valueBytes(reinterpret_cast<const uint8_t*>(bytes.data()), size);
  } else {
    return result;
  }
  if (type != nullptr) *type = valueType;
  return vex::kSuccess;
}

}  // namespace

uint32_t vexRegistryDb::queryValue(uint8_t scope, const std::string& keyPath, uint32_t access,
                                   const std::string& valueName, uint32_t* type,
                                   std::string& text) {
  try {
    if (currentKey != nullptr) return readValue(currentKey, valueName, type, text);
    // The base key itself (the trace lookup's) needs no path put together.
    if (keyPath.empty())
      return getValue(hiveOf(scope), baseKeyPath.c_str(), access, valueName, type, text);
    return getValue(hiveOf(scope), (baseKeyPath + keyPath).c_str(), access, valueName, type, text);
  } catch (const std::bad_alloc&) {
    return kErrorNotEnoughMemory;
  }
}

uint32_t vexRegistryDb::queryNumber(uint8_t scope, const VexKeyPath& keyPath, uint32_t access,
                                    const VexKeyPath& valueName, uint32_t& number) {
  number = 0;
  try {
    OwnKey own;
    os::RegistryKey key = currentKey;
    if (key == nullptr) {
      const uint32_t opened = openFullPath(scope, keyPath, access, own.key);
      if (opened != vex::kSuccess) return opened;
      key = own.key;
    }
    uint32_t size = 0;
    uint32_t result =
        keyPath.wide
            ? os::regQueryValue(key, valueName.wideText.c_str(), nullptr, nullptr, size)
            : os::regQueryValue(key, valueName.narrowText.c_str(), nullptr, nullptr, size);
    if (result != vex::kSuccess) return result;
    if (size == 0) return keyPath.wide ? vex::kSuccess : vex::kErrorFileNotFound;
    std::string bytes(size, '\0');
    auto* data = reinterpret_cast<uint8_t*>(bytes.data());
    result = keyPath.wide ? os::regQueryValue(key, valueName.wideText.c_str(), nullptr, data, size)
                          : os::regQueryValue(key, valueName.narrowText.c_str(), nullptr, data, size);
    if (result != vex::kSuccess) return result;
    if (size >= 4)
      number = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
               static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
    return vex::kSuccess;
  } catch (const std::bad_alloc&) {
    return kErrorNotEnoughMemory;
  }
}

uint32_t vexRegistryDb::createKeyPath(uint8_t scope, const VexKeyPath& keyPath, bool relative,
                                      bool withSecurity) {
  try {
    const os::KeySecurity security =
        withSecurity ? os::KeySecurity::AdminsAndSystemOnly : os::KeySecurity::Default;
    os::RegistryKey key = nullptr;
    uint32_t result;
    if (keyPath.wide) {
      const std::wstring path = relative ? wideBaseKeyPath + keyPath.wideText : keyPath.wideText;
      result = os::regCreateKey(hiveOf(scope), path.c_str(), security, key);
    } else {
      const std::string path = relative ? baseKeyPath + keyPath.narrowText : keyPath.narrowText;
      result = os::regCreateKey(hiveOf(scope), path.c_str(), security, key);
    }
    if (result == vex::kSuccess) os::regCloseKey(key);
    return result;
  } catch (const std::bad_alloc&) {
    return kErrorNotEnoughMemory;
  }
}

uint32_t vexRegistryDb::createKey(uint8_t scope, const VexKeyPath& keyPath, bool withSecurity) {
  return createKeyPath(scope, keyPath, true, withSecurity);
}

uint32_t vexRegistryDb::deleteKey(uint8_t scope, const VexKeyPath& keyPath,
                                  const VexKeyPath& subKeyName, uint32_t access) {
  try {
    OwnKey own;
    const uint32_t opened = openFullPath(scope, keyPath, access, own.key);
    if (opened != vex::kSuccess) return opened;
    return keyPath.wide ? os::regDeleteKey(own.key, subKeyName.wideText.c_str())
                        : os::regDeleteKey(own.key, subKeyName.narrowText.c_str());
  } catch (const std::bad_alloc&) {
    return kErrorNotEnoughMemory;
  }
}

uint32_t vexRegistryDb::setValue(uint8_t scope, const VexKeyPath& keyPath,
                                 const VexKeyPath& valueName, uint32_t access, uint32_t type,
                                 const std::string& data) {
  try {
    // The value name's form decides the form of every call here.
    VexKeyPath path = keyPath;
    path.wide = valueName.wide;
    OwnKey own;
    const uint32_t opened = openFullPath(scope, path, access == 0 ? vex::kKeyWrite : access, own.key);
    if (opened != vex::kSuccess) return opened;
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    const auto size = static_cast<uint32_t>(data.size());
    return valueName.wide ? os::regSetValue(own.key, valueName.wideText.c_str(), type, bytes, size)
                          : os::regSetValue(own.key, valueName.narrowText.c_str(), type, bytes, size);
  } catch (const std::bad_alloc&) {
    return kErrorNotEnoughMemory;
  }
}

uint32_t vexRegistryDb::closeKey(VexKeyHandle handle) {
  const auto key = static_cast<os::RegistryKey>(handle);
  if (key == nullptr || (key != currentKey && key != enumKey)) return vex::kSuccess;
  const uint32_t result = os::regCloseKey(key);
  if (key == currentKey) currentKey = nullptr;
  if (key == enumKey) enumKey = nullptr;
  return result;
}

bool vexRegistryDb::keyExists(uint8_t scope, const VexKeyPath& keyPath, uint32_t access) {
  try {
    OwnKey own;
    return openFullPath(scope, keyPath, access, own.key) == vex::kSuccess;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

uint32_t vexRegistryDb::enumSubKeys(uint8_t scope, const std::string& keyPath,
                                    const std::string& valueName,
                                    std::vector<std::string>& values, bool collectNames,
                                    std::vector<std::string>& names) {
  // The buffer holds the key path, "\" and a sub-key name with its zero: a path of 258 bytes
  // or more leaves no room for even a one-character name.
  if (keyPath.size() + 3 > kNameBufferBytes) return kErrorFilenameExcedRange;
  char buffer[kNameBufferBytes];
  keyPath.copy(buffer, keyPath.size());
  size_t nameStart = keyPath.size();
  if (!keyPath.empty()) buffer[nameStart++] = '\\';  // the base key's sub-keys need no "\"

  try {
    if (os::regOpenKey(hiveOf(scope), (baseKeyPath + keyPath).c_str(), vex::kKeyRead, enumKey) !=
        vex::kSuccess) {
      enumKey = nullptr;
      return vex::kSuccess;
    }
    for (uint32_t index = 0;; ++index) {
      uint32_t room = static_cast<uint32_t>(kNameBufferBytes - nameStart);
      if (os::regEnumKey(enumKey, index, buffer + nameStart, room) != vex::kSuccess) break;
      const std::string subKeyPath(buffer, nameStart + room);
      // Each sub-key is opened here: a key kept by openKey must not answer for it.
      OwnKey subKey;
      std::string text;
      if (os::regOpenKey(hiveOf(scope), (baseKeyPath + subKeyPath).c_str(), vex::kKeyRead,
                         subKey.key) != vex::kSuccess ||
          readValue(subKey.key, valueName, nullptr, text) != vex::kSuccess)
        continue;
      values.push_back(std::move(text));
      if (collectNames) names.push_back(std::string(buffer + nameStart, room) + '\0');
    }
    closeKey(enumKey);
    return vex::kSuccess;
  } catch (const std::bad_alloc&) {
    if (enumKey != nullptr) closeKey(enumKey);
    values.clear();
    if (collectNames) names.clear();
    return vex::kErrorGenFailure;
  }
}

bool vexRegistryDb::ensureUserStore() {
  if (userKeysCreated) return true;
  if (createKeyPath(vex::kUserScope, VexKeyPath("SOFTWARE\\Halvern Card Systems"), false, false) !=
      vex::kSuccess)
    return false;
  if (createKeyPath(vex::kUserScope, VexKeyPath("SOFTWARE\\Halvern Card Systems\\Quillon Client"),
                    false, false) != vex::kSuccess)
    return false;
  userKeysCreated = true;
  return true;
}
