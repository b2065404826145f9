#include "settings/manager.h"

#include <new>

#include "platform/lasting_global.h"
#include "settings/file_db.h"
#include "settings/registry_db.h"

namespace {

constexpr int32_t kModeChoose = 0;
constexpr int32_t kModeRegistry = 1;
constexpr int32_t kModeFile = 2;

std::unique_ptr<IVexDbInterface> makeStandardBackend(int32_t mode, const std::wstring& path) {
  switch (mode) {
    case kModeRegistry: return std::unique_ptr<IVexDbInterface>(new (std::nothrow) vexRegistryDb(path));
    case kModeFile: return makeFileDb(path);
    default: return nullptr;
  }
}

}  // namespace

bool CVexDbManager::sysDefLoaded = false;
bool CVexDbManager::useSysDef = false;

// Lasting: the trace writer of threads still running at exit or unload reads through it.
// Made before the trace writer, so destroyed after it (platform/lasting_global.h).
namespace {
os::LastingGlobal<CVexDbManager> gManagerStorage VEX_LOAD_ORDER(os::kLoadRankSettings)(kModeChoose,
                                                                        std::wstring());
}  // namespace
constinit CVexDbManager& gVexDbManager = gManagerStorage.object;

CVexDbManager::CVexDbManager(int32_t mode, std::wstring path, BackendMaker makeBackend)
    : mode_(mode),
      path_(std::move(path)),
      makeBackend_(makeBackend != nullptr ? makeBackend : &makeStandardBackend) {}

// Chosen at the first use, not at construction: the library's manager is built while the
// library loads, and loading reads no setting and looks at no file.
int32_t CVexDbManager::mode() {
  if (mode_ == kModeChoose) {
    std::wstring located;
    mode_ = locateSettingsFile(located) ? kModeFile : kModeRegistry;
  }
  return mode_;
}

CVexDbManager::~CVexDbManager() = default;

void CVexDbManager::forgetPolicy() {
  sysDefLoaded = false;
  useSysDef = false;
}

IVexDbInterface* CVexDbManager::getBackend() {
  if (backend_ != nullptr) return backend_.get();
  try {
    backend_ = makeBackend_(mode(), path_);
  } catch (...) {
    backend_.reset();
  }
  fillCatalogue();
  loadPolicy();
  return backend_.get();
}

void CVexDbManager::fillCatalogue() {
  try {
    vex::insertCatalogueRows(catalogue_);
  } catch (...) {
    // What was inserted stays; the next backend creation attempt fills the rest.
  }
}

void CVexDbManager::loadPolicy() {
  if (sysDefLoaded) return;
  useSysDef = false;
  const auto entry = catalogue_.find(vex::kIdUseSysDef);
  if (entry == catalogue_.end() || backend_ == nullptr) return;
  uint32_t number = 0;
  if (backend_->queryNumber(vex::kMachineScope, VexKeyPath(""), vex::kKeyRead,
                            VexKeyPath(entry->second.name), number) == vex::kSuccess) {
    sysDefLoaded = true;
    useSysDef = number != 0;
  }
}

const VexKeyEntry* CVexDbManager::checkAccess(uint8_t& scope, int32_t id) {
  IVexDbInterface* backend = getBackend();
  if (backend == nullptr) return nullptr;
  if (lastEntry_ == nullptr || lastId_ != id) {
    const auto found = catalogue_.find(id);
    if (found == catalogue_.end()) return nullptr;
    lastId_ = id;
    lastEntry_ = &found->second;
  }
  const VexKeyEntry& entry = *lastEntry_;
  if (scope == vex::kUserScope &&
      (!backend->ensureUserStore() || entry.scopeRule == vex::kMachineOnly))
    return nullptr;
  if (useSysDef) {
    if (entry.scopeRule == vex::kUserOnly) return nullptr;
    scope = vex::kMachineScope;
  }
  return &entry;
}

bool CVexDbManager::readText(uint8_t scope, std::string& text, int32_t id,
                             const std::string& keyPath) {
  try {
    const VexKeyEntry* entry = checkAccess(scope, id);
    if (entry == nullptr) return false;
    // Straight into the caller's text, whose room is used again (the trace writer's, for
    // every record): a backend leaves it untouched when a read fails (IVexDbInterface).
    if (backend_->queryValue(scope, keyPath, vex::kKeyRead, entry->name, nullptr, text) ==
        vex::kSuccess)
      return true;
    if (scope == vex::kUserScope && entry->scopeRule != vex::kUserOnly &&
        backend_->queryValue(vex::kMachineScope, keyPath, vex::kKeyRead, entry->name, nullptr,
                             text) == vex::kSuccess)
      return true;
    text = entry->defaultText;
    return false;
  } catch (...) {
    return false;
  }
}
