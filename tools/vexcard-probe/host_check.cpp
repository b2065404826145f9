// The probe's host checks that are the same on every platform.
#include "tools/vexcard-probe/host_check.h"

#include <cctype>
#include <fstream>

#include "platform/library.h"
#include "platform/pcsc.h"

namespace probe {

PcscLibrary checkPcscLibrary() {
  PcscLibrary result;
  result.name = os::pcsc::serviceLibraryName();
  os::SharedLibrary library;
  result.loadable = library.open(result.name);
  // Kept, as the plugin's binding keeps it (platform/posix/pcsc.cpp): pcsc-lite leaves
  // handlers behind that run at thread and process exit.
  if (result.loadable) library.keepLoaded();
  else result.error = library.error();
  return result;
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
