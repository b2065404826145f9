// Loading the library does no work: it opens no file, looks at no path and reads no
// environment variable or locale until the host calls an entry.
//   load_host <library>
// The program defines the C library's calls that such work goes through (getenv, stat,
// open, fopen, newlocale); a library loaded into it reaches these definitions instead of
// the C library's, and each call made while the library loads is noted and fails the test.
// As a check that the watch sees the library at all, the first entry call must then be seen
// reading the settings-file variable (its first trace record looks up the trace file name).
#include <dlfcn.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hosts/rdp/rdp_abi.h"

extern char** environ;

namespace {

bool gWatching = false;
std::vector<std::string> gCalls;

void note(const char* call, const char* argument) {
  if (gWatching) gCalls.push_back(std::string(call) + "(" + (argument ? argument : "") + ")");
}

template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

uint32_t VEX_RDP_CALL init(void** initHandle, rdp::ChannelDef* channels, int32_t, uint32_t,
                           rdp::InitEventFn) {
  channels[0].options |= rdp::CHANNEL_OPTION_INITIALIZED;
  *initHandle = reinterpret_cast<void*>(0x4E58);
  return rdp::CHANNEL_RC_OK;
}

}  // namespace

// Forwarded without the C library's symbols where that is simple, so that nothing here
// depends on which of them a sanitizer runtime replaces.
extern "C" char* getenv(const char* name) {
  note("getenv", name);
  const size_t length = std::strlen(name);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=')
      return *entry + length + 1;
  return nullptr;
}

extern "C" char* secure_getenv(const char* name) { return getenv(name); }

extern "C" int stat(const char* path, struct stat* info) {
  note("stat", path);
  return fstatat(AT_FDCWD, path, info, 0);
}

extern "C" int lstat(const char* path, struct stat* info) {
  note("lstat", path);
  return fstatat(AT_FDCWD, path, info, AT_SYMLINK_NOFOLLOW);
}

extern "C" int openat(int folder, const char* path, int flags, ...) {
  note("open", path);
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(rest, mode_t) : 0;
  va_end(rest);
  return static_cast<int>(syscall(SYS_openat, folder, path, flags, mode));
}

extern "C" int open(const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(rest, mode_t) : 0;
  va_end(rest);
  return openat(AT_FDCWD, path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) __attribute__((alias("open")));

extern "C" FILE* fopen(const char* path, const char* modes) {
  note("fopen", path);
  return next<FILE* (*)(const char*, const char*)>("fopen")(path, modes);
}

extern "C" FILE* fopen64(const char* path, const char* modes) {
  note("fopen", path);
  return next<FILE* (*)(const char*, const char*)>("fopen64")(path, modes);
}

extern "C" locale_t newlocale(int categories, const char* name, locale_t base) {
  note("newlocale", name);
  return next<locale_t (*)(int, const char*, locale_t)>("newlocale")(categories, name, base);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: load_host <library>\n");
    return 2;
  }
  // Settings that a loading library could act on: a settings file named by the variable
  // (made, so that a library that looks would find it) and a locale to open.
  const std::string settingsFile = std::string(P_tmpdir) + "/load_host_" +
                                   std::to_string(getpid()) + ".xml";
  if (FILE* file = std::fopen(settingsFile.c_str(), "w")) std::fclose(file);
  setenv("VEX_DATABASE_PATH", settingsFile.c_str(), 1);
  setenv("LC_ALL", "C.UTF-8", 1);
  setenv("VEX_ANSI_CODEPAGE", "1252", 1);

  gWatching = true;
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  gWatching = false;
  if (library == nullptr) {
    std::fprintf(stderr, "load_host: %s\n", dlerror());
    return 2;
  }
  const std::vector<std::string> atLoad = gCalls;
  for (const std::string& call : atLoad) std::printf("load_host: at load: %s\n", call.c_str());

  gCalls.clear();
  gWatching = true;
  using Entry = int32_t(VEX_RDP_CALL*)(rdp::EntryPoints*);
  auto entry = reinterpret_cast<Entry>(dlsym(library, "VirtualChannelEntry"));
  rdp::EntryPoints table{sizeof(rdp::EntryPoints), 1, &init, nullptr, nullptr, nullptr};
  const int32_t entered = entry != nullptr ? entry(&table) : 0;
  gWatching = false;
  bool sawSetting = false;
  for (const std::string& call : gCalls) sawSetting |= call == "getenv(VEX_DATABASE_PATH)";

  dlclose(library);
  std::remove(settingsFile.c_str());
  if (entered != 1 || !sawSetting) {
    std::fprintf(stderr, "load_host: the first entry call was not seen reading the settings\n");
    return 3;
  }
  return atLoad.empty() ? 0 : 1;
}
