// A second process for the settings-file tests: writes the values <prefix>0 ... <prefix>N-1
// (each holding its own name) into the root of the settings file given, one setValue
// each, and exits 1 when one of them does not answer 0.
//   file_db_writer <file> <prefix> <count>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/files.h"
#include "settings/file_db.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: file_db_writer <file> <prefix> <count>\n");
    return 2;
  }
  CVexFileDb db(std::wstring(), os::widePathFromUtf8(argv[1]));
  const std::string prefix = argv[2];
  const int count = std::atoi(argv[3]);
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    const std::string name = prefix + std::to_string(i);
    if (db.setValue(1, VexKeyPath(""), VexKeyPath(name), 0, vex::kTypeText, name) != 0) ++failed;
  }
  if (failed != 0) std::fprintf(stderr, "file_db_writer: %d writes failed\n", failed);
  return failed == 0 ? 0 : 1;
}
