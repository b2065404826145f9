// Shared by the fuzz targets: the ANSI code page a run uses, the process tag of their file
// names, and the index check.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/codepage.h"
#include "xml/xml_document.h"

// UTF-8, a Western and a double-byte code page, chosen by one input byte.
inline void pinCodePageFor(uint8_t selector) {
  static const uint32_t kCodePages[] = {65001, 1252, 932};
  os::pinAnsiCodePage(kCodePages[selector % 3]);
}

// The process id, always ten digits: a name made with it has the same length in every
// run, so that the paths the engine walks over do not change the coverage it reports.
inline std::string processTag() {
  char tag[16];
  std::snprintf(tag, sizeof tag, "%010lu", static_cast<unsigned long>(getpid()));
  return tag;
}

// Every record in use must lie inside the text, the links must stay inside the index, and
// the index must be the one a fresh parse of the text builds.
inline void checkIndex(const CXmlDocument& document) {
  const uint64_t size = document.text().size();
  const uint32_t count = document.recordCount();
  if (document.record(0)->length != size) std::abort();
  for (uint32_t i = 1; i < count; ++i) {
    const CXmlDocument::Record& r = *document.record(i);
    if (r.levelFlags & CXmlDocument::kRecordFree) continue;
    if (static_cast<uint64_t>(r.start) + r.length > size) std::abort();
    if ((r.tagLengths & CXmlDocument::kStartTagMask) > r.length) std::abort();
    if (r.parent >= count || r.firstChild >= count || r.nextSibling >= count ||
        r.previousSibling >= count)
      std::abort();
  }
  const std::string difference = document.indexDifference();
  if (!difference.empty()) {
    std::fprintf(stderr, "index differs from a fresh parse: %s\n", difference.c_str());
    std::abort();
  }
}
