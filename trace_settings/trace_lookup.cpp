#include "trace_settings/trace_lookup.h"

#include <atomic>
#include <string_view>

#include "runtime/trace.h"
#include "settings/key_catalogue.h"
#include "settings/manager.h"

namespace {

std::atomic<unsigned> gFailingLookups{0};

int32_t catalogueIdOf(std::string_view keyName) {
  if (keyName == "TraceFileLogName_vexVCServiceSC") return vex::kIdTraceFileLogNameVexVCServiceSC;
  if (keyName == "TraceFileLogName_vexVCAPISC") return vex::kIdTraceFileLogNameVexVCAPISC;
  return vex::kIdTraceFileLogNameVexVCClientSC;
}

bool lookupFailsNow() {
  unsigned failing = gFailingLookups.load(std::memory_order_relaxed);
  while (failing > 0) {
    if (gFailingLookups.compare_exchange_weak(failing, failing - 1)) return true;
  }
  return false;
}

}  // namespace

bool lookupTraceFileName(const char* keyName, std::string& name) {
  try {
    if (lookupFailsNow()) return false;
    return gVexDbManager.readText(vex::kUserScope, name, catalogueIdOf(keyName ? keyName : ""),
                                  std::string()) &&
           !name.empty();
  } catch (...) {
    return false;
  }
}

std::optional<std::string> lookupTraceFileName(const char* keyName) {
  try {
    std::string name;
    if (!lookupTraceFileName(keyName, name)) return std::nullopt;
    return name;
  } catch (...) {
    return std::nullopt;
  }
}

namespace vex {
void bindTraceToSettings() noexcept { gTrace.setLookup(&lookupTraceFileName); }
void failTraceLookups(unsigned count) { gFailingLookups.store(count); }
}  // namespace vex
