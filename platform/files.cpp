// The parts of the file service that are the same on every platform: whole files over
// os::File.
#include "platform/files.h"

#include <atomic>
#include <cstdint>

#include "platform/utf.h"

namespace os {

namespace {
std::atomic<int64_t> gSettledMarginNs{kDefaultSettledMarginNs};
}  // namespace

int64_t settledMarginNs() { return gSettledMarginNs.load(std::memory_order_relaxed); }

void setSettledMarginNs(int64_t margin) {
  gSettledMarginNs.store(margin > 0 ? margin : kDefaultSettledMarginNs, std::memory_order_relaxed);
}

bool readWholeFile(const std::wstring& path, std::string& bytes, FileError& error) {
  File file;
  uint64_t size = 0;
  if (!file.open(path, File::Mode::Read, error) || !file.size(size, error)) return false;
  if (size > SIZE_MAX / 2) {
    error = noMemoryError();
    return false;
  }
  std::string content(static_cast<size_t>(size), '\0');
  size_t got = 0;
  if (!file.read(content.data(), content.size(), got, error)) return false;
  content.resize(got);
  if (!file.close(error)) return false;
  bytes.swap(content);
  return true;
}

bool writeWholeFile(const std::wstring& path, std::string_view bytes, FileError& error) {
  File file;
  return file.open(path, File::Mode::Write, error) &&
         file.write(bytes.data(), bytes.size(), error) && file.close(error);
}

std::wstring widePathFromUtf8(std::string_view utf8) {
  std::wstring path;
  utf::utf8ToWide(utf8, path);
  return path;
}

}  // namespace os
