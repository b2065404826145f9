#include "platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/files.h"
#include "platform/posix/user_folders.h"

namespace os {
namespace {

bool isAbsolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The effective user's, not the real one's: the settings are those of the user the
// process acts as, the one whose rights every open and create of them uses and who owns
// the files it makes. A set-user-ID program run by someone else would otherwise create
// files of its own user in the caller's home (which the caller could not read, and
// through links the caller placed there).
bool homeFolder(std::string& home) {
  const char* variable = std::getenv("HOME");
  if (variable != nullptr && isAbsolute(variable)) {
    home = variable;
    return true;
  }
  passwd entry {};
  passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || !isAbsolute(found->pw_dir))
    return false;
  home = found->pw_dir;
  return true;
}

}  // namespace

bool posix::userConfigFolder(std::string& folder) {
  const char* variable = std::getenv("XDG_CONFIG_HOME");
  if (variable != nullptr && isAbsolute(variable)) {
    folder = withoutTrailingSlashes(variable);
    return true;
  }
  std::string home;
  if (!homeFolder(home)) return false;
  folder = withoutTrailingSlashes(home) + "/.config";
  return true;
}

bool applicationDataFolder(DataFolder which, std::wstring& folder) {
  std::string path;
  if (which == DataFolder::PerUser) {
    if (!posix::userConfigFolder(path)) return false;
  } else {
    const char* variable = std::getenv("XDG_CONFIG_DIRS");
    std::string first = variable != nullptr ? variable : "";
    first = first.substr(0, first.find(':'));
    path = isAbsolute(first) ? first : "/etc/xdg";
  }
  folder = widePathFromUtf8(withoutTrailingSlashes(path));
  return true;
}

wchar_t pathSeparator() { return L'/'; }

}  // namespace os
