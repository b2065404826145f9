#include "settings/file_db.h"

#include <new>
#include <optional>

#include "platform/codepage.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/module.h"
#include "platform/utf.h"
#include "xml/xml_document.h"

namespace {

constexpr size_t kMaxPath = 260;  // characters, the terminating zero included
const wchar_t kFileName[] = L"QLNClientDB.xml";
const wchar_t kVendorFolder[] = L"Halvern";
const char kUserStoreText[] = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n";
constexpr uint32_t kTypeExpandText = 2;  // REG_EXPAND_SZ
// Settings files are small; a larger one is not taken for one.
constexpr uint64_t kMaxFileBytes = 16u << 20;
// The most a kept parse may hold (its text and index, and the bytes it was made of): a
// larger file keeps only its last answer, and is parsed again when something else is asked.
constexpr size_t kMaxKeptParseBytes = 1u << 20;

// The escape table, in the order escaping applies it; unescaping goes the other way.
struct Escape {
  char character;
  const char* replacement;
};
constexpr Escape kEscapes[] = {{'_', "_0_"}, {')', "_3_"}, {'(', "_2_"}, {' ', "_1_"}};

std::wstring wideFromAnsi(std::string_view text) {
  std::u16string wide;
  std::wstring path;
  if (!os::multiByteToWide(os::ansiCodePage(), text, wide)) return std::wstring();
  os::utf::utf16ToWide(wide, path);
  return path;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Digit pairs, high digit first; white space around them is allowed (as for a hexBinary
// of XML Schema), anything else makes the text no binary value.
bool decodeHex(std::string_view text, std::string& bytes) {
  while (!text.empty() && isXmlSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isXmlSpace(text.back())) text.remove_suffix(1);
  if (text.size() % 2 != 0) return false;
  std::string decoded;
  decoded.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = hexDigit(text[i]), low = hexDigit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    decoded += static_cast<char>(high * 16 + low);
  }
  bytes.swap(decoded);
  return true;
}

std::string encodeHex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char byte : bytes) {
    const auto value = static_cast<unsigned char>(byte);
    text += kDigits[value >> 4];
    text += kDigits[value & 0xF];
  }
  return text;
}

bool readDecimal(std::string_view text, uint32_t& number) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  if (i == text.size() || text[i] < '0' || text[i] > '9') return false;
  uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    if (value > 0xFFFFFFFFu) return false;
  }
  number = static_cast<uint32_t>(value);
  return true;
}

// Whether the bytes are text in the ANSI code page: a byte that is no character there
// (a lead byte without its trail byte, say) would be taken together with the markup
// behind it, and the file written back would not read again.
bool isAnsiText(std::string_view text) {
  if (text.empty()) return true;
  const uint32_t codePage = os::ansiCodePage();
  std::u16string wide;
  std::string back;
  bool lost = false;
  return os::multiByteToWide(codePage, text, wide) &&
         os::wideToMultiByte(codePage, wide, back, &lost) && !lost && back == text;
}

// Names that any reader of the file takes as element names: a letter, "_", ":" or a byte
// from 0x80 up first, then also digits, "-" and ".".
bool isNameSyntax(std::string_view name) {
  const auto isLetter = [](unsigned char b) { return (b | 0x20) >= 'a' && (b | 0x20) <= 'z'; };
  if (name.empty()) return false;
  const auto first = static_cast<unsigned char>(name[0]);
  if (!(first >= 0x80 || first == '_' || first == ':' || isLetter(first))) return false;
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b >= 0x80 || isLetter(b) || (b >= '0' && b <= '9') || b == '_' || b == ':' ||
          b == '-' || b == '.'))
      return false;
  }
  return true;
}

// Element names that also read back as they were written: text in the ANSI code page.
bool isElementName(std::string_view name) { return isNameSyntax(name) && isAnsiText(name); }

std::vector<std::string> splitKeyPath(const std::string& path) {
  std::vector<std::string> names;
  if (path.empty()) return names;
  size_t from = 0;
  while (true) {
    const size_t slash = path.find('\\', from);
    names.push_back(path.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  return names;
}

std::wstring dataFolderPath(os::DataFolder which, const std::wstring& fileName) {
  std::wstring folder;
  if (!os::applicationDataFolder(which, folder)) return std::wstring();
  const wchar_t separator = os::pathSeparator();
  return folder + separator + kVendorFolder + separator + fileName;
}

// Whether the file is there and holds no byte (a regular file: a FIFO is never opened).
bool isEmptyFile(const std::wstring& path) {
  os::RereadFile file;
  os::FileError error;
  std::string bytes;
  return file.read(path, 0, bytes, error) && bytes.empty();
}

}  // namespace

bool CVexFileDb::userStoreReady = false;

namespace {

// The file named by the environment variable, else the one next to the loaded PKCS
// module; empty when neither names one.
std::wstring namedSettingsFile() {
  std::string variable;
  if (os::readEnvironmentVariable("VEX_DATABASE_PATH", variable) &&
      variable.size() + 1 <= kMaxPath)
    return wideFromAnsi(variable);
  std::wstring module;
  if (os::loadedModulePath(os::sharedLibraryFileName(L"vexpkcs"), module)) {
    const size_t separator = module.rfind(os::pathSeparator());
    if (separator != std::wstring::npos) return module.substr(0, separator + 1) + kFileName;
  }
  return std::wstring();
}

}  // namespace

bool locateSettingsFile(std::wstring& path) {
  try {
    const std::wstring named = namedSettingsFile();
    path = named;
    // A file that serves the machine scope counts only when it may speak for the machine:
    // one that others can change would otherwise switch every user to it.
    if (!path.empty() && os::fileTrustedForMachine(path)) return true;
    // Never a name relative to the current folder: a file planted next to a document
    // would choose where trace records go.
    path = dataFolderPath(os::DataFolder::PerUser, kFileName);
    if (!path.empty() && os::pathExists(path)) return true;
    path = dataFolderPath(os::DataFolder::AllUsers, kFileName);
    if (!path.empty() && os::fileTrustedForMachine(path)) return true;
    path = named;
    return false;
  } catch (...) {
    path.clear();
    return false;
  }
}

std::unique_ptr<IVexDbInterface> makeFileDb(const std::wstring& fileName) {
  try {
    return std::make_unique<CVexFileDb>(fileName);
  } catch (...) {
    return nullptr;
  }
}

CVexFileDb::CVexFileDb(const std::wstring& fileName) {
  // A file named by the environment or found next to the PKCS module serves the machine
  // scope alone; otherwise the data folders hold one file per scope.
  machinePath_ = namedSettingsFile();
  if (!machinePath_.empty() && os::fileTrustedForMachine(machinePath_)) return;
  const std::wstring name = fileName.empty() ? std::wstring(kFileName) : fileName;
  userPath_ = dataFolderPath(os::DataFolder::PerUser, name);
  machinePath_ = dataFolderPath(os::DataFolder::AllUsers, name);
}

CVexFileDb::CVexFileDb(std::wstring userPath, std::wstring machinePath)
    : machinePath_(std::move(machinePath)), userPath_(std::move(userPath)) {}

CVexFileDb::~CVexFileDb() { closeKey(nullptr); }

void CVexFileDb::forgetUserStoreReady() { userStoreReady = false; }

void CVexFileDb::KeptRead::forget() {
  path.clear();
  parsed = false;
  keepParse = false;
  std::string().swap(bytes);
  document.reset();
  answer = Answer();
}

CVexFileDb::KeptRead& CVexFileDb::keptOf(uint8_t scope) {
  return keptReads[scope == vex::kUserScope ? 0 : 1];
}

const std::wstring& CVexFileDb::pathOf(uint8_t scope) const {
  return scope == vex::kUserScope ? userPath_ : machinePath_;
}

std::string CVexFileDb::narrowOf(const VexKeyPath& path) const {
  if (!path.wide) return path.narrowText;
  std::u16string wide;
  std::string narrow;
  os::utf::wideToUtf16(path.wideText, wide);
  os::wideToMultiByte(os::ansiCodePage(), wide, narrow);
  return narrow;
}

std::string CVexFileDb::escapeName(std::string_view name) {
  std::string text(name);
  for (const Escape& escape : kEscapes) {
    const std::string_view replacement(escape.replacement);
    for (size_t at = text.find(escape.character); at != std::string::npos;
         at = text.find(escape.character, at + replacement.size()))
      text.replace(at, 1, replacement);
  }
  return text;
}

// One scan from left to right, so that every escaped name comes back as it was (undoing
// the entries one after another would read "_0_1_0_", the escaped "_1_", as "_0 0_").
std::string CVexFileDb::unescapeName(std::string_view name) {
  std::string text;
  text.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '_' && i + 2 < name.size() && name[i + 2] == '_') {
      const Escape* match = nullptr;
      for (const Escape& escape : kEscapes)
        if (escape.replacement[1] == name[i + 1]) match = &escape;
      if (match != nullptr) {
        text += match->character;
        i += 2;
        continue;
      }
    }
    text += name[i];
  }
  return text;
}

void CVexFileDb::discardDocument() {
  // An unchanged document is still the parse of the bytes it was read from.
  if (!modified && loadedFrom != nullptr && loadedFrom->keepParse)
    loadedFrom->document = std::move(document);
  document.reset();
  loadedFrom = nullptr;
  modified = false;
  savePath.clear();
}

template <typename Result, typename Body>
Result CVexFileDb::operation(Result onFailure, Body body) {
  const bool wasOpen = document != nullptr;
  try {
    const Result result = body();
    if (!wasOpen) closeKey(nullptr);
    return result;
  } catch (...) {
    // Out of memory in the middle of an edit: what the document holds is not saved.
    if (!wasOpen) discardDocument();
    return onFailure;
  }
}

// A change loads the file under the scope's lock, so that it starts from what the last
// writer saved, and saves it before the lock goes: two writers never lose each other's
// change. A save that fails makes the change fail (the file stays as it was).
template <typename Body>
uint32_t CVexFileDb::change(uint8_t scope, uint32_t onFailure, Body body) {
  if (document != nullptr) return operation(onFailure, body);  // saved by closeKey
  try {
    os::FileLock lock;
    os::FileError error;
    const std::wstring& path = pathOf(scope);
    if (!path.empty() && !lock.acquire(path, error)) return vex::kErrorGenFailure;
    return operation(onFailure, [&]() -> uint32_t {
      const uint32_t result = body();
      if (result != vex::kSuccess) discardDocument();  // a change made in part is not kept
      if (result != vex::kSuccess || document == nullptr) return result;
      return closeKey(nullptr) == vex::kSuccess ? vex::kSuccess : vex::kErrorGenFailure;
    });
  } catch (...) {
    return onFailure;
  }
}

// To the next child of the position's parent (behind the current element) whose name is
// exactly `name`, any element when it is empty; the position is kept when there is none.
bool CVexFileDb::moveToChild(std::string_view name) {
  const uint32_t parent = document->parentIndex();
  const uint32_t current = document->currentIndex();
  const uint32_t child = document->childIndex();
  while (document->nextElement()) {
    if (name.empty() || hasName(document->currentIndex(), name)) return true;
  }
  document->resetPosition(parent, current, child);
  return false;
}

// The name as the parse saw it, up to white space, "/" or ">": the name that elementName
// reads stops earlier at some characters ("<Quillon<x/>" reads as "Quillon"), and an end
// tag written for that shorter name would break the document.
bool CVexFileDb::hasName(uint32_t element, std::string_view name) const {
  const CXmlDocument::Record* record = document->record(element);
  const std::string& text = document->text();
  if (record == nullptr || record->start + 1 + name.size() >= text.size()) return false;
  if (text.compare(record->start + 1, name.size(), name) != 0) return false;
  const char after = text[record->start + 1 + name.size()];
  return isXmlSpace(after) || after == '/' || after == '>';
}

// Among the key element's children, the value as named and, when there is none, as
// escaped: files written by hand (and by this backend before) name values as they are,
// this backend creates the escaped form.
bool CVexFileDb::moveToValue(const std::string& valueName) {
  const uint32_t keyElement = document->parentIndex();
  document->resetPosition(keyElement);
  if (isNameSyntax(valueName) && moveToChild(valueName)) return true;
  const std::string escaped = escapeName(valueName);
  return escaped != valueName && moveToChild(escaped);
}

// From the document level to inside the key element.
bool CVexFileDb::walkKeyPath(const std::string& escapedPath) {
  if (!moveToChild(rootName) || !document->descend()) return false;
  for (const std::string& name : splitKeyPath(escapedPath))
    if (!moveToChild(name) || !document->descend()) return false;
  return true;
}

VexKeyHandle CVexFileDb::openKey(uint8_t scope, const VexKeyPath& keyPath, uint32_t) {
  return load(scope, keyPath, true);
}

VexKeyHandle CVexFileDb::load(uint8_t scope, const VexKeyPath& keyPath, bool mayBeUnchanged) {
  try {
    if (document != nullptr) return document.get();
    keyMissing = false;
    const std::wstring& path = pathOf(scope);
    if (path.empty()) return nullptr;
    const size_t slot = scope == vex::kUserScope ? 0 : 1;
    KeptRead& kept = keptReads[slot];
    // The file is read afresh unless it is provably unchanged; only a parse of the very
    // same bytes is reused.
    if (mayBeUnchanged && kept.path == path && kept.document != nullptr &&
        files[slot].unchanged(path)) {
      document = std::move(kept.document);
    } else {
      std::string bytes;
      os::FileError error;
      const auto writer = scope == vex::kUserScope ? os::RereadFile::Writer::Anyone
                                                   : os::RereadFile::Writer::TrustedForMachine;
      if (!files[slot].read(path, kMaxFileBytes, bytes, error, writer)) {
        kept.forget();
        return nullptr;
      }
      ++fileReads_;
      if (kept.path == path && kept.document != nullptr && kept.bytes == bytes) {
        document = std::move(kept.document);
      } else {
        kept.forget();
        kept.path = path;  // a file that is no settings file is remembered as such
        auto loaded = std::make_unique<CXmlDocument>();
        if (!loaded->readFromBytes(bytes) || !loaded->parse()) return nullptr;
        kept.parsed = true;
        kept.keepParse = bytes.size() + loaded->text().capacity() + loaded->indexBytes() <=
                         kMaxKeptParseBytes;
        if (kept.keepParse) kept.bytes.swap(bytes);
        document = std::move(loaded);
      }
    }
    document->resetPosition();
    loadedFrom = &kept;
    if (!walkKeyPath(escapeName(narrowOf(keyPath)))) {
      keyMissing = true;
      discardDocument();
      return nullptr;
    }
    savePath = path;
    modified = false;
    return document.get();
  } catch (...) {
    discardDocument();
    return nullptr;
  }
}

uint32_t CVexFileDb::queryValue(uint8_t scope, const std::string& keyPath, uint32_t,
                                const std::string& valueName, uint32_t* type,
                                std::string& text) {
  const bool topLevel = document == nullptr;
  KeptRead& kept = keptOf(scope);
  const auto asked = [&](const KeptRead::Answer& answer) {
    return answer.known && answer.keyPath == keyPath && answer.valueName == valueName;
  };
  const auto answerWith = [&](const KeptRead::Answer& answer) {
    if (answer.result != vex::kSuccess) return answer.result;
    text = answer.text;
    if (type != nullptr) *type = answer.type;
    return vex::kSuccess;
  };
  bool foundChanged = false;
  try {
    // A file provably unchanged since it was found no settings file, or since this very
    // question was answered from it, answers as it did then: one stat.
    const std::wstring& path = pathOf(scope);
    if (topLevel && !path.empty() && kept.path == path && (!kept.parsed || asked(kept.answer))) {
      if (files[scope == vex::kUserScope ? 0 : 1].unchanged(path))
        return kept.parsed ? answerWith(kept.answer) : vex::kErrorNotFound;
      foundChanged = true;
    }
  } catch (...) {
    return vex::kErrorNotFound;
  }
  return operation(vex::kErrorNotFound, [&]() -> uint32_t {
    if (load(scope, VexKeyPath(keyPath), !foundChanged) == nullptr) {
      if (topLevel && keyMissing) {
        kept.answer = KeptRead::Answer{true, keyPath, valueName, vex::kErrorNotFound, 0, {}};
      }
      return vex::kErrorNotFound;
    }
    // A read of the same value from the same parse (of the same bytes) has the same answer.
    KeptRead::Answer& answer = loadedFrom->answer;
    if (!topLevel || !asked(answer)) {
      answer.known = false;
      answer.result = findValue(valueName, answer.type, answer.text);
      if (topLevel) {
        answer.keyPath = keyPath;
        answer.valueName = valueName;
        answer.known = true;
      }
    }
    return answerWith(answer);
  });
}

// The value among the key element's children (the position inside the key element).
uint32_t CVexFileDb::findValue(const std::string& valueName, uint32_t& type, std::string& text) {
  if (!moveToValue(valueName)) return vex::kErrorNotFound;
  const uint32_t element = document->currentIndex();
  std::string data = document->readElementText(element);
  type = vex::kTypeText;
  if (document->readAttribute(element, "type") == binaryTypeName) {
    if (!decodeHex(data, data)) return vex::kErrorNotFound;
    type = vex::kTypeBinary;
  }
  text.swap(data);
  return vex::kSuccess;
}

uint32_t CVexFileDb::queryNumber(uint8_t scope, const VexKeyPath& keyPath, uint32_t access,
                                 const VexKeyPath& valueName, uint32_t& number) {
  try {
    std::string text;
    const uint32_t result =
        queryValue(scope, narrowOf(keyPath), access, narrowOf(valueName), nullptr, text);
    if (result == vex::kSuccess && !text.empty()) readDecimal(text, number);
    return result;
  } catch (...) {
    return vex::kErrorNotFound;
  }
}

bool CVexFileDb::insertFirstChild(const std::string& escapedName) {
  document->resetPosition(document->parentIndex());
  if (!document->insertElement(escapedName, std::nullopt, CXmlDocument::kInsertBefore))
    return false;
  modified = true;
  return true;
}

// Below the key element the position is inside; the position is back there afterwards.
uint32_t CVexFileDb::createKeyPath(const std::string& escapedPath) {
  const uint32_t keyElement = document->parentIndex();
  const std::vector<std::string> names = splitKeyPath(escapedPath);
  for (const std::string& name : names)
    if (!isElementName(name)) return vex::kErrorGenFailure;
  document->resetPosition(keyElement);
  uint32_t result = vex::kSuccess;
  for (const std::string& name : names) {
    const bool found = moveToChild(name) || insertFirstChild(name);
    if (!found || !document->descend()) {
      result = vex::kErrorGenFailure;
      break;
    }
  }
  document->resetPosition(keyElement);
  return result;
}

uint32_t CVexFileDb::createKey(uint8_t scope, const VexKeyPath& keyPath, bool) {
  return change(scope, vex::kErrorGenFailure, [&]() -> uint32_t {
    if (openKey(scope, VexKeyPath(""), vex::kKeyAllAccess) == nullptr) return vex::kErrorGenFailure;
    return createKeyPath(escapeName(narrowOf(keyPath)));
  });
}

uint32_t CVexFileDb::deleteKey(uint8_t scope, const VexKeyPath& keyPath,
                               const VexKeyPath& subKeyName, uint32_t access) {
  return change(scope, vex::kErrorGenFailure, [&]() -> uint32_t {
    if (openKey(scope, keyPath, access) == nullptr) return vex::kErrorFileNotFound;
    const std::string name = escapeName(narrowOf(subKeyName));
    const uint32_t keyElement = document->parentIndex();
    document->resetPosition(keyElement);
    if (name.empty() || !moveToChild(name)) return vex::kErrorGenFailure;
    const uint32_t target = document->currentIndex();
    const bool removed = document->resetPosition(document->record(keyElement)->parent, keyElement, target) &&
                         document->deleteChildElement();
    document->resetPosition(keyElement);
    if (!removed) return vex::kErrorGenFailure;
    modified = true;
    return vex::kSuccess;
  });
}

uint32_t CVexFileDb::setValue(uint8_t scope, const VexKeyPath& keyPath,
                              const VexKeyPath& valueName, uint32_t, uint32_t type,
                              const std::string& data) {
  return change(scope, vex::kErrorGenFailure, [&]() -> uint32_t {
    std::string text;
    if (type == vex::kTypeBinary) {
      text = encodeHex(data);
    } else if (type == vex::kTypeNumber) {
      if (data.size() < 4) return vex::kErrorGenFailure;
      uint32_t number = 0;
      for (int i = 3; i >= 0; --i) number = (number << 8) | static_cast<unsigned char>(data[i]);
      text = std::to_string(number);
    } else if (type == vex::kTypeText || type == kTypeExpandText) {
      // The terminating zero, and any other: a file read drops them anyway.
      for (const char c : data)
        if (c != '\0') text += c;
      if (!isAnsiText(text)) return vex::kErrorGenFailure;
    } else {
      // Zeros the file cannot carry belong to the value (a multi-string's separators):
      // dropped, they would store another value.
      if (data.find('\0') != std::string::npos || !isAnsiText(data)) return vex::kErrorGenFailure;
      text = data;
    }
    if (openKey(scope, keyPath, vex::kKeyWrite) == nullptr) return vex::kErrorFileNotFound;
    // The element a read finds, or a new one of the escaped name.
    const std::string givenName = narrowOf(valueName);
    const std::string name = escapeName(givenName);
    if (!isElementName(name)) return vex::kErrorNotFound;
    const uint32_t keyElement = document->parentIndex();
    if (!moveToValue(givenName)) {
      if (!insertFirstChild(name)) return vex::kErrorNotFound;
      document->resetPosition(keyElement);
      if (!moveToChild(name)) return vex::kErrorNotFound;
    }
    const bool written = document->writeElementText(text, document->currentIndex());
    document->resetPosition(keyElement);
    if (!written) return vex::kErrorNotFound;
    modified = true;
    return vex::kSuccess;
  });
}

uint32_t CVexFileDb::closeKey(VexKeyHandle) {
  bool saved = true;
  try {
    if (document != nullptr && modified && !savePath.empty()) saved = save();
  } catch (...) {
    saved = false;
  }
  discardDocument();
  return saved ? vex::kSuccess : vex::kErrorGenFailure;
}

// Writes the open document over its file, whole or not at all. Refused when the load lost
// characters (the "?" in their place would be stored for good), when a character has no
// form in the file's encoding, and when the file would grow over what a read takes.
bool CVexFileDb::save() {
  if ((document->flags() & CXmlDocument::kFlagLoadLost) != 0) return false;
  std::string bytes;
  if (!document->encodeForFile(bytes) || bytes.size() > kMaxFileBytes) return false;
  os::FileError error;
  return os::replaceFileAtomically(savePath, bytes, error);
}

bool CVexFileDb::keyExists(uint8_t scope, const VexKeyPath& keyPath, uint32_t access) {
  try {
    if (document == nullptr) {
      const bool opened = openKey(scope, keyPath, access) != nullptr;
      closeKey(nullptr);
      return opened;
    }
    const uint32_t parent = document->parentIndex();
    const uint32_t current = document->currentIndex();
    const uint32_t child = document->childIndex();
    document->resetPosition();
    const bool found = walkKeyPath(escapeName(narrowOf(keyPath)));
    document->resetPosition(parent, current, child);
    return found;
  } catch (...) {
    return false;
  }
}

uint32_t CVexFileDb::enumSubKeys(uint8_t scope, const std::string& keyPath,
                                 const std::string& valueName, std::vector<std::string>& values,
                                 bool collectNames, std::vector<std::string>& names) {
  return operation(vex::kErrorGenFailure, [&]() -> uint32_t {
    if (openKey(scope, VexKeyPath(keyPath), vex::kKeyRead) == nullptr) return vex::kErrorFileNotFound;
    const uint32_t keyElement = document->parentIndex();
    document->resetPosition(keyElement);
    // Collected aside, so that the lists change only when the walk completes.
    std::vector<std::string> foundValues, foundNames;
    while (document->nextElement()) {
      const uint32_t visited = document->currentIndex();
      if (!document->descend()) break;
      std::string text;
      const bool found =
          queryValue(scope, "", vex::kKeyRead, valueName, nullptr, text) == vex::kSuccess;
      document->resetPosition(keyElement, visited);
      if (!found) continue;
      foundValues.push_back(std::move(text));
      if (collectNames) foundNames.push_back(unescapeName(document->elementName(visited)));
    }
    document->resetPosition(keyElement);
    values.insert(values.end(), std::make_move_iterator(foundValues.begin()),
                  std::make_move_iterator(foundValues.end()));
    names.insert(names.end(), std::make_move_iterator(foundNames.begin()),
                 std::make_move_iterator(foundNames.end()));
    return vex::kSuccess;
  });
}

bool CVexFileDb::ensureUserStore() {
  if (userStoreReady) return true;
  try {
    // No user-scope file to make, or one already there: it is never replaced, even when
    // it cannot be read now. An empty one is what a crash between making the file and
    // filling it leaves: that one is filled.
    const bool there = !userPath_.empty() && os::pathExists(userPath_);
    if (userPath_.empty() || (there && !isEmptyFile(userPath_))) {
      userStoreReady = true;
      return true;
    }
    os::FileError error;
    // The user's folder is made as the registry's user store makes its own: without it,
    // every user-scope read, and so every read, would be refused.
    if (!there && !os::createPrivateFolderOf(userPath_, error)) return false;
    // 80: someone else made it in the meantime.
    if (!there && !os::createPrivateFile(userPath_, error) && error.number != 80) return false;
    // Filled under the writers' lock, and only while it is still empty: another process
    // filling it at the same time may already have written a value into it.
    os::FileLock lock;
    if (!lock.acquire(userPath_, error)) return false;
    if (!isEmptyFile(userPath_)) {
      userStoreReady = true;
      return true;
    }
    CXmlDocument store;
    store.replaceDocument(kUserStoreText);  // not well-formed until the root is in
    const bool written = store.insertElement(rootName, std::nullopt) && store.writeToFile(userPath_);
    if (!written) os::removeFile(userPath_, error);
    userStoreReady = written;
    return written;
  } catch (...) {
    return false;
  }
}
