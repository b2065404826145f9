#include "platform/registry.h"

#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/win32/win32.h"

namespace os {
namespace {

HKEY rootOf(Hive hive) {
  return hive == Hive::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
}

HKEY toWin32(RegistryKey key) { return reinterpret_cast<HKEY>(key); }
RegistryKey fromWin32(HKEY key) { return reinterpret_cast<RegistryKey>(key); }

// Administrators and SYSTEM full control, Everyone read, for one new key (not inherited by
// its sub-keys). Owns what it builds; `attributes()` is null when building failed.
class KeySecurityAttributes {
 public:
  KeySecurityAttributes() {
    SID_IDENTIFIER_AUTHORITY worldAuthority = SECURITY_WORLD_SID_AUTHORITY;
    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    if (!AllocateAndInitializeSid(&worldAuthority, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0,
                                  &everyone_) ||
        !AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                  DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &administrators_) ||
        !AllocateAndInitializeSid(&ntAuthority, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0,
                                  0, &system_))
      return;

    EXPLICIT_ACCESS_W entries[3] = {};
    const struct {
      PSID sid;
      TRUSTEE_TYPE type;
      DWORD access;
    } grants[3] = {{administrators_, TRUSTEE_IS_GROUP, KEY_ALL_ACCESS},
                   {system_, TRUSTEE_IS_USER, KEY_ALL_ACCESS},
                   {everyone_, TRUSTEE_IS_WELL_KNOWN_GROUP, KEY_READ}};
    for (int i = 0; i < 3; ++i) {
      entries[i].grfAccessPermissions = grants[i].access;
      entries[i].grfAccessMode = SET_ACCESS;
      entries[i].grfInheritance = NO_INHERITANCE;
      entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
      entries[i].Trustee.TrusteeType = grants[i].type;
      entries[i].Trustee.ptstrName = static_cast<LPWSTR>(grants[i].sid);
    }
    if (SetEntriesInAclW(3, entries, nullptr, &acl_) != ERROR_SUCCESS) {
      acl_ = nullptr;
      return;
    }
    descriptor_ = static_cast<PSECURITY_DESCRIPTOR>(LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH));
    if (descriptor_ == nullptr ||
        !InitializeSecurityDescriptor(descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(descriptor_, TRUE, acl_, FALSE))
      return;
    attributes_ = {sizeof(SECURITY_ATTRIBUTES), descriptor_, FALSE};
    ready_ = true;
  }
  ~KeySecurityAttributes() {
    if (everyone_ != nullptr) FreeSid(everyone_);
    if (administrators_ != nullptr) FreeSid(administrators_);
    if (system_ != nullptr) FreeSid(system_);
    if (acl_ != nullptr) LocalFree(acl_);
    if (descriptor_ != nullptr) LocalFree(descriptor_);
  }
  KeySecurityAttributes(const KeySecurityAttributes&) = delete;
  KeySecurityAttributes& operator=(const KeySecurityAttributes&) = delete;

  SECURITY_ATTRIBUTES* attributes() { return ready_ ? &attributes_ : nullptr; }

 private:
  PSID everyone_ = nullptr;
  PSID administrators_ = nullptr;
  PSID system_ = nullptr;
  PACL acl_ = nullptr;
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
  bool ready_ = false;
};

template <typename Char, typename CreateCall>
uint32_t createKey(Hive hive, const Char* path, KeySecurity security, RegistryKey& key,
                   CreateCall create) {
  SECURITY_ATTRIBUTES* attributes = nullptr;
  KeySecurityAttributes restricted;
  if (security == KeySecurity::AdminsAndSystemOnly) {
    attributes = restricted.attributes();
    if (attributes == nullptr) return kErrorGenFailure;
  }
  HKEY created = nullptr;
  const LONG result = create(rootOf(hive), path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                             KEY_ALL_ACCESS, attributes, &created, nullptr);
  if (result == ERROR_SUCCESS) key = fromWin32(created);
  return static_cast<uint32_t>(result);
}

}  // namespace

uint32_t regOpenKey(Hive hive, const char* path, uint32_t access, RegistryKey& key) {
  HKEY opened = nullptr;
  const LONG result = RegOpenKeyExA(rootOf(hive), path, 0, access, &opened);
  if (result == ERROR_SUCCESS) key = fromWin32(opened);
  return static_cast<uint32_t>(result);
}

uint32_t regOpenKey(Hive hive, const wchar_t* path, uint32_t access, RegistryKey& key) {
  HKEY opened = nullptr;
  const LONG result = RegOpenKeyExW(rootOf(hive), path, 0, access, &opened);
  if (result == ERROR_SUCCESS) key = fromWin32(opened);
  return static_cast<uint32_t>(result);
}

uint32_t regCreateKey(Hive hive, const char* path, KeySecurity security, RegistryKey& key) {
  return createKey(hive, path, security, key, &RegCreateKeyExA);
}

uint32_t regCreateKey(Hive hive, const wchar_t* path, KeySecurity security, RegistryKey& key) {
  return createKey(hive, path, security, key, &RegCreateKeyExW);
}

namespace {

// RegQueryValueEx's answer as it comes: on 234 too, type and size are given back.
template <typename Char, typename QueryCall>
uint32_t queryValue(HKEY key, const Char* name, uint32_t* type, uint8_t* data, uint32_t* size,
                    QueryCall query) {
  DWORD valueType = 0;
  DWORD valueSize = size != nullptr ? *size : 0;
  const LONG result =
      query(key, name, nullptr, &valueType, data, size != nullptr ? &valueSize : nullptr);
  if (result == ERROR_SUCCESS || result == ERROR_MORE_DATA) {
    if (size != nullptr) *size = valueSize;
    if (type != nullptr) *type = valueType;
  }
  return static_cast<uint32_t>(result);
}

}  // namespace

uint32_t regQueryValue(RegistryKey key, const char* name, uint32_t* type, uint8_t* data,
                       uint32_t* size) {
  return queryValue(toWin32(key), name, type, data, size, &RegQueryValueExA);
}

uint32_t regQueryValue(RegistryKey key, const wchar_t* name, uint32_t* type, uint8_t* data,
                       uint32_t* size) {
  return queryValue(toWin32(key), name, type, data, size, &RegQueryValueExW);
}

namespace {

// Single-value reads keep the key they read open, with the registry's change notification
// armed on it (RegNotifyChangeKeyValue with an event: a value set, added or removed, a
// sub-key added or removed, or the key renamed signals it) and on each key above it up to
// the hive's root (a sub-key of it added, removed or renamed: how the key itself or a key
// on its path is deleted or renamed shows, which Wine tells only the parent's watchers of).
// While no event is signalled, nothing that the read depends on can have changed since the
// notifications were armed, which was before the last read: that read's answer stands,
// and the read costs one wait of no time on the events. When one is signalled, the keys
// are opened and watched again first, then the value is read. A key that cannot be opened
// or watched is read directly every time (open, query, close).
constexpr int kMaxWatchedLevels = 8;

// What a kept key's read holds besides handles; on the heap, so that the kept keys stay
// plain data with a constant initialiser, usable from first load to the last static
// destructor of the library.
template <typename Char>
struct WatchedText {
  std::basic_string<Char> path;
  std::basic_string<Char> name;  // of the value last read
  std::vector<BYTE> data;
};

template <typename Char>
struct WatchedKey {
  bool inUse = false;
  uint32_t access = 0;
  int levels = 0;
  HKEY keys[kMaxWatchedLevels] = {};  // the key itself, then the keys above it
  HANDLE changed[kMaxWatchedLevels] = {};  // auto-reset, one per key
  // The last answer read through the key since the notifications were armed.
  bool answered = false;
  LONG result = ERROR_SUCCESS;
  DWORD type = 0;
  WatchedText<Char>* text = nullptr;

  void closeKeys() {
    for (int level = 0; level < levels; ++level) RegCloseKey(keys[level]);
    levels = 0;
    inUse = false;
    answered = false;
  }
  void close() {
    closeKeys();
    for (HANDLE& event : changed) {
      if (event != nullptr) CloseHandle(event);
      event = nullptr;
    }
    delete text;
    text = nullptr;
  }
};

// One kept key per hive and form of call; the product reads one key of each hive.
struct WatchedKeys {
  SRWLOCK lock = SRWLOCK_INIT;
  WatchedKey<char> narrow[2];
  WatchedKey<wchar_t> wide[2];
  WatchedKey<char>& of(Hive hive, const char*) { return narrow[hive == Hive::LocalMachine]; }
  WatchedKey<wchar_t>& of(Hive hive, const wchar_t*) { return wide[hive == Hive::LocalMachine]; }
};

WatchedKeys gWatchedKeys;
std::atomic<uint64_t> gValueReads[2];
std::atomic<bool> gWatchKeys{true};

// Closes the kept keys when the library is unloaded; not while the process ends, when
// the threads that might be inside a read are gone where they stood.
struct WatchedKeysCloser {
  ~WatchedKeysCloser() {
    gWatchKeys = false;
    if (processEnding()) return;
    AcquireSRWLockExclusive(&gWatchedKeys.lock);
    for (auto& watched : gWatchedKeys.narrow) watched.close();
    for (auto& watched : gWatchedKeys.wide) watched.close();
    ReleaseSRWLockExclusive(&gWatchedKeys.lock);
  }
} gWatchedKeysCloser;

// Not bound to the thread that arms it (Windows 8 on); where the flag is refused, the
// notification also fires when that thread ends, which only costs a read.
constexpr DWORD kNotifyThreadAgnostic = 0x10000000;

bool arm(HKEY key, DWORD filter, HANDLE changed) {
  LONG result = RegNotifyChangeKeyValue(key, FALSE, filter | kNotifyThreadAgnostic, changed, TRUE);
  if (result == ERROR_INVALID_PARAMETER)
    result = RegNotifyChangeKeyValue(key, FALSE, filter, changed, TRUE);
  return result == ERROR_SUCCESS;
}

// The path one key up ("A\B\C\" and "A\B\C" give "A\B"); empty above the first.
template <typename Char>
std::basic_string<Char> parentOf(std::basic_string<Char> path) {
  while (!path.empty() && path.back() == Char('\\')) path.pop_back();
  const size_t separator = path.rfind(Char('\\'));
  return separator == std::basic_string<Char>::npos ? std::basic_string<Char>()
                                                      : path.substr(0, separator);
}

// Opens the key and the keys above it and arms their notifications, in that order.
// Answers the error of opening the key itself, or 31 when it cannot be watched.
template <typename Char, typename OpenCall>
LONG watch(WatchedKey<Char>& watched, Hive hive, const Char* path, uint32_t access,
           OpenCall openKey) {
  watched.closeKeys();
  std::basic_string<Char> level = path;
  for (bool first = true; first || !level.empty(); first = false, level = parentOf(level)) {
    const int at = watched.levels;
    if (at == kMaxWatchedLevels) break;
    HKEY key = nullptr;
    const LONG opened = openKey(rootOf(hive), level.c_str(), 0,
                                first ? access | KEY_NOTIFY : KEY_NOTIFY, &key);
    if (opened != ERROR_SUCCESS) {
      watched.closeKeys();
      return first ? opened : ERROR_GEN_FAILURE;
    }
    watched.keys[at] = key;
    watched.levels = at + 1;
    if (watched.changed[at] == nullptr) watched.changed[at] = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const DWORD filter = first ? REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET : REG_NOTIFY_CHANGE_NAME;
    if (watched.changed[at] == nullptr || !ResetEvent(watched.changed[at]) ||
        !arm(key, filter, watched.changed[at])) {
      watched.closeKeys();
      return ERROR_GEN_FAILURE;
    }
  }
  if (!level.empty()) {  // deeper than the keys that are watched
    watched.closeKeys();
    return ERROR_GEN_FAILURE;
  }
  watched.text->path = path;
  watched.inUse = true;
  watched.access = access;
  return ERROR_SUCCESS;
}

// The answer of a read, as RegQueryValueEx gives it from `result`, `type` and the bytes
// (see regQueryValue).
uint32_t answer(LONG result, DWORD valueType, const BYTE* bytes, DWORD valueSize, uint32_t* type,
                uint8_t* data, uint32_t* size) {
  if (data != nullptr && size == nullptr) return kErrorInvalidParameter;
  if (result == ERROR_SUCCESS && data != nullptr && *size < valueSize) result = ERROR_MORE_DATA;
  if (result == ERROR_SUCCESS && data != nullptr) std::memcpy(data, bytes, valueSize);
  if (result == ERROR_SUCCESS || result == ERROR_MORE_DATA) {
    if (size != nullptr) *size = valueSize;
    if (type != nullptr) *type = valueType;
  }
  return static_cast<uint32_t>(result);
}

// Reads the value through the watched key into its answer.
template <typename Char, typename QueryCall>
void readThrough(Hive hive, WatchedKey<Char>& watched, const Char* name, QueryCall queryValue) {
  ++gValueReads[hive == Hive::LocalMachine];
  watched.answered = false;
  WatchedText<Char>& text = *watched.text;
  text.name = name != nullptr ? name : std::basic_string<Char>();
  DWORD valueType = 0, valueSize = 0;
  LONG result = queryValue(watched.keys[0], name, nullptr, &valueType, nullptr, &valueSize);
  for (int attempt = 0; result == ERROR_SUCCESS && attempt < 4; ++attempt) {
    text.data.resize(valueSize);
    DWORD got = valueSize;
    result = queryValue(watched.keys[0], name, nullptr, &valueType, text.data.data(), &got);
    if (result == ERROR_SUCCESS) {
      text.data.resize(got);
      break;
    }
    if (result == ERROR_MORE_DATA) {  // grew in between
      valueSize = got;
      result = ERROR_SUCCESS;
    }
  }
  if (result != ERROR_SUCCESS) text.data.clear();
  watched.result = result;
  watched.type = valueType;
  watched.answered = true;
}

// Opens the key, reads the value and closes the key again.
template <typename Char, typename OpenCall, typename QueryCall>
uint32_t readDirectly(Hive hive, const Char* path, uint32_t access, const Char* name,
                      uint32_t* type, uint8_t* data, uint32_t* size, OpenCall openKey,
                      QueryCall query) {
  HKEY key = nullptr;
  const LONG opened = openKey(rootOf(hive), path, 0, access, &key);
  if (opened != ERROR_SUCCESS) return static_cast<uint32_t>(opened);
  ++gValueReads[hive == Hive::LocalMachine];
  const uint32_t result = queryValue(key, name, type, data, size, query);
  RegCloseKey(key);
  return result;
}

template <typename Char, typename OpenCall, typename QueryCall>
uint32_t getValue(Hive hive, const Char* path, uint32_t access, const Char* name, uint32_t* type,
                  uint8_t* data, uint32_t* size, OpenCall openKey, QueryCall queryValue) {
  if (path == nullptr || !gWatchKeys)
    return readDirectly(hive, path, access, name, type, data, size, openKey, queryValue);
  try {
    AcquireSRWLockExclusive(&gWatchedKeys.lock);
    struct Release {
      ~Release() { ReleaseSRWLockExclusive(&gWatchedKeys.lock); }
    } release;
    WatchedKey<Char>& watched = gWatchedKeys.of(hive, path);
    if (watched.text == nullptr) watched.text = new WatchedText<Char>;
    const bool same = watched.inUse && watched.text->path == path && watched.access == access;
    // Changed (or a wait that failed): watched again before reading, so that a change
    // made while reading is not missed.
    if (!same || WaitForMultipleObjects(static_cast<DWORD>(watched.levels), watched.changed, FALSE, 0) !=
                     WAIT_TIMEOUT) {
      const LONG watching = watch(watched, hive, path, access, openKey);
      if (watching == ERROR_FILE_NOT_FOUND) return kErrorFileNotFound;  // as a direct read
      if (watching != ERROR_SUCCESS)
        return readDirectly(hive, path, access, name, type, data, size, openKey, queryValue);
      readThrough(hive, watched, name, queryValue);
    } else if (!watched.answered ||
               watched.text->name != (name != nullptr ? name : std::basic_string<Char>())) {
      readThrough(hive, watched, name, queryValue);
    }
    const std::vector<BYTE>& bytes = watched.text->data;
    return answer(watched.result, watched.type, bytes.data(), static_cast<DWORD>(bytes.size()),
                  type, data, size);
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

}  // namespace

uint32_t regGetValue(Hive hive, const char* path, uint32_t access, const char* name,
                     uint32_t* type, uint8_t* data, uint32_t* size) {
  return getValue(hive, path, access, name, type, data, size, &RegOpenKeyExA, &RegQueryValueExA);
}

uint32_t regGetValue(Hive hive, const wchar_t* path, uint32_t access, const wchar_t* name,
                     uint32_t* type, uint8_t* data, uint32_t* size) {
  return getValue(hive, path, access, name, type, data, size, &RegOpenKeyExW, &RegQueryValueExW);
}

uint64_t registryReads(Hive hive) { return gValueReads[hive == Hive::LocalMachine]; }

uint32_t regSetValue(RegistryKey key, const char* name, uint32_t type, const uint8_t* data,
                     uint32_t size) {
  return static_cast<uint32_t>(RegSetValueExA(toWin32(key), name, 0, type, data, size));
}

uint32_t regSetValue(RegistryKey key, const wchar_t* name, uint32_t type, const uint8_t* data,
                     uint32_t size) {
  return static_cast<uint32_t>(RegSetValueExW(toWin32(key), name, 0, type, data, size));
}

uint32_t regDeleteKey(RegistryKey key, const char* name) {
  return static_cast<uint32_t>(RegDeleteKeyA(toWin32(key), name));
}

uint32_t regDeleteKey(RegistryKey key, const wchar_t* name) {
  return static_cast<uint32_t>(RegDeleteKeyW(toWin32(key), name));
}

uint32_t regEnumKey(RegistryKey key, uint32_t index, char* name, uint32_t& nameSize) {
  DWORD length = nameSize;
  const LONG result =
      RegEnumKeyExA(toWin32(key), index, name, &length, nullptr, nullptr, nullptr, nullptr);
  if (result == ERROR_SUCCESS) nameSize = length;
  return static_cast<uint32_t>(result);
}

uint32_t regCloseKey(RegistryKey key) { return static_cast<uint32_t>(RegCloseKey(toWin32(key))); }

uint32_t regKeyAccessList(RegistryKey key, std::vector<RegistryAccessEntry>& entries) {
  DWORD size = 0;
  LONG result = RegGetKeySecurity(toWin32(key), DACL_SECURITY_INFORMATION, nullptr, &size);
  if (result != ERROR_INSUFFICIENT_BUFFER) return static_cast<uint32_t>(result);
  std::vector<BYTE> descriptor(size);
  result = RegGetKeySecurity(toWin32(key), DACL_SECURITY_INFORMATION, descriptor.data(), &size);
  if (result != ERROR_SUCCESS) return static_cast<uint32_t>(result);

  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor.data(), &present, &acl, &defaulted))
    return static_cast<uint32_t>(GetLastError());
  entries.clear();
  if (!present || acl == nullptr) return kErrorSuccess;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(acl, i, &ace)) return static_cast<uint32_t>(GetLastError());
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE)
      continue;
    // Allowed and denied entries share one layout: header, mask, then the identifier.
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    char* text = nullptr;
    if (!ConvertSidToStringSidA(&allowed->SidStart, &text)) return kErrorGenFailure;
    entries.push_back({text, header->AceType == ACCESS_ALLOWED_ACE_TYPE, allowed->Mask,
                       header->AceFlags});
    LocalFree(text);
  }
  return kErrorSuccess;
}

bool runningUnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace os
