// The registry: keys in two hives (the user's and the machine's), each key holding named
// values of a type and bytes. Every call has an ANSI form (narrow names) and a wide form
// (wide names), and answers with a Windows error code, 0 for success. Nothing here raises.
//
// Windows: the system registry itself (HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE).
//
// POSIX has no registry; this layer keeps one of its own with the same calls and results
// (key and value names compared without regard to case as Windows compares them, by
// Unicode's simple case folding, sub-keys enumerated in name order, missing keys and values answer 2, a key with sub-keys cannot be deleted (5)).
// Each hive is one text file in the format of a registry export ("REGEDIT4"), which an
// administrator can read and edit:
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Halvern Card Systems\Quillon Client]
//   "TraceFileLogName_vexVCClientSC"="/var/log/quillon.log"
//   "useSysDef"=dword:00000001
//   "blob"=hex:01,ab
//   "other"=hex(7):61,00,00
//
// A text ("...") is a REG_SZ value whose bytes are the text and one terminating zero; any
// other text value is written as hex(1). The files live at:
//
//   user store     $VEX_REGISTRY_USER_FILE, else $XDG_CONFIG_HOME/Halvern/registry.reg,
//                  else ~/.config/Halvern/registry.reg; created with mode 0600.
//   machine store  $VEX_REGISTRY_MACHINE_FILE, else the build's VEX_MACHINE_REGISTRY_FILE
//                  (/etc/Halvern/registry.reg); created with mode 0644. It is only
//                  believed when it and its folder are owned by root (or by the caller)
//                  and writable by their owner alone; otherwise it answers 5, and a new
//                  one is not made in such a folder (5).
//   A store made before in a folder "halvern" (~/.config/halvern, /etc/halvern) is read
//   and written there while there is none in "Halvern". These places are taken from the
//   environment at each hive's first use in the process, and kept.
//
// Every change takes the store's lock file (<store>.lock), reads the file again and
// replaces it as a whole (a temporary file renamed over it, file and folder flushed to
// disk), so that readers see the old or the new file whole and concurrent writers from
// any process do not lose each other's changes. A store that is a symbolic link stays
// one (the file it leads to is replaced; a link leading nowhere reads as no store, and a
// change answers 2 instead of creating its target), and a replaced store keeps its owner
// and mode where the process may give them. A store with lines this layer cannot read is still
// read (those lines are skipped) but is never rewritten: changes to it answer 1015. A
// store in UTF-16 (an export of the Windows registry editor, with its byte-order mark)
// is not read at all: 1015. Comments in a store are not kept when it is rewritten.
// A change either lands whole and reads back, or answers an error and leaves the file
// as it was: key and value names holding a line break (CR or LF), which would end their
// line, answer 87; a change that would take the store over 8 MiB, the most a read
// takes, answers 1816 (ERROR_NOT_ENOUGH_QUOTA). Value data are kept as bytes: the wide
// forms do not convert text values, and names are UTF-8 in the file (wide names are
// converted).
// A key handle answers from the store as it was when the key was opened (or last changed
// through that handle); opening the key again sees later changes of other writers.
// A single-value read (regGetValue) looks at the store afresh every time: it keeps the
// store's file open from one read to the next, and each read checks with one stat that the
// path still names that file with the same size and times as the last read found; when it
// does, and that read was made after the file's times had settled
// (platform/posix/read_checks.h), the text and the answer that read found stand, else all
// its bytes are read again. The file is closed when the library is unloaded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace os {

struct RegistryKeyObject;  // opaque; defined per platform
using RegistryKey = RegistryKeyObject*;

enum class Hive : uint8_t { CurrentUser, LocalMachine };

// Value types.
inline constexpr uint32_t kRegNone = 0;
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDword = 4;
inline constexpr uint32_t kRegMultiSz = 7;

// Access masks.
inline constexpr uint32_t kKeyRead = 0x20019;
inline constexpr uint32_t kKeyWrite = 0x20006;
inline constexpr uint32_t kKeyAllAccess = 0xF003F;

// Error codes.
inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorGenFailure = 31;
inline constexpr uint32_t kErrorNotSupported = 50;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorMoreData = 234;
inline constexpr uint32_t kErrorNoMoreItems = 259;
inline constexpr uint32_t kErrorRegistryCorrupt = 1015;
inline constexpr uint32_t kErrorRegistryIoFailed = 1016;

// Who may use a key created by regCreateKey.
enum class KeySecurity {
  Default,             // what the key's place gives (the parent's inheritable entries)
  AdminsAndSystemOnly  // Administrators and SYSTEM full control, Everyone read
                       // (POSIX: the store file's own mode decides)
};

// Opens the key at `path` (sub-keys separated by "\", the empty path naming the hive's
// root) with the access mask. On failure `key` is not touched.
uint32_t regOpenKey(Hive hive, const char* path, uint32_t access, RegistryKey& key);
uint32_t regOpenKey(Hive hive, const wchar_t* path, uint32_t access, RegistryKey& key);

// Opens the key at `path` with full access, creating it and the missing keys along the
// path. The security applies to the keys created here. Answers 31 when the security
// descriptor cannot be built (nothing is created then). On failure `key` is not touched.
uint32_t regCreateKey(Hive hive, const char* path, KeySecurity security, RegistryKey& key);
uint32_t regCreateKey(Hive hive, const wchar_t* path, KeySecurity security, RegistryKey& key);

// Reads a value, answering as Windows' RegQueryValueEx does, on every platform:
// - `data` null: 0; `size`, when given, receives the value's size;
// - `data` given: `size` gives the room in `data` (87, nothing touched, when `size` is
//   null); 0 with the bytes stored there and their number in `size` when they fit, else
//   234 (ERROR_MORE_DATA) with the size they need in `size` (the room's content is then
//   undefined);
// - `type`, when given, receives the value type on 0 and on 234.
// On any other error nothing is touched.
uint32_t regQueryValue(RegistryKey key, const char* name, uint32_t* type, uint8_t* data,
                       uint32_t* size);
uint32_t regQueryValue(RegistryKey key, const wchar_t* name, uint32_t* type, uint8_t* data,
                       uint32_t* size);
inline uint32_t regQueryValue(RegistryKey key, const char* name, uint32_t* type, uint8_t* data,
                              uint32_t& size) {
  return regQueryValue(key, name, type, data, &size);
}
inline uint32_t regQueryValue(RegistryKey key, const wchar_t* name, uint32_t* type,
                              uint8_t* data, uint32_t& size) {
  return regQueryValue(key, name, type, data, &size);
}

// Reads one value of the key at `path` as opening the key with `access`, regQueryValue and
// closing it would, in one step (POSIX: one look at the store's file, no key handle).
// Each read is a fresh read or proven to answer as one: POSIX a stat that shows the store
// file as the last read found it (see above); Windows the key is kept open with the
// registry's change notification armed on it, and while that has not fired the last
// answer stands (a key that cannot be opened or watched is read directly every time).
uint32_t regGetValue(Hive hive, const char* path, uint32_t access, const char* name,
                     uint32_t* type, uint8_t* data, uint32_t* size);
uint32_t regGetValue(Hive hive, const wchar_t* path, uint32_t access, const wchar_t* name,
                     uint32_t* type, uint8_t* data, uint32_t* size);
inline uint32_t regGetValue(Hive hive, const char* path, uint32_t access, const char* name,
                            uint32_t* type, uint8_t* data, uint32_t& size) {
  return regGetValue(hive, path, access, name, type, data, &size);
}
inline uint32_t regGetValue(Hive hive, const wchar_t* path, uint32_t access,
                            const wchar_t* name, uint32_t* type, uint8_t* data, uint32_t& size) {
  return regGetValue(hive, path, access, name, type, data, &size);
}

// How many times regGetValue has read the hive's values from the store itself (test seam):
// POSIX the store file's bytes, Windows a value query.
uint64_t registryReads(Hive hive);

// Writes a value with its type and bytes, replacing one of the same name.
uint32_t regSetValue(RegistryKey key, const char* name, uint32_t type, const uint8_t* data,
                     uint32_t size);
uint32_t regSetValue(RegistryKey key, const wchar_t* name, uint32_t type, const uint8_t* data,
                     uint32_t size);

// Deletes the sub-key `name` of `key`, which must have no sub-keys of its own.
uint32_t regDeleteKey(RegistryKey key, const char* name);
uint32_t regDeleteKey(RegistryKey key, const wchar_t* name);

// The name of the sub-key at `index`: `nameSize` gives the room in `name` (characters,
// terminating zero included) and receives the name's length without it. 259 after the
// last sub-key, 234 when the name does not fit.
uint32_t regEnumKey(RegistryKey key, uint32_t index, char* name, uint32_t& nameSize);

uint32_t regCloseKey(RegistryKey key);

// One entry of a key's discretionary access list, read back for checks.
struct RegistryAccessEntry {
  std::string trustee;  // the account's identifier in its string form, e.g. "S-1-5-18"
  bool allowed;         // an access-allowed entry (else access-denied)
  uint32_t mask;
  uint32_t flags;       // inheritance flags
};

// The explicit entries of the key's discretionary access list. POSIX: 50.
uint32_t regKeyAccessList(RegistryKey key, std::vector<RegistryAccessEntry>& entries);

// True when the program runs under Wine, whose registry keeps no security on its keys.
bool runningUnderWine();

}  // namespace os
