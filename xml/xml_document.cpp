// CXmlDocument, part one: the document, the element index, the report and the parse.
//
// Sections:
//   1. Construction, records and position basics
//   2. The report
//   3. Parse: building the index with a stack of open elements
//   4. The index against a fresh parse
// The element index itself is in xml_index.h.
#include "xml/xml_document.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/codepage.h"
#include "xml/xml_concat.h"
#include "xml/xml_index.h"
#include "xml/xml_tokenizer.h"


// ---------------------------------------------------------------------------------------
// 1. Construction, records and position basics
// ---------------------------------------------------------------------------------------

CXmlDocument::CXmlDocument() : index_(std::make_unique<ElementIndex>()) { clearIndex(); }

CXmlDocument::CXmlDocument(std::string_view text) : CXmlDocument() { replaceDocument(text); }

CXmlDocument::~CXmlDocument() = default;

const CXmlDocument::Record* CXmlDocument::record(uint32_t index) const {
  return index < nextIndex_ ? &at(index) : nullptr;
}

size_t CXmlDocument::indexBytes() const { return index_->bytes(); }

bool CXmlDocument::isLiveElement(uint32_t index) const {
  return index != 0 && index < nextIndex_ && !(at(index).levelFlags & kRecordFree);
}

void CXmlDocument::clearNode() {
  nodeKind_ = current_ != 0 ? kNodeElement : 0;
  nodeOffset_ = 0;
  nodeLength_ = 0;
}

// An index holding only the document record over the whole text.
void CXmlDocument::clearIndex() {
  if (index_->capacity() == 0) index_->reserve(8);
  at(0) = Record{0, static_cast<uint32_t>(text_.size()), 0, 0, 0, 0, 0, 0};
  unparsed_ = !text_.empty();
  parsedCodePage_ = os::ansiCodePage();
  nextIndex_ = 1;
  freeHead_ = 0;
  savedPositions_.clear();
  parent_ = current_ = child_ = 0;
  clearNode();
}

bool CXmlDocument::editsRefused() const {
  return segmented() || unparsed_ || (!text_.empty() && parsedCodePage_ != os::ansiCodePage());
}

bool CXmlDocument::resetPosition(uint32_t parent, uint32_t current, uint32_t child) {
  for (const uint32_t index : {parent, current, child})
    if (index != 0 && !isLiveElement(index)) return false;
  // The edits rely on the position being a path down the tree.
  if (current != 0 && at(current).parent != parent) return false;
  if (child != 0 && (current == 0 || at(child).parent != current)) return false;
  parent_ = parent;
  current_ = current;
  child_ = child;
  clearNode();
  return true;
}

void CXmlDocument::savePosition(const std::string& name) {
  savedPositions_[name] = Position{parent_, current_, child_};
}

bool CXmlDocument::restorePosition(const std::string& name) {
  const auto found = savedPositions_.find(name);
  return found != savedPositions_.end() &&
         resetPosition(found->second.parent, found->second.current, found->second.child);
}

void CXmlDocument::linkFirstChild(uint32_t parent, uint32_t element) {
  Record& p = at(parent);
  if (p.firstChild == 0) {
    linkLastChild(parent, element);
    return;
  }
  linkBefore(p.firstChild, element);
}

void CXmlDocument::linkBefore(uint32_t reference, uint32_t element) {
  Record& r = at(reference);
  Record& e = at(element);
  const uint32_t parent = r.parent;
  e.parent = parent;
  e.nextSibling = reference;
  if (r.levelFlags & kRecordFirstChild) {
    // The new first child takes over the link to the last child.
    e.previousSibling = r.previousSibling;
    e.levelFlags |= kRecordFirstChild;
    r.levelFlags &= ~kRecordFirstChild;
    r.previousSibling = element;
    at(parent).firstChild = element;
  } else {
    e.levelFlags &= ~kRecordFirstChild;
    e.previousSibling = r.previousSibling;
    at(r.previousSibling).nextSibling = element;
    r.previousSibling = element;
  }
}

void CXmlDocument::linkAfter(uint32_t reference, uint32_t element) {
  Record& r = at(reference);
  if (r.nextSibling != 0) {
    linkBefore(r.nextSibling, element);
    return;
  }
  linkLastChild(r.parent, element);
}

void CXmlDocument::unlink(uint32_t element) {
  Record& e = at(element);
  Record& p = at(e.parent);
  const uint32_t next = e.nextSibling;
  if (e.levelFlags & kRecordFirstChild) {
    p.firstChild = next;
    if (next != 0) {
      at(next).levelFlags |= kRecordFirstChild;
      at(next).previousSibling = e.previousSibling;  // still the last child
    }
  } else {
    const uint32_t previous = e.previousSibling;
    at(previous).nextSibling = next;
    if (next != 0) at(next).previousSibling = previous;
    else at(p.firstChild).previousSibling = previous;  // the last child changed
  }
  e.levelFlags &= ~kRecordFirstChild;
  e.nextSibling = 0;
  e.previousSibling = 0;
}

// ---------------------------------------------------------------------------------------
// 2. The report
// ---------------------------------------------------------------------------------------

namespace {
constexpr size_t kReportLimit = 999;
}

void CXmlDocument::addEvent(
    std::string_view event,
    std::initializer_list<std::pair<std::string_view, std::string_view>> attributes) {
  if (report_.size() > kReportLimit) return;
  report_ += '<';
  report_ += event;
  for (const auto& [name, value] : attributes) {
    report_ += ' ';
    report_ += name;
    report_ += "=\"";
    report_ += escapeText(value, kEscapeQuotes);
    report_ += '"';
  }
  report_ += "/>";
}

void CXmlDocument::updateEvent(std::string_view event, std::string_view attribute,
                               std::string_view value) {
  const std::string opening = xmltext::concat({"<", event, " "});
  const size_t at = report_.find(opening);
  if (at == std::string::npos) return;
  const size_t close = report_.find("/>", at);
  const std::string key = xmltext::concat({" ", attribute, "=\""});
  const size_t name = report_.find(key, at);
  if (name == std::string::npos || name > close) return;
  const size_t valueStart = name + key.size();
  const size_t valueEnd = report_.find('"', valueStart);
  report_.replace(valueStart, valueEnd - valueStart, escapeText(value, kEscapeQuotes));
}

// ---------------------------------------------------------------------------------------
// 3. Parse
// ---------------------------------------------------------------------------------------

bool CXmlDocument::replaceDocument(std::string_view text) {
  if (segmented()) return false;
  text_.assign(text.data(), text.size());
  report_.clear();
  return parse();
}

bool CXmlDocument::isWellFormed() const {
  if (flags_ & kFlagSegmentedWrite) return true;
  const Record& document = at(0);
  if (document.levelFlags & kRecordNotWellFormed) return false;
  if (flags_ & kFlagSegmentedRead) return true;
  return document.firstChild != 0 && at(document.firstChild).nextSibling == 0;
}

namespace {

// One open element: its record, its name in the text, and (once the document has shown
// an end tag that does not close the innermost element) the hash of its name and the
// link to the open element below it in the same hash bucket, so that such end tags find
// their element without walking the whole stack. A well-formed document never needs it.
struct OpenElement {
  uint32_t record;
  uint32_t nameOffset;
  uint32_t nameLength;
  uint32_t hash;
  int32_t belowInBucket;
};

constexpr uint32_t kBuckets = 256;

uint32_t nameHash(const char* name, uint32_t length, bool ignoreCase) {
  uint32_t hash = 2166136261u;
  for (uint32_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    hash = (hash ^ (ignoreCase ? xmltok::lowerAscii(c) : c)) * 16777619u;
  }
  return hash;
}

bool sameName(const char* a, const char* b, uint32_t length, bool ignoreCase) {
  if (!ignoreCase) return xmltok::sameBytes(a, b, length);
  for (uint32_t i = 0; i < length; ++i)
    if (xmltok::lowerAscii(a[i]) != xmltok::lowerAscii(b[i])) return false;
  return true;
}

}  // namespace

// Gives up an element whose end tag never came: it keeps only its start tag, and its
// children become its following siblings.
void CXmlDocument::closeUnended(uint32_t element, std::string_view name, uint32_t givenUpAt) {
  Record& e = at(element);
  const uint32_t startTag = e.tagLengths & kStartTagMask;
  addEvent("unended_start_tag",
           {{"tagname", name},
            {"offset", std::to_string(e.start)},
            {"offset2", std::to_string(givenUpAt)}});
  at(0).levelFlags |= kRecordNotWellFormed;
  e.levelFlags |= kRecordNoEndTag;
  e.length = startTag;
  if (e.firstChild != 0) {
    const uint32_t first = e.firstChild;
    const uint32_t last = at(first).previousSibling;
    const uint32_t parent = e.parent;
    for (uint32_t child = first; child != 0; child = at(child).nextSibling)
      at(child).parent = parent;
    at(first).levelFlags &= ~kRecordFirstChild;
    const uint32_t next = e.nextSibling;
    at(last).nextSibling = next;
    if (next != 0) at(next).previousSibling = last;
    else at(at(parent).firstChild).previousSibling = last;
    e.nextSibling = first;
    at(first).previousSibling = element;
    e.firstChild = 0;
  }
  if (e.levelFlags & kRecordError) {
    e.levelFlags &= ~kRecordError;
    at(e.parent).levelFlags |= kRecordError;
  }
}

bool CXmlDocument::parse() {
  report_.clear();
  if (text_.size() >= 0xFFFFFFFFu) {
    // Offsets are 32-bit: such a text cannot be indexed.
    text_.clear();
  }
  try {
    index_->reserve(text_.size() / 64 + 8);
  } catch (const std::bad_alloc&) {
    text_.clear();
  }
  clearIndex();
  const uint32_t size = static_cast<uint32_t>(text_.size());
  const bool ignoreCase = (flags_ & kFlagIgnoreCase) != 0;
  const char* text = text_.data();
  const xmltok::Tokenizer tokenizer(text_, os::leadBytesOf(os::ansiCodePage()));
  const uint32_t baseLevel = at(0).levelFlags & kLevelMask;

  std::vector<OpenElement> stack;
  stack.reserve(7);
  int32_t buckets[kBuckets];  // filled when first needed
  bool levelsMoved = false;

  bool hashed = false;  // buckets in use
  auto bucketIn = [&](size_t at) {
    OpenElement& open = stack[at];
    open.hash = nameHash(text + open.nameOffset, open.nameLength, ignoreCase);
    open.belowInBucket = buckets[open.hash % kBuckets];
    buckets[open.hash % kBuckets] = static_cast<int32_t>(at);
  };
  auto pop = [&]() {
    if (hashed) buckets[stack.back().hash % kBuckets] = stack.back().belowInBucket;
    stack.pop_back();
  };
  auto markError = [&]() {
    at(0).levelFlags |= kRecordNotWellFormed;
    if (!stack.empty()) at(stack.back().record).levelFlags |= kRecordError;
  };
  // Elements above `keep` on the stack are given up, outermost first: each child is then
  // moved up once, to the parent it ends with.
  auto giveUpAbove = [&](size_t keep, uint32_t givenUpAt) {
    for (size_t i = keep; i < stack.size(); ++i)
      closeUnended(stack[i].record, std::string_view(text + stack[i].nameOffset, stack[i].nameLength),
                   givenUpAt);
    while (stack.size() > keep) pop();
    levelsMoved = true;
  };

  try {
    uint32_t position = 0;
    while (true) {
      // Text and white space leave the index as it is: step over them in one go.
      if (position < size && text[position] != '<')
        position = tokenizer.endOfCharacterData(position, size);
      xmltok::Token token;
      bool closesInnermost = false;  // an end tag already matched to the innermost name
      if (!stack.empty() && !ignoreCase) {
        token = tokenizer.endTagNamed(position, size, text + stack.back().nameOffset,
                                      stack.back().nameLength);
        closesInnermost = token.kind == xmltok::kEndTag;
      }
      if (token.kind == xmltok::kEndOfText) token = tokenizer.next(position, size);
      if (token.kind == xmltok::kEndOfText) break;
      position = token.offset + token.length;

      if (token.kind == xmltok::kElement) {
        const uint32_t index = newRecord();
        Record& e = at(index);
        e.start = token.offset;
        e.length = token.length;
        e.tagLengths = token.length <= kStartTagMask ? token.length : kStartTagMask;
        e.levelFlags = (static_cast<uint32_t>(stack.size()) + baseLevel) & kLevelMask;
        linkLastChild(stack.empty() ? 0 : stack.back().record, index);
        if (token.length > kStartTagMask) markError();
        if (!token.emptyElement) {
          stack.push_back(OpenElement{index, token.nameOffset, token.nameLength, 0, -1});
          if (hashed) bucketIn(stack.size() - 1);
        }
      } else if (token.kind == xmltok::kEndTag) {
        const char* name = text + token.nameOffset;
        int32_t found = -1;
        if (closesInnermost) {
          found = static_cast<int32_t>(stack.size() - 1);
        } else if (!stack.empty() && stack.back().nameLength == token.nameLength &&
                   sameName(text + stack.back().nameOffset, name, token.nameLength, ignoreCase)) {
          found = static_cast<int32_t>(stack.size() - 1);
        } else if (!stack.empty()) {
          if (!hashed) {
            hashed = true;
            std::fill(std::begin(buckets), std::end(buckets), -1);
            for (size_t i = 0; i < stack.size(); ++i) bucketIn(i);
          }
          const uint32_t hash = nameHash(name, token.nameLength, ignoreCase);
          for (found = buckets[hash % kBuckets]; found >= 0;
               found = stack[static_cast<size_t>(found)].belowInBucket) {
            const OpenElement& open = stack[static_cast<size_t>(found)];
            if (open.hash == hash && open.nameLength == token.nameLength &&
                sameName(text + open.nameOffset, name, token.nameLength, ignoreCase))
              break;
          }
        }
        if (found < 0) {
          addEvent("lone_end_tag",
                   {{"tagname", std::string_view(name, token.nameLength)},
                    {"offset", std::to_string(token.offset)}});
          markError();
          continue;
        }
        if (static_cast<size_t>(found) + 1 < stack.size())
          giveUpAbove(static_cast<size_t>(found) + 1, token.offset + 1);
        Record& e = at(stack.back().record);
        e.length = token.offset + token.length - e.start;
        const uint32_t endTag = token.length <= kMaxEndTag ? token.length : kMaxEndTag;
        e.tagLengths = (e.tagLengths & kStartTagMask) | (endTag << kEndTagShift);
        if (token.length > kMaxEndTag) {
          at(0).levelFlags |= kRecordNotWellFormed;
          e.levelFlags |= kRecordError;
        }
        pop();
      } else if (token.kind == xmltok::kSyntaxError) {
        markError();
        if (token.errorType != nullptr)
          addEvent(token.errorEvent,
                   {{"type", token.errorType}, {"offset", std::to_string(token.offset)}});
        else
          addEvent(token.errorEvent, {{"offset", std::to_string(token.offset)}});
      }
    }
    if (!stack.empty()) giveUpAbove(0, size);
  } catch (const std::bad_alloc&) {
    // Out of records: what is indexed so far stays, the document counts as broken.
    at(0).levelFlags |= kRecordNotWellFormed;
  }

  // Children moved up by a given-up element keep the level they were parsed at; set
  // every level again from its parent (a parent is always indexed before its children).
  if (levelsMoved) {
    for (uint32_t i = 1; i < nextIndex_; ++i) {
      Record& e = at(i);
      const uint32_t level = e.parent == 0 ? baseLevel : (at(e.parent).levelFlags & kLevelMask) + 1;
      e.levelFlags = (e.levelFlags & ~kLevelMask) | (level & kLevelMask);
    }
  }

  const Record& document = at(0);
  if (document.firstChild == 0) addEvent("no_root_element", {});
  else if (at(document.firstChild).nextSibling != 0) addEvent("root_has_sibling", {});
  unparsed_ = false;
  parent_ = current_ = child_ = 0;
  clearNode();
  return isWellFormed();
}

// ---------------------------------------------------------------------------------------
// 4. The index against a fresh parse
// ---------------------------------------------------------------------------------------

std::string CXmlDocument::indexDifference() const {
  CXmlDocument fresh;
  fresh.setFlags(flags_ & kFlagIgnoreCase);
  fresh.replaceDocument(text_);
  if (at(0).length != text_.size())
    return xmltext::concat({"the document record covers ", std::to_string(at(0).length),
                            " bytes of ", std::to_string(text_.size())});
  if ((fresh.at(0).levelFlags & kRecordNotWellFormed) && !(at(0).levelFlags & kRecordNotWellFormed))
    return "the index calls the text well-formed, its parse does not";

  // Both walks go in document order; the index's walk also checks its links on the way.
  constexpr uint32_t kCompared = kLevelMask | kRecordFirstChild | kRecordNoEndTag;
  auto next = [](const CXmlDocument& d, uint32_t e, std::string* linkError) -> uint32_t {
    const Record& r = d.at(e);
    if (r.firstChild >= d.nextIndex_ || r.nextSibling >= d.nextIndex_ || r.parent >= d.nextIndex_) {
      if (linkError) *linkError = "a link out of the index";
      return 0;
    }
    if (r.firstChild != 0) {
      if (linkError && d.at(r.firstChild).parent != e) *linkError = "its first child's parent link";
      return r.firstChild;
    }
    while (e != 0) {
      const Record& x = d.at(e);
      if (x.nextSibling != 0) {
        const Record& sibling = d.at(x.nextSibling);
        if (linkError && (sibling.previousSibling != e || sibling.parent != x.parent))
          *linkError = "its next sibling's links";
        return x.nextSibling;
      }
      if (linkError && d.at(d.at(x.parent).firstChild).previousSibling != e)
        *linkError = "its parent's link to the last child";
      e = x.parent;
    }
    return 0;
  };
  uint32_t mine = at(0).firstChild;
  uint32_t theirs = fresh.at(0).firstChild;
  for (uint32_t n = 0; mine != 0 || theirs != 0; ++n) {
    const std::string which =
        xmltext::concat({"element ", std::to_string(n), " in document order"});
    if (mine == 0) return xmltext::concat({which, " is missing from the index"});
    if (theirs == 0) return xmltext::concat({which, " is not in the text"});
    if (mine >= nextIndex_ || n >= nextIndex_ || (at(mine).levelFlags & kRecordFree))
      return xmltext::concat({which, ": the index links to a record not in use"});
    const Record& a = at(mine);
    const Record& b = fresh.at(theirs);
    auto field = [&](const char* name, uint32_t x, uint32_t y) {
      return xmltext::concat(
          {which, ": ", name, " ", std::to_string(x), ", a fresh parse has ", std::to_string(y)});
    };
    if (a.start != b.start) return field("start", a.start, b.start);
    if (a.length != b.length) return field("length", a.length, b.length);
    if (a.tagLengths != b.tagLengths) return field("tag lengths", a.tagLengths, b.tagLengths);
    if ((a.levelFlags & kCompared) != (b.levelFlags & kCompared))
      return field("level and flags", a.levelFlags & kCompared, b.levelFlags & kCompared);
    std::string linkError;
    mine = next(*this, mine, &linkError);
    if (!linkError.empty()) return xmltext::concat({which, ": ", linkError});
    theirs = next(fresh, theirs, nullptr);
  }
  return std::string();
}
