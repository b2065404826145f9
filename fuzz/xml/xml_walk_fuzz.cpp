// Parses the input, then walks and edits the document as the input's tail directs:
// no input may make the engine read or write outside its text, or leave an index that
// differs from a fresh parse of the text (checked after every step).
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "fuzz/xml/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  pinCodePageFor(input.ConsumeIntegral<uint8_t>());
  const uint32_t flags = input.ConsumeBool() ? CXmlDocument::kFlagIgnoreCase : 0;
  const std::string text = input.ConsumeRandomLengthString(4096);
  CXmlDocument document;
  document.setFlags(flags);
  document.replaceDocument(text);
  checkIndex(document);

  for (int step = 0; step < 64 && input.remaining_bytes() > 0; ++step) {
    const uint32_t current = document.currentIndex();
    switch (input.ConsumeIntegralInRange(0, 15)) {
      case 0: document.nextElement(input.ConsumeRandomLengthString(8)); break;
      case 1: document.nextChildElement(input.ConsumeRandomLengthString(8)); break;
      case 2: document.nextNode(); break;
      case 3: document.descend(); break;
      case 4: document.ascend(); break;
      case 5:
        document.resetPosition(input.ConsumeIntegralInRange<uint32_t>(0, document.recordCount()),
                               input.ConsumeIntegralInRange<uint32_t>(0, document.recordCount()));
        break;
      case 6: (void)document.readElementText(input.ConsumeIntegralInRange<uint32_t>(0, document.recordCount())); break;
      case 7: (void)document.readAttribute(current, input.ConsumeRandomLengthString(8)); break;
      case 8: (void)document.currentNodeName(); break;
      case 9: document.writeElementText(input.ConsumeRandomLengthString(32), current); break;
      case 10:
        document.writeAttribute(current, input.ConsumeRandomLengthString(8),
                                input.ConsumeRandomLengthString(16));
        break;
      case 11: {
        const std::string name = input.ConsumeRandomLengthString(8);
        const bool withText = input.ConsumeBool();
        const std::string value = input.ConsumeRandomLengthString(16);
        document.insertElement(name, withText ? std::optional<std::string_view>(value) : std::nullopt,
                               input.ConsumeIntegral<uint32_t>() & 0x6017);
        break;
      }
      case 12: document.deleteChildElement(); break;
      case 13: document.savePosition(std::to_string(step % 3)); break;
      case 14: document.restorePosition(std::to_string(step % 3)); break;
      case 15: (void)document.isWellFormed(); break;
    }
    checkIndex(document);
  }
  // What the edits left must parse again just as well.
  CXmlDocument reparsed(document.text());
  checkIndex(reparsed);
  os::pinAnsiCodePage(0);
  return 0;
}
