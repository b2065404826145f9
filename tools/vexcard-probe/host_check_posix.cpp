// The probe's host checks on POSIX: pcsc-lite, the registry's store files and FreeRDP's
// add-in folders.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/posix/registry_store.h"
#include "tools/vexcard-probe/freerdp_addins.h"
#include "vex_version.h"

#ifndef VEX_PROBE_FREERDP_LIBDIR
#define VEX_PROBE_FREERDP_LIBDIR "/usr/lib"
#endif

namespace probe {
namespace {

// FreeRDP turns /vc:vexcard into libvexcard-client.so.
constexpr char kAddinFile[] = "libvexcard-client.so";

bool isFile(const std::string& path) {
  struct stat status{};
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The program's path when $PATH has it, else empty.
std::string findProgram(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const std::string folder = end > start ? folders.substr(start, end - start) : ".";
    const std::string candidate = folder + "/" + program;
    if (isFile(candidate) && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

}  // namespace

const char* pcscServiceName() { return "pcscd"; }

std::vector<Store> registryStores() {
  using os::posix::registry::storePath;
  return {{"user", storePath(os::Hive::CurrentUser)}, {"machine", storePath(os::Hive::LocalMachine)}};
}

std::vector<FreerdpAddins> installedFreerdpLayout() {
  const std::string libdir = VEX_PROBE_FREERDP_LIBDIR;
  return {{2, {"xfreerdp", "wlfreerdp"}, libdir + "/freerdp2"},
          {3, {"xfreerdp3", "wlfreerdp3", "sdl-freerdp3"}, libdir + "/freerdp3"}};
}

std::vector<Finding> checkFreerdpAddins(const std::vector<FreerdpAddins>& layout,
                                        const std::string& addinFile, const std::string& version) {
  std::vector<Finding> findings;
  for (const FreerdpAddins& freerdp : layout) {
    std::vector<std::string> clients;
    for (const auto& program : freerdp.programs)
      if (!findProgram(program).empty()) clients.push_back(program);
    const std::string path = freerdp.folder + "/" + addinFile;
    const bool present = isFile(path);
    if (clients.empty() && !present) continue;  // this FreeRDP is not here

    const std::string who = "FreeRDP " + std::to_string(freerdp.major) +
                            (clients.empty() ? std::string(" (no client installed)") : " (" + clients.front() + ")");
    Finding finding;
    finding.check = "freerdp_addin";
    finding.fields.integer("freerdp", freerdp.major).texts("clients", clients).text("path", path)
        .boolean("present", present);
    if (!present) {
      finding.problem = true;
      finding.text = who + ": no plugin at " + path + ": /vc:vexcard fails there (\"LoadLibraryA failed\"); "
                     "install the package vexcard-client, or the plugin as that file";
      finding.fields.null("version").boolean("this_build", false);
    } else if (std::optional<std::string> found = versionOfPluginFile(path)) {
      const bool same = *found == version;
      finding.problem = !same;
      finding.text = who + ": plugin " + path + ", version " + *found +
                     (same ? " (this build)" : ", not this probe's " + version + ": install one version");
      finding.fields.text("version", *found).boolean("this_build", same);
    } else {
      finding.problem = true;
      finding.text = who + ": " + path + " names no version: not this plugin, or one older than 0.1.0";
      finding.fields.null("version").boolean("this_build", false);
    }
    findings.push_back(std::move(finding));
  }
  return findings;
}

std::vector<Finding> checkHostClients() {
  std::vector<Finding> findings = checkFreerdpAddins(installedFreerdpLayout(), kAddinFile, VEX_VERSION);
  if (findings.empty()) {
    Finding none;
    none.check = "freerdp_addin";
    none.text = "no FreeRDP client here (xfreerdp, xfreerdp3)";
    none.fields.null("freerdp").texts("clients", {}).boolean("present", false);
    findings.push_back(std::move(none));
  }
  return findings;
}

}  // namespace probe
