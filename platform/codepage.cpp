// The parts of the code-page service that are the same on every platform.
#include "platform/codepage.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "platform/codepage_tables.h"
#include "platform/lasting_global.h"
#include "platform/utf.h"

namespace os {
namespace {

std::atomic<uint32_t> gPinnedCodePage{0};

// The lead-byte tables built so far, never changed once built. Lasting, made before the
// settings manager whose documents are read through them (platform/lasting_global.h).
struct LeadByteTables {
  std::mutex lock;
  std::map<uint32_t, std::unique_ptr<std::array<bool, 256>>> tables;
};
LastingGlobal<LeadByteTables> gLeadByteTables VEX_LOAD_ORDER(kLoadRankCodePages);

uint32_t codePageFromEnvironment() {
  const char* text = std::getenv("VEX_ANSI_CODEPAGE");
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  return (*end == '\0' && value <= 0xFFFFu) ? static_cast<uint32_t>(value) : 0;
}

}  // namespace

uint32_t ansiCodePage() {
  static const uint32_t fromEnvironment = codePageFromEnvironment();
  static const uint32_t fromSystem = systemAnsiCodePage();
  const uint32_t pinned = gPinnedCodePage.load(std::memory_order_relaxed);
  if (pinned != 0) return pinned;
  if (fromEnvironment != 0) return fromEnvironment;
  return fromSystem;
}

void pinAnsiCodePage(uint32_t codePage) {
  gPinnedCodePage.store(codePage, std::memory_order_relaxed);
}

const std::array<bool, 256>& leadBytesOf(uint32_t codePage) {
  // Every document parse asks: this thread's last answer spares the lock and the map
  // (the tables are never freed or changed once built).
  thread_local uint32_t lastCodePage = 0;
  thread_local const std::array<bool, 256>* lastTable = nullptr;
  if (lastTable != nullptr && lastCodePage == codePage) return *lastTable;
  LeadByteTables& built = gLeadByteTables.object;
  std::lock_guard<std::mutex> guard(built.lock);
  auto& table = built.tables[codePage];
  if (!table) {
    table = std::make_unique<std::array<bool, 256>>();
    table->fill(false);
    fillLeadBytes(codePage, *table);
  }
  lastCodePage = codePage;
  lastTable = table.get();
  return *table;
}

bool multiByteToWide(uint32_t codePage, std::string_view bytes, std::u16string& out) {
  out.clear();
  if (codePage != kCodePageUtf8) return systemMultiByteToWide(codePage, bytes, out);
  utf::utf8ToUtf16(bytes, out);
  return true;
}

bool wideToMultiByte(uint32_t codePage, std::u16string_view text, std::string& out,
                     bool* lost) {
  out.clear();
  if (lost != nullptr) *lost = false;
  if (codePage != kCodePageUtf8) return systemWideToMultiByte(codePage, text, out, lost);
  const size_t replaced = utf::utf16ToUtf8(text, out);
  if (lost != nullptr) *lost = replaced != 0;
  return true;
}

}  // namespace os
