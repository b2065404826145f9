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

std::optional<std::string> lookupTraceFileName(const char* keyName) {
  try {
    if (lookupFailsNow()) return std::nullopt;
    std::string name;
    if (!gVexDbManager.readText(vex::kUserScope, name, catalogueIdOf(keyName ? keyName : ""), "") ||
        name.empty())
      return std::nullopt;
    return name;
  } catch (...) {
    return std::nullopt;
  }
}

namespace vex {
void bindTraceToSettings() noexcept { gTrace.setLookup(&lookupTraceFileName); }
void failTraceLookups(unsigned count) { gFailingLookups.store(count); }
}  // namespace vex
