// Navigation and editing: moves, reads, and edits that keep the index consistent.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/xml/ansi_code_page.h"
#include "xml/xml_document.h"

namespace {

using Record = CXmlDocument::Record;

// Parses the document's own text again and compares every element record with the
// index the edits maintained: the edits must leave what a fresh parse would build.
void expectIndexMatchesFreshParse(const CXmlDocument& edited) {
  CXmlDocument fresh;
  fresh.setFlags(edited.flags());
  fresh.replaceDocument(edited.text());
  // Walk both in document order (record numbers may differ after inserts).
  std::vector<const Record*> a, b;
  auto collect = [](const CXmlDocument& d, std::vector<const Record*>& out) {
    std::function<void(uint32_t)> walk = [&](uint32_t e) {
      for (; e != 0; e = d.record(e)->nextSibling) {
        out.push_back(d.record(e));
        walk(d.record(e)->firstChild);
      }
    };
    walk(d.record(0)->firstChild);
  };
  collect(edited, a);
  collect(fresh, b);
  ASSERT_EQ(a.size(), b.size()) << edited.text();
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i]->start, b[i]->start) << i << " in " << edited.text();
    EXPECT_EQ(a[i]->length, b[i]->length) << i << " in " << edited.text();
    EXPECT_EQ(a[i]->tagLengths, b[i]->tagLengths) << i << " in " << edited.text();
    EXPECT_EQ(a[i]->levelFlags & 0xFFFF, b[i]->levelFlags & 0xFFFF) << i << " in " << edited.text();
    EXPECT_EQ(a[i]->levelFlags & 0x80000, b[i]->levelFlags & 0x80000) << i << " in " << edited.text();
    EXPECT_EQ(a[i]->levelFlags & 0x100000, b[i]->levelFlags & 0x100000)
        << i << " in " << edited.text();
  }
  EXPECT_EQ(edited.record(0)->length, edited.text().size());
  // The index may keep calling a repaired text broken, never a broken text sound.
  if (!fresh.isWellFormed()) {
    EXPECT_FALSE(edited.isWellFormed()) << edited.text();
  }
}

TEST(XmlNames, PathSyntaxAndPrefixMatching) {
  CXmlDocument document;
  static const struct {
    const char* element;
    const char* given;
    bool matches;
  } cases[] = {
      {"x", "x", true},          {"x", "", true},           {"x", "y", false},
      {"x", "x[2]", true},       {"x", "x[@a]", true},      {"x", "x[@a='1']", true},
      {"x", "x[@a=1]", true},    {"x", "x[y]", true},       {"x", "x/y", true},
      {"x", "x/@a", true},       {"x", "x[0]", false},      {"x", "x[2", false},
      {"x", "/x", false},        {"x", "//x", false},       {"x", "x y", false},
      {"x", "xy", false},        {"xy", "x", false},        {"x", "X", false},
      {"x", "x[@a='1]", false},  {"x", "x/@a/b", false},    {"x", "x[1][2]", false},
      {"x", "x//y", false},      {"x", "x/", false},        {"x", "x=1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(document.matchesName(c.element, c.given), c.matches) << c.element << " / " << c.given;
  document.setFlags(CXmlDocument::kFlagIgnoreCase);
  EXPECT_TRUE(document.matchesName("Abc", "aBC"));
  // Folding stops once a byte from 0x80 up has matched.
  EXPECT_TRUE(document.matchesName("A\xE9z", "a\xE9z"));
  EXPECT_FALSE(document.matchesName("A\xE9z", "a\xE9Z"));
}

TEST(XmlMoves, WalkSiblingsChildrenAndLevels) {
  CXmlDocument document("<r><k a='1'/><v>1</v><k a='2'><c/></k></r>");
  ASSERT_TRUE(document.nextElement("r"));
  EXPECT_EQ(document.currentIndex(), 1u);
  EXPECT_EQ(document.parentIndex(), 0u);
  EXPECT_FALSE(document.nextElement());  // the root has no sibling
  EXPECT_EQ(document.currentIndex(), 1u);
  ASSERT_TRUE(document.descend());
  EXPECT_EQ(document.parentIndex(), 1u);
  EXPECT_EQ(document.currentIndex(), 0u);
  EXPECT_EQ(document.currentNodeKind(), 0);
  ASSERT_TRUE(document.nextElement("k"));
  EXPECT_EQ(document.readAttribute(document.currentIndex(), "a"), "1");
  ASSERT_TRUE(document.nextElement("k"));
  EXPECT_EQ(document.readAttribute(document.currentIndex(), "a"), "2");
  EXPECT_FALSE(document.nextElement("k"));
  ASSERT_TRUE(document.nextChildElement("c"));
  EXPECT_EQ(document.elementName(document.childIndex()), "c");
  EXPECT_FALSE(document.nextChildElement("c"));
  EXPECT_EQ(document.elementName(document.childIndex()), "c");  // unchanged
  ASSERT_TRUE(document.ascend());
  EXPECT_EQ(document.currentIndex(), 1u);
  EXPECT_EQ(document.elementName(document.childIndex()), "k");
  EXPECT_FALSE(document.ascend());
  EXPECT_FALSE(document.ascend());
}

TEST(XmlMoves, NextChildElementWithoutCurrentFirstMovesToTheFirstElement) {
  CXmlDocument document("<r><k><x/></k><x/></r>");
  ASSERT_TRUE(document.nextElement());
  ASSERT_TRUE(document.descend());
  // No current element: it moves to <k> and finds x among k's children.
  ASSERT_TRUE(document.nextChildElement("x"));
  EXPECT_EQ(document.elementName(document.currentIndex()), "k");
  EXPECT_EQ(document.record(document.childIndex())->start, 6u);
  // A failed search leaves the position as it was before the call.
  ASSERT_TRUE(document.resetPosition(1));
  EXPECT_FALSE(document.nextChildElement("none"));
  EXPECT_EQ(document.parentIndex(), 1u);
  EXPECT_EQ(document.currentIndex(), 0u);
}

TEST(XmlMoves, RefusedMovesLeaveThePosition) {
  CXmlDocument empty("");
  EXPECT_FALSE(empty.nextElement());
  EXPECT_FALSE(empty.nextChildElement());
  EXPECT_FALSE(empty.descend());
  CXmlDocument document("<r/>");
  EXPECT_FALSE(document.descend());  // no current element
  document.setFlags(CXmlDocument::kFlagSegmentedWrite);
  EXPECT_FALSE(document.nextElement());
  document.setFlags(CXmlDocument::kFlagSegmentedRead);
  EXPECT_TRUE(document.nextElement());
  EXPECT_FALSE(document.nextChildElement());
  EXPECT_FALSE(document.resetPosition(5));
  EXPECT_EQ(document.currentIndex(), 1u);

  // A position is a path down the tree.
  CXmlDocument nested("<r><a/></r>");
  EXPECT_FALSE(nested.resetPosition(0, 2));
  EXPECT_FALSE(nested.resetPosition(1, 2, 1));
  EXPECT_FALSE(nested.resetPosition(0, 0, 2));
  EXPECT_TRUE(nested.resetPosition(1, 2));
  EXPECT_TRUE(nested.resetPosition(0, 1, 2));
}

TEST(XmlMoves, NodesBetweenElements) {
  CXmlDocument document("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<!DOCTYPE r>"
                        "<r>a&amp;<!--c--><![CDATA[d]]><?p x?><e/>z</x></r>");
  struct Step {
    int kind;
    std::string name;
    std::string text;
  };
  std::vector<Step> steps;
  while (document.nextNode())
    steps.push_back({document.currentNodeKind(), document.currentNodeName(),
                     document.readElementText(document.currentIndex())});
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0].kind, 16);
  EXPECT_EQ(steps[0].name, "xml");
  EXPECT_EQ(steps[0].text, "xml version=\"1.0\" encoding=\"utf-8\"");
  EXPECT_EQ(steps[1].kind, 4);
  EXPECT_EQ(steps[2].kind, 64);
  EXPECT_EQ(steps[2].name, "r");
  EXPECT_EQ(steps[3].kind, 1);
  EXPECT_EQ(steps[3].name, "r");

  ASSERT_TRUE(document.resetPosition(1));
  std::vector<std::pair<int, std::string>> inner;
  while (document.nextNode())
    inner.emplace_back(document.currentNodeKind(), document.readElementText(document.currentIndex()));
  const std::vector<std::pair<int, std::string>> expected = {
      {2, "a&"}, {32, "c"}, {8, "d"}, {16, "p x"}, {1, ""}, {2, "z"}, {128, "x"}};
  EXPECT_EQ(inner, expected);

  // The pseudo-attributes of the declaration.
  CXmlDocument declared("<?xml version=\"1.0\" encoding='ISO-8859-1' ?><r/>");
  ASSERT_TRUE(declared.nextNode());
  EXPECT_EQ(declared.readAttribute(0, "encoding"), "ISO-8859-1");
  EXPECT_EQ(declared.readAttribute(0, "version"), "1.0");
  EXPECT_EQ(declared.readAttribute(0, "standalone"), "");
}

TEST(XmlReads, ElementTextByContent) {
  PinnedAnsiCodePage western(1252);
  static const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"<v>a&amp;b</v>", "a&b"},
      {"<v><!--c-->a<![CDATA[<b>]]>z</v>", "a<b>z"},
      {"<v>  <!--c-->  </v>", ""},
      {"<v> x <?p?> y </v>", " x  y "},
      {"<v/>", ""},
      {"<v></v>", ""},
      {"<v>a<c/>b</v>", ""},             // child elements: empty
      {"<v>&lt;&#233;</v>", "<\xE9"},
      {"<v><![CDATA[&amp;]]></v>", "&amp;"},
  };
  for (const auto& c : cases) {
    CXmlDocument document(c.text);
    EXPECT_EQ(document.readElementText(1), c.expected) << c.text;
  }
  CXmlDocument document("<v>x</v>");
  EXPECT_EQ(document.readElementText(0), "");
  EXPECT_EQ(document.readElementText(7), "");
}

TEST(XmlReads, AttributesByName) {
  CXmlDocument document("<e a=\"1\" b='x&lt;y' c=plain d e = \"s p\" type=\"hexBinary\"/>");
  ASSERT_TRUE(document.nextElement());
  static const struct {
    const char* name;
    const char* value;
  } cases[] = {{"a", "1"}, {"b", "x<y"}, {"c", "plain"}, {"d", ""},  {"e", "s p"},
               {"type", "hexBinary"}, {"ty", ""}, {"none", ""}};
  for (const auto& c : cases) EXPECT_EQ(document.readAttribute(1, c.name), c.value) << c.name;
  // Attributes are read only while the position stands on an element.
  ASSERT_TRUE(document.resetPosition());
  EXPECT_EQ(document.readAttribute(1, "a"), "");
}

TEST(XmlEdits, WriteElementText) {
  PinnedAnsiCodePage western(1252);
  static const struct {
    std::string text;
    std::string value;
    bool written;
    std::string expected;
  } cases[] = {
      {"<r><v/></r>", "a&b", true, "<r><v>a&amp;b</v></r>"},
      {"<r><v /></r>", "x", true, "<r><v >x</v></r>"},
      {"<r><v>old</v></r>", "<new>", true, "<r><v>&lt;new&gt;</v></r>"},
      {"<r><v>old</v></r>", "", true, "<r><v></v></r>"},
      {"<r><v><c/></v></r>", "x", false, "<r><v><c/></v></r>"},
  };
  for (const auto& c : cases) {
    CXmlDocument document(c.text);
    EXPECT_EQ(document.writeElementText(c.value, 2), c.written) << c.text;
    EXPECT_EQ(document.text(), c.expected) << c.text;
    expectIndexMatchesFreshParse(document);
  }
}

TEST(XmlEdits, WriteTextOfANode) {
  CXmlDocument document("<r><!--old--><![CDATA[x]]>t</r>");
  ASSERT_TRUE(document.resetPosition(1));
  ASSERT_TRUE(document.nextNode());
  EXPECT_TRUE(document.writeElementText("new one", 0));
  ASSERT_TRUE(document.nextNode());
  EXPECT_FALSE(document.writeElementText("a]]>b", 0));
  EXPECT_TRUE(document.writeElementText("a<b", 0));
  ASSERT_TRUE(document.nextNode());
  EXPECT_TRUE(document.writeElementText("1<2", 0));
  EXPECT_EQ(document.text(), "<r><!--new one--><![CDATA[a<b]]>1&lt;2</r>");
  EXPECT_FALSE(document.nextNode());
  expectIndexMatchesFreshParse(document);
}

TEST(XmlEdits, WriteAttribute) {
  static const struct {
    std::string text;
    std::string name;
    std::string value;
    std::string expected;
  } cases[] = {
      {"<r><e/></r>", "a", "1", "<r><e a=\"1\"/></r>"},
      {"<r><e a='x'/></r>", "a", "\"q\"&", "<r><e a=\"&quot;q&quot;&amp;\"/></r>"},
      {"<r><e a=plain b=\"2\"></e></r>", "a", "v", "<r><e a=\"v\" b=\"2\"></e></r>"},
      {"<r><e d></e></r>", "d", "v", "<r><e d=\"v\"></e></r>"},
      {"<r><e></e></r>", "n", "v", "<r><e n=\"v\"></e></r>"},
  };
  for (const auto& c : cases) {
    CXmlDocument document(c.text);
    ASSERT_TRUE(document.nextElement());
    ASSERT_TRUE(document.descend());
    ASSERT_TRUE(document.nextElement());
    EXPECT_TRUE(document.writeAttribute(2, c.name, c.value)) << c.text;
    EXPECT_EQ(document.text(), c.expected) << c.text;
    EXPECT_EQ(document.readAttribute(2, c.name), c.value) << c.text;
    expectIndexMatchesFreshParse(document);
  }
  CXmlDocument document("<e/>");
  ASSERT_TRUE(document.nextElement());
  for (const char* bad : {"", "a b", "a>", "a=", "x\"", "a/"})
    EXPECT_FALSE(document.writeAttribute(1, bad, "v")) << bad;
  EXPECT_EQ(document.text(), "<e/>");
}

TEST(XmlEdits, WriteAttributeOfTheDeclaration) {
  CXmlDocument document("<?xml version=\"1.0\"?><r/>");
  ASSERT_TRUE(document.nextNode());
  EXPECT_TRUE(document.writeAttribute(0, "encoding", "utf-8"));
  EXPECT_EQ(document.text(), "<?xml version=\"1.0\" encoding=\"utf-8\"?><r/>");
  expectIndexMatchesFreshParse(document);
  EXPECT_EQ(document.record(1)->start, 38u);
}

TEST(XmlEdits, InsertElementPlacements) {
  PinnedAnsiCodePage western(1252);
  enum Where { kDocument, kInsideRoot, kOnFirst, kChildOfFirst };
  static const struct {
    const char* label;
    std::string text;
    Where where;
    std::optional<std::string> value;
    uint32_t options;
    std::string expected;
  } cases[] = {
      {"declaration only", "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n", kDocument,
       std::nullopt, 0, "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n<b/>\r\n"},
      {"expands an empty parent", "<a/>", kInsideRoot, std::nullopt, 0x2000,
       "<a>\r\n<b/>\r\n</a>"},
      {"parent with nothing between", "<a></a>", kInsideRoot, std::nullopt, 0,
       "<a>\r\n<b/>\r\n</a>"},
      {"last child", "<a>\r\n<x/>\r\n</a>", kInsideRoot, std::nullopt, 0,
       "<a>\r\n<x/>\r\n<b/>\r\n</a>"},
      {"first child", "<a>\r\n<x/>\r\n</a>", kInsideRoot, std::nullopt, 0x2000,
       "<a>\r\n<b/>\r\n<x/>\r\n</a>"},
      {"parent holding text", "<a>t</a>", kInsideRoot, std::nullopt, 0x2000,
       "<a><b/>\r\nt</a>"},
      {"behind the current element", "<a>\r\n<x/>\r\n<y/>\r\n</a>", kOnFirst, std::nullopt, 0,
       "<a>\r\n<x/>\r\n<b/>\r\n<y/>\r\n</a>"},
      {"in front of the current element", "<a><x/><y/></a>", kOnFirst, std::nullopt, 0x2000,
       "<a><b/>\r\n<x/><y/></a>"},
      {"with text", "<a></a>", kInsideRoot, std::string("1<2"), 0,
       "<a>\r\n<b>1&lt;2</b>\r\n</a>"},
      {"as CDATA", "<a></a>", kInsideRoot, std::string("x]]>y"), 0x1,
       "<a>\r\n<b><![CDATA[x]]]]><![CDATA[>y]]></b>\r\n</a>"},
      {"no line break", "<a><x/></a>", kOnFirst, std::nullopt, 0x2, "<a><x/><b/></a>"},
      {"spaced empty tag", "<a><x/></a>", kOnFirst, std::nullopt, 0x4, "<a><x/><b />\r\n</a>"},
      {"start tag only", "<a><x/></a>", kOnFirst, std::nullopt, 0x10, "<a><x/><b>\r\n</a>"},
      {"as child of current", "<a><x/></a>", kChildOfFirst, std::nullopt, 0x4000,
       "<a><x>\r\n<b/>\r\n</x></a>"},
      {"first of the document", "<?xml version=\"1.0\"?>\r\n<a/>", kDocument, std::nullopt,
       0x2000, "<?xml version=\"1.0\"?>\r\n<b/>\r\n<a/>"},
  };
  for (const auto& c : cases) {
    CXmlDocument document(c.text);
    if (c.where != kDocument) {
      ASSERT_TRUE(document.nextElement()) << c.label;
      ASSERT_TRUE(document.descend()) << c.label;
    }
    if (c.where == kOnFirst || c.where == kChildOfFirst) {
      ASSERT_TRUE(document.nextElement()) << c.label;
    }
    ASSERT_TRUE(document.insertElement("b", c.value, c.options)) << c.label;
    EXPECT_EQ(document.text(), c.expected) << c.label;
    const uint32_t inserted = (c.options & 0x4000) ? document.childIndex() : document.currentIndex();
    EXPECT_EQ(document.elementName(inserted), "b") << c.label;
    EXPECT_EQ(document.text().compare(document.record(inserted)->start, 2, "<b"), 0) << c.label;
    if (c.value && !(c.options & 0x1)) {
      EXPECT_EQ(document.readElementText(inserted), *c.value) << c.label;
    }
    expectIndexMatchesFreshParse(document);
  }
}

TEST(XmlEdits, InsertElementRefusals) {
  CXmlDocument document("<a><x/></a>");
  ASSERT_TRUE(document.nextElement());
  ASSERT_TRUE(document.descend());
  EXPECT_FALSE(document.insertElement("b", std::string("t"), 0x10));  // start tag only with text
  EXPECT_FALSE(document.insertElement("b", std::nullopt, 0x4000));     // no current element
  for (const char* bad : {"", "1b", "a b", "a>", "a/", "<a", "a=b", "a&b"})
    EXPECT_FALSE(document.insertElement(bad, std::nullopt, 0)) << bad;
  document.setFlags(CXmlDocument::kFlagSegmentedRead);
  EXPECT_FALSE(document.insertElement("b", std::nullopt, 0));
  EXPECT_EQ(document.text(), "<a><x/></a>");
}

TEST(XmlEdits, DeleteChildElement) {
  static const struct {
    std::string text;
    const char* child;
    std::string expected;
    uint32_t childAfter;  // 0: none, else the start of the new child
  } cases[] = {
      {"<a>\r\n<b/>\r\n</a>", "b", "<a>\r\n</a>", 0},
      {"<a><x/>\r\n<b><c/></b>\r\n<y/></a>", "b", "<a><x/>\r\n<y/></a>", 3},
      {"<a><b/>t</a>", "b", "<a>t</a>", 0},
      {"<a><x/><b/></a>", "b", "<a><x/></a>", 3},
  };
  for (const auto& c : cases) {
    CXmlDocument document(c.text);
    ASSERT_TRUE(document.nextElement());
    ASSERT_TRUE(document.nextChildElement(c.child));
    EXPECT_TRUE(document.deleteChildElement()) << c.text;
    EXPECT_EQ(document.text(), c.expected) << c.text;
    if (c.childAfter == 0) {
      EXPECT_EQ(document.childIndex(), 0u) << c.text;
    } else {
      EXPECT_EQ(document.record(document.childIndex())->start, c.childAfter) << c.text;
    }
    EXPECT_EQ(document.currentIndex(), 1u);
    expectIndexMatchesFreshParse(document);
  }
  CXmlDocument document("<a/>");
  EXPECT_FALSE(document.deleteChildElement());
}

TEST(XmlEdits, RemovedRecordsAreReusedAndSavedPositionsDropped) {
  CXmlDocument document("<a><b><c/></b><d/></a>");
  ASSERT_TRUE(document.nextElement());
  ASSERT_TRUE(document.nextChildElement("b"));
  ASSERT_TRUE(document.descend());  // on b
  ASSERT_TRUE(document.descend());  // inside b
  ASSERT_TRUE(document.nextElement("c"));
  document.savePosition("inside b");
  ASSERT_TRUE(document.ascend());
  ASSERT_TRUE(document.ascend());
  ASSERT_TRUE(document.resetPosition(0, 1));
  document.savePosition("top");
  ASSERT_TRUE(document.nextChildElement("b"));
  ASSERT_TRUE(document.deleteChildElement());
  EXPECT_NE(document.record(2)->levelFlags & 0x20000, 0u);
  EXPECT_NE(document.record(3)->levelFlags & 0x20000, 0u);
  EXPECT_FALSE(document.restorePosition("inside b"));
  EXPECT_TRUE(document.restorePosition("top"));
  // Freed records serve the next inserts, the most recently freed first.
  ASSERT_TRUE(document.nextChildElement("d"));
  ASSERT_TRUE(document.insertElement("e", std::nullopt, 0x4000 | 0x2));
  const uint32_t first = document.childIndex();
  EXPECT_TRUE(first == 2u || first == 3u);
  EXPECT_EQ(document.record(first)->levelFlags & 0x20000, 0u);
  expectIndexMatchesFreshParse(document);
}

TEST(XmlEdits, ManyEditsKeepTheIndexExact) {
  CXmlDocument document("<r>\r\n</r>");
  ASSERT_TRUE(document.nextElement());
  ASSERT_TRUE(document.descend());
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(document.insertElement("k" + std::to_string(i), std::nullopt, i % 2 ? 0x2000 : 0));
    ASSERT_TRUE(document.writeElementText("v" + std::to_string(i) + "&", document.currentIndex()));
    ASSERT_TRUE(document.writeAttribute(document.currentIndex(), "n", std::to_string(i)));
  }
  expectIndexMatchesFreshParse(document);
  ASSERT_TRUE(document.resetPosition(0, 1));
  int removed = 0;
  while (document.nextChildElement() && removed < 12) {
    ASSERT_TRUE(document.deleteChildElement());
    ++removed;
  }
  expectIndexMatchesFreshParse(document);
  EXPECT_TRUE(CXmlDocument(document.text()).isWellFormed());
}

TEST(XmlEdits, TextEndingInsideADoubleByteCharacterIsRefused) {
  PinnedAnsiCodePage japanese(932);
  SKIP_WITHOUT_CODE_PAGE(932);
  // A lone lead byte would take the "<" of the end tag as its trail byte.
  CXmlDocument document("<r><v>x</v></r>");
  ASSERT_TRUE(document.nextElement());
  ASSERT_TRUE(document.nextChildElement("v"));
  EXPECT_FALSE(document.writeElementText("a\x81", 2));
  EXPECT_FALSE(document.insertElement("w", std::string("a\x81"), 0x4000));
  ASSERT_TRUE(document.descend());
  EXPECT_FALSE(document.writeAttribute(2, "a", "\x81"));
  EXPECT_EQ(document.text(), "<r><v>x</v></r>");
  EXPECT_TRUE(document.writeElementText("\x81\x40", 2));  // a whole character
  EXPECT_EQ(document.text(), "<r><v>\x81\x40</v></r>");
  // A text that ends in a lead byte takes the "<" of an element appended behind it.
  for (const char* text : {"<r/>a\x81", "<r/><|\x81"}) {
    CXmlDocument cut(text);
    EXPECT_FALSE(cut.insertElement("b", std::nullopt, 0)) << text;
    EXPECT_EQ(cut.text(), text);
    expectIndexMatchesFreshParse(cut);
  }
}

TEST(XmlEdits, EditsRefuseInSegmentedMode) {
  CXmlDocument document("<a><b/></a>");
  ASSERT_TRUE(document.nextElement());
  ASSERT_TRUE(document.nextChildElement());
  for (const uint32_t flag : {CXmlDocument::kFlagSegmentedRead, CXmlDocument::kFlagSegmentedWrite}) {
    document.setFlags(flag);
    EXPECT_FALSE(document.writeElementText("x", 1));
    EXPECT_FALSE(document.writeAttribute(1, "a", "1"));
    EXPECT_FALSE(document.insertElement("c", std::nullopt, 0));
    EXPECT_FALSE(document.deleteChildElement());
  }
  EXPECT_EQ(document.text(), "<a><b/></a>");
}

// Edits that would change how the text around them reads are refused, or made so that a
// fresh parse of the text gives the index the edit kept.
TEST(XmlIndexAfterEdits, InsertAtTheDocumentLevelBehindUnterminatedMarkup) {
  // The end of the text leaves the markup open: an element appended there would become
  // part of it.
  static const struct {
    const char* label;
    std::string text;
    bool inserted;
  } cases[] = {
      {"start tag", "<r/><x", false},
      {"document type", "<r/><!DOCTYPE r [", false},
      {"CDATA section", "<r/><![CDATA[x", false},
      {"processing instruction", "<r/><?p x", false},
      {"comment", "<r/><!-- x", false},
      {"start tag, no element before", "<x", false},
      {"well-formed control", "<r/><!-- x -->", true},
  };
  for (const auto& c : cases) {
    CXmlDocument document(c.text);
    EXPECT_EQ(document.insertElement("b", std::string("hello world"), 0), c.inserted) << c.label;
    EXPECT_EQ(document.text(), c.inserted ? c.text + "<b>hello world</b>\r\n" : c.text) << c.label;
    expectIndexMatchesFreshParse(document);
    if (c.inserted) {
      EXPECT_EQ(document.readElementText(document.currentIndex()), "hello world") << c.label;
    } else {
      EXPECT_EQ(document.currentIndex(), 0u) << c.label;
      EXPECT_FALSE(document.nextNode() && document.currentNodeKind() == 1 &&
                   document.currentIndex() != 1)
          << c.label;
    }
  }
  // Behind an element the markup that follows stays where it was.
  CXmlDocument document("<r/><!-- x");
  ASSERT_TRUE(document.nextElement());
  ASSERT_TRUE(document.insertElement("b", std::nullopt, 0x2));
  EXPECT_EQ(document.text(), "<r/><b/><!-- x");
  expectIndexMatchesFreshParse(document);
}

TEST(XmlIndexAfterEdits, NodeRewritesThatWouldPlantMarkupAreRefused) {
  // The position stands on the node of the given kind inside <r>; the document is
  // "<r>" node "<e/></r>".
  static const struct {
    const char* label;
    std::string node;
    std::string text;
    bool written;
    std::string expectedNode;
  } cases[] = {
      {"comment closed early", "<!--c-->", "--><x/><!--", false, "<!--c-->"},
      {"comment holding -->", "<!--c-->", "a-->b", false, "<!--c-->"},
      {"comment", "<!--c-->", "a -- b <x/>", true, "<!--a -- b <x/>-->"},
      {"instruction closed early", "<?p c?>", "p ?><x/><?q", false, "<?p c?>"},
      {"instruction", "<?p c?>", "p <x/>", true, "<?p <x/>?>"},
      {"CDATA closed early", "<![CDATA[c]]>", "]]><x/>", false, "<![CDATA[c]]>"},
      {"CDATA", "<![CDATA[c]]>", "<x/>", true, "<![CDATA[<x/>]]>"},
      {"text", "t", "<x/>", true, "&lt;x/&gt;"},
      {"lone end tag made into markup", "</z>", "z><x/", false, "</z>"},
      {"lone end tag closing <r>", "</z>", "r", false, "</z>"},
      {"lone end tag", "</z>", "z ", true, "</z >"},
  };
  for (const auto& c : cases) {
    CXmlDocument document("<r>" + c.node + "<e/></r>");
    ASSERT_TRUE(document.resetPosition(1)) << c.label;
    ASSERT_TRUE(document.nextNode()) << c.label;
    ASSERT_NE(document.currentNodeKind(), 1) << c.label;
    EXPECT_EQ(document.writeElementText(c.text, 0), c.written) << c.label;
    EXPECT_EQ(document.text(), "<r>" + c.expectedNode + "<e/></r>") << c.label;
    expectIndexMatchesFreshParse(document);
  }
  // A document type declaration is written as given: only one that stays one.
  CXmlDocument document("<!DOCTYPE r><r/>");
  ASSERT_TRUE(document.nextNode());
  ASSERT_EQ(document.currentNodeKind(), 64);
  EXPECT_FALSE(document.writeElementText("<x/>", 0));
  EXPECT_FALSE(document.writeElementText("<!DOCTYPE r", 0));
  EXPECT_TRUE(document.writeElementText("<!DOCTYPE q>", 0));
  EXPECT_EQ(document.text(), "<!DOCTYPE q><r/>");
  expectIndexMatchesFreshParse(document);
}

TEST(XmlIndexAfterEdits, TagRewritesKeepHowTheTagReads) {
  // An attribute inserted behind a bare name before "/>" would turn a start tag into an
  // empty-element tag; one inserted inside the name as the tokenizer reads it (the name
  // "a?b") would rename the element.
  static const struct {
    const char* label;
    std::string text;
    bool written;
  } cases[] = {
      {"bare attribute before />", "<r><e a/></e></r>", false},
      {"inside the name", "<r><a?b></a?b></r>", false},
      {"control", "<r><e a></e></r>", true},
  };
  for (const auto& c : cases) {
    CXmlDocument document(c.text);
    ASSERT_TRUE(document.nextElement());
    ASSERT_TRUE(document.descend());
    ASSERT_TRUE(document.nextElement());
    EXPECT_EQ(document.writeAttribute(2, "n", "v"), c.written) << c.label;
    if (!c.written) {
      EXPECT_EQ(document.text(), c.text) << c.label;
    }
    expectIndexMatchesFreshParse(document);
  }
  // The end tag written for an empty element, or for an expanded parent, carries the
  // name as the tokenizer reads it.
  CXmlDocument text("<r><v;x/></r>");
  ASSERT_TRUE(text.writeElementText("t", 2));
  EXPECT_EQ(text.text(), "<r><v;x>t</v;x></r>");
  expectIndexMatchesFreshParse(text);
  CXmlDocument parent("<v;x/>");
  ASSERT_TRUE(parent.resetPosition(1));
  ASSERT_TRUE(parent.insertElement("b", std::nullopt, 0));
  EXPECT_EQ(parent.text(), "<v;x>\r\n<b/>\r\n</v;x>");
  expectIndexMatchesFreshParse(parent);
}

TEST(XmlIndexAfterEdits, StartTagOnlyInsertKeepsTheIndexOfTheText) {
  // The new start tag stays without end tag only while no end tag of its name follows;
  // the document then counts as not well-formed, as its parse would say.
  static const struct {
    const char* label;
    std::string text;
    bool inserted;
  } cases[] = {
      {"no end tag follows", "<r><x/></r>", true},
      {"a lone end tag of the name follows", "<r><x/></b></r>", false},
      {"a nested lone end tag of the name follows", "<r><x/><c></B></c></r>", false},
      {"the end tag of the expanded parent would close it", "<r><b/></r>", false},
  };
  for (const bool ignoreCase : {false, true}) {
    for (const auto& c : cases) {
      CXmlDocument document;
      document.setFlags(ignoreCase ? CXmlDocument::kFlagIgnoreCase : 0);
      document.replaceDocument(c.text);
      ASSERT_TRUE(document.resetPosition(1, 2)) << c.label;
      const bool expected = c.inserted || (!ignoreCase && c.text.find("</B>") != std::string::npos);
      const uint32_t asChild = document.elementName(2) == "b" ? 0x4000 : 0;
      EXPECT_EQ(document.insertElement("b", std::nullopt, 0x10 | 0x2 | asChild), expected)
          << c.label;
      if (expected) {
        EXPECT_FALSE(document.isWellFormed()) << c.label;
      } else {
        EXPECT_EQ(document.text(), c.text) << c.label;
      }
      expectIndexMatchesFreshParse(document);
    }
  }
}

TEST(XmlIndexAfterEdits, EditsWaitForTheParseOfTheText) {
  // Reading empties the index until parse(): an edit before it would go by an index that
  // knows none of the text's elements.
  CXmlDocument document;
  ASSERT_TRUE(document.readFromBytes("<r><v/></r>"));
  EXPECT_FALSE(document.insertElement("b", std::nullopt, 0));
  EXPECT_EQ(document.text(), "<r><v/></r>");
  EXPECT_FALSE(document.indexDifference().empty());
  document.parse();
  EXPECT_TRUE(document.insertElement("b", std::nullopt, 0x2));
  EXPECT_EQ(document.text(), "<r><v/></r><b/>");
  expectIndexMatchesFreshParse(document);

  // Names compared without case pair other tags: the index waits for the parse again.
  CXmlDocument cased("<R><v/></r>");
  cased.setFlags(CXmlDocument::kFlagIgnoreCase);
  EXPECT_FALSE(cased.indexDifference().empty());
  ASSERT_TRUE(cased.resetPosition(0, 1));
  EXPECT_FALSE(cased.insertElement("b", std::nullopt, 0));
  EXPECT_EQ(cased.text(), "<R><v/></r>");
  cased.parse();
  ASSERT_TRUE(cased.resetPosition(0, 1));
  EXPECT_TRUE(cased.insertElement("b", std::nullopt, 0x2));
  EXPECT_EQ(cased.text(), "<R><v/></r><b/>");
  expectIndexMatchesFreshParse(cased);

  // Another ANSI code page has other double-byte characters: the text reads anew.
  std::optional<PinnedAnsiCodePage> pinned(std::in_place, 1252);
  CXmlDocument western("<r><v>\x81</v></r>");
  pinned.emplace(932);
  ASSERT_TRUE(western.resetPosition(0, 1));
  EXPECT_FALSE(western.insertElement("b", std::nullopt, 0x4000));
  EXPECT_FALSE(western.writeElementText("x", 2));
  EXPECT_EQ(western.text(), "<r><v>\x81</v></r>");
  western.parse();
  ASSERT_TRUE(western.resetPosition(0, 1));
  EXPECT_TRUE(western.insertElement("b", std::nullopt, 0x4000 | 0x2));
  expectIndexMatchesFreshParse(western);
}

TEST(XmlIndexAfterEdits, TheCurrentNodeFollowsEditsBeforeIt) {
  CXmlDocument document("<r><v>1</v><w/><!--c--></r>");
  ASSERT_TRUE(document.resetPosition(1));
  ASSERT_TRUE(document.nextNode());  // <v>
  ASSERT_TRUE(document.nextNode());  // <w/>
  ASSERT_TRUE(document.nextNode());  // the comment
  ASSERT_EQ(document.currentNodeKind(), 32);
  ASSERT_TRUE(document.writeElementText("12345", 2));
  EXPECT_EQ(document.readElementText(document.currentIndex()), "c");
  ASSERT_TRUE(document.writeElementText("new", document.currentIndex()));
  EXPECT_EQ(document.text(), "<r><v>12345</v><w/><!--new--></r>");
  expectIndexMatchesFreshParse(document);
  // Text written over the node itself leaves no node to stand on.
  CXmlDocument inside("<r>a<!--c-->b</r>");
  ASSERT_TRUE(inside.resetPosition(0, 1));
  ASSERT_TRUE(inside.descend());
  ASSERT_TRUE(inside.nextNode());
  ASSERT_TRUE(inside.nextNode());
  ASSERT_EQ(inside.currentNodeKind(), 32);
  ASSERT_TRUE(inside.writeElementText("x", 1));
  EXPECT_EQ(inside.text(), "<r>x</r>");
  EXPECT_FALSE(inside.writeElementText("y", inside.currentIndex()));
  EXPECT_EQ(inside.text(), "<r>x</r>");
  expectIndexMatchesFreshParse(inside);
}

}  // namespace
