// Code pages on POSIX: the locale's character set as the ANSI code page, glibc iconv for
// the conversions of every code page but UTF-8.
#include "platform/codepage.h"
#include "platform/codepage_tables.h"

#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/lasting_global.h"


namespace os {
namespace {

// The iconv name of each code page that glibc converts.
struct IconvName {
  uint32_t codePage;
  const char* name;
};
constexpr IconvName kIconvNames[] = {
    {154, "PT154"},          {437, "IBM437"},        {708, "ASMO-708"},
    {737, "CP737"},          {775, "CP775"},         {850, "IBM850"},
    {852, "IBM852"},         {855, "IBM855"},        {857, "IBM857"},
    {858, "IBM858"},         {860, "IBM860"},        {861, "IBM861"},
    {862, "IBM862"},         {863, "IBM863"},        {864, "IBM864"},
    {865, "IBM865"},         {866, "IBM866"},        {869, "IBM869"},
    {874, "CP874"},          {932, "CP932"},         {936, "CP936"},
    {949, "CP949"},          {950, "CP950"},         {1125, "CP1125"},
    {1133, "IBM1133"},       {1200, "UTF-16LE"},     {1201, "UTF-16BE"},
    {1250, "CP1250"},        {1251, "CP1251"},       {1252, "CP1252"},
    {1253, "CP1253"},        {1254, "CP1254"},       {1255, "CP1255"},
    {1256, "CP1256"},        {1257, "CP1257"},       {1258, "CP1258"},
    {1361, "JOHAB"},         {10000, "MACINTOSH"},   {10007, "MAC-CYRILLIC"},
    {10017, "MACUKRAINIAN"}, {10029, "MAC-CENTRALEUROPE"}, {10079, "MAC-IS"},
    {12000, "UTF-32LE"},     {12001, "UTF-32BE"},    {20106, "DIN_66003"},
    {20107, "SEN_850200_B"}, {20108, "NS_4551-1"},   {20127, "ASCII"},
    {20261, "T.61-8BIT"},    {20269, "ISO_6937"},    {20866, "KOI8-R"},
    {20932, "EUC-JP"},       {20936, "GB2312"},      {20949, "EUC-KR"},
    {21866, "KOI8-U"},       {28591, "ISO-8859-1"},  {28592, "ISO-8859-2"},
    {28593, "ISO-8859-3"},   {28594, "ISO-8859-4"},  {28595, "ISO-8859-5"},
    {28596, "ISO-8859-6"},   {28597, "ISO-8859-7"},  {28598, "ISO-8859-8"},
    {28599, "ISO-8859-9"},   {28603, "ISO-8859-13"}, {28605, "ISO-8859-15"},
    {38598, "ISO-8859-8"},   {50220, "ISO-2022-JP"}, {50225, "ISO-2022-KR"},
    {50227, "ISO-2022-CN"},  {51932, "EUC-JP-MS"},   {51936, "EUC-CN"},
    {51949, "EUC-KR"},       {54936, "GB18030"},     {65000, "UTF-7"},
};

const char* iconvNameOf(uint32_t codePage) {
  for (const auto& entry : kIconvNames)
    if (entry.codePage == codePage) return entry.name;
  return nullptr;
}

// Locale character sets, compared in small letters without "-" and "_".
struct LocaleCharset {
  const char* name;
  uint32_t codePage;
};
constexpr LocaleCharset kLocaleCharsets[] = {
    {"utf8", 65001},      {"ansix3.41968", 65001}, {"iso88591", 28591},
    {"iso88592", 28592},  {"iso88593", 28593},     {"iso88594", 28594},
    {"iso88595", 28595},  {"iso88596", 28596},     {"iso88597", 28597},
    {"iso88598", 28598},  {"iso88599", 28599},     {"iso885913", 28603},
    {"iso885915", 28605}, {"cp1250", 1250},        {"cp1251", 1251},
    {"cp1252", 1252},     {"cp1253", 1253},        {"cp1254", 1254},
    {"cp1255", 1255},     {"cp1256", 1256},        {"cp1257", 1257},
    {"cp1258", 1258},     {"koi8r", 20866},        {"koi8u", 21866},
    {"eucjp", 20932},     {"sjis", 932},           {"shiftjis", 932},
    {"gb2312", 936},      {"gbk", 936},            {"gb18030", 54936},
    {"big5", 950},        {"big5hkscs", 950},      {"euckr", 949},
    {"tis620", 874},      {"pt154", 154},
};

uint32_t codePageOfLocaleCharset(const char* charset) {
  std::string key;
  for (const char* p = charset; *p != '\0'; ++p) {
    if (*p == '-' || *p == '_') continue;
    key += (*p >= 'A' && *p <= 'Z') ? static_cast<char>(*p - 'A' + 'a') : *p;
  }
  for (const auto& entry : kLocaleCharsets)
    if (key == entry.name) return entry.codePage;
  return kCodePageUtf8;
}


// Open iconv descriptors, kept for reuse: iconv_open costs more than most conversions. A
// descriptor is lent to one conversion at a time (it must not be shared between threads)
// and returned after it. Kept by the process, not by each thread: a thread-local with a
// destructor would run this library's code at every thread's exit, and keep the library
// loaded while any thread that converted lives. Lasting, made before the settings manager
// that converts through it (platform/lasting_global.h).
class IconvPool {
 public:
  ~IconvPool() {
    for (auto& [key, handles] : free_)
      for (iconv_t handle : handles) iconv_close(handle);
  }
  // Returns (iconv_t)-1 when the code page cannot be converted.
  iconv_t take(uint32_t codePage, bool toWide) {
    const auto key = std::make_pair(codePage, toWide);
    {
      std::lock_guard<std::mutex> guard(lock_);
      auto found = free_.find(key);
      if (found != free_.end() && !found->second.empty()) {
        iconv_t handle = found->second.back();
        found->second.pop_back();
        iconv(handle, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
        return handle;
      }
    }
    const char* name = iconvNameOf(codePage);
    if (name == nullptr) return reinterpret_cast<iconv_t>(-1);
    return toWide ? iconv_open("UTF-16LE", name) : iconv_open(name, "UTF-16LE");
  }
  void give(uint32_t codePage, bool toWide, iconv_t handle) {
    try {
      std::lock_guard<std::mutex> guard(lock_);
      free_[std::make_pair(codePage, toWide)].push_back(handle);
    } catch (...) {
      iconv_close(handle);
    }
  }

 private:
  std::mutex lock_;
  std::map<std::pair<uint32_t, bool>, std::vector<iconv_t>> free_;
};

LastingGlobal<IconvPool> gIconvPool VEX_LOAD_ORDER(kLoadRankCodePages);

// One conversion's descriptor, returned to the pool when the conversion is done.
class IconvLease {
 public:
  IconvLease(uint32_t codePage, bool toWide)
      : codePage_(codePage), toWide_(toWide), handle_(gIconvPool.object.take(codePage, toWide)) {}
  ~IconvLease() {
    if (valid()) gIconvPool.object.give(codePage_, toWide_, handle_);
  }
  IconvLease(const IconvLease&) = delete;
  IconvLease& operator=(const IconvLease&) = delete;

  bool valid() const { return handle_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return handle_; }

 private:
  uint32_t codePage_;
  bool toWide_;
  iconv_t handle_;
};

// Runs iconv over the whole input. onInvalid is called with the number of input bytes
// left when a sequence cannot be converted (or is cut off at the end); it appends its
// replacement to the output and returns how many input bytes to skip.
template <typename OnInvalid>
bool runIconv(iconv_t handle, const char* input, size_t inputSize, std::string& out,
              OnInvalid onInvalid) {
  out.assign(inputSize * 2 + 16, '\0');
  char* in = const_cast<char*>(input);
  size_t inLeft = inputSize;
  size_t produced = 0;
  auto step = [&](bool flush) {
    char* outPtr = out.data() + produced;
    size_t outLeft = out.size() - produced;
    const size_t result = flush ? iconv(handle, nullptr, nullptr, &outPtr, &outLeft)
                                : iconv(handle, &in, &inLeft, &outPtr, &outLeft);
    produced = out.size() - outLeft;
    return result != static_cast<size_t>(-1);
  };
  while (inLeft > 0) {
    if (step(false)) continue;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
    } else if (errno == EILSEQ || errno == EINVAL) {
      out.resize(produced);
      const size_t skip = onInvalid(inLeft, out);
      produced = out.size();
      out.resize(produced + inLeft * 2 + 16);
      in += skip;
      inLeft -= skip;
    } else {
      return false;
    }
  }
  // Stateful encodings write their closing shift sequence here.
  while (!step(true)) {
    if (errno != E2BIG) return false;
    out.resize(out.size() * 2);
  }
  out.resize(produced);
  return true;
}

}  // namespace

uint32_t systemAnsiCodePage() {
  // newlocale reads LC_ALL, LC_CTYPE and LANG without touching the process locale.
  locale_t locale = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
  if (locale == static_cast<locale_t>(nullptr)) return kCodePageUtf8;
  const char* charset = nl_langinfo_l(CODESET, locale);
  const uint32_t codePage = charset != nullptr ? codePageOfLocaleCharset(charset) : kCodePageUtf8;
  freelocale(locale);
  return codePage;
}

bool isCodePageSupported(uint32_t codePage) {
  if (codePage == kCodePageUtf8) return true;
  return IconvLease(codePage, true).valid();
}

static bool isDoubleByteCodePage(uint32_t codePage) {
  // Only the double-byte code pages have lead bytes worth asking iconv about.
  switch (codePage) {
    case 932: case 936: case 949: case 950: case 1361: case 20932: case 20936:
    case 20949: case 51932: case 51936: case 51949: case 54936:
      return true;
    default:
      return false;
  }
}

void fillLeadBytes(uint32_t codePage, std::array<bool, 256>& table) {
  if (!isDoubleByteCodePage(codePage)) return;
  const IconvLease lease(codePage, true);
  if (!lease.valid()) return;
  iconv_t handle = lease.get();
  for (unsigned byte = 0x80; byte < 0x100; ++byte) {
    // A byte that is only the start of a character leaves iconv asking for more.
    char input = static_cast<char>(byte);
    char output[8];
    char* in = &input;
    char* out = output;
    size_t inLeft = 1;
    size_t outLeft = sizeof output;
    iconv(handle, nullptr, nullptr, nullptr, nullptr);
    if (iconv(handle, &in, &inLeft, &out, &outLeft) == static_cast<size_t>(-1) &&
        errno == EINVAL)
      table[byte] = true;
  }
}

bool systemMultiByteToWide(uint32_t codePage, std::string_view bytes, std::u16string& out) {
  const IconvLease lease(codePage, true);
  if (!lease.valid()) return false;
  iconv_t handle = lease.get();
  std::string wideBytes;
  const bool converted = runIconv(handle, bytes.data(), bytes.size(), wideBytes,
                                  [](size_t, std::string& output) {
                                    output += '\xFD';  // U+FFFD (platform/utf.h), little-endian
                                    output += '\xFF';
                                    return size_t{1};
                                  });
  if (!converted) return false;
  out.resize(wideBytes.size() / 2);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char16_t>(static_cast<unsigned char>(wideBytes[2 * i]) |
                                   static_cast<unsigned char>(wideBytes[2 * i + 1]) << 8);
  return true;
}

bool systemWideToMultiByte(uint32_t codePage, std::u16string_view text, std::string& out,
                           bool* lost) {
  const IconvLease lease(codePage, false);
  if (!lease.valid()) return false;
  iconv_t handle = lease.get();
  std::string wideBytes(text.size() * 2, '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    wideBytes[2 * i] = static_cast<char>(text[i] & 0xFF);
    wideBytes[2 * i + 1] = static_cast<char>(text[i] >> 8);
  }
  bool anyLost = false;
  const bool converted = runIconv(
      handle, wideBytes.data(), wideBytes.size(), out, [&](size_t left, std::string& output) {
        anyLost = true;
        output += '?';
        // Skip the whole character: a surrogate pair is two units.
        if (left < 2) return left;
        const size_t at = wideBytes.size() - left;
        const unsigned unit = static_cast<unsigned char>(wideBytes[at]) |
                              static_cast<unsigned char>(wideBytes[at + 1]) << 8;
        const bool pair = unit >= 0xD800 && unit <= 0xDBFF && left >= 4;
        return size_t{pair ? 4u : 2u};
      });
  if (!converted) {
    out.clear();
    return false;
  }
  if (lost != nullptr) *lost = anyLost;
  return true;
}

}  // namespace os
