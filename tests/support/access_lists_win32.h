// Windows tests: changing who may do what to a file or folder, as someone careless or
// hostile would (an entry granting Everyone a right, added to the object's access list).
#pragma once

#include "platform/win32/win32.h"

#include <aclapi.h>

#include <string>

namespace vex::test {

// Adds an explicit entry granting Everyone `rights` on the file or folder at `path`
// (beside the entries it has). Answers the Windows error, 0 on success. (Wine keeps a
// file's access list in its Unix mode: a right to write or add files becomes the
// others' write bit there.)
inline DWORD grantEveryone(const std::wstring& path, DWORD rights) {
  BYTE everyone[SECURITY_MAX_SID_SIZE] = {};
  DWORD sidSize = sizeof everyone;
  if (!CreateWellKnownSid(WinWorldSid, nullptr, everyone, &sidSize)) return GetLastError();
  PACL current = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD status = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                       nullptr, nullptr, &current, nullptr, &descriptor);
  if (status != ERROR_SUCCESS) return status;
  EXPLICIT_ACCESSW entry{};
  entry.grfAccessPermissions = rights;
  entry.grfAccessMode = GRANT_ACCESS;
  entry.grfInheritance = NO_INHERITANCE;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  entry.Trustee.ptstrName = reinterpret_cast<LPWSTR>(everyone);
  PACL changed = nullptr;
  status = SetEntriesInAclW(1, &entry, current, &changed);
  if (status == ERROR_SUCCESS)
    status = SetNamedSecurityInfoW(const_cast<LPWSTR>(path.c_str()), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION, nullptr, nullptr, changed, nullptr);
  LocalFree(changed);
  LocalFree(descriptor);
  return status;
}

}  // namespace vex::test
