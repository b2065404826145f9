// What the probe checks around the channel, where the machine lets it: the PC/SC library,
// the settings source and the tracing, and where the remote-desktop clients look for the
// plugin (host_check_posix.cpp: FreeRDP's add-in folders; host_check_win32.cpp: the Remote
// Desktop client's add-in registration in both registry views and the ICA client's
// module configuration).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/vexcard-probe/report.h"

namespace probe {

// One thing checked: a stable name, whether it stands in the way, a line for people and
// its details for JSON.
struct Finding {
  std::string check;
  bool problem = false;
  std::string text;
  JsonObject fields;
};

// The library the PC/SC service is reached through, loaded as the plugin loads it.
struct PcscLibrary {
  std::string name;
  bool loadable = false;
  std::string error;  // why not
};
PcscLibrary checkPcscLibrary();

// The service, as an administrator starts it: "pcscd", "the Smart Card service".
const char* pcscServiceName();

// The settings store the library reads (registry or XML settings file), and whether the
// trace is on and where it goes.
struct Store {
  std::string scope;     // "user", "machine", or "file" for the settings file
  std::string location;  // a file or a registry key
};
struct SettingsReport {
  std::string source;         // "registry" or "file"
  std::vector<Store> stores;  // the registry's two stores, or the settings file
  bool tracing = false;
  std::string traceFile;
  bool traceFolderMissing = false;  // then nothing is written
};
SettingsReport reportSettings();

// The registry's stores as this platform keeps them (POSIX: the user's and the machine's
// files; Windows: the two keys).
std::vector<Store> registryStores();

// Where the clients look for the plugin, and whether what they find is this version.
std::vector<Finding> checkHostClients();

// The version a plugin file names ("vexVCClientSC version X" inside it), or none.
std::optional<std::string> versionOfPluginFile(const std::filesystem::path& path);

}  // namespace probe
