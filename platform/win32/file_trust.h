// Who may change a file that speaks for the whole machine (the machine's settings file),
// told from its security descriptor and its folder's: the Windows form of the POSIX rule
// (platform/posix/read_checks.h, trustedForMachine). The common application-data folder
// lets every user create files by default, and each then owns what they created: a
// settings file there that anyone could have put or changed must not choose the backend
// and the trace file of every user.
#pragma once

#include <string>

#include "platform/win32/win32.h"

namespace os::win32 {

// Whether nobody but the machine's own principals (SYSTEM, the Administrators group,
// TrustedInstaller) and `user` can change an object with this owner and discretionary
// access list:
// - the owner is one of them (an owner may always rewrite the list);
// - no allow entry that applies to the object itself, explicit or inherited, grants
//   anyone else a right to write or append (for a folder: to add files or folders), to
//   delete it or its children, or to change its list or owner, also through the generic
//   rights. Entries that only pass down to children are passed over (what they hand down
//   is judged on the child). OWNER RIGHTS counts as the owner; CREATOR OWNER in an entry
//   that applies to the object itself, like every other group, does not count.
// Deny entries take nothing away here: the rule asks who is granted, not who is left
// with access. A null list (`dacl` null: everyone has every right) is refused, and so is
// an allow entry of a form whose grantee is not read here (object entries) when it grants
// such a right. No owner: refused.
bool onlyTrustedMayChange(PSID owner, const ACL* dacl, PSID user);

// Whether the file open as `file` (with READ_CONTROL) and the folder that `path` names it
// in pass onlyTrustedMayChange for the process's user. False when a descriptor cannot be
// read.
bool trustedForMachine(HANDLE file, const std::wstring& path);

// The same for the file at `path`, found by its name.
bool trustedForMachine(const std::wstring& path);

}  // namespace os::win32
