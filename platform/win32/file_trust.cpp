// The trust of a file that speaks for the machine, from its owner and access list and its
// folder's (GetSecurityInfo, GetNamedSecurityInfoW).
#include "platform/win32/file_trust.h"

#include <aclapi.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <initializer_list>

namespace os::win32 {
namespace {

// The rights that let a holder change what the file says, or replace it: writing and
// appending (a folder's adding of files and folders), deleting it or a folder's children,
// and changing its access list or owner; the generic rights that include them.
constexpr ACCESS_MASK kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD |
                                      DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                      GENERIC_ALL;

// A security identifier built in place.
class Sid {
 public:
  Sid(SID_IDENTIFIER_AUTHORITY authority, std::initializer_list<DWORD> subAuthorities) {
    PSID sid = bytes_.data();
    if (!InitializeSid(sid, &authority, static_cast<BYTE>(subAuthorities.size()))) return;
    DWORD index = 0;
    for (const DWORD sub : subAuthorities) *GetSidSubAuthority(sid, index++) = sub;
    valid_ = true;
  }
  bool is(PSID other) { return valid_ && EqualSid(bytes_.data(), other); }

 private:
  alignas(DWORD) std::array<BYTE, SECURITY_MAX_SID_SIZE> bytes_{};
  bool valid_ = false;
};

// Whether `sid` is the machine's own (SYSTEM, Administrators, TrustedInstaller), `user`,
// or, when `ownerRightsCount`, OWNER RIGHTS (which stands for the owner, judged before).
bool isTrusted(PSID sid, PSID user, bool ownerRightsCount) {
  Sid system(SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID});
  Sid administrators(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
  // NT SERVICE\TrustedInstaller, the service that owns the system's own files.
  Sid trustedInstaller(SECURITY_NT_AUTHORITY,
                       {80, 956008885, 3418522649, 1831038044, 1853292631, 2271478464});
  Sid ownerRights(SECURITY_CREATOR_SID_AUTHORITY, {SECURITY_CREATOR_OWNER_RIGHTS_RID});
  return (user != nullptr && EqualSid(sid, user)) || system.is(sid) || administrators.is(sid) ||
         trustedInstaller.is(sid) || (ownerRightsCount && ownerRights.is(sid));
}

// The grantee of an allow entry whose form has one at SidStart, or null when it does not
// fit inside the entry.
PSID granteeOf(const ACE_HEADER& header) {
  constexpr size_t kSidAt = offsetof(ACCESS_ALLOWED_ACE, SidStart);
  // The fixed part of a SID (revision, count, authority) before its sub-authorities.
  constexpr size_t kSidHead = 8;
  if (header.AceSize < kSidAt + kSidHead) return nullptr;
  PSID sid = reinterpret_cast<BYTE*>(const_cast<ACE_HEADER*>(&header)) + kSidAt;
  if (!IsValidSid(sid) || kSidAt + GetLengthSid(sid) > header.AceSize) return nullptr;
  return sid;
}

// Room for a TOKEN_USER and its SID, aligned as they are.
using UserBuffer =
    std::array<DWORD, (sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE) / sizeof(DWORD) + 1>;

// The process's user, in `buffer`.
PSID processUser(UserBuffer& buffer) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  DWORD size = 0;
  const bool read = GetTokenInformation(token, TokenUser, buffer.data(),
                                        static_cast<DWORD>(sizeof buffer), &size) != FALSE;
  CloseHandle(token);
  return read ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid : nullptr;
}

// Judges what GetSecurityInfo or GetNamedSecurityInfoW answered, and frees it.
bool judge(DWORD status, PSID owner, PACL dacl, PSECURITY_DESCRIPTOR descriptor) {
  UserBuffer buffer{};
  const bool trusted =
      status == ERROR_SUCCESS && onlyTrustedMayChange(owner, dacl, processUser(buffer));
  if (descriptor != nullptr) LocalFree(descriptor);
  return trusted;
}

constexpr SECURITY_INFORMATION kOwnerAndList =
    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

bool namedTrusted(const std::wstring& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, kOwnerAndList, &owner,
                                             nullptr, &dacl, nullptr, &descriptor);
  return judge(status, owner, dacl, descriptor);
}

// The folder that holds the file at `path`, in full ("C:\" for a file in a drive's root).
bool folderOf(const std::wstring& path, std::wstring& folder) {
  const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return false;
  std::wstring full(needed, L'\0');
  const DWORD length = GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) return false;
  full.resize(length);
  const size_t separator = full.find_last_of(L"\\/");
  if (separator == std::wstring::npos) return false;
  folder = full.substr(0, separator);
  if (folder.empty() || folder.back() == L':') folder += L'\\';
  return true;
}

bool folderTrusted(const std::wstring& path) {
  std::wstring folder;
  return folderOf(path, folder) && namedTrusted(folder);
}

}  // namespace

bool onlyTrustedMayChange(PSID owner, const ACL* dacl, PSID user) {
  if (owner == nullptr || !IsValidSid(owner) || !isTrusted(owner, user, false)) return false;
  if (dacl == nullptr) return false;
  auto* list = const_cast<ACL*>(dacl);
  ACL_SIZE_INFORMATION size{};
  if (!GetAclInformation(list, &size, sizeof size, AclSizeInformation)) return false;
  for (DWORD index = 0; index < size.AceCount; ++index) {
    void* entry = nullptr;
    if (!GetAce(list, index, &entry)) return false;
    const auto& header = *static_cast<const ACE_HEADER*>(entry);
    if ((header.AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    switch (header.AceType) {
      case ACCESS_DENIED_ACE_TYPE:
      case ACCESS_DENIED_OBJECT_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE: continue;
      default: break;
    }
    // Every entry's mask follows its header.
    if (header.AceSize < sizeof(ACE_HEADER) + sizeof(ACCESS_MASK)) return false;
    ACCESS_MASK mask = 0;
    std::memcpy(&mask, static_cast<const BYTE*>(entry) + sizeof(ACE_HEADER), sizeof mask);
    if ((mask & kChangeRights) == 0) continue;
    const bool granteeAtSidStart = header.AceType == ACCESS_ALLOWED_ACE_TYPE ||
                                   header.AceType == ACCESS_ALLOWED_CALLBACK_ACE_TYPE;
    const PSID grantee = granteeAtSidStart ? granteeOf(header) : nullptr;
    if (grantee == nullptr || !isTrusted(grantee, user, true)) return false;
  }
  return true;
}

bool trustedForMachine(HANDLE file, const std::wstring& path) {
  try {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status = GetSecurityInfo(file, SE_FILE_OBJECT, kOwnerAndList, &owner, nullptr,
                                         &dacl, nullptr, &descriptor);
    return judge(status, owner, dacl, descriptor) && folderTrusted(path);
  } catch (...) {
    return false;
  }
}

bool trustedForMachine(const std::wstring& path) {
  try {
    return namedTrusted(path) && folderTrusted(path);
  } catch (...) {
    return false;
  }
}

}  // namespace os::win32
