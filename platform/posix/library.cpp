#include "platform/library.h"

#include <dlfcn.h>

namespace os {

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr && !keepLoaded_) dlclose(handle_);
}

bool SharedLibrary::open(const std::string& path) {
  if (handle_ != nullptr) return true;
  dlerror();
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = dlerror();
    error_ = why != nullptr ? why : "dlopen failed";
    return false;
  }
  return true;
}

void* SharedLibrary::symbol(const char* name) {
  if (handle_ == nullptr) {
    error_ = "library not loaded";
    return nullptr;
  }
  dlerror();
  void* address = dlsym(handle_, name);
  if (address == nullptr) {
    const char* why = dlerror();
    error_ = why != nullptr ? why : std::string(name) + " not found";
  }
  return address;
}

}  // namespace os
