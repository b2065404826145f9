// The parts of the code-page service that are the same on every platform.
#include "platform/codepage.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "platform/codepage_tables.h"

namespace os {
namespace {

std::atomic<uint32_t> gPinnedCodePage{0};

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
  static std::mutex lock;
  static std::map<uint32_t, std::unique_ptr<std::array<bool, 256>>> tables;
  std::lock_guard<std::mutex> guard(lock);
  auto& table = tables[codePage];
  if (!table) {
    table = std::make_unique<std::array<bool, 256>>();
    table->fill(false);
    fillLeadBytes(codePage, *table);
  }
  lastCodePage = codePage;
  lastTable = table.get();
  return *table;
}

}  // namespace os
