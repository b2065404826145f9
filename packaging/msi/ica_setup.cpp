// vexcard-ica-setup: adds the virtual driver VEXCARD to the ICA client's driver list, or
// takes it out again. The installer runs it when its IcaClient feature is installed
// ("add") and removed ("remove"); the module key VEXCARD itself is the installer's.
//
//   vexcard-ica-setup add|remove
//
// The list is the text value VirtualDriverEx of the module "ICA 3.0", a comma-separated list
// of module names, in the 32-bit view of the machine's registry (the ICA client is a 32-bit
// program). The other entries stay as they are written, in their order. A machine without the client's
// module key is left alone. Exit status: 0 done or nothing to do, 1 the registry refused, 64
// bad usage.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr wchar_t kModuleKey[] =
    L"SOFTWARE\\Citrix\\ICA Client\\Engine\\Configuration\\Advanced\\Modules\\ICA 3.0";
constexpr wchar_t kListValue[] = L"VirtualDriverEx";
constexpr wchar_t kDriver[] = L"VEXCARD";

std::wstring trimmed(const std::wstring& text) {
  const auto first = text.find_first_not_of(L" \t");
  if (first == std::wstring::npos) return {};
  return text.substr(first, text.find_last_not_of(L" \t") - first + 1);
}

// The list without VEXCARD (however it is spaced or cased), with it at the end when adding.
// Every other entry is kept exactly as written, so that adding and then removing gives
// back the list as it was.
std::wstring editedList(const std::wstring& list, bool add) {
  std::wstring result;
  bool first = true;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(L',', start);
    if (end == std::wstring::npos) end = list.size();
    const std::wstring entry = list.substr(start, end - start);
    if (CompareStringOrdinal(trimmed(entry).c_str(), -1, kDriver, -1, TRUE) != CSTR_EQUAL) {
      if (!first) result += L',';
      result += entry;
      first = false;
    }
    start = end + 1;
  }
  if (add) result = trimmed(result).empty() ? std::wstring(kDriver) : result + L',' + kDriver;
  return result;
}

// The value's text, empty when it is missing; false when it cannot be read.
bool readList(HKEY key, std::wstring& list) {
  DWORD type = 0, size = 0;
  LSTATUS status = RegQueryValueExW(key, kListValue, nullptr, &type, nullptr, &size);
  if (status == ERROR_FILE_NOT_FOUND) return true;
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  std::vector<wchar_t> text(size / sizeof(wchar_t) + 1, L'\0');
  status = RegQueryValueExW(key, kListValue, nullptr, &type,
                            reinterpret_cast<BYTE*>(text.data()), &size);
  if (status != ERROR_SUCCESS) return false;
  list.assign(text.data());
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2 || (std::wstring(argv[1]) != L"add" && std::wstring(argv[1]) != L"remove")) {
    std::fputs("usage: vexcard-ica-setup add|remove\n", stderr);
    return 64;
  }
  const bool add = std::wstring(argv[1]) == L"add";
  HKEY key = nullptr;
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kModuleKey, 0,
                                 KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_32KEY, &key);
  if (status == ERROR_FILE_NOT_FOUND) {
    std::fputs("vexcard-ica-setup: no ICA client configuration here; nothing to do\n", stdout);
    return 0;
  }
  if (status != ERROR_SUCCESS) {
    std::fprintf(stderr, "vexcard-ica-setup: cannot open the ICA 3.0 module key (error %ld)\n",
                 static_cast<long>(status));
    return 1;
  }
  std::wstring list;
  int exitStatus = 0;
  if (!readList(key, list)) {
    std::fputs("vexcard-ica-setup: cannot read VirtualDriverEx\n", stderr);
    exitStatus = 1;
  } else {
    const std::wstring edited = editedList(list, add);
    if (edited != list) {
      status = RegSetValueExW(key, kListValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(edited.c_str()),
                              static_cast<DWORD>((edited.size() + 1) * sizeof(wchar_t)));
      if (status != ERROR_SUCCESS) {
        std::fprintf(stderr, "vexcard-ica-setup: cannot write VirtualDriverEx (error %ld)\n",
                     static_cast<long>(status));
        exitStatus = 1;
      }
    }
  }
  RegCloseKey(key);
  return exitStatus;
}
