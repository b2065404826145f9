// The front of the settings store: chooses the backend, owns the key catalogue, applies the
// machine-wide useSysDef policy and reads settings by catalogue id, the user's value first,
// then the machine's, then the catalogue default.
//
// Not for two threads at once: the manager holds no lock, and its lazy backend creation
// and the policy flags are plain state. Nothing here raises or traces.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "settings/db_interface.h"
#include "settings/key_catalogue.h"

class CVexDbManager {
 public:
  // Makes the backend for a mode (1 registry, 2 settings file); null for any other mode.
  using BackendMaker = std::unique_ptr<IVexDbInterface> (*)(int32_t mode,
                                                            const std::wstring& path);

  // Mode 0 chooses at the first use (mode() or the first read): the settings file when it
  // can be found, else the registry; construction does nothing else. `path`
  // goes to the backend (registry: its wide base key path; file backend: the file name).
  // `makeBackend` is a test seam; the product uses the default.
  CVexDbManager(int32_t mode, std::wstring path, BackendMaker makeBackend = nullptr);
  virtual ~CVexDbManager();
  CVexDbManager(const CVexDbManager&) = delete;
  CVexDbManager& operator=(const CVexDbManager&) = delete;

  // The backend, created (with the catalogue filled and the policy loaded) on first use;
  // null when none can be made.
  IVexDbInterface* getBackend();
  void fillCatalogue();
  // Reads useSysDef from the machine scope, once per process.
  void loadPolicy();
  // The entry of `id` when a read in `scope` is allowed, with `scope` changed to the
  // machine's when the policy says so; null when refused (then `scope` is unchanged).
  const VexKeyEntry* checkAccess(uint8_t& scope, int32_t id);
  // True when a stored value was found (`text` holds its bytes). False with `text` set to
  // the entry's default when nothing is stored; false with `text` untouched when refused.
  bool readText(uint8_t scope, std::string& text, int32_t id, const std::string& keyPath);

  int32_t mode();
  const std::map<int32_t, VexKeyEntry>& catalogue() const { return catalogue_; }

  // Test seam: forget the policy read by this process, as a new process would.
  static void forgetPolicy();

 private:
  std::unique_ptr<IVexDbInterface> backend_;
  int32_t mode_;
  std::wstring path_;
  std::map<int32_t, VexKeyEntry> catalogue_;
  // The entry last asked for: the trace lookup asks for the same one for every record.
  // Entries stay where they are once inserted.
  int32_t lastId_ = 0;
  const VexKeyEntry* lastEntry_ = nullptr;
  BackendMaker makeBackend_;

  static bool sysDefLoaded;
  static bool useSysDef;
};

// The one manager of the library: mode 0, empty path.
extern CVexDbManager& gVexDbManager;  // platform/lasting_global.h
