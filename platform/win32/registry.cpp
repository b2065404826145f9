#include "platform/registry.h"

#include <aclapi.h>
#include <sddl.h>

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

// Opens the key, reads the value and closes the key again.
template <typename Char, typename OpenCall, typename QueryCall>
uint32_t getValue(Hive hive, const Char* path, uint32_t access, const Char* name, uint32_t* type,
                  uint8_t* data, uint32_t* size, OpenCall openKey, QueryCall query) {
  HKEY key = nullptr;
  const LONG opened = openKey(rootOf(hive), path, 0, access, &key);
  if (opened != ERROR_SUCCESS) return static_cast<uint32_t>(opened);
  const uint32_t result = queryValue(key, name, type, data, size, query);
  RegCloseKey(key);
  return result;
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

uint32_t regGetValue(Hive hive, const char* path, uint32_t access, const char* name,
                     uint32_t* type, uint8_t* data, uint32_t* size) {
  return getValue(hive, path, access, name, type, data, size, &RegOpenKeyExA, &RegQueryValueExA);
}

uint32_t regGetValue(Hive hive, const wchar_t* path, uint32_t access, const wchar_t* name,
                     uint32_t* type, uint8_t* data, uint32_t* size) {
  return getValue(hive, path, access, name, type, data, size, &RegOpenKeyExW, &RegQueryValueExW);
}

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
