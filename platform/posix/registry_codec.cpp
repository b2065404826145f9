// The text of a registry store: reading and writing the export form that
// platform/registry.h describes.
#include "platform/posix/registry_codec.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/posix/case_folding.h"
#include "platform/utf.h"

namespace os::posix::registry {
namespace {

constexpr size_t kMaxKeyNameBytes = 255;

char32_t upperAscii(char32_t c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

// A byte that is no part of a UTF-8 character compares as itself, apart from every
// character.
constexpr char32_t kRawByte = 0x80000000u;

// The next unit of a name as names compare: a character by Unicode's simple case folding,
// where the ASCII letters fold to upper case (so that keys keep their enumeration order
// by upper-case names, as the registry's), or a byte that is no UTF-8.
char32_t nextFoldedUnit(std::string_view text, size_t& at) {
  const auto first = static_cast<unsigned char>(text[at]);
  if (first < 0x80) {
    ++at;
    return upperAscii(first);
  }
  const size_t start = at;
  bool replaced = false;
  const char32_t c = utf::decodeUtf8(text, at, replaced);
  if (replaced) {
    at = start + 1;
    return kRawByte | first;
  }
  const char32_t foldedChar = simpleCaseFold(c);
  return foldedChar < 0x80 ? upperAscii(foldedChar) : foldedChar;
}

// A key path without a trailing "\": no empty name inside, names of at most 255 bytes.
bool wellFormedPath(std::string_view path) {
  if (path.empty()) return true;
  size_t start = 0;
  while (true) {
    const size_t end = path.find('\\', start);
    const size_t length = (end == std::string_view::npos ? path.size() : end) - start;
    if (length == 0 || length > kMaxKeyNameBytes) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void skipBlanks(std::string_view& text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
}

// Where the first quote or backslash of `text` at or after `from` is (npos when none),
// in two vector scans: find_first_of would ask memchr about every character, which the
// trace writer's reads of the store felt.
size_t findQuoteOrEscape(std::string_view text, size_t from) {
  if (from >= text.size()) return std::string_view::npos;
  const char* const start = text.data() + from;
  const size_t rest = text.size() - from;
  const void* quote = std::memchr(start, '"', rest);
  const size_t beforeQuote = quote != nullptr ? static_cast<const char*>(quote) - start : rest;
  const void* escape = std::memchr(start, '\\', beforeQuote);
  const char* found = static_cast<const char*>(escape != nullptr ? escape : quote);
  return found != nullptr ? static_cast<size_t>(found - text.data()) : std::string_view::npos;
}

// A quoted text with \\ and \" escapes; `text` starts at the opening quote.
bool readQuoted(std::string_view& text, std::string& out) {
  if (text.empty() || text.front() != '"') return false;
  text.remove_prefix(1);
  out.clear();
  while (true) {
    // Plain runs are taken whole; only the escapes are looked at one by one.
    const size_t special = findQuoteOrEscape(text, 0);
    if (special == std::string_view::npos) return false;
    out.append(text.substr(0, special));
    const char c = text[special];
    text.remove_prefix(special + 1);
    if (c == '"') return true;
    if (text.empty() || (text.front() != '\\' && text.front() != '"')) return false;
    out += text.front();
    text.remove_prefix(1);
  }
}

// Comma-separated hexadecimal byte pairs.
bool readHexBytes(std::string_view text, std::string& out) {
  out.clear();
  skipBlanks(text);
  while (!text.empty()) {
    if (text.size() < 2) return false;
    const int high = hexDigit(text[0]), low = hexDigit(text[1]);
    if (high < 0 || low < 0) return false;
    out += static_cast<char>(high * 16 + low);
    text.remove_prefix(2);
    skipBlanks(text);
    if (text.empty()) break;
    if (text.front() != ',') return false;
    text.remove_prefix(1);
    skipBlanks(text);
  }
  return true;
}

// The data after "=": "text", dword:n, hex:bytes or hex(type):bytes.
bool readData(std::string_view text, Value& value) {
  skipBlanks(text);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (!text.empty() && text.front() == '"') {
    if (!readQuoted(text, value.data) || !text.empty()) return false;
    value.type = kRegSz;
    value.data += '\0';
    return true;
  }
  if (text.substr(0, 6) == "dword:") {
    text.remove_prefix(6);
    if (text.empty() || text.size() > 8) return false;
    uint32_t number = 0;
    for (char c : text) {
      const int digit = hexDigit(c);
      if (digit < 0) return false;
      number = number * 16 + static_cast<uint32_t>(digit);
    }
    value.type = kRegDword;
    value.data.assign(4, '\0');
    for (int i = 0; i < 4; ++i) value.data[i] = static_cast<char>((number >> (8 * i)) & 0xFF);
    return true;
  }
  if (text.substr(0, 3) != "hex") return false;
  text.remove_prefix(3);
  value.type = kRegBinary;
  if (!text.empty() && text.front() == '(') {
    const size_t close = text.find(')');
    if (close == std::string_view::npos || close < 2 || close > 9) return false;
    uint32_t type = 0;
    for (char c : text.substr(1, close - 1)) {
      const int digit = hexDigit(c);
      if (digit < 0) return false;
      type = type * 16 + static_cast<uint32_t>(digit);
    }
    value.type = type;
    text.remove_prefix(close + 1);
  }
  if (text.empty() || text.front() != ':') return false;
  text.remove_prefix(1);
  return readHexBytes(text, value.data);
}

// One "name"=data or @=data line.
bool readValueLine(std::string_view line, Value& value) {
  if (line.front() == '@') {
    value.name.clear();
    line.remove_prefix(1);
  } else if (!readQuoted(line, value.name)) {
    return false;
  }
  skipBlanks(line);
  if (line.empty() || line.front() != '=') return false;
  line.remove_prefix(1);
  return readData(line, value);
}

// The key path of a "[HIVE\path]" line, relative to the hive (a view into the line).
bool readKeyLine(std::string_view line, Hive hive, std::string_view& path) {
  const size_t close = line.rfind(']');
  if (close == std::string_view::npos) return false;
  std::string_view rest = line.substr(close + 1);
  skipBlanks(rest);
  if (!rest.empty()) return false;
  std::string_view full = line.substr(1, close - 1);
  const std::string_view root = hiveName(hive);
  if (full.size() < root.size() || !sameName(full.substr(0, root.size()), root)) return false;
  full.remove_prefix(root.size());
  if (full.empty()) {
    path = full;
    return true;
  }
  if (full.front() != '\\') return false;
  full.remove_prefix(1);
  if (full.empty() || full.back() == '\\' || !wellFormedPath(full)) return false;
  path = full;
  return true;
}

// Walks the export text line by line: `keyLine(understood, path)` for every "[...]" line
// (the path is only meaningful when understood), `valueLine(line)` for every other line
// that is not blank, a comment or the header. A line ending in "\" goes on in the next
// one (long hex data). The views passed on are valid for the call only.
template <typename KeyLine, typename ValueLine>
void walkStore(std::string_view text, Hive hive, KeyLine keyLine, ValueLine valueLine) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  bool headerSeen = false;
  std::string joined;  // a logical line made of several, kept for its capacity
  while (!text.empty()) {
    std::string_view line;
    bool continued = false;
    while (true) {
      size_t end = text.find('\n');
      std::string_view part = text.substr(0, end);
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
      if (!part.empty() && part.back() == '\r') part.remove_suffix(1);
      if (continued) skipBlanks(part);
      if (!part.empty() && part.back() == '\\' && !text.empty()) {
        part.remove_suffix(1);
        if (!continued) joined.clear();
        joined.append(part);
        continued = true;
        continue;
      }
      if (continued) {
        joined.append(part);
        line = joined;
      } else {
        line = part;
      }
      break;
    }
    skipBlanks(line);
    if (line.empty() || line.front() == ';') continue;
    if (!headerSeen) {
      headerSeen = true;
      if (line == "REGEDIT4" || line == "Windows Registry Editor Version 5.00") continue;
    }
    if (line.front() == '[') {
      std::string_view path;
      const bool understood = readKeyLine(line, hive, path);
      keyLine(understood, path);
      continue;
    }
    valueLine(line);
  }
}

// The ancestor of a key path that has `depth` + 1 names (empty when the path has no
// more than that many: it is no descendant then). Names compare by character, not by
// byte, so an ancestor is found by its names.
std::string_view ancestorAt(std::string_view path, size_t depth) {
  size_t end = 0, from = 0;
  for (size_t names = 0; names <= depth; ++names) {
    end = path.find('\\', from);
    if (end == std::string_view::npos) return std::string_view();
    from = end + 1;
  }
  return path.substr(0, end);
}

// Whether a value line may be the one named `name`, told from its name alone when that
// has no escapes, so that the other lines of a key are passed over without being read.
bool mayNameValue(std::string_view line, std::string_view name) {
  if (line.front() == '@') return name.empty();
  if (line.front() != '"') return true;  // not a value line: reading it tells
  const size_t special = findQuoteOrEscape(line, 1);
  if (special == std::string_view::npos || line[special] == '\\') return true;
  return sameName(line.substr(1, special - 1), name);
}

void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
}

// A text value can be written as "..." when it is one line of text and one zero.
bool printableText(const Value& value) {
  if (value.type != kRegSz || value.data.empty() || value.data.back() != '\0') return false;
  for (size_t i = 0; i + 1 < value.data.size(); ++i)
    if (static_cast<unsigned char>(value.data[i]) < 0x20 || value.data[i] == 0x7F) return false;
  return true;
}

void appendData(std::string& out, const Value& value) {
  static const char kDigits[] = "0123456789abcdef";
  if (printableText(value)) {
    appendQuoted(out, std::string_view(value.data).substr(0, value.data.size() - 1));
    return;
  }
  if (value.type == kRegDword && value.data.size() == 4) {
    out += "dword:";
    for (int i = 3; i >= 0; --i) {
      const auto byte = static_cast<unsigned char>(value.data[i]);
      out += kDigits[byte >> 4];
      out += kDigits[byte & 15];
    }
    return;
  }
  size_t column = out.size() - out.rfind('\n');
  if (value.type == kRegBinary) {
    out += "hex:";
  } else {
    out += "hex(";
    char type[9];
    int length = 0;
    uint32_t rest = value.type;
    do {
      type[length++] = kDigits[rest & 15];
      rest >>= 4;
    } while (rest != 0);
    while (length > 0) out += type[--length];
    out += "):";
  }
  column += 6;
  for (size_t i = 0; i < value.data.size(); ++i) {
    const auto byte = static_cast<unsigned char>(value.data[i]);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
    column += 2;
    if (i + 1 < value.data.size()) {
      out += ',';
      ++column;
      if (column > 76) {  // export lines are wrapped with a "\" at the end
        out += "\\\n  ";
        column = 2;
      }
    }
  }
}

}  // namespace

std::string folded(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const char32_t unit = nextFoldedUnit(text, at);
    if (unit < 0x80 || (unit & kRawByte) != 0)
      result += static_cast<char>(unit & 0xFF);
    else
      utf::appendUtf8(result, unit);
  }
  return result;
}

bool sameName(std::string_view a, std::string_view b) {
  // ASCII alone is compared in place; from the first other byte on, character by
  // character, as the folded forms of the two may differ in length.
  const size_t common = std::min(a.size(), b.size());
  size_t i = 0;
  for (; i < common; ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (((x | y) & 0x80) != 0) break;
    if (x != y && upperAscii(x) != upperAscii(y)) return false;
  }
  if (i == common) return a.size() == b.size();  // no character folds to nothing
  size_t j = i;
  while (i < a.size() && j < b.size())
    if (nextFoldedUnit(a, i) != nextFoldedUnit(b, j)) return false;
  return i == a.size() && j == b.size();
}

bool Store::addWithin(const std::string& path, size_t& budget) {
  const std::string foldedPath = folded(path);
  // The ends of the path's ancestors and of itself, in both forms: folding keeps every
  // "\" and the names between them.
  std::vector<std::pair<size_t, size_t>> ends;
  for (size_t at = 0, foldedAt = 0;; ++at, ++foldedAt) {
    at = path.find('\\', at);
    foldedAt = foldedPath.find('\\', foldedAt);
    if (at == std::string::npos) break;
    ends.emplace_back(at, foldedAt);
  }
  ends.emplace_back(path.size(), foldedPath.size());
  size_t present = ends.size();  // how many of them are there, from the root's side
  while (present > 0 &&
         keys.find(std::string_view(foldedPath).substr(0, ends[present - 1].second)) == keys.end())
    --present;
  for (size_t i = present; i < ends.size(); ++i) {
    const size_t cost = ends[i].first + ends[i].second + sizeof(Key);
    if (cost > budget) return false;
    budget -= cost;
    Key& added = keys[foldedPath.substr(0, ends[i].second)];
    added.path = path.substr(0, ends[i].first);
  }
  return true;
}

Value* findValue(Key& key, std::string_view name) {
  for (Value& value : key.values)
    if (sameName(value.name, name)) return &value;
  return nullptr;
}

std::string_view hiveName(Hive hive) {
  using namespace std::string_view_literals;
  return hive == Hive::CurrentUser ? "HKEY_CURRENT_USER"sv : "HKEY_LOCAL_MACHINE"sv;
}

// Checks a key path given by a caller and gives it without a trailing "\". Like the
// registry: no leading "\", no empty name inside, names of at most 255 bytes.
bool normalisePath(std::string_view path, std::string_view& normalised) {
  if (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  if (!wellFormedPath(path)) return false;
  normalised = path;
  return true;
}

bool normalisePath(std::string_view path, std::string& normalised) {
  std::string_view part;
  if (!normalisePath(path, part)) return false;
  normalised.assign(part);
  return true;
}

// Whether a key or value name may be written into the store: its lines hold one key
// section or one value each, so a line break in a name would end the line and lose the
// key or value (and leave a store that is never rewritten). Names are written raw, as an
// export writes them, so files stay readable by other readers of the format.
bool writableName(std::string_view name) {
  return name.find_first_of("\r\n") == std::string_view::npos;
}

Store parseStore(std::string_view text, Hive hive) {
  Store store;
  Key* current = nullptr;  // values outside any understood section are skipped
  // Where each value of a key is, by folded name: a later line of the same name replaces
  // the value in its place, found without a look at the others (one key may hold all of
  // the store's values).
  using ValueIndex = std::unordered_map<std::string, size_t>;
  std::unordered_map<const Key*, ValueIndex> indexes;
  ValueIndex* index = nullptr;
  // Every key brings its ancestors, each with its whole path: a line of deep paths would
  // make far more of them than the text holds. What they may take grows with the text;
  // sections beyond it are not read (as lines not understood).
  size_t keyBudget = 8 * text.size() + (64u << 10);
  walkStore(
      text, hive,
      [&](bool understood, std::string_view path) {
        current = nullptr;
        if (!understood) {
          store.fullyUnderstood = false;
          return;
        }
        const std::string keyPath(path);
        if (!store.addWithin(keyPath, keyBudget)) {
          store.fullyUnderstood = false;
          return;
        }
        current = store.find(folded(keyPath));
        index = &indexes[current];
      },
      [&](std::string_view line) {
        Value value;
        if (current == nullptr || !readValueLine(line, value)) {
          store.fullyUnderstood = false;
          return;
        }
        const auto [place, added] = index->try_emplace(folded(value.name), current->values.size());
        if (added)
          current->values.push_back(std::move(value));
        else
          current->values[place->second] = std::move(value);
      });
  return store;
}

ValueInText findValueInText(std::string_view text, Hive hive, std::string_view keyPath,
                            std::string_view name) {
  ValueInText result;
  result.keyExists = keyPath.empty();  // the hive's root is always there
  const size_t keyDepth = static_cast<size_t>(std::count(keyPath.begin(), keyPath.end(), '\\'));
  bool inKey = false;
  walkStore(
      text, hive,
      [&](bool understood, std::string_view path) {
        inKey = understood && sameName(path, keyPath);
        // A key is there when its own section or one of its descendants' is.
        if (understood && !keyPath.empty() &&
            (inKey || sameName(ancestorAt(path, keyDepth), keyPath)))
          result.keyExists = true;
      },
      [&](std::string_view line) {
        if (!inKey || !mayNameValue(line, name)) return;
        Value value;
        if (!readValueLine(line, value) || !sameName(value.name, name)) return;
        result.value = std::move(value);  // a later line of the same name wins
        result.found = true;
      });
  return result;
}

std::string printStore(const Store& store, Hive hive) {
  std::string out =
      "REGEDIT4\n"
      "; Settings of the Halvern Card Systems products. Values: \"text\", dword:<8 hex digits>,\n"
      "; hex:<bytes> or hex(<type>):<bytes>. Comments are not kept when the store is written.\n";
  for (const auto& [foldedPath, key] : store.keys) {
    if (foldedPath.empty() && key.values.empty()) continue;
    out += "\n[";
    out += hiveName(hive);
    if (!key.path.empty()) {
      out += '\\';
      out += key.path;
    }
    out += "]\n";
    for (const Value& value : key.values) {
      if (value.name.empty())
        out += '@';
      else
        appendQuoted(out, value.name);
      out += '=';
      appendData(out, value);
      out += '\n';
    }
  }
  return out;
}

// A store is an export in its 8-bit form. An export in UTF-16 (what the registry editor
// of Windows writes, with its byte-order mark) is refused as unreadable, 1015: read line
// by line it would give a store without keys, and a write would fail anyway.
uint32_t checkStoreText(std::string_view text) {
  const std::string_view mark = text.substr(0, 2);
  if (mark == std::string_view("\xFF\xFE", 2) || mark == std::string_view("\xFE\xFF", 2))
    return kErrorRegistryCorrupt;
  return kErrorSuccess;
}

}  // namespace os::posix::registry
