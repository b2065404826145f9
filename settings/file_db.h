// The settings file backend: the settings in the XML file "QLNClientDB.xml", one file per
// scope, keys as nested elements below the root element "Quillon", values as elements
// inside their key element holding the value's data as text.
//
// Where the files are:
// - the file named by "VEX_DATABASE_PATH" or found next to the PKCS module (see
//   locateSettingsFile) serves the machine scope, and there is no user-scope file;
// - otherwise the user scope's file is "Halvern" and the file name in the per-user data
//   folder, the machine scope's the same in the all-users data folder (platform/folders.h:
//   Windows the local and the common application-data folders; POSIX $XDG_CONFIG_HOME,
//   default ~/.config, and the first of $XDG_CONFIG_DIRS, default /etc/xdg). A scope whose
//   folder cannot be found has no file: its operations fail and ensureUserStore has
//   nothing to create.
// A file serving the machine scope is believed only when it may speak for the machine
// (os::fileTrustedForMachine: nobody but the machine's administration and the process's
// user can change it or its folder; POSIX by owners and modes, Windows by owners and
// access lists): otherwise it is not found, and reads of it fail.
//
// Each operation called from outside reads the file of its scope (or proves it unchanged
// since the last read with one stat, os::RereadFile::unchanged, and answers as that read
// did: see keptReads), works on the document
// and writes it back (through a temporary file renamed over it, in the encoding and with
// the byte-order mark it was read with) when it changed. Changes hold the lock file
// "<file>.lock" from the read to the save, so that writers in other processes lose none of
// them; a change whose save fails answers 31 and leaves the file as it was. A document
// whose load lost characters is never saved. Not for two threads at once. Nothing raises or
// traces.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "settings/db_interface.h"

class CXmlDocument;

// Finds the settings file: the file named by the environment variable
// "VEX_DATABASE_PATH" when it is set and fits in 260 characters (the terminating zero
// included); else "QLNClientDB.xml" next to the product family's PKCS module when that is
// loaded in the process ("vexpkcs.dll", POSIX "libvexpkcs.so"; it is never loaded for
// this); when neither names an existing file, "Halvern/QLNClientDB.xml" in the user's and
// then the machine's data folder (never a name relative to the current folder). A file for
// the machine (the named one, the machine's data folder's) counts only when it may speak
// for the machine (see above). `path` receives the file found, or else the one named
// (empty when none is); the result is whether one was found. Raises nothing.
bool locateSettingsFile(std::wstring& path);

// The file backend for `fileName` (empty: "QLNClientDB.xml"), or null when it cannot be
// made.
std::unique_ptr<IVexDbInterface> makeFileDb(const std::wstring& fileName);

class CVexFileDb : public IVexDbInterface {
 public:
  explicit CVexFileDb(const std::wstring& fileName);
  // Test seam: a backend on the given files (an empty user path: no user-scope file).
  CVexFileDb(std::wstring userPath, std::wstring machinePath);
  ~CVexFileDb() override;
  CVexFileDb(const CVexFileDb&) = delete;
  CVexFileDb& operator=(const CVexFileDb&) = delete;

  // Loads the scope's file and moves inside the key element. While a document is open it
  // is returned as it stands: nothing is loaded, the position is not moved, and the file
  // it came from stays the one it is written back to.
  VexKeyHandle openKey(uint8_t scope, const VexKeyPath& keyPath, uint32_t access) override;
  // The value element named `valueName` as given or, when there is none, escaped. 1168
  // when the key or the value is missing, or a hexBinary text is not an even number of
  // hexadecimal digits (white space around them allowed).
  uint32_t queryValue(uint8_t scope, const std::string& keyPath, uint32_t access,
                      const std::string& valueName, uint32_t* type, std::string& text) override;
  // The value's text read as an unsigned decimal number (white space before it skipped);
  // `number` is untouched when the text holds none or one beyond 32 bits.
  uint32_t queryNumber(uint8_t scope, const VexKeyPath& keyPath, uint32_t access,
                       const VexKeyPath& valueName, uint32_t& number) override;
  // Creates each missing level of the path (existing levels are kept); 0 when all exist,
  // 31 when the file cannot be opened or a name cannot be an element name.
  uint32_t createKey(uint8_t scope, const VexKeyPath& keyPath, bool withSecurity) override;
  // Removes the named child of the key element with all its content: 2 when the key cannot
  // be opened, 31 when the key has no such child (or the name is empty).
  uint32_t deleteKey(uint8_t scope, const VexKeyPath& keyPath, const VexKeyPath& subKeyName,
                     uint32_t access) override;
  // Types: 3 lowercase hexadecimal digits, 4 the decimal text of the first four bytes
  // (least significant first; 31 and nothing changed with fewer than four), any other the
  // bytes as text (without zero bytes, which a file read drops anyway; 31 and nothing
  // changed when they are no text in the ANSI code page). 2 when the key
  // cannot be opened; 1168 when the value element cannot be made or written (an empty
  // name, a name that cannot be an element name, an element with child elements). Writes
  // the element a queryValue finds; a new one gets the escaped name.
  uint32_t setValue(uint8_t scope, const VexKeyPath& keyPath, const VexKeyPath& valueName,
                    uint32_t access, uint32_t type, const std::string& data) override;
  // Writes the open document back when it changed, and discards it; 31 when that save
  // failed (the file stays as it was), else 0.
  uint32_t closeKey(VexKeyHandle key) override;
  // While a document is open, whether the path exists in it (the position kept).
  bool keyExists(uint8_t scope, const VexKeyPath& keyPath, uint32_t access) override;
  uint32_t enumSubKeys(uint8_t scope, const std::string& keyPath, const std::string& valueName,
                       std::vector<std::string>& values, bool collectNames,
                       std::vector<std::string>& names) override;
  // The user-scope file exists, or has just been created holding an empty "Quillon" root
  // (POSIX mode 0600), in its folder made when missing (POSIX mode 0700). An existing file is
  // never replaced.
  bool ensureUserStore() override;

  // Name escaping: "_" "_0_", " " "_1_", "(" "_2_", ")" "_3_"; "\" is kept.
  static std::string escapeName(std::string_view name);
  static std::string unescapeName(std::string_view name);

  const std::wstring& userPath() const { return userPath_; }
  const std::wstring& machinePath() const { return machinePath_; }

  // Test seam: forget that the user store was made ready in this process.
  static void forgetUserStoreReady();
  // Test seam: how many times this backend has read a settings file's bytes.
  uint64_t fileReads() const { return fileReads_; }

 private:
  // openKey's load; `mayBeUnchanged` false when the caller has just found the file
  // changed (its stat then serves the read).
  VexKeyHandle load(uint8_t scope, const VexKeyPath& keyPath, bool mayBeUnchanged);
  const std::wstring& pathOf(uint8_t scope) const;
  std::string narrowOf(const VexKeyPath& path) const;
  bool moveToChild(std::string_view name);
  bool hasName(uint32_t element, std::string_view name) const;
  bool moveToValue(const std::string& valueName);
  uint32_t findValue(const std::string& valueName, uint32_t& type, std::string& text);
  bool walkKeyPath(const std::string& escapedPath);
  uint32_t createKeyPath(const std::string& escapedPath);
  bool insertFirstChild(const std::string& escapedName);
  void discardDocument();
  bool save();
  // Runs a top-level operation: loads nothing itself, but closes (and saves) the
  // document afterwards when none was open before, and drops it unsaved when the
  // operation raised.
  template <typename Result, typename Body>
  Result operation(Result onFailure, Body body);
  template <typename Body>
  uint32_t change(uint8_t scope, uint32_t onFailure, Body body);

  const std::string rootName = "Quillon";
  const std::string binaryTypeName = "hexBinary";
  std::wstring machinePath_;
  std::wstring userPath_;
  std::unique_ptr<CXmlDocument> document;
  // What the last read of each scope's file found, kept while the file is provably the
  // same (os::RereadFile::unchanged: one stat) or reads as the very same bytes: whether it
  // is a settings file at all, its parse when that is small enough to keep
  // (kMaxKeptParseBytes, with the bytes it was made of), and the answer of the last
  // top-level queryValue on it.
  struct KeptRead {
    std::wstring path;  // empty: nothing kept
    bool parsed = false;
    bool keepParse = false;
    std::string bytes;
    std::unique_ptr<CXmlDocument> document;  // null while it is the open document
    struct Answer {
      bool known = false;
      std::string keyPath, valueName;
      uint32_t result = 0, type = 0;
      std::string text;
    } answer;
    void forget();
  };
  KeptRead& keptOf(uint8_t scope);
  KeptRead keptReads[2];
  os::RereadFile files[2];  // each scope's file, read afresh or proven unchanged
  KeptRead* loadedFrom = nullptr;  // where the open document goes back when unchanged
  bool keyMissing = false;         // the last load read a settings file without the key
  uint64_t fileReads_ = 0;
  std::wstring savePath;
  bool modified = false;

  static bool userStoreReady;
};
