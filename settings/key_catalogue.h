// The key catalogue: every setting of the product family, by id, with the value name it
// is stored under, the scopes it may live in, its kind and its defaults.
#pragma once

#include <cstdint>
#include <map>
#include <string>

struct VexKeyEntry {
  std::string name;          // the value name in the store
  int32_t scopeRule = 0;     // kMachineOnly, kUserOnly or kUserThenMachine
  int32_t kind = 1;          // kNumber or kText
  int32_t defaultNumber = 0;
  std::string defaultText;   // what a text read yields when nothing is stored
};

namespace vex {

inline constexpr int32_t kMachineOnly = 0;
inline constexpr int32_t kUserOnly = 1;
inline constexpr int32_t kUserThenMachine = 2;

inline constexpr int32_t kText = 0;
inline constexpr int32_t kNumber = 1;

inline constexpr int32_t kIdUseSysDef = 0;
inline constexpr int32_t kIdTraceFileLogNameVexVCAPISC = 61;
inline constexpr int32_t kIdTraceFileLogNameVexVCServiceSC = 62;
inline constexpr int32_t kIdTraceFileLogNameVexVCClientSC = 63;

// Inserts all 184 rows (ids 0 to 184, no 45). Ids already present keep their entries.
// Raises std::bad_alloc when memory runs out. The names are copied from the named key
// constants (settings/key_names.h): not for static construction or destruction, when
// those may not exist.
void insertCatalogueRows(std::map<int32_t, VexKeyEntry>& catalogue);

}  // namespace vex
