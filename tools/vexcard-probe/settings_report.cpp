// The settings side of the probe's report, through the settings store's own reading: the
// probe's process finds the store and the trace file name exactly as the library in it
// does.
#include <cctype>
#include <filesystem>
#include <fstream>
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

std::optional<std::string> versionOfPluginFile(const std::filesystem::path& path) {
  static constexpr std::string_view kMark = "vexVCClientSC version ";
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  // Read in blocks, keeping the mark's length from one block to the next; a plugin is a
  // few megabytes at most, and nothing past 256 MiB is looked at.
  std::string window;
  char block[1 << 16];
  size_t read = 0;
  while (file && read < (256u << 20)) {
    file.read(block, sizeof block);
    const size_t got = static_cast<size_t>(file.gcount());
    read += got;
    window.append(block, got);
    const size_t at = window.find(kMark);
    if (at != std::string::npos) {
      size_t end = at + kMark.size();
      while (end < window.size() && (std::isdigit(static_cast<unsigned char>(window[end])) || window[end] == '.')) ++end;
      if (end < window.size() || !file) {
        if (end == at + kMark.size()) return std::nullopt;
        return window.substr(at + kMark.size(), end - at - kMark.size());
      }
      continue;  // the version may go on in the next block
    }
    if (window.size() > kMark.size() + 32) window.erase(0, window.size() - kMark.size() - 32);
  }
  return std::nullopt;
}

}  // namespace probe
