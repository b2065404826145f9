// The settings side of the probe's report, through the settings store's own reading: the
// probe's process finds the store and the trace file name exactly as the library in it
// does.
#include <filesystem>
#include <system_error>

#include "platform/utf.h"
#include "settings/file_db.h"
#include "settings/manager.h"
#include "tools/vexcard-probe/host_check.h"
#include "trace_settings/trace_lookup.h"

namespace probe {

SettingsReport reportSettings() {
  SettingsReport report;
  if (gVexDbManager.mode() == 2) {
    report.source = "file";
    std::wstring file;
    locateSettingsFile(file);
    std::string shown;
    os::utf::wideToUtf8(file, shown);
    report.stores.push_back({"file", shown});
  } else {
    report.source = "registry";
    report.stores = registryStores();
  }
  if (std::optional<std::string> name = lookupTraceFileName("TraceFileLogName_vexVCClientSC")) {
    // A text value keeps its stored zero; the writer opens the name up to the first one.
    report.traceFile = name->substr(0, name->find('\0'));
    report.tracing = !report.traceFile.empty();
  }
  if (report.tracing) {
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::path(report.traceFile).parent_path();
    report.traceFolderMissing = !folder.empty() && !std::filesystem::is_directory(folder, error);
  }
  return report;
}

}  // namespace probe
