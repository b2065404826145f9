// The registry on POSIX: each hive is one text file in registry-export form (see
// platform/registry.h for the format, the locations and the guarantees).
//
// Sections: the store image and its parsing, writing the export text, the files (reading,
// the lock, atomic replacement, trust), key handles and the calls.
#include "platform/registry.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/replace_file.h"
#include "platform/utf.h"

#ifndef VEX_MACHINE_REGISTRY_FILE
#define VEX_MACHINE_REGISTRY_FILE "/etc/Halvern/registry.reg"
#endif
// Where the machine store was before the vendor's folder was spelt as everywhere else.
#define VEX_FORMER_MACHINE_REGISTRY_FILE "/etc/halvern/registry.reg"

namespace os {
namespace {

// ---------------------------------------------------------------------------------------
// The store image

// A store larger than this is not read: it is not one this layer wrote or an
// administrator would keep. No change may make the store larger (1816).
constexpr size_t kMaxStoreBytes = 8u << 20;
constexpr size_t kMaxKeyNameBytes = 255;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorKeyDeleted = 1018;
constexpr uint32_t kErrorNotEnoughQuota = 1816;

struct Value {
  std::string name;
  uint32_t type = kRegNone;
  std::string data;
};

struct Key {
  std::string path;  // as first written, components separated by "\"
  std::vector<Value> values;
};

char foldCase(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string folded(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = foldCase(c);
  return result;
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a == b) return true;  // names are mostly written the way they are asked for
  for (size_t i = 0; i < a.size(); ++i)
    if (foldCase(a[i]) != foldCase(b[i])) return false;
  return true;
}

// Keys by folded path; the hive's root is the empty path and always present. A path's
// parent is always present too. Sorting by the folded path gives the enumeration order.
struct Store {
  std::map<std::string, Key> keys{{"", Key{}}};
  bool fullyUnderstood = true;

  Key* find(const std::string& foldedPath) {
    auto it = keys.find(foldedPath);
    return it == keys.end() ? nullptr : &it->second;
  }
  // Adds the key and its missing ancestors; answers whether anything was added.
  bool add(const std::string& path) {
    bool added = false;
    for (size_t end = 0; end != std::string::npos;) {
      end = path.find('\\', end + 1);
      const std::string prefix = path.substr(0, end);
      auto [it, inserted] = keys.try_emplace(folded(prefix));
      if (inserted) {
        it->second.path = prefix;
        added = true;
      }
    }
    return added;
  }
  // The direct sub-keys of a key, in enumeration order.
  std::vector<const Key*> subKeys(const std::string& foldedPath) const {
    std::vector<const Key*> result;
    const std::string prefix = foldedPath.empty() ? std::string() : foldedPath + '\\';
    for (auto it = keys.lower_bound(prefix); it != keys.end(); ++it) {
      if (it->first.compare(0, prefix.size(), prefix) != 0) break;
      if (it->first.size() == prefix.size()) continue;  // the root itself
      if (it->first.find('\\', prefix.size()) == std::string::npos) result.push_back(&it->second);
    }
    return result;
  }
};

Value* findValue(Key& key, std::string_view name) {
  for (Value& value : key.values)
    if (sameName(value.name, name)) return &value;
  return nullptr;
}

std::string_view hiveName(Hive hive) {
  using namespace std::string_view_literals;
  return hive == Hive::CurrentUser ? "HKEY_CURRENT_USER"sv : "HKEY_LOCAL_MACHINE"sv;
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

// Checks a key path given by a caller and gives it without a trailing "\". Like the
// registry: no leading "\", no empty name inside, names of at most 255 bytes.
bool normalisePath(std::string_view path, std::string& normalised) {
  if (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  if (!wellFormedPath(path)) return false;
  normalised.assign(path);
  return true;
}

// Whether a key or value name may be written into the store: its lines hold one key
// section or one value each, so a line break in a name would end the line and lose the
// key or value (and leave a store that is never rewritten). Names are written raw, as an
// export writes them, so files stay readable by other readers of the format.
bool writableName(std::string_view name) {
  return name.find_first_of("\r\n") == std::string_view::npos;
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

Store parseStore(std::string_view text, Hive hive) {
  Store store;
  Key* current = nullptr;  // values outside any understood section are skipped
  walkStore(
      text, hive,
      [&](bool understood, std::string_view path) {
        current = nullptr;
        if (!understood) {
          store.fullyUnderstood = false;
          return;
        }
        const std::string keyPath(path);
        store.add(keyPath);
        current = store.find(folded(keyPath));
      },
      [&](std::string_view line) {
        Value value;
        if (current == nullptr || !readValueLine(line, value)) {
          store.fullyUnderstood = false;
          return;
        }
        if (Value* existing = findValue(*current, value.name))
          *existing = std::move(value);
        else
          current->values.push_back(std::move(value));
      });
  return store;
}

// What the store's text says about one value of one key, read without building the whole
// image: the same answers as parseStore and a lookup in its result.
struct ValueInText {
  bool keyExists = false;
  bool found = false;
  Value value;
};

// Whether a value line may be the one named `name`, told from its name alone when that
// has no escapes, so that the other lines of a key are passed over without being read.
bool mayNameValue(std::string_view line, std::string_view name) {
  if (line.front() == '@') return name.empty();
  if (line.front() != '"') return true;  // not a value line: reading it tells
  const size_t special = findQuoteOrEscape(line, 1);
  if (special == std::string_view::npos || line[special] == '\\') return true;
  return sameName(line.substr(1, special - 1), name);
}

ValueInText findValueInText(std::string_view text, Hive hive, std::string_view keyPath,
                            std::string_view name) {
  ValueInText result;
  result.keyExists = keyPath.empty();  // the hive's root is always there
  bool inKey = false;
  walkStore(
      text, hive,
      [&](bool understood, std::string_view path) {
        inKey = understood && sameName(path, keyPath);
        // A key is there when its own section or one of its descendants' is.
        if (understood && !keyPath.empty() &&
            (inKey || (path.size() > keyPath.size() && path[keyPath.size()] == '\\' &&
                       sameName(path.substr(0, keyPath.size()), keyPath))))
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

// ---------------------------------------------------------------------------------------
// Writing the export text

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

// ---------------------------------------------------------------------------------------
// The files

uint32_t errorOf(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: return kErrorFileNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return kErrorAccessDenied;
    case ENOMEM: return kErrorNotEnoughMemory;
    case ENOSPC: return 112;     // ERROR_DISK_FULL
    default: return kErrorRegistryIoFailed;
  }
}

// Where a hive's store is: `path`, or `formerPath` when only that one is there (a link
// leading nowhere counts as there): stores made before the vendor's folder was spelt
// "Halvern", as the settings file's folder is, are still read and written where they
// are. `formerPath` is empty for a store the environment names.
struct StoreLocation {
  std::string path;
  std::string formerPath;
};

StoreLocation storeLocation(Hive hive) {
  if (hive == Hive::LocalMachine) {
    const char* override = std::getenv("VEX_REGISTRY_MACHINE_FILE");
    if (override != nullptr && *override != '\0') return {override, {}};
    return {VEX_MACHINE_REGISTRY_FILE, VEX_FORMER_MACHINE_REGISTRY_FILE};
  }
  const char* override = std::getenv("VEX_REGISTRY_USER_FILE");
  if (override != nullptr && *override != '\0') return {override, {}};
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/')
    return {std::string(config) + "/Halvern/registry.reg",
            std::string(config) + "/halvern/registry.reg"};
  const char* home = std::getenv("HOME");
  std::string homeDir = (home != nullptr && home[0] == '/') ? home : "";
  if (homeDir.empty()) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/')
      homeDir = found->pw_dir;
  }
  if (homeDir.empty()) return {};
  return {homeDir + "/.config/Halvern/registry.reg", homeDir + "/.config/halvern/registry.reg"};
}

bool onlyTheFormerIsThere(const StoreLocation& location) {
  struct stat status {};
  return !location.formerPath.empty() && lstat(location.path.c_str(), &status) != 0 &&
         errno == ENOENT && lstat(location.formerPath.c_str(), &status) == 0;
}

std::string storePath(Hive hive) {
  StoreLocation location = storeLocation(hive);
  return onlyTheFormerIsThere(location) ? location.formerPath : location.path;
}

mode_t fileModeOf(Hive hive) { return hive == Hive::CurrentUser ? 0600 : 0644; }
mode_t folderModeOf(Hive hive) { return hive == Hive::CurrentUser ? 0700 : 0755; }

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Only root, or the caller itself, may be able to change what the machine store says: a
// store that others can write would let any user steer a privileged component.
bool trustworthy(const struct stat& status) {
  return (status.st_uid == 0 || status.st_uid == geteuid()) && (status.st_mode & 022) == 0;
}

bool machineFolderTrusted(const std::string& path) {
  struct stat folder {};
  return stat(folderOf(path).c_str(), &folder) == 0 && trustworthy(folder);
}

// What a store's file must be to be read: a regular file of a sane size; the machine store
// must pass the trust test as well.
uint32_t checkStoreStatus(Hive hive, const std::string& path, const struct stat& status) {
  if (!S_ISREG(status.st_mode)) return kErrorRegistryCorrupt;
  if (hive == Hive::LocalMachine && (!trustworthy(status) || !machineFolderTrusted(path)))
    return kErrorAccessDenied;
  if (static_cast<unsigned long long>(status.st_size) > kMaxStoreBytes)
    return kErrorRegistryCorrupt;
  return kErrorSuccess;
}

// Opens the store's file for reading; `file` stays invalid (with success) when there is
// no store yet.
uint32_t openStoreFile(Hive hive, const std::string& path, FileDescriptor& file,
                       struct stat& status) {
  if (path.empty()) return kErrorFileNotFound;
  file.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!file.valid()) return errno == ENOENT ? kErrorSuccess : errorOf(errno);
  if (fstat(file.get(), &status) != 0) return errorOf(errno);
  return checkStoreStatus(hive, path, status);
}

// The whole file from its start, however much it has grown since `status` was taken.
uint32_t readWholeFile(int fd, const struct stat& status, std::string& text) {
  text.resize(static_cast<size_t>(status.st_size) + 1);
  size_t filled = 0;
  while (true) {
    if (filled == text.size()) {  // the file grew while being read
      if (text.size() > kMaxStoreBytes) return kErrorRegistryCorrupt;
      text.resize(text.size() * 2);
    }
    const ssize_t got =
        pread(fd, text.data() + filled, text.size() - filled, static_cast<off_t>(filled));
    if (got < 0) {
      if (errno == EINTR) continue;
      return errorOf(errno);
    }
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  text.resize(filled);
  return kErrorSuccess;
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

uint32_t readOpenStore(const FileDescriptor& file, const struct stat& status, std::string& text) {
  text.clear();
  if (!file.valid()) return kErrorSuccess;
  const uint32_t result = readWholeFile(file.get(), status, text);
  return result != kErrorSuccess ? result : checkStoreText(text);
}

// The file that single-value reads of a hive last read, kept open to the next one. Each
// read still looks at the store afresh: one stat tells whether the store's path still
// names this file (writers replace the file, which gives it a new inode), and one pread
// takes all its bytes again, so nothing read before is ever reused; what is saved is the
// open and the close. Plain data with a constant initialiser, so that it is usable from
// first load to the last static destructor of the library.
struct KeptStoreFile {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
};

KeptStoreFile gKeptStoreFiles[2];
std::atomic<bool> gKeepStoreFiles{true};

KeptStoreFile& keptStoreFileOf(Hive hive) {
  return gKeptStoreFiles[hive == Hive::LocalMachine ? 1 : 0];
}

void forgetKeptFile(KeptStoreFile& kept) {
  if (kept.fd >= 0) close(kept.fd);
  kept.fd = -1;
}

// Closes the kept files when the library is unloaded (or the process ends), so that a
// host loading and unloading it leaks no descriptor; reads after that open and close.
struct KeptStoreFilesCloser {
  ~KeptStoreFilesCloser() {
    gKeepStoreFiles = false;
    for (KeptStoreFile& kept : gKeptStoreFiles) {
      pthread_mutex_lock(&kept.lock);
      forgetKeptFile(kept);
      pthread_mutex_unlock(&kept.lock);
    }
  }
} gKeptStoreFilesCloser;

class KeptFileLock {
 public:
  explicit KeptFileLock(KeptStoreFile& kept) : kept_(kept) { pthread_mutex_lock(&kept_.lock); }
  ~KeptFileLock() { pthread_mutex_unlock(&kept_.lock); }
  KeptFileLock(const KeptFileLock&) = delete;
  KeptFileLock& operator=(const KeptFileLock&) = delete;

 private:
  KeptStoreFile& kept_;
};

// The store's whole text for one look at it: a stat of the path, and a pread of the kept
// file when the path still names it (else the file is opened and kept). A store that fits
// `buffer` is read into it; a larger one, or one whose read does not match its status (an
// edit in place under way), is read into `spill` from a file opened for this read alone.
// `text` views one of the two, and is empty with success when there is no store.
uint32_t readStoreText(Hive hive, const StoreLocation& location, char* buffer, size_t room,
                       std::string& spill, std::string_view& text) {
  text = std::string_view();
  std::string path = location.path;
  if (path.empty()) return kErrorFileNotFound;
  KeptStoreFile& kept = keptStoreFileOf(hive);
  {
    KeptFileLock lock(kept);
    struct stat status {};
    // The one stat of the path that every read makes; the former place is only looked at
    // when nothing is at the store's path (storePath's choice, in fewer calls).
    if (stat(path.c_str(), &status) != 0) {
      const int error = errno;
      if (error == ENOENT && !location.formerPath.empty() &&
          stat(location.formerPath.c_str(), &status) == 0 && onlyTheFormerIsThere(location)) {
        path = location.formerPath;
      } else {
        forgetKeptFile(kept);
        return error == ENOENT ? kErrorSuccess : errorOf(error);
      }
    }
    uint32_t result = checkStoreStatus(hive, path, status);
    if (result != kErrorSuccess) return result;
    if (kept.fd < 0 || kept.device != status.st_dev || kept.inode != status.st_ino) {
      forgetKeptFile(kept);
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
      if (fd < 0) return errno == ENOENT ? kErrorSuccess : errorOf(errno);
      kept.fd = fd;
      // The path may have been given another file since the stat: the opened one counts.
      if (fstat(fd, &status) != 0) {
        forgetKeptFile(kept);
        return errorOf(errno);
      }
      kept.device = status.st_dev;
      kept.inode = status.st_ino;
      result = checkStoreStatus(hive, path, status);
      if (result != kErrorSuccess) return result;
    }
    // A read whose length differs from the file's is taken again from a file opened for
    // it alone: the file is being edited in place, or the descriptor no longer reads it.
    const auto size = static_cast<size_t>(status.st_size);
    bool matches = false;
    if (size < room) {
      ssize_t got;
      do {
        got = pread(kept.fd, buffer, room, 0);
      } while (got < 0 && errno == EINTR);
      matches = got >= 0 && static_cast<size_t>(got) == size;
      if (matches) text = std::string_view(buffer, size);
    } else {
      matches = readWholeFile(kept.fd, status, spill) == kErrorSuccess && spill.size() == size;
      if (matches) text = spill;
    }
    if (!matches || !gKeepStoreFiles) forgetKeptFile(kept);
    if (matches) return checkStoreText(text);
  }
  FileDescriptor file(-1);
  struct stat status {};
  const uint32_t result = openStoreFile(hive, path, file, status);
  if (result != kErrorSuccess) return result;
  const uint32_t read = readOpenStore(file, status, spill);
  if (read == kErrorSuccess) text = spill;
  return read;
}

// A store as read from its file, with that file kept open: while it is open its inode
// cannot be reused, so finding it unlinked (replaced by a writer) or its size or times
// changed (edited in place) tells that the store changed since. That check is one fstat.
struct Snapshot {
  std::shared_ptr<const Store> store;
  std::shared_ptr<FileDescriptor> file;  // null when there was no store file
  struct stat status {};
};

uint32_t readSnapshot(Hive hive, Snapshot& snapshot) {
  try {
    auto file = std::make_shared<FileDescriptor>(-1);
    struct stat status {};
    uint32_t result = openStoreFile(hive, storePath(hive), *file, status);
    if (result != kErrorSuccess) return result;
    std::string text;
    result = readOpenStore(*file, status, text);
    if (result != kErrorSuccess) return result;
    snapshot.store = std::make_shared<const Store>(parseStore(text, hive));
    snapshot.file = file->valid() ? std::move(file) : nullptr;
    snapshot.status = status;
    return kErrorSuccess;
  } catch (const std::bad_alloc&) {
    return kErrorNotEnoughMemory;
  }
}

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool stillCurrent(Hive hive, const Snapshot& snapshot) {
  if (snapshot.store == nullptr) return false;
  struct stat now {};
  if (snapshot.file == nullptr)
    return stat(storePath(hive).c_str(), &now) != 0 && errno == ENOENT;
  return fstat(snapshot.file->get(), &now) == 0 && now.st_nlink > 0 &&
         now.st_size == snapshot.status.st_size &&
         sameTime(now.st_mtim, snapshot.status.st_mtim) &&
         sameTime(now.st_ctim, snapshot.status.st_ctim);
}

// Creates the folders of the store that are missing, with the store's folder mode.
uint32_t makeFolders(const std::string& folder, mode_t mode) {
  for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string prefix = folder.substr(0, slash);
    if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return errorOf(errno);
    if (slash == std::string::npos) return kErrorSuccess;
  }
}

// Replaces the store's file by `text` as a whole (platform/posix/replace_file.h): a reader
// sees the old or the new file, a symbolic link to the store stays one, and the file
// keeps its owner and mode. The store's lock keeps other writers out meanwhile.
uint32_t replaceStoreFile(Hive hive, const std::string& path, const std::string& text) {
  const int error = posix::replaceFile(path, text, fileModeOf(hive), posix::NewFileMode::Exact);
  return error == 0 ? kErrorSuccess : errorOf(error);
}

// Holds <store>.lock exclusively for one change, against writers in this and other
// processes (the settings file's writers take theirs the same way).
class StoreLock {
 public:
  explicit StoreLock(const std::string& path) : file_(posix::lockForWriting(path)) {
    error_ = file_.valid() ? kErrorSuccess : errorOf(errno);
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  uint32_t error() const { return error_; }

 private:
  FileDescriptor file_;  // closing it releases the lock
  uint32_t error_ = kErrorGenFailure;
};

// One change of a store: under the lock, read the file again, let `change` edit the
// image (it answers an error code and whether it changed anything), and write the file
// back when it did.
template <typename Change>
uint32_t changeStore(Hive hive, Change change) {
  try {
    const std::string path = storePath(hive);
    if (path.empty()) return kErrorFileNotFound;
    uint32_t result = makeFolders(folderOf(path), folderModeOf(hive));
    if (result != kErrorSuccess) return result;
    StoreLock lock(path);
    if (lock.error() != kErrorSuccess) return lock.error();
    FileDescriptor file(-1);
    struct stat status {};
    result = openStoreFile(hive, path, file, status);
    if (result != kErrorSuccess) return result;
    // A new machine store must be one that reads will believe: otherwise the change
    // would be made and then refused to every reader, the writer included.
    if (!file.valid() && hive == Hive::LocalMachine && !machineFolderTrusted(path))
      return kErrorAccessDenied;
    std::string text;
    result = readOpenStore(file, status, text);
    if (result != kErrorSuccess) return result;
    Store store = parseStore(text, hive);
    bool changed = false;
    result = change(store, changed);
    if (result != kErrorSuccess || !changed) return result;
    if (!store.fullyUnderstood) return kErrorRegistryCorrupt;
    const std::string changedText = printStore(store, hive);
    // Reads refuse a store over the cap: written, it would lock the scope for good.
    if (changedText.size() > kMaxStoreBytes) return kErrorNotEnoughQuota;
    return replaceStoreFile(hive, path, changedText);
  } catch (const std::bad_alloc&) {
    return kErrorNotEnoughMemory;
  }
}

// ---------------------------------------------------------------------------------------
// Key handles and the calls

// Converts a wide name to the UTF-8 of the store; what is no character becomes U+FFFD
// (platform/utf.h).
std::string toUtf8(const wchar_t* text) {
  std::string out;
  os::utf::wideToUtf8(text, out);
  return out;
}

}  // namespace

struct RegistryKeyObject {
  Hive hive;
  std::string path;  // normalised, as the caller gave it
  std::string foldedPath;
  uint32_t access;
  Snapshot snapshot;  // the store as last read; checked before every use
};

namespace {

bool canWrite(const RegistryKeyObject& key) { return (key.access & kKeyWrite & ~0x20000u) != 0; }
bool canRead(const RegistryKeyObject& key) { return (key.access & kKeyRead & ~0x20000u) != 0; }

// The key as the store holds it now: the snapshot is read again when the file changed.
uint32_t currentKeyOf(RegistryKey key, const Key*& found) {
  if (key == nullptr) return kErrorInvalidHandle;
  if (!stillCurrent(key->hive, key->snapshot)) {
    const uint32_t result = readSnapshot(key->hive, key->snapshot);
    if (result != kErrorSuccess) return result;
  }
  const auto it = key->snapshot.store->keys.find(key->foldedPath);
  if (it == key->snapshot.store->keys.end()) return kErrorKeyDeleted;
  found = &it->second;
  return kErrorSuccess;
}

uint32_t newKey(Hive hive, const std::string& path, uint32_t access, RegistryKey& key) {
  auto* opened = new (std::nothrow) RegistryKeyObject{hive, path, folded(path), access, {}};
  if (opened == nullptr) return kErrorNotEnoughMemory;
  const Key* found = nullptr;
  const uint32_t result = currentKeyOf(opened, found);
  if (result != kErrorSuccess) {
    delete opened;
    return result == kErrorKeyDeleted ? kErrorFileNotFound : result;
  }
  key = opened;
  return kErrorSuccess;
}

// Every opening reads the store's file again.
uint32_t openKey(Hive hive, std::string_view path, uint32_t access, RegistryKey& key) {
  try {
    std::string normalised;
    if (!normalisePath(path, normalised)) return kErrorFileNotFound;
    return newKey(hive, normalised, access, key);
  } catch (const std::bad_alloc&) {
    return kErrorNotEnoughMemory;
  }
}

// Everything that can fail is checked before the store is changed: a failing call leaves
// the store as it was.
uint32_t createKey(Hive hive, std::string_view path, RegistryKey& key) {
  try {
    std::string normalised;
    if (!normalisePath(path, normalised) || !writableName(normalised))
      return kErrorInvalidParameter;
    std::unique_ptr<RegistryKeyObject> created(new (std::nothrow) RegistryKeyObject{
        hive, normalised, folded(normalised), kKeyAllAccess, {}});
    if (created == nullptr) return kErrorNotEnoughMemory;
    uint32_t result = changeStore(hive, [&](Store& store, bool& changed) {
      changed = store.add(normalised);
      return kErrorSuccess;
    });
    if (result != kErrorSuccess) return result;
    const Key* found = nullptr;
    result = currentKeyOf(created.get(), found);
    // Only another writer deleting the key at once can make it missing here.
    if (result != kErrorSuccess) return result == kErrorKeyDeleted ? kErrorFileNotFound : result;
    key = created.release();
    return kErrorSuccess;
  } catch (const std::bad_alloc&) {
    return kErrorNotEnoughMemory;
  }
}

uint32_t queryValue(RegistryKey key, std::string_view name, uint32_t* type, uint8_t* data,
                    uint32_t& size) {
  if (key == nullptr) return kErrorInvalidHandle;
  if (!canRead(*key)) return kErrorAccessDenied;
  const Key* found = nullptr;
  const uint32_t result = currentKeyOf(key, found);
  if (result != kErrorSuccess) return result;
  const Value* value = findValue(const_cast<Key&>(*found), name);
  if (value == nullptr) return kErrorFileNotFound;
  const auto stored = static_cast<uint32_t>(value->data.size());
  if (data != nullptr) {
    if (size < stored) {
      size = stored;
      return kErrorMoreData;
    }
    std::memcpy(data, value->data.data(), stored);
  }
  size = stored;
  if (type != nullptr) *type = value->type;
  return kErrorSuccess;
}

// One value read straight from the store's file, without a key handle: the answers of
// openKey, queryValue and closing the key, from one look at the file.
uint32_t getValue(Hive hive, std::string_view path, uint32_t access, std::string_view name,
                  uint32_t* type, uint8_t* data, uint32_t& size) {
  try {
    std::string normalised;
    if (!normalisePath(path, normalised)) return kErrorFileNotFound;
    char buffer[4096];
    std::string spill;
    std::string_view text;
    const uint32_t result =
        readStoreText(hive, storeLocation(hive), buffer, sizeof buffer, spill, text);
    if (result != kErrorSuccess) return result;
    const ValueInText found = findValueInText(text, hive, normalised, name);
    if (!found.keyExists) return kErrorFileNotFound;
    if ((access & kKeyRead & ~0x20000u) == 0) return kErrorAccessDenied;
    if (!found.found) return kErrorFileNotFound;
    const auto stored = static_cast<uint32_t>(found.value.data.size());
    if (data != nullptr) {
      if (size < stored) {
        size = stored;
        return kErrorMoreData;
      }
      std::memcpy(data, found.value.data.data(), stored);
    }
    size = stored;
    if (type != nullptr) *type = found.value.type;
    return kErrorSuccess;
  } catch (const std::bad_alloc&) {
    return kErrorNotEnoughMemory;
  }
}

uint32_t setValue(RegistryKey key, std::string_view name, uint32_t type, const uint8_t* data,
                  uint32_t size) {
  if (key == nullptr) return kErrorInvalidHandle;
  if (!canWrite(*key)) return kErrorAccessDenied;
  if (data == nullptr && size != 0) return 998;  // ERROR_NOACCESS
  if (!writableName(name)) return kErrorInvalidParameter;
  try {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    return changeStore(key->hive, [&](Store& store, bool& changed) {
      Key* target = store.find(key->foldedPath);
      if (target == nullptr) return kErrorKeyDeleted;
      Value* value = findValue(*target, name);
      if (value == nullptr) {
        target->values.push_back(Value{std::string(name), type, bytes});
      } else {
        value->type = type;
        value->data = bytes;
      }
      changed = true;
      return kErrorSuccess;
    });
  } catch (const std::bad_alloc&) {
    return kErrorNotEnoughMemory;
  }
}

uint32_t deleteKey(RegistryKey key, std::string_view name) {
  if (key == nullptr) return kErrorInvalidHandle;
  try {
    std::string relative;
    if (name.empty() || !normalisePath(name, relative)) return kErrorFileNotFound;
    const std::string full = key->path.empty() ? relative : key->path + '\\' + relative;
    return changeStore(key->hive, [&](Store& store, bool& changed) {
      const std::string foldedFull = folded(full);
      if (store.find(foldedFull) == nullptr) return kErrorFileNotFound;
      // As the registry answers: a key with sub-keys is not deleted, "access denied".
      if (!store.subKeys(foldedFull).empty()) return kErrorAccessDenied;
      store.keys.erase(foldedFull);
      changed = true;
      return kErrorSuccess;
    });
  } catch (const std::bad_alloc&) {
    return kErrorNotEnoughMemory;
  }
}

}  // namespace

uint32_t regOpenKey(Hive hive, const char* path, uint32_t access, RegistryKey& key) {
  return openKey(hive, path != nullptr ? path : "", access, key);
}

uint32_t regOpenKey(Hive hive, const wchar_t* path, uint32_t access, RegistryKey& key) {
  try {
    return openKey(hive, path != nullptr ? toUtf8(path) : std::string(), access, key);
  } catch (const std::bad_alloc&) {
    return kErrorNotEnoughMemory;
  }
}

uint32_t regCreateKey(Hive hive, const char* path, KeySecurity, RegistryKey& key) {
  return createKey(hive, path != nullptr ? path : "", key);
}

uint32_t regCreateKey(Hive hive, const wchar_t* path, KeySecurity, RegistryKey& key) {
  try {
    return createKey(hive, path != nullptr ? toUtf8(path) : std::string(), key);
  } catch (const std::bad_alloc&) {
    return kErrorNotEnoughMemory;
  }
}

uint32_t regQueryValue(RegistryKey key, const char* name, uint32_t* type, uint8_t* data,
                       uint32_t& size) {
  return queryValue(key, name != nullptr ? name : "", type, data, size);
}

uint32_t regQueryValue(RegistryKey key, const wchar_t* name, uint32_t* type, uint8_t* data,
                       uint32_t& size) {
  try {
    return queryValue(key, name != nullptr ? toUtf8(name) : std::string(), type, data, size);
  } catch (const std::bad_alloc&) {
    return kErrorNotEnoughMemory;
  }
}

uint32_t regGetValue(Hive hive, const char* path, uint32_t access, const char* name,
                     uint32_t* type, uint8_t* data, uint32_t& size) {
  return getValue(hive, path != nullptr ? path : "", access, name != nullptr ? name : "", type,
                  data, size);
}

uint32_t regGetValue(Hive hive, const wchar_t* path, uint32_t access, const wchar_t* name,
                     uint32_t* type, uint8_t* data, uint32_t& size) {
  try {
    return getValue(hive, path != nullptr ? toUtf8(path) : std::string(), access,
                    name != nullptr ? toUtf8(name) : std::string(), type, data, size);
  } catch (const std::bad_alloc&) {
    return kErrorNotEnoughMemory;
  }
}

uint32_t regSetValue(RegistryKey key, const char* name, uint32_t type, const uint8_t* data,
                     uint32_t size) {
  return setValue(key, name != nullptr ? name : "", type, data, size);
}

uint32_t regSetValue(RegistryKey key, const wchar_t* name, uint32_t type, const uint8_t* data,
                     uint32_t size) {
  try {
    return setValue(key, name != nullptr ? toUtf8(name) : std::string(), type, data, size);
  } catch (const std::bad_alloc&) {
    return kErrorNotEnoughMemory;
  }
}

uint32_t regDeleteKey(RegistryKey key, const char* name) {
  return deleteKey(key, name != nullptr ? name : "");
}

uint32_t regDeleteKey(RegistryKey key, const wchar_t* name) {
  try {
    return deleteKey(key, name != nullptr ? toUtf8(name) : std::string());
  } catch (const std::bad_alloc&) {
    return kErrorNotEnoughMemory;
  }
}

uint32_t regEnumKey(RegistryKey key, uint32_t index, char* name, uint32_t& nameSize) {
  try {
    const Key* found = nullptr;
    const uint32_t result = currentKeyOf(key, found);
    if (result != kErrorSuccess) return result;
    const std::vector<const Key*> subKeys = key->snapshot.store->subKeys(key->foldedPath);
    if (index >= subKeys.size()) return kErrorNoMoreItems;
    const std::string& path = subKeys[index]->path;
    const std::string_view leaf = std::string_view(path).substr(path.rfind('\\') + 1);
    if (leaf.size() + 1 > nameSize) return kErrorMoreData;
    std::memcpy(name, leaf.data(), leaf.size());
    name[leaf.size()] = '\0';
    nameSize = static_cast<uint32_t>(leaf.size());
    return kErrorSuccess;
  } catch (const std::bad_alloc&) {
    return kErrorNotEnoughMemory;
  }
}

uint32_t regCloseKey(RegistryKey key) {
  if (key == nullptr) return kErrorInvalidHandle;
  delete key;
  return kErrorSuccess;
}

uint32_t regKeyAccessList(RegistryKey, std::vector<RegistryAccessEntry>&) {
  return kErrorNotSupported;
}

bool runningUnderWine() { return false; }

}  // namespace os
