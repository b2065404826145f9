#include "platform/library.h"

#include "platform/win32/win32.h"

namespace os {
namespace {

std::string describe(DWORD code) {
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = "error " + std::to_string(code);
  if (length != 0 && text != nullptr) {
    message += ": ";
    message.append(text, length);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  }
  if (text != nullptr) LocalFree(text);
  return message;
}

}  // namespace

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr && !keepLoaded_) FreeLibrary(static_cast<HMODULE>(handle_));
}

bool SharedLibrary::open(const std::string& path) {
  if (handle_ != nullptr) return true;
  handle_ = LoadLibraryA(path.c_str());
  if (handle_ == nullptr) {
    error_ = describe(GetLastError());
    return false;
  }
  return true;
}

void* SharedLibrary::symbol(const char* name) {
  if (handle_ == nullptr) {
    error_ = "library not loaded";
    return nullptr;
  }
  FARPROC address = GetProcAddress(static_cast<HMODULE>(handle_), name);
  if (address == nullptr) error_ = describe(GetLastError());
  return reinterpret_cast<void*>(address);
}

}  // namespace os
