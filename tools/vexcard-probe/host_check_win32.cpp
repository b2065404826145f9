// The probe's host checks on Windows: WinSCard, the settings keys, the Remote Desktop
// client's add-in registration (both registry views: 64-bit clients read the one, 32-bit
// clients the other) and the ICA client's module configuration (32-bit view). The probe is
// a tool beside the product, so it talks to the registry directly, with the view flags the
// product's registry layer has no use for.
#include "platform/win32/win32.h"

#include <cwctype>
#include <fstream>
#include <optional>

#include "platform/utf.h"
#include "tools/vexcard-probe/host_check.h"
#include "vex_version.h"

namespace probe {
namespace {

constexpr wchar_t kAddinKey[] = L"Software\\Microsoft\\Terminal Server Client\\Default\\AddIns\\VEXCARD";
constexpr wchar_t kIcaModules[] = L"SOFTWARE\\Citrix\\ICA Client\\Engine\\Configuration\\Advanced\\Modules";

std::string utf8(const std::wstring& text) {
  std::string out;
  os::utf::wideToUtf8(text, out);
  return out;
}

// A text value, or none when the key or the value is missing or not text.
std::optional<std::wstring> readText(HKEY root, const std::wstring& key, const wchar_t* value, REGSAM view) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE | view, &opened) != ERROR_SUCCESS) return std::nullopt;
  DWORD type = 0, size = 0;
  std::optional<std::wstring> result;
  if (RegQueryValueExW(opened, value, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ) && size <= 64 * 1024) {
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(opened, value, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size) == ERROR_SUCCESS) {
      text.resize(wcsnlen(text.c_str(), text.size()));
      result = text;
    }
  }
  RegCloseKey(opened);
  return result;
}

bool keyExists(HKEY root, const std::wstring& key, REGSAM view) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE | view, &opened) != ERROR_SUCCESS) return false;
  RegCloseKey(opened);
  return true;
}

// 32 or 64 for a PE file of x86 or x64 code; 0 for anything else.
int bitsOf(const std::wstring& path) {
  std::ifstream file(std::filesystem::path(path), std::ios::binary);
  unsigned char dos[64] = {};
  if (!file.read(reinterpret_cast<char*>(dos), sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') return 0;
  const uint32_t peAt = dos[0x3C] | dos[0x3D] << 8 | dos[0x3E] << 16 | static_cast<uint32_t>(dos[0x3F]) << 24;
  unsigned char pe[6] = {};
  if (!file.seekg(peAt) || !file.read(reinterpret_cast<char*>(pe), sizeof pe) || pe[0] != 'P' || pe[1] != 'E' ||
      pe[2] != 0 || pe[3] != 0)
    return 0;
  const unsigned machine = pe[4] | pe[5] << 8;
  return machine == 0x8664 ? 64 : machine == 0x14C ? 32 : 0;
}

// The registered DLL: there, of the bitness its clients load, this version.
void describeDll(const std::wstring& path, int bits, Finding& finding, std::string& problems) {
  finding.fields.text("path", utf8(path));
  const bool present = GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
  finding.fields.boolean("present", present);
  if (!present) {
    problems += "; the file is missing";
    finding.fields.integer("bits", 0).null("version").boolean("this_build", false);
    return;
  }
  const int fileBits = bitsOf(path);
  finding.fields.integer("bits", fileBits);
  if (fileBits != bits) problems += "; it is a " + std::to_string(fileBits) + "-bit file, its clients load " + std::to_string(bits) + "-bit DLLs";
  const std::optional<std::string> version = versionOfPluginFile(std::filesystem::path(path));
  if (version) finding.fields.text("version", *version);
  else finding.fields.null("version");
  finding.fields.boolean("this_build", version && *version == VEX_VERSION);
  if (!version) problems += "; it names no version";
  else if (*version != VEX_VERSION) problems += "; it is version " + *version + ", not this probe's " VEX_VERSION;
}

bool onWindows64() {
  if (sizeof(void*) == 8) return true;
  BOOL wow64 = FALSE;
  return IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
}

// `mstscView`: the view the system's own Remote Desktop client (mstsc) reads, where VEXCARD
// must be registered for it.
Finding rdpAddin(const char* viewName, int bits, REGSAM view, bool mstscView) {
  Finding finding;
  finding.check = "rdp_addin";
  finding.fields.text("view", viewName);
  const std::string who = std::string("Remote Desktop add-in (") + viewName + " registry, " + std::to_string(bits) + "-bit clients)";
  std::optional<std::wstring> name = readText(HKEY_LOCAL_MACHINE, kAddinKey, L"Name", view);
  std::string scope = "HKLM";
  if (!name) {
    name = readText(HKEY_CURRENT_USER, kAddinKey, L"Name", view);
    scope = "HKCU";
  }
  finding.fields.boolean("registered", name.has_value());
  if (!name) {
    finding.problem = mstscView;
    finding.text = who + ": VEXCARD not registered" +
                   (mstscView ? std::string(": mstsc does not load it (the ") + (bits == 64 ? "x64" : "x86") +
                                    " installer registers it)"
                              : "");
    finding.fields.null("scope");
    return finding;
  }
  finding.fields.text("scope", scope);
  std::string problems;
  describeDll(*name, bits, finding, problems);
  finding.problem = !problems.empty();
  finding.text = who + ": " + scope + " names " + utf8(*name) + (problems.empty() ? ", this build" : problems);
  return finding;
}

// The driver list of "ICA 3.0" names VEXCARD (however it is spaced or cased).
bool listed(const std::wstring& list) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(L',', start);
    if (end == std::wstring::npos) end = list.size();
    std::wstring entry = list.substr(start, end - start);
    while (!entry.empty() && iswspace(entry.back())) entry.pop_back();
    while (!entry.empty() && iswspace(entry.front())) entry.erase(0, 1);
    if (CompareStringOrdinal(entry.c_str(), -1, L"VEXCARD", -1, TRUE) == CSTR_EQUAL) return true;
    start = end + 1;
  }
  return false;
}

Finding icaModule() {
  Finding finding;
  finding.check = "ica_module";
  const REGSAM view = KEY_WOW64_32KEY;  // the ICA client is a 32-bit program
  const std::wstring ica30 = std::wstring(kIcaModules) + L"\\ICA 3.0";
  const std::wstring module = std::wstring(kIcaModules) + L"\\VEXCARD";
  const bool configured = keyExists(HKEY_LOCAL_MACHINE, ica30, view);
  const std::optional<std::wstring> list = readText(HKEY_LOCAL_MACHINE, ica30, L"VirtualDriverEx", view);
  const bool inList = list && listed(*list);
  const std::optional<std::wstring> driver = readText(HKEY_LOCAL_MACHINE, module, L"DriverName", view);
  finding.fields.boolean("ica_client", configured).boolean("listed", inList).boolean("module", driver.has_value());
  if (!configured && !driver) {
    finding.text = "ICA client: not configured here (no module ICA 3.0)";
    return finding;
  }
  if (!inList && !driver) {
    finding.text = "ICA client: VEXCARD is not configured for it (the x86 installer's feature IcaClient configures it)";
    return finding;
  }
  std::string problems;
  if (!inList) problems += "; VEXCARD is not in the VirtualDriverEx list of ICA 3.0";
  if (!driver) problems += "; there is no module VEXCARD";
  else describeDll(*driver, 32, finding, problems);
  finding.problem = !problems.empty();
  finding.text = "ICA client: " + (driver ? "module VEXCARD drives " + utf8(*driver) : std::string("VEXCARD listed")) +
                 (problems.empty() ? ", listed, this build" : problems);
  return finding;
}

}  // namespace

const char* pcscServiceName() { return "the Smart Card service"; }

std::vector<Store> registryStores() {
  // The settings' base key (settings/registry_db.cpp) in the two hives.
  return {{"user", "HKEY_CURRENT_USER\\SOFTWARE\\Halvern Card Systems\\Quillon Client"},
          {"machine", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvern Card Systems\\Quillon Client"}};
}

std::vector<Finding> checkHostClients() {
  std::vector<Finding> findings;
  if (onWindows64()) {
    // mstsc on 64-bit Windows is a 64-bit program.
    findings.push_back(rdpAddin("64-bit", 64, KEY_WOW64_64KEY, true));
    findings.push_back(rdpAddin("32-bit", 32, KEY_WOW64_32KEY, false));
  } else {
    findings.push_back(rdpAddin("32-bit", 32, 0, true));
  }
  findings.push_back(icaModule());
  return findings;
}

}  // namespace probe
