// CXmlDocument, part two: the position, moves, reads and edits.
//
// Sections:
//   1. Names: element names, the path syntax check, name matching
//   2. Moves
//   3. Reads: element text, attributes, node names
//   4. Keeping the index consistent after a change of the text
//   5. Edits: element text, attributes, inserting and removing elements
#include <algorithm>
#include <cstring>

#include "platform/codepage.h"
#include "xml/xml_concat.h"
#include "xml/xml_document.h"
#include "xml/xml_index.h"
#include "xml/xml_tokenizer.h"

using xmltok::isSpace;


namespace {

const std::array<bool, 256>& ansiLeadBytes() { return os::leadBytesOf(os::ansiCodePage()); }

// Characters that end an element name read from the text.
bool endsElementName(unsigned char c) {
  return isSpace(c) || std::strchr("<>=\\/?!;'\"", c) != nullptr;
}

bool endsAttributeName(unsigned char c) {
  return isSpace(c) || c == '=' || c == '>' || c == '/' || c == '?';
}

bool isPathNameChar(unsigned char c) {
  return c != 0 && !isSpace(c) && std::strchr("/[]@='\"<>", c) == nullptr;
}

// A name of the path syntax; it does not begin with a digit.
size_t pathNameEnd(std::string_view path, size_t from) {
  if (from < path.size() && path[from] >= '0' && path[from] <= '9') return from;
  while (from < path.size() && isPathNameChar(static_cast<unsigned char>(path[from]))) ++from;
  return from;
}

// One predicate from "[" to "]": a number from 1, an attribute test or a name.
bool skipPredicate(std::string_view path, size_t& i) {
  ++i;
  if (i < path.size() && path[i] >= '1' && path[i] <= '9') {
    while (i < path.size() && path[i] >= '0' && path[i] <= '9') ++i;
  } else if (i < path.size() && path[i] == '@') {
    const size_t end = pathNameEnd(path, ++i);
    if (end == i) return false;
    i = end;
    if (i < path.size() && path[i] == '=') {
      ++i;
      if (i < path.size() && (path[i] == '\'' || path[i] == '"')) {
        const size_t close = path.find(path[i], i + 1);
        if (close == std::string_view::npos) return false;
        i = close + 1;
      } else {
        while (i < path.size() && path[i] != ']') ++i;
      }
    }
  } else {
    const size_t end = pathNameEnd(path, i);
    if (end == i) return false;
    i = end;
  }
  if (i >= path.size() || path[i] != ']') return false;
  ++i;
  return true;
}

// [/ or //] step [/ step ...] [/@attribute], a step being a name and at most one
// predicate; "//" allows one step only.
bool isPathSyntax(std::string_view path) {
  size_t i = 0;
  bool oneStepOnly = false;
  if (path.substr(0, 2) == "//") {
    i = 2;
    oneStepOnly = true;
  } else if (path.substr(0, 1) == "/") {
    i = 1;
  }
  int steps = 0;
  while (true) {
    const size_t end = pathNameEnd(path, i);
    if (end == i) return false;
    i = end;
    ++steps;
    if (i < path.size() && path[i] == '[' && !skipPredicate(path, i)) return false;
    if (i == path.size()) break;
    if (path[i] != '/') return false;
    ++i;
    if (i < path.size() && path[i] == '@') {
      const size_t attributeEnd = pathNameEnd(path, i + 1);
      if (attributeEnd == i + 1 || attributeEnd != path.size()) return false;
      break;
    }
  }
  return !oneStepOnly || steps == 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// 1. Names
// ---------------------------------------------------------------------------------------

uint32_t CXmlDocument::startTagLength(uint32_t element) const {
  return at(element).tagLengths & kStartTagMask;
}

uint32_t CXmlDocument::endTagLength(uint32_t element) const {
  return at(element).tagLengths >> kEndTagShift;
}

// A record caps its tag lengths (a start tag of 4 MiB or more, an end tag of 1023 bytes or
// more); capped, they no longer say where the content begins and ends, so edits refuse.
bool CXmlDocument::hasExactTags(uint32_t element) const {
  const Record& e = at(element);
  return startTagLength(element) < kStartTagMask && endTagLength(element) < kMaxEndTag &&
         static_cast<uint64_t>(e.start) + e.length <= text_.size();
}

// The element's name as the tokenizer reads it: the name its end tag must repeat
// (elementName stops at more characters than the tokenizer does).
std::string CXmlDocument::startTagName(uint32_t element) const {
  const Record& e = at(element);
  const xmltok::Tokenizer tokenizer(text_, ansiLeadBytes());
  const xmltok::Token tag = tokenizer.next(e.start, e.start + startTagLength(element));
  if (tag.kind != xmltok::kElement) return std::string();
  return text_.substr(tag.nameOffset, tag.nameLength);
}

std::string CXmlDocument::elementName(uint32_t element) const {
  if (!isLiveElement(element)) return std::string();
  const auto& lead = ansiLeadBytes();
  const Record& e = at(element);
  const uint32_t size = static_cast<uint32_t>(text_.size());
  const uint32_t tagEnd = std::min<uint64_t>(static_cast<uint64_t>(e.start) + startTagLength(element), size);
  uint32_t i = e.start + 1;
  while (i < tagEnd && isSpace(text_[i])) ++i;
  uint32_t j = i;
  while (j < tagEnd && !endsElementName(static_cast<unsigned char>(text_[j])))
    j += lead[static_cast<unsigned char>(text_[j])] ? 2 : 1;
  return i < tagEnd ? text_.substr(i, std::min(j, tagEnd) - i) : std::string();
}

bool CXmlDocument::matchesName(std::string_view name, std::string_view given) const {
  if (given.empty()) return true;
  if (given[0] == '/' || !isPathSyntax(given)) return false;
  if (given.size() < name.size()) return false;
  bool fold = (flags_ & kFlagIgnoreCase) != 0;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto a = static_cast<unsigned char>(name[i]);
    const auto b = static_cast<unsigned char>(given[i]);
    if (a == b) {
      if (a >= 0x80) fold = false;  // no case beyond ASCII
      continue;
    }
    if (!fold || xmltok::lowerAscii(a) != xmltok::lowerAscii(b)) return false;
  }
  if (given.size() == name.size()) return true;
  const char next = given[name.size()];
  return next == ' ' || next == '=' || next == '/' || next == '[' || next == ']';
}

// ---------------------------------------------------------------------------------------
// 2. Moves
// ---------------------------------------------------------------------------------------

bool CXmlDocument::nextElement(std::string_view name) {
  if ((flags_ & kFlagSegmentedWrite) || nextIndex_ <= 1) return false;
  for (uint32_t e = current_ != 0 ? at(current_).nextSibling : at(parent_).firstChild; e != 0;
       e = at(e).nextSibling) {
    if (matchesName(elementName(e), name)) {
      current_ = e;
      parent_ = at(e).parent;
      child_ = 0;
      clearNode();
      return true;
    }
  }
  return false;
}

bool CXmlDocument::nextChildElement(std::string_view name) {
  if (segmented()) return false;
  const Position before{parent_, current_, child_};
  const int kind = nodeKind_;
  const uint32_t offset = nodeOffset_;
  const uint32_t length = nodeLength_;
  if (current_ == 0 && !nextElement()) return false;
  for (uint32_t e = child_ != 0 ? at(child_).nextSibling : at(current_).firstChild; e != 0;
       e = at(e).nextSibling) {
    if (matchesName(elementName(e), name)) {
      child_ = e;
      clearNode();
      return true;
    }
  }
  parent_ = before.parent;
  current_ = before.current;
  child_ = before.child;
  nodeKind_ = kind;
  nodeOffset_ = offset;
  nodeLength_ = length;
  return false;
}

bool CXmlDocument::descend() {
  if (current_ == 0 || nodeKind_ != kNodeElement) return false;
  parent_ = current_;
  current_ = child_;
  child_ = 0;
  clearNode();
  return true;
}

bool CXmlDocument::ascend() {
  if (parent_ == 0) return false;
  child_ = current_;
  current_ = parent_;
  parent_ = at(parent_).parent;
  clearNode();
  return true;
}

bool CXmlDocument::nextNode() {
  if (segmented()) return false;
  const uint32_t size = static_cast<uint32_t>(text_.size());
  // The content of parent: between its tags, or the whole text at the document level.
  uint32_t from = 0;
  uint32_t to = size;
  if (parent_ != 0) {
    if (!hasExactTags(parent_)) return false;
    const Record& p = at(parent_);
    from = p.start + startTagLength(parent_);
    to = p.length > startTagLength(parent_) ? p.start + p.length - endTagLength(parent_) : from;
    from = std::min(from, size);
    to = std::clamp(to, from, size);
  }
  uint32_t position = from;
  const bool onNode = nodeKind_ != kNodeElement && nodeKind_ != 0 && nodeLength_ != 0;
  if (onNode) position = nodeOffset_ + nodeLength_;
  else if (current_ != 0) position = at(current_).start + at(current_).length;
  const xmltok::Tokenizer tokenizer(text_, ansiLeadBytes());
  while (position < to) {
    const xmltok::Token token = tokenizer.next(position, to);
    if (token.kind == xmltok::kEndOfText) break;
    position = token.offset + token.length;
    if (token.kind == xmltok::kSyntaxError) continue;
    if (token.kind == xmltok::kElement) {
      uint32_t e = current_ != 0 ? at(current_).nextSibling : at(parent_).firstChild;
      while (e != 0 && at(e).start < token.offset) e = at(e).nextSibling;
      if (e == 0 || at(e).start != token.offset) continue;
      current_ = e;
      child_ = 0;
      clearNode();
      return true;
    }
    nodeKind_ = token.kind == xmltok::kEndTag ? kNodeLoneEndTag : token.kind;
    nodeOffset_ = token.offset;
    nodeLength_ = token.length;
    child_ = 0;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------
// 3. Reads
// ---------------------------------------------------------------------------------------

// The content of the current non-element node, without its delimiters.
std::string CXmlDocument::nodeContent() const {
  const uint32_t size = static_cast<uint32_t>(text_.size());
  const uint32_t offset = std::min(nodeOffset_, size);
  const std::string_view node = std::string_view(text_).substr(offset, nodeLength_);
  auto inner = [&](size_t open, size_t close) {
    const size_t from = std::min(open, node.size());
    const size_t to = std::max(from, node.size() >= close ? node.size() - close : 0);
    return std::string(node.substr(from, to - from));
  };
  switch (nodeKind_) {
    case kNodeText:
    case kNodeWhitespace: return decodeText(node);
    case kNodeCData: return inner(9, 3);
    case kNodeComment: return inner(4, 3);
    case kNodeProcessingInstruction: return inner(2, 2);
    case kNodeLoneEndTag: return inner(2, 1);
    default: return std::string(node);
  }
}

// Element content between its tags: text decoded, CDATA sections taken literally,
// comments, processing instructions and white-space-only nodes left out.
std::string CXmlDocument::contentText(uint32_t from, uint32_t to) const {
  const std::string_view content = std::string_view(text_).substr(from, to - from);
  if (content.find('<') == std::string_view::npos) return decodeText(content);
  std::string out;
  const xmltok::Tokenizer tokenizer(text_, ansiLeadBytes());
  for (uint32_t position = from; position < to;) {
    const xmltok::Token token = tokenizer.next(position, to);
    if (token.kind == xmltok::kEndOfText) break;
    position = token.offset + token.length;
    const std::string_view node = std::string_view(text_).substr(token.offset, token.length);
    if (token.kind == xmltok::kText) {
      out += decodeText(node);
    } else if (token.kind == xmltok::kCData && node.size() >= 12) {
      out.append(node.substr(9, node.size() - 12));
    }
  }
  return out;
}

std::string CXmlDocument::readElementText(uint32_t element) const {
  const bool onNode = nodeKind_ != kNodeElement && nodeKind_ != 0 && nodeLength_ != 0;
  if (element == current_ && onNode) return nodeContent();
  if (!isLiveElement(element)) return std::string();
  const Record& e = at(element);
  const uint32_t startTag = startTagLength(element);
  if (e.firstChild != 0 || e.length <= startTag) return std::string();
  const uint32_t size = static_cast<uint32_t>(text_.size());
  const uint32_t from = std::min(e.start + startTag, size);
  const uint32_t to = std::clamp<uint32_t>(e.start + e.length - std::min(endTagLength(element), e.length - startTag), from, size);
  return contentText(from, to);
}

// The tag whose attributes `element` names: its start tag when the position stands on
// an element, or the current processing instruction node.
bool CXmlDocument::tagRangeFor(uint32_t element, uint32_t& tagStart, uint32_t& tagEnd,
                               uint32_t& scanFrom) const {
  const uint32_t size = static_cast<uint32_t>(text_.size());
  const auto& lead = ansiLeadBytes();
  if (element == current_ && nodeKind_ == kNodeProcessingInstruction && nodeLength_ >= 2) {
    tagStart = std::min(nodeOffset_, size);
    tagEnd = std::min(nodeOffset_ + nodeLength_, size);
    scanFrom = std::min(tagStart + 2, tagEnd);
    while (scanFrom < tagEnd && !isSpace(text_[scanFrom]) && text_[scanFrom] != '?')
      scanFrom += lead[static_cast<unsigned char>(text_[scanFrom])] ? 2 : 1;
    scanFrom = std::min(scanFrom, tagEnd);
    return true;
  }
  if (nodeKind_ != kNodeElement || !isLiveElement(element)) return false;
  tagStart = at(element).start;
  tagEnd = std::min(tagStart + startTagLength(element), size);
  scanFrom = tagStart + 1;
  while (scanFrom < tagEnd && isSpace(text_[scanFrom])) ++scanFrom;
  while (scanFrom < tagEnd && !endsElementName(static_cast<unsigned char>(text_[scanFrom])))
    scanFrom += lead[static_cast<unsigned char>(text_[scanFrom])] ? 2 : 1;
  scanFrom = std::min(scanFrom, tagEnd);
  return true;
}

bool CXmlDocument::findAttribute(uint32_t tagStart, uint32_t tagEnd, uint32_t scanFrom,
                                 std::string_view name, Attribute& found) const {
  (void)tagStart;
  const auto& lead = ansiLeadBytes();
  uint32_t i = scanFrom;
  while (true) {
    while (i < tagEnd && isSpace(text_[i])) ++i;
    if (i >= tagEnd) {
      found.stop = tagEnd;
      return false;
    }
    const char c = text_[i];
    if (c == '>' || c == '/' || c == '?') {
      found.stop = i;
      return false;
    }
    const uint32_t nameBegin = i;
    while (i < tagEnd && !endsAttributeName(static_cast<unsigned char>(text_[i])))
      i += lead[static_cast<unsigned char>(text_[i])] ? 2 : 1;
    i = std::min(i, tagEnd);
    const uint32_t nameEnd = i;
    if (nameEnd == nameBegin) {  // a stray "="
      ++i;
      continue;
    }
    Attribute attribute;
    attribute.nameBegin = nameBegin;
    attribute.nameEnd = nameEnd;
    uint32_t j = i;
    while (j < tagEnd && isSpace(text_[j])) ++j;
    if (j < tagEnd && text_[j] == '=') {
      ++j;
      while (j < tagEnd && isSpace(text_[j])) ++j;
      attribute.hasValue = true;
      attribute.valueBegin = j;
      if (j < tagEnd && (text_[j] == '"' || text_[j] == '\'')) {
        attribute.quoted = true;
        uint32_t close = j + 1;
        while (close < tagEnd && text_[close] != text_[j])
          close += lead[static_cast<unsigned char>(text_[close])] ? 2 : 1;
        if (close >= tagEnd) {
          // No closing quote inside the tag: the value runs to the tag's ">".
          close = tagEnd;
          if (close > j + 1 && text_[close - 1] == '>') --close;
          attribute.valueEnd = close;
        } else {
          attribute.valueEnd = close + 1;
        }
      } else {
        while (j < tagEnd && !isSpace(text_[j]) && text_[j] != '>') ++j;
        attribute.valueEnd = j;
      }
      i = attribute.valueEnd;
    }
    if (matchesName(std::string_view(text_).substr(nameBegin, nameEnd - nameBegin), name)) {
      found = attribute;
      return true;
    }
  }
}

std::string CXmlDocument::readAttribute(uint32_t element, std::string_view name) const {
  uint32_t tagStart = 0, tagEnd = 0, scanFrom = 0;
  if (!tagRangeFor(element, tagStart, tagEnd, scanFrom)) return std::string();
  Attribute attribute;
  if (!findAttribute(tagStart, tagEnd, scanFrom, name, attribute) || !attribute.hasValue)
    return std::string();
  uint32_t from = attribute.valueBegin;
  uint32_t to = attribute.valueEnd;
  if (attribute.quoted) {
    ++from;
    if (to > from && text_[to - 1] == text_[attribute.valueBegin]) --to;
  }
  return decodeText(std::string_view(text_).substr(from, to > from ? to - from : 0));
}

std::string CXmlDocument::currentNodeName() const {
  const bool onNode = nodeKind_ != kNodeElement && nodeKind_ != 0 && nodeLength_ != 0;
  if (onNode) {
    const std::string_view node =
        std::string_view(text_).substr(std::min<size_t>(nodeOffset_, text_.size()), nodeLength_);
    auto word = [&](size_t from) {
      size_t to = from;
      while (to < node.size() && !isSpace(node[to]) && node[to] != '?' && node[to] != '[' &&
             node[to] != '>')
        ++to;
      return std::string(node.substr(std::min(from, node.size()), to > from ? to - from : 0));
    };
    switch (nodeKind_) {
      case kNodeText:
      case kNodeWhitespace: return "#text";
      case kNodeCData: return "#cdata-section";
      case kNodeComment: return "#comment";
      case kNodeProcessingInstruction: return word(2);
      case kNodeDocumentType: {
        size_t i = 2;
        while (i < node.size() && !isSpace(node[i]) && node[i] != '>') ++i;
        while (i < node.size() && isSpace(node[i])) ++i;
        return word(i);
      }
      default: break;
    }
  }
  return current_ != 0 ? elementName(current_) : std::string();
}

// ---------------------------------------------------------------------------------------
// 4. Keeping the index consistent
// ---------------------------------------------------------------------------------------

namespace {

// How a fragment of text reads on its own: its first node. Placed where a node starts, a
// fragment that reads as whole nodes reads the same inside the text, since the
// tokenizer never looks behind the end of a node it has closed.
xmltok::Token firstNodeOf(std::string_view fragment) {
  const xmltok::Tokenizer tokenizer(fragment, ansiLeadBytes());
  return tokenizer.next(0, static_cast<uint32_t>(fragment.size()));
}

bool readsAsOne(std::string_view fragment, int kind) {
  const xmltok::Token node = firstNodeOf(fragment);
  return node.kind == kind && node.length == fragment.size();
}

// Escaped text: character data only, or nothing.
bool readsAsCharacterData(std::string_view fragment) {
  return fragment.empty() || readsAsOne(fragment, xmltok::kText) ||
         readsAsOne(fragment, xmltok::kWhitespace);
}

bool readsAsStartTag(std::string_view tag, uint32_t nameLength, bool emptyElement) {
  const xmltok::Token node = firstNodeOf(tag);
  return node.kind == xmltok::kElement && node.length == tag.size() &&
         node.nameLength == nameLength && node.emptyElement == emptyElement;
}

bool readsAsEndTag(std::string_view tag, uint32_t nameLength) {
  const xmltok::Token node = firstNodeOf(tag);
  return node.kind == xmltok::kEndTag && node.length == tag.size() && node.nameLength == nameLength;
}

// An inserted element's text: its start tag of `startTag` bytes, with its name of
// `nameLength` bytes; then, when it has an end tag of `endTag` bytes, content of text,
// white space and CDATA sections only, and that end tag.
bool readsAsElement(std::string_view element, uint32_t nameLength, uint32_t startTag,
                    uint32_t endTag, bool startTagOnly) {
  const uint32_t size = static_cast<uint32_t>(element.size());
  if (endTag == 0) return startTag == size && readsAsStartTag(element, nameLength, !startTagOnly);
  if (static_cast<uint64_t>(startTag) + endTag > size ||
      !readsAsStartTag(element.substr(0, startTag), nameLength, false))
    return false;
  const xmltok::Tokenizer tokenizer(element, ansiLeadBytes());
  uint32_t position = startTag;
  while (position < size - endTag) {
    const xmltok::Token node = tokenizer.next(position, size);
    if (node.kind != xmltok::kText && node.kind != xmltok::kWhitespace &&
        node.kind != xmltok::kCData)
      return false;
    position = node.offset + node.length;
  }
  return position == size - endTag && readsAsEndTag(element.substr(position), nameLength);
}

// Whether `text` holds an end tag that could close an element named `name` (also one in
// a comment: erring on the side of a refusal).
bool holdsEndTagOf(std::string_view text, std::string_view name, bool ignoreCase) {
  for (size_t tag = text.find("</"); tag != std::string_view::npos;
       tag = text.find("</", tag + 2)) {
    if (text.size() - (tag + 2) < name.size()) return false;
    size_t i = 0;
    for (; i < name.size(); ++i) {
      const auto a = static_cast<unsigned char>(text[tag + 2 + i]);
      const auto b = static_cast<unsigned char>(name[i]);
      if (a != b && !(ignoreCase && xmltok::lowerAscii(a) == xmltok::lowerAscii(b))) break;
    }
    if (i == name.size()) return true;
  }
  return false;
}

// A node rebuilt from a new text must read back as one node of its kind; an end tag with
// no element to close must keep its name, or it could close one.
bool rewrittenNodeReadsBack(int kind, std::string_view before, std::string_view after) {
  switch (kind) {
    case CXmlDocument::kNodeText:
    case CXmlDocument::kNodeWhitespace: return readsAsCharacterData(after);
    case CXmlDocument::kNodeLoneEndTag: {
      const xmltok::Token old = firstNodeOf(before);
      const std::string_view name = before.substr(old.nameOffset, old.nameLength);
      return old.kind == xmltok::kEndTag && readsAsEndTag(after, old.nameLength) &&
             after.substr(old.nameOffset, old.nameLength) == name;
    }
    default: return readsAsOne(after, kind);
  }
}

}  // namespace

bool CXmlDocument::replaceText(uint32_t offset, uint32_t removed, std::string_view inserted) {
  if (static_cast<uint64_t>(offset) + removed > text_.size()) return false;
  if (text_.empty()) parsedCodePage_ = os::ansiCodePage();  // the index starts here
  const uint64_t newSize = static_cast<uint64_t>(text_.size()) - removed + inserted.size();
  if (newSize >= 0xFFFFFFFFull) return false;
  try {
    if (newSize > text_.capacity()) text_.reserve(newSize + newSize / 2 + 128);
    text_.replace(offset, removed, inserted.data(), inserted.size());
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

// After `delta` characters were inserted (or removed) at `point` inside `container`: the
// container and its ancestors change length, and every element that starts behind the
// change moves. The walk goes in document order from the container's first child and
// only enters elements that reach behind the point.
void CXmlDocument::shiftIndex(uint32_t container, uint32_t point, int64_t delta, uint32_t skip) {
  for (uint32_t e = container; e != 0; e = at(e).parent)
    at(e).length = static_cast<uint32_t>(at(e).length + delta);
  at(0).length = static_cast<uint32_t>(text_.size());

  auto nextInOrder = [&](uint32_t e, bool enter) -> uint32_t {
    if (enter && at(e).firstChild != 0) return at(e).firstChild;
    while (e != 0) {
      if (at(e).nextSibling != 0) return at(e).nextSibling;
      e = at(e).parent;
    }
    return 0;
  };
  uint32_t e = at(container).firstChild;
  if (e == 0) e = container != 0 ? nextInOrder(container, false) : 0;
  while (e != 0) {
    Record& r = at(e);
    if (e != skip && r.start >= point) r.start = static_cast<uint32_t>(r.start + delta);
    const bool reachesBehind = static_cast<uint64_t>(r.start) + r.length > point;
    e = nextInOrder(e, reachesBehind);
  }
}

// The current node after the text from `from` to `to` was replaced by one `delta` bytes
// longer: a node behind the change moves, a node the change covered is gone.
void CXmlDocument::moveNodeAfterEdit(uint32_t from, uint32_t to, int64_t delta) {
  if (nodeKind_ == kNodeElement || nodeKind_ == 0 || nodeLength_ == 0) return;
  if (nodeOffset_ >= to) nodeOffset_ = static_cast<uint32_t>(nodeOffset_ + delta);
  else if (nodeOffset_ + nodeLength_ > from) clearNode();
}

// Whether `inserted`, appended to the text, starts a node of its own. Markup that the end
// of the text leaves open (a tag, comment, CDATA section, processing instruction or
// document type), or a double-byte character cut off by the end, would take it in.
bool CXmlDocument::appendsAsOwnNode(std::string_view inserted) const {
  const uint32_t size = static_cast<uint32_t>(text_.size());
  uint32_t last = 0;  // where the text's last node starts, behind the last top-level element
  if (const uint32_t first = at(0).firstChild; first != 0) {
    const uint32_t element = at(first).previousSibling;
    if (!hasExactTags(element)) return false;
    last = at(element).start + at(element).length;
  }
  const xmltok::Tokenizer tokenizer(text_, ansiLeadBytes());
  for (uint32_t position = last; position < size;) {
    last = position;
    const xmltok::Token token = tokenizer.next(position, size);
    position = token.offset + token.length;
  }
  // The nodes before the last one ended without looking at the end of the text; the last
  // one must end where the text ends with the insert behind it too.
  const std::string tail = xmltext::concat({std::string_view(text_).substr(last), inserted});
  const xmltok::Token token = firstNodeOf(tail);
  return token.offset + token.length == size - last || last == size;
}

uint32_t CXmlDocument::skipSpaceBeforeTag(uint32_t offset) const {
  uint32_t i = offset;
  while (i < text_.size() && isSpace(text_[i])) ++i;
  return (i < text_.size() && text_[i] == '<') ? i : offset;
}

void CXmlDocument::freeSubtree(uint32_t element) {
  std::vector<uint32_t> pending{element};
  std::vector<uint32_t> freed;
  while (!pending.empty()) {
    const uint32_t e = pending.back();
    pending.pop_back();
    freed.push_back(e);
    for (uint32_t c = at(e).firstChild; c != 0; c = at(c).nextSibling) pending.push_back(c);
  }
  for (const uint32_t e : freed) {
    at(e) = Record{0, 0, 0, kRecordFree, 0, 0, freeHead_, 0};
    freeHead_ = e;
  }
  for (auto it = savedPositions_.begin(); it != savedPositions_.end();) {
    const Position& p = it->second;
    const bool dropped = (p.parent != 0 && (at(p.parent).levelFlags & kRecordFree)) ||
                         (p.current != 0 && (at(p.current).levelFlags & kRecordFree)) ||
                         (p.child != 0 && (at(p.child).levelFlags & kRecordFree));
    it = dropped ? savedPositions_.erase(it) : std::next(it);
  }
}

// ---------------------------------------------------------------------------------------
// 5. Edits
// ---------------------------------------------------------------------------------------

namespace {

// A name that the tokenizer reads back as the same element name.
bool isInsertableName(std::string_view name, const std::array<bool, 256>& lead) {
  if (name.empty()) return false;
  const auto first = static_cast<unsigned char>(name[0]);
  if (!(first == ':' || first == '_' || xmltok::isAsciiLetter(first) || first >= 0x80))
    return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (endsElementName(c) || c == '&' || c == 0) return false;
    if (lead[c]) {
      if (i + 1 >= name.size()) return false;  // it would swallow the next character
      ++i;
    }
  }
  return true;
}

// A text whose last byte leads a double-byte character would take the next byte of the
// document (a "<", a quote) as its trail byte and change what follows it.
bool endsInsideDoubleByte(std::string_view text, const std::array<bool, 256>& lead) {
  size_t i = 0;
  while (i < text.size()) i += lead[static_cast<unsigned char>(text[i])] ? 2 : 1;
  return i > text.size();
}

bool isWritableAttributeName(std::string_view name, const std::array<bool, 256>& lead) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (endsElementName(c) || c == '&' || c == '[' || c == ']' || c == '@' || c == 0)
      return false;
    if (lead[c]) {
      if (i + 1 >= name.size()) return false;
      ++i;
    }
  }
  return true;
}

}  // namespace

bool CXmlDocument::writeElementText(std::string_view text, uint32_t element) {
  if (editsRefused() || endsInsideDoubleByte(text, ansiLeadBytes())) return false;
  const bool onNode = nodeKind_ != kNodeElement && nodeKind_ != 0 && nodeLength_ != 0;
  if (element == current_ && onNode) {
    const std::optional<std::string> node = nodeText(nodeKind_, text);
    if (!node || static_cast<uint64_t>(nodeOffset_) + nodeLength_ > text_.size()) return false;
    const std::string_view before = std::string_view(text_).substr(nodeOffset_, nodeLength_);
    if (!rewrittenNodeReadsBack(nodeKind_, before, *node)) return false;
    if (!replaceText(nodeOffset_, nodeLength_, *node)) return false;
    const int64_t delta = static_cast<int64_t>(node->size()) - nodeLength_;
    nodeLength_ = static_cast<uint32_t>(node->size());
    shiftIndex(parent_, nodeOffset_, delta, 0);
    return true;
  }
  if (!isLiveElement(element) || !hasExactTags(element)) return false;
  if (at(element).firstChild != 0) return false;
  const std::string escaped = escapeText(text);
  if (!readsAsCharacterData(escaped)) return false;
  const uint32_t startTag = startTagLength(element);
  const uint32_t start = at(element).start;
  if (at(element).length <= startTag) {
    // <v/> becomes <v>text</v>; an element without its end tag has no place for text.
    if (at(element).levelFlags & kRecordNoEndTag) return false;
    if (startTag < 3 || text_[start + startTag - 2] != '/' || text_[start + startTag - 1] != '>')
      return false;
    const std::string name = startTagName(element);
    if (name.empty() || name.size() + 3 > kMaxEndTag) return false;
    const uint32_t slash = start + startTag - 2;
    const std::string startTagOpened =
        xmltext::concat({std::string_view(text_).substr(start, slash - start), ">"});
    const std::string endTag = xmltext::concat({"</", name, ">"});
    const auto nameLength = static_cast<uint32_t>(name.size());
    if (!readsAsStartTag(startTagOpened, nameLength, false) || !readsAsEndTag(endTag, nameLength))
      return false;
    const std::string inserted = xmltext::concat({">", escaped, "</", name});
    if (!replaceText(slash, 1, inserted)) return false;
    at(element).tagLengths =
        (slash - start + 1) | (static_cast<uint32_t>(endTag.size()) << kEndTagShift);
    const int64_t delta = static_cast<int64_t>(inserted.size()) - 1;
    shiftIndex(element, slash, delta, 0);
    moveNodeAfterEdit(slash, slash + 1, delta);
  } else {
    const uint32_t from = start + startTag;
    const uint32_t to = std::max(from, start + at(element).length - endTagLength(element));
    if (!replaceText(from, to - from, escaped)) return false;
    const int64_t delta = static_cast<int64_t>(escaped.size()) - (to - from);
    shiftIndex(element, from, delta, 0);
    moveNodeAfterEdit(from, to, delta);
  }
  at(element).levelFlags &= ~kRecordError;
  return true;
}

bool CXmlDocument::writeAttribute(uint32_t element, std::string_view name,
                                  std::string_view value) {
  if (editsRefused() || !isWritableAttributeName(name, ansiLeadBytes()) ||
      endsInsideDoubleByte(value, ansiLeadBytes()))
    return false;
  uint32_t tagStart = 0, tagEnd = 0, scanFrom = 0;
  if (!tagRangeFor(element, tagStart, tagEnd, scanFrom)) return false;
  const bool onInstruction = element == current_ && nodeKind_ == kNodeProcessingInstruction;
  const std::string quoted = xmltext::concat({"\"", escapeText(value, kEscapeQuotes), "\""});
  Attribute attribute;
  uint32_t point;
  uint32_t removed = 0;
  std::string inserted;
  if (findAttribute(tagStart, tagEnd, scanFrom, name, attribute)) {
    if (attribute.hasValue) {
      point = attribute.valueBegin;
      removed = attribute.valueEnd - attribute.valueBegin;
      inserted = quoted;
    } else {
      point = attribute.nameEnd;
      inserted = xmltext::concat({"=", quoted});
    }
  } else {
    point = attribute.stop;
    inserted = xmltext::concat({" ", name, "=", quoted});
  }
  const int64_t delta = static_cast<int64_t>(inserted.size()) - removed;
  if (!onInstruction && startTagLength(element) + delta > kStartTagMask) return false;
  // The tag must read as before: one tag of its new length, with the same name and the
  // same emptiness ("<e a/>" is a start tag, "<e a n=\"v\"/>" an empty-element tag).
  if (!onInstruction && !hasExactTags(element)) return false;
  const std::string_view tag = std::string_view(text_).substr(tagStart, tagEnd - tagStart);
  const std::string rewritten = xmltext::concat(
      {tag.substr(0, point - tagStart), inserted, tag.substr(point + removed - tagStart)});
  if (onInstruction) {
    if (!readsAsOne(rewritten, xmltok::kProcessingInstruction)) return false;
  } else {
    const xmltok::Token old = firstNodeOf(tag);
    if (old.kind != xmltok::kElement || old.length != tag.size() ||
        !readsAsStartTag(rewritten, old.nameLength, old.emptyElement))
      return false;
  }
  if (!replaceText(point, removed, inserted)) return false;
  if (onInstruction) {
    nodeLength_ = static_cast<uint32_t>(nodeLength_ + delta);
    shiftIndex(parent_, point, delta, 0);
  } else {
    Record& e = at(element);
    e.tagLengths = (e.tagLengths & ~kStartTagMask) |
                   static_cast<uint32_t>(startTagLength(element) + delta);
    shiftIndex(element, point, delta, 0);
  }
  return true;
}

bool CXmlDocument::insertElement(std::string_view name, std::optional<std::string_view> text,
                                 uint32_t options) {
  if (editsRefused() || !isInsertableName(name, ansiLeadBytes()) ||
      (text && endsInsideDoubleByte(*text, ansiLeadBytes())))
    return false;
  if ((options & kInsertStartTagOnly) && text) return false;
  const bool asChild = (options & kInsertAsChild) != 0;
  if (asChild && current_ == 0) return false;
  const uint32_t container = asChild ? current_ : parent_;
  const uint32_t reference = asChild ? child_ : current_;
  const bool before = (options & kInsertBefore) != 0;

  // The element's own text.
  std::string element = xmltext::concat({"<", name});
  uint32_t startTag;
  uint32_t endTag = 0;
  if (options & kInsertStartTagOnly) {
    element += ">";
    startTag = static_cast<uint32_t>(element.size());
  } else if (text) {
    element += ">";
    startTag = static_cast<uint32_t>(element.size());
    element += (options & kInsertCData) ? cdataText(*text) : escapeText(*text);
    element += xmltext::concat({"</", name, ">"});
    endTag = static_cast<uint32_t>(name.size() + 3);
  } else {
    element += (options & kInsertSpacedEmptyTag) ? " />" : "/>";
    startTag = static_cast<uint32_t>(element.size());
  }
  if (startTag > kStartTagMask || endTag > kMaxEndTag || element.size() >= 0xFFFFFFFFu ||
      !readsAsElement(element, static_cast<uint32_t>(name.size()), startTag, endTag,
                      (options & kInsertStartTagOnly) != 0))
    return false;
  const std::string lineBreak = (options & kInsertNoLineBreak) ? "" : "\r\n";

  // Where it goes.
  uint32_t point;
  uint32_t removed = 0;
  std::string inserted;
  uint32_t elementOffset = 0;  // of the element inside `inserted`
  bool expandsContainer = false;
  std::string containerName;  // when expanding it
  bool onlyChild = false;
  if (reference != 0) {
    const Record& r = at(reference);
    if (static_cast<uint64_t>(r.start) + r.length > text_.size()) return false;
    point = skipSpaceBeforeTag(before ? r.start : r.start + r.length);
    inserted = element + lineBreak;
  } else if (container != 0) {
    if (!hasExactTags(container)) return false;
    const Record& c = at(container);
    const uint32_t cStart = startTagLength(container);
    const uint32_t cEnd = endTagLength(container);
    if (c.length == cStart) {
      if ((c.levelFlags & kRecordNoEndTag) || cStart < 3 || text_[c.start + cStart - 2] != '/')
        return false;  // a start tag without end tag has no content to insert into
      containerName = startTagName(container);
      const auto nameLength = static_cast<uint32_t>(containerName.size());
      const std::string startTagOpened =
          xmltext::concat({std::string_view(text_).substr(c.start, cStart - 2), ">"});
      if (containerName.empty() || nameLength + 3 > kMaxEndTag ||
          !readsAsStartTag(startTagOpened, nameLength, false) ||
          !readsAsEndTag(xmltext::concat({"</", containerName, ">"}), nameLength))
        return false;
      // <a/> becomes <a>, CR LF, the element, CR LF, </a>
      point = c.start + cStart - 2;
      removed = 1;
      inserted = xmltext::concat({">\r\n", element, "\r\n</", containerName});
      elementOffset = 3;
      expandsContainer = true;
      onlyChild = true;
    } else if (c.length == cStart + cEnd) {
      point = c.start + cStart;
      inserted = xmltext::concat({"\r\n", element, lineBreak});
      elementOffset = 2;
      onlyChild = true;
    } else {
      point = skipSpaceBeforeTag(before ? c.start + cStart : c.start + c.length - cEnd);
      inserted = element + lineBreak;
    }
  } else {
    // The document level: the end of the text stands for the end tag. A first element
    // goes in front of the first top-level element, never in front of the declaration.
    const uint32_t root = at(0).firstChild;
    point = (before && root != 0) ? at(root).start : static_cast<uint32_t>(text_.size());
    point = skipSpaceBeforeTag(point);
    inserted = element + lineBreak;
    if (point == text_.size() && !appendsAsOwnNode(inserted)) return false;
  }
  // A start tag without end tag stays one only while no end tag of its name follows, in
  // the text or in what goes in with it (the end tag of an expanded parent).
  const bool ignoreCase = (flags_ & kFlagIgnoreCase) != 0;
  if ((options & kInsertStartTagOnly) &&
      (holdsEndTagOf(std::string_view(text_).substr(point), name, ignoreCase) ||
       holdsEndTagOf(inserted, name, ignoreCase)))
    return false;

  uint32_t index;
  try {
    index = newRecord();
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!replaceText(point, removed, inserted)) {
    at(index) = Record{0, 0, 0, kRecordFree, 0, 0, freeHead_, 0};
    freeHead_ = index;
    return false;
  }
  if (expandsContainer) {
    Record& c = at(container);
    c.tagLengths =
        (point - c.start + 1) | (static_cast<uint32_t>(containerName.size() + 3) << kEndTagShift);
  }
  // Its parse gives the start tag up at the end of its parent: the text is broken.
  if (options & kInsertStartTagOnly) at(0).levelFlags |= kRecordNotWellFormed;

  Record& e = at(index);
  const uint32_t level = reference != 0 ? (at(reference).levelFlags & kLevelMask)
                         : container != 0 ? (at(container).levelFlags & kLevelMask) + 1
                                          : (at(0).levelFlags & kLevelMask);
  e.levelFlags = (level & kLevelMask) | ((options & kInsertStartTagOnly) ? kRecordNoEndTag : 0);
  e.length = static_cast<uint32_t>(element.size());
  e.tagLengths = startTag | (endTag << kEndTagShift);
  if (reference != 0) {
    if (before) linkBefore(reference, index);
    else linkAfter(reference, index);
  } else if (before || onlyChild) {
    linkFirstChild(container, index);
  } else {
    linkLastChild(container, index);
  }
  shiftIndex(container, point, static_cast<int64_t>(inserted.size()) - removed, index);
  at(index).start = point + elementOffset;

  if (asChild) {
    child_ = index;
  } else {
    current_ = index;
    child_ = 0;
  }
  clearNode();
  return true;
}

bool CXmlDocument::deleteChildElement() {
  if (editsRefused() || child_ == 0 || !isLiveElement(child_)) return false;
  const Record& c = at(child_);
  const uint32_t point = c.start;
  if (static_cast<uint64_t>(point) + c.length > text_.size()) return false;
  uint32_t removed = c.length;
  // The white space behind it goes too when a tag follows.
  const uint32_t after = skipSpaceBeforeTag(point + removed);
  if (after != point + removed) removed = after - point;
  const uint32_t container = c.parent;
  const uint32_t previous = (c.levelFlags & kRecordFirstChild) ? 0 : c.previousSibling;
  const uint32_t removedChild = child_;
  if (!replaceText(point, removed, {})) return false;
  unlink(removedChild);
  freeSubtree(removedChild);
  shiftIndex(container, point, -static_cast<int64_t>(removed), 0);
  child_ = previous;
  clearNode();
  return true;
}
