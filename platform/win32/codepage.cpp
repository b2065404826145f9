// Code pages on Windows: GetACP, GetCPInfo and the two conversion calls.
#include "platform/codepage.h"
#include "platform/codepage_tables.h"

#include <climits>
#include <map>
#include <memory>
#include <mutex>

#include "platform/win32/win32.h"

namespace os {
namespace {

// These code pages take no flags and no default-character question.
bool refusesDefaultCharQuestion(uint32_t codePage) {
  switch (codePage) {
    case 50220: case 50221: case 50222: case 50225: case 50227: case 50229:
    case 52936: case 54936: case 65000:
      return true;
    default:
      return codePage >= 57002 && codePage <= 57011;
  }
}

}  // namespace

uint32_t systemAnsiCodePage() { return GetACP(); }

bool isCodePageSupported(uint32_t codePage) {
  return IsValidCodePage(codePage) != 0;
}

void fillLeadBytes(uint32_t codePage, std::array<bool, 256>& table) {
  CPINFO info{};
  if (codePage == kCodePageUtf8 || !GetCPInfo(codePage, &info) || info.MaxCharSize != 2) return;
  for (int range = 0; range + 1 < MAX_LEADBYTES && info.LeadByte[range] != 0; range += 2) {
    for (unsigned byte = info.LeadByte[range]; byte <= info.LeadByte[range + 1]; ++byte)
      table[byte] = true;
  }
}

bool systemMultiByteToWide(uint32_t codePage, std::string_view bytes, std::u16string& out) {
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return false;
  if (bytes.empty()) return isCodePageSupported(codePage);
  const int length = static_cast<int>(bytes.size());
  const int needed = MultiByteToWideChar(codePage, 0, bytes.data(), length, nullptr, 0);
  if (needed <= 0) return false;
  out.resize(static_cast<size_t>(needed));
  const int written = MultiByteToWideChar(codePage, 0, bytes.data(), length,
                                          reinterpret_cast<wchar_t*>(out.data()), needed);
  if (written <= 0) {
    out.clear();
    return false;
  }
  out.resize(static_cast<size_t>(written));
  return true;
}

bool systemWideToMultiByte(uint32_t codePage, std::u16string_view text, std::string& out,
                           bool* lost) {
  if (text.size() > static_cast<size_t>(INT_MAX)) return false;
  if (text.empty()) return isCodePageSupported(codePage);
  const bool ask = !refusesDefaultCharQuestion(codePage);
  // Best-fit mapping would silently turn characters into look-alikes; without it a
  // character that has no form becomes the default character and counts as lost.
  const DWORD flags = ask ? WC_NO_BEST_FIT_CHARS : 0;
  const auto* wide = reinterpret_cast<const wchar_t*>(text.data());
  const int length = static_cast<int>(text.size());
  const int needed = WideCharToMultiByte(codePage, flags, wide, length, nullptr, 0, nullptr,
                                         nullptr);
  if (needed <= 0) return false;
  out.resize(static_cast<size_t>(needed));
  BOOL usedDefault = FALSE;
  const int written = WideCharToMultiByte(codePage, flags, wide, length, out.data(), needed,
                                          nullptr, ask ? &usedDefault : nullptr);
  if (written <= 0) {
    out.clear();
    return false;
  }
  out.resize(static_cast<size_t>(written));
  if (lost != nullptr) *lost = usedDefault != FALSE;
  return true;
}

}  // namespace os
