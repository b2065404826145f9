// Points gTrace at a file of the test's own for as long as the object lives, so that a
// test can read the records the code under test wrote.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/process.h"
#include "runtime/trace.h"

namespace vex::test {

class TraceCapture {
 public:
  TraceCapture() {
    path_ = (std::filesystem::temp_directory_path() /
             ("vex-trace-capture-" + std::to_string(os::currentProcessId()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + ".log"))
                .string();
    std::filesystem::remove(path_);
    current() = path_;
    replaced_ = gTrace.setLookup(&lookup);
  }
  ~TraceCapture() {
    current().clear();
    gTrace.write("");  // closes the file: the lookup now finds nothing
    gTrace.setLookup(replaced_);
    std::filesystem::remove(path_);
  }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  std::string text() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }

 private:
  static std::string& current() {
    static std::string name;
    return name;
  }
  static bool lookup(const char*, std::string& name) {
    if (current().empty()) return false;
    name = current();
    return true;
  }

  std::string path_;
  CTraceFile::NameLookup replaced_ = nullptr;  // back in place when the capture ends
};

}  // namespace vex::test
