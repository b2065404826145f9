// A trace record written while the statics go still reaches the trace file: the trace
// writer and the settings manager it reads the file name through stand until every other
// static has gone (platform/lasting_global.h).
//   VEX_DATABASE_PATH=<folder>/QLNClientDB.xml late_record
// writes a settings file there that names <folder>/late.log as the trace file, then lets a
// child process exit, once after writing a record and once without: a static of the child
// writes a record as the statics go (in the second child the first read of the settings,
// which copies the named key constants into the catalogue). Every record must be in the
// file, and each child must exit cleanly.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "runtime/trace.h"
#include "trace_settings/trace_lookup.h"

namespace {

// Unranked, like every static of the library but the lasting globals.
struct LateRecord {
  ~LateRecord() { gTrace.write("late record while the statics go"); }
} gLateRecord;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main() {
  const char* settingsFile = std::getenv("VEX_DATABASE_PATH");
  if (settingsFile == nullptr) return 2;
  const std::string settings = settingsFile;
  const std::string traceFile = settings.substr(0, settings.rfind('/') + 1) + "late.log";
  std::remove(traceFile.c_str());
  std::ofstream(settings, std::ios::binary)
      << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<Quillon>\r\n"
         "<TraceFileLogName_vexVCClientSC>" << traceFile
      << "</TraceFileLogName_vexVCClientSC>\r\n</Quillon>\r\n";

  vex::bindTraceToSettings();  // as the library's entries do
  bool passed = true;
  for (const bool recordFirst : {true, false}) {
    std::remove(traceFile.c_str());
    const pid_t child = fork();
    if (child == 0) {
      if (recordFirst) gTrace.write("first record");
      std::exit(0);  // runs the statics
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) _exit(2);
    const std::string trace = readFile(traceFile);
    std::printf("late_record: child %s first record: %s %d; trace file:\n%s\n",
                recordFirst ? "with" : "without", WIFEXITED(status) ? "exit" : "signal",
                WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status), trace.c_str());
    std::fflush(stdout);
    passed &= WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
              (!recordFirst || trace.find("first record") != std::string::npos) &&
              trace.find("late record while the statics go") != std::string::npos;
  }
  // Leaves without the statics: this process wrote no record and writes none now.
  _exit(passed ? 0 : 1);
}
