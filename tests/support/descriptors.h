// POSIX only: which of this process's file descriptors leads to a file.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace vex::test {

// The number of a descriptor open on `file`, or -1 when there is none.
inline int descriptorLeadingTo(const std::filesystem::path& file) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) == file)
      return std::stoi(entry.path().filename().string());
  }
  return -1;
}

}  // namespace vex::test
