// CXmlDocument: an XML document held as one narrow text in the ANSI code page, with an
// index of its elements beside it, a current position and a report.
//
// No tree of node objects is built. Every element is a fixed 32-byte record that points
// into the text by offset and length; other nodes (text, comments, CDATA sections, ...)
// are found again by tokenizing the text around an element. Edits change the text in
// place and shift the offsets of the records behind them; nothing is parsed again.
//
// Failure contract: no operation throws for any input. Malformed, truncated or hostile
// documents give false results, empty texts and entries in the report; no operation reads
// or writes outside the text.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace os {
struct FileError;
}

class CXmlDocument {
 public:
  // Node kinds (the current node, the tokenizer, nodeText).
  static constexpr int kNodeEndTag = 0;
  static constexpr int kNodeElement = 1;
  static constexpr int kNodeText = 2;
  static constexpr int kNodeWhitespace = 4;
  static constexpr int kNodeCData = 8;
  static constexpr int kNodeProcessingInstruction = 16;
  static constexpr int kNodeComment = 32;
  static constexpr int kNodeDocumentType = 64;
  static constexpr int kNodeLoneEndTag = 128;

  // Document flags.
  static constexpr uint32_t kFlagUtf16LeMark = 0x1;
  static constexpr uint32_t kFlagUtf8Mark = 0x4;
  static constexpr uint32_t kFlagIgnoreCase = 0x8;      // names compared without ASCII case
  static constexpr uint32_t kFlagSegmentedRead = 0x10;  // editing refuses while set
  static constexpr uint32_t kFlagSegmentedWrite = 0x20;
  static constexpr uint32_t kFlagUtf16BeMark = 0x80;
  // Set by a read that lost characters (the ANSI code page has no form for them): the
  // text holds "?" in their place, and writing it back would make that loss for good.
  static constexpr uint32_t kFlagLoadLost = 0x200;
  // Set by a read that took undeclared text for ANSI (its bytes are not UTF-8): a write
  // without a declaration keeps it ANSI.
  static constexpr uint32_t kFlagUndeclaredAnsi = 0x400;
  static constexpr uint32_t kMarkFlags = kFlagUtf16LeMark | kFlagUtf8Mark | kFlagUtf16BeMark;

  // Element record: word 4 (level and flags).
  static constexpr uint32_t kLevelMask = 0xFFFF;
  static constexpr uint32_t kRecordFree = 0x20000;
  static constexpr uint32_t kRecordFirstChild = 0x80000;
  static constexpr uint32_t kRecordNoEndTag = 0x100000;
  static constexpr uint32_t kRecordError = 0x200000;
  static constexpr uint32_t kRecordNotWellFormed = 0x800000;  // record 0 only
  // Element record: word 3 (tag lengths).
  static constexpr uint32_t kStartTagMask = 0x3FFFFF;
  static constexpr uint32_t kEndTagShift = 22;
  static constexpr uint32_t kMaxEndTag = 0x3FF;

  // insertElement options.
  static constexpr uint32_t kInsertCData = 0x1;
  static constexpr uint32_t kInsertNoLineBreak = 0x2;
  static constexpr uint32_t kInsertSpacedEmptyTag = 0x4;  // " />" instead of "/>"
  static constexpr uint32_t kInsertStartTagOnly = 0x10;
  static constexpr uint32_t kInsertBefore = 0x2000;
  static constexpr uint32_t kInsertAsChild = 0x4000;

  // escapeText options.
  static constexpr uint32_t kEscapeKeepReferences = 0x8;
  static constexpr uint32_t kEscapeQuotes = 0x100;

  // One element: eight 32-bit words. Record 0 stands for the document.
  struct Record {
    uint32_t start;       // offset of "<"
    uint32_t length;      // to the end of the end tag, or of the start tag without one
    uint32_t tagLengths;  // bits 0-21 start tag, bits 22-31 end tag
    uint32_t levelFlags;  // bits 0-15 level, then the kRecord... flags
    uint32_t parent;
    uint32_t firstChild;
    uint32_t nextSibling;
    uint32_t previousSibling;  // the first child holds the last child
  };
  static_assert(sizeof(Record) == 32);

  CXmlDocument();
  explicit CXmlDocument(std::string_view text);
  ~CXmlDocument();
  CXmlDocument(const CXmlDocument&) = delete;
  CXmlDocument& operator=(const CXmlDocument&) = delete;

  // --- Document and parse ---
  // Stores the text (empty: no document), clears the report and parses. Returns
  // isWellFormed; false without change while segmented file mode is on.
  bool replaceDocument(std::string_view text);
  // Parses the text as it is (after readFromFile). Returns isWellFormed.
  bool parse();
  bool isWellFormed() const;
  const std::string& text() const { return text_; }
  const std::string& report() const { return report_; }
  uint32_t flags() const { return flags_; }
  // A change of kFlagIgnoreCase changes how the text parses: edits then wait for parse().
  void setFlags(uint32_t flags) {
    if ((flags ^ flags_) & kFlagIgnoreCase) unparsed_ = unparsed_ || !text_.empty();
    flags_ = flags;
  }

  // --- The element index ---
  // Records in use, record 0 included (the next index to assign).
  uint32_t recordCount() const { return nextIndex_; }
  // The record, or nullptr when the index is out of range.
  const Record* record(uint32_t index) const;
  // Bytes held by the index pages.
  size_t indexBytes() const;
  // Where the index differs from the one a fresh parse of the text builds: the first
  // element that differs, or empty text when none does. An index may still call a text
  // broken that a fresh parse finds well-formed (an edit repaired it), never the other
  // way round. Costs a full parse: for tests and fuzzing.
  std::string indexDifference() const;

  // --- Position ---
  uint32_t parentIndex() const { return parent_; }
  uint32_t currentIndex() const { return current_; }
  uint32_t childIndex() const { return child_; }
  int currentNodeKind() const { return nodeKind_; }
  uint32_t currentNodeOffset() const { return nodeOffset_; }
  uint32_t currentNodeLength() const { return nodeLength_; }
  // Sets the position to the given elements (0: none); false, unchanged, when an index
  // is not an element in use, current is not a child of parent or child not of current.
  bool resetPosition(uint32_t parent = 0, uint32_t current = 0, uint32_t child = 0);
  // Named positions that survive edits; dropped when one of their elements is removed.
  void savePosition(const std::string& name);
  bool restorePosition(const std::string& name);

  // --- Moves (false and the position unchanged on failure) ---
  // `name` empty matches any element; see matchesName for the rest.
  bool nextElement(std::string_view name = {});
  bool nextChildElement(std::string_view name = {});
  // To the next node of any kind among the children of parent (text, comment, ...;
  // elements become current). Error nodes are stepped over.
  bool nextNode();
  bool descend();
  bool ascend();

  // --- Reads (empty text when not allowed or nothing is there) ---
  std::string readElementText(uint32_t element) const;
  std::string readAttribute(uint32_t element, std::string_view name) const;
  std::string currentNodeName() const;
  std::string elementName(uint32_t element) const;

  // --- Edits (false and nothing changed when not allowed) ---
  // An edit keeps the index equal to what a parse of the edited text would build: one
  // that would change how the text around it reads (markup left open at the end of the
  // text, a node text that closes its node early, an attribute that changes how its tag
  // reads) is refused.
  bool writeElementText(std::string_view text, uint32_t element);
  bool writeAttribute(uint32_t element, std::string_view name, std::string_view value);
  bool insertElement(std::string_view name, std::optional<std::string_view> text,
                     uint32_t options = 0);
  bool deleteChildElement();

  // --- Character references and escaping (ANSI code page) ---
  static std::string escapeText(std::string_view text, uint32_t options = 0);
  static std::string decodeText(std::string_view text);
  static std::string cdataText(std::string_view text);
  // The text of a node of this kind, or nothing (a CDATA section holding "]]>").
  static std::optional<std::string> nodeText(int kind, std::string_view text);

  // --- Encodings and files ---
  // 0 for an empty name, 65005 for a name beginning "UTF-32", the table's code page, or
  // -1 for a name the table does not hold (or of 100 characters or more).
  static int32_t codePageOf(std::string_view encoding);
  static bool encodingsDiffer(std::string_view first, std::string_view second);
  // The encoding a document declares (XML declaration or HTML meta element), or empty.
  static std::string encodingFromText(std::string_view text);
  // Reads the whole file into the text, converted to the ANSI code page; the index is
  // emptied, and edits refuse, until parse(). The report receives the file events. On
  // failure the text is left as it was. Undeclared text that is not UTF-8 is ANSI text
  // (kFlagUndeclaredAnsi); a read that lost characters sets kFlagLoadLost.
  bool readFromFile(const std::wstring& path);
  // The same for the bytes of a file that the caller has read.
  bool readFromBytes(std::string bytes);
  // Writes the text, converted to the file's encoding. The file is replaced as a whole:
  // it keeps its former content when the new one cannot be written, or when a character
  // has no form in the file's encoding ("conversion_loss", false).
  bool writeToFile(const std::wstring& path);
  // The bytes writeToFile would write (false on a conversion loss).
  bool encodeForFile(std::string& bytes);

  // Whether `elementName` matches the `given` name of a move (exposed for tests).
  bool matchesName(std::string_view elementName, std::string_view given) const;

 private:
  class ElementIndex;
  struct Position {
    uint32_t parent;
    uint32_t current;
    uint32_t child;
  };
  // An attribute found in a start tag (offsets in the text).
  struct Attribute {
    uint32_t nameBegin = 0;
    uint32_t nameEnd = 0;
    bool hasValue = false;
    uint32_t valueBegin = 0;  // quotes included
    uint32_t valueEnd = 0;
    bool quoted = false;
    uint32_t stop = 0;  // where the scan stopped when the name was not found
  };

  Record& at(uint32_t index);
  const Record& at(uint32_t index) const;
  bool isLiveElement(uint32_t index) const;
  bool segmented() const { return (flags_ & (kFlagSegmentedRead | kFlagSegmentedWrite)) != 0; }
  // Edits need an index that stands for the text: segmented modes have none, a text read
  // from a file has none until parse(), and another ANSI code page reads the text anew.
  bool editsRefused() const;
  void clearNode();
  void clearIndex();

  // Parse (index build).
  uint32_t newRecord();
  void linkLastChild(uint32_t parent, uint32_t element);
  void linkFirstChild(uint32_t parent, uint32_t element);
  void linkBefore(uint32_t reference, uint32_t element);
  void linkAfter(uint32_t reference, uint32_t element);
  void unlink(uint32_t element);
  void closeUnended(uint32_t element, std::string_view name, uint32_t givenUpAt);

  // Files (xml_encoding.cpp).
  bool fileError(const os::FileError& error);
  bool decodeFileBytes(std::string bytes);
  bool encodeText(std::string& bytes, std::string& encoding, size_t& length);

  // Reads and edits.
  uint32_t startTagLength(uint32_t element) const;
  uint32_t endTagLength(uint32_t element) const;
  bool hasExactTags(uint32_t element) const;
  std::string startTagName(uint32_t element) const;
  bool appendsAsOwnNode(std::string_view inserted) const;
  void moveNodeAfterEdit(uint32_t from, uint32_t to, int64_t delta);
  bool findAttribute(uint32_t tagStart, uint32_t tagEnd, uint32_t scanFrom,
                     std::string_view name, Attribute& found) const;
  bool tagRangeFor(uint32_t element, uint32_t& tagStart, uint32_t& tagEnd,
                   uint32_t& scanFrom) const;
  std::string nodeContent() const;
  std::string contentText(uint32_t from, uint32_t to) const;
  bool replaceText(uint32_t offset, uint32_t removed, std::string_view inserted);
  void shiftIndex(uint32_t container, uint32_t point, int64_t delta, uint32_t skip);
  void freeSubtree(uint32_t element);
  uint32_t skipSpaceBeforeTag(uint32_t offset) const;

  // Report.
  void addEvent(std::string_view event,
                std::initializer_list<std::pair<std::string_view, std::string_view>> attributes);
  void updateEvent(std::string_view event, std::string_view attribute, std::string_view value);

  std::string text_;
  std::string report_;
  uint32_t parent_ = 0;
  uint32_t current_ = 0;
  uint32_t child_ = 0;
  uint32_t freeHead_ = 0;
  uint32_t nextIndex_ = 0;
  int nodeKind_ = 0;
  uint32_t nodeOffset_ = 0;
  uint32_t nodeLength_ = 0;
  uint32_t flags_ = 0;
  bool unparsed_ = false;        // the text holds more than the emptied index says
  uint32_t parsedCodePage_ = 0;  // the ANSI code page of the last parse
  std::map<std::string, Position> savedPositions_;
  std::unique_ptr<ElementIndex> index_;
};
