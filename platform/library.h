// Loading a shared library and finding its exported entries, as a host client does.
#pragma once

#include <string>

namespace os {

// Owns one loaded library; unloads it when destroyed.
class SharedLibrary {
 public:
  SharedLibrary() = default;
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Loads the library at `path` (a plain name is searched as the platform searches).
  // Returns false, with error() telling why, when it cannot be loaded.
  bool open(const std::string& path);

  // The address of an exported entry, or nullptr (error() tells why).
  void* symbol(const char* name);

  const std::string& error() const { return error_; }

  // The library stays loaded when this object goes, until the process ends: for a library
  // that leaves code behind to run at thread or process exit.
  void keepLoaded() { keepLoaded_ = true; }

 private:
  void* handle_ = nullptr;
  bool keepLoaded_ = false;
  std::string error_;
};

}  // namespace os
