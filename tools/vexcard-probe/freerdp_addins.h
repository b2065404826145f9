// FreeRDP's add-in folders (POSIX): FreeRDP 2 and 3 each load /vc:NAME from a folder of
// their own, <libdir>/freerdp2/ and <libdir>/freerdp3/, as libNAME-client.so.
#pragma once

#include <string>
#include <vector>

#include "tools/vexcard-probe/host_check.h"

namespace probe {

struct FreerdpAddins {
  int major = 0;                       // 2 or 3
  std::vector<std::string> programs;   // its clients, looked for in $PATH
  std::string folder;                  // its add-in folder
};

// The two FreeRDP versions as this build's package installs for them.
std::vector<FreerdpAddins> installedFreerdpLayout();

// For each FreeRDP version with a client installed or the plugin in its folder: whether
// the plugin is there as `addinFile` and names `version`.
std::vector<Finding> checkFreerdpAddins(const std::vector<FreerdpAddins>& layout,
                                        const std::string& addinFile, const std::string& version);

}  // namespace probe
