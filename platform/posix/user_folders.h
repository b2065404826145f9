// The user's own folders on POSIX, shared by the settings file's folder
// (os::applicationDataFolder) and the registry's user store
// (platform/posix/registry_store.cpp), so that both find the same user's home.
#pragma once

#include <string>

namespace os::posix {

// The user's configuration folder (UTF-8, no trailing "/"): $XDG_CONFIG_HOME when it is
// absolute, else <home>/.config, the home being $HOME when it is absolute, else the one
// the user database gives the effective user. False when there is none.
bool userConfigFolder(std::string& folder);

}  // namespace os::posix
