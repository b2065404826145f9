// Arbitrary bytes as a file: read, parse, write back and read again.
#include <cstdio>
#include <string>

#include "fuzz/xml/fuzz_support.h"
#include "platform/files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  pinCodePageFor(data[0]);
  static const std::string base = "/tmp/vex-xml-fuzz-" + processTag();
  const std::wstring in = os::widePathFromUtf8(base + "-in.xml");
  const std::wstring out = os::widePathFromUtf8(base + "-out.xml");
  os::FileError error;
  os::writeWholeFile(in, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), error);
  CXmlDocument document;
  if (document.readFromFile(in)) {
    document.parse();
    checkIndex(document);
    if (document.writeToFile(out)) {
      CXmlDocument again;
      again.setFlags(document.flags());
      if (again.readFromFile(out)) {
        again.parse();
        checkIndex(again);
      }
    }
  }
  os::pinAnsiCodePage(0);
  return 0;
}
