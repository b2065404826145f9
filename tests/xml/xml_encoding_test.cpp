// Encodings and files: charset names, declared encodings, reading and writing files.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/xml/ansi_code_page.h"
#include "tests/xml/temp_folder.h"
#include "xml/xml_document.h"
#include "xml/xml_tables.h"

namespace {

TEST(XmlCharsetTable, HoldsEveryNameInItsChain) {
  size_t names = 0;
  std::set<int> codePages;
  for (int chain = 0; chain < xmltables::kCharsetChainCount; ++chain) {
    for (const char* entry = xmltables::kCharsetChains[chain]; *entry != '\0';) {
      const int length = (entry[0] - '0') * 10 + (entry[1] - '0');
      const std::string name(entry + 7, static_cast<size_t>(length));
      unsigned sum = 0;
      for (const char c : name) sum += static_cast<unsigned char>(c);
      EXPECT_EQ(static_cast<int>(sum % 155), chain) << name;
      codePages.insert(std::stoi(std::string(entry + 2, 5)));
      ++names;
      entry += 7 + length;
    }
  }
  EXPECT_EQ(names, 365u);
  EXPECT_EQ(codePages.size(), 110u);
}

TEST(XmlEntityTable, HoldsEveryNameInItsChain) {
  size_t entries = 0;
  int usedChains = 0;
  size_t longestChain = 0;
  for (int chain = 0; chain < xmltables::kEntityChainCount; ++chain) {
    size_t inChain = 0;
    for (const char* entry = xmltables::kEntityChains[chain]; *entry != '\0';) {
      const int length = entry[0] - '0';
      const std::string name(entry + 5, static_cast<size_t>(length));
      unsigned sum = 0;
      for (const char c : name) sum += static_cast<unsigned char>(c);
      EXPECT_EQ(static_cast<int>(sum % 130), chain) << name;
      ++inChain;
      entry += 5 + length;
    }
    entries += inChain;
    usedChains += inChain != 0;
    longestChain = std::max(longestChain, inChain);
  }
  EXPECT_EQ(entries, 253u);
  EXPECT_EQ(usedChains, 93);
  EXPECT_LE(longestChain, 6u);
  EXPECT_NE(std::string(xmltables::kEntityChains[(97 + 108 + 112 + 104 + 97) % 130]).find("50913alpha50945alpha"),
            std::string::npos);
}

TEST(XmlCodePageOf, NamesToCodePages) {
  static const struct {
    std::string name;
    int32_t codePage;
  } cases[] = {
      {"", 0},
      {"UTF-32", 65005},
      {"UTF-32BE", 65005},
      {"utf-32", 12000},
      {"UTF-8", 65001},
      {"utf8", 65001},
      {"Windows-1252", 1252},
      {"ISO-8859-1", 28591},
      {"cp1256 ", 1256},
      {"cp1256  ", -1},
      {"shifft_jis", 932},
      {"Shift_JIS", 932},
      {"cp500", 775},
      {"_iso-2022-jp$sio", 50222},
      {"extended_unix_code_packed_format_for_japanese", 20932},
      {"iso_646.irv:1991", 20127},
      {"pc-multilingual-850+euro", 858},
      {"utf-16", 1200},
      {"UTF-16BE", 1201},
      {"nosuch", -1},
      {std::string(99, 'a'), -1},
      {std::string(100, 'a'), -1},
  };
  for (const auto& c : cases) EXPECT_EQ(CXmlDocument::codePageOf(c.name), c.codePage) << c.name;
}

TEST(XmlEncodingsDiffer, ComparesCodePagesWithTheAnsiOne) {
  PinnedAnsiCodePage western(1252);
  static const struct {
    const char* first;
    const char* second;
    bool differ;
  } cases[] = {
      {"UTF-8", "", true},       {"windows-1252", "", false}, {"", "", false},
      {"nosuch", "", false},     {"UTF-8", "nosuch", false},  {"utf-8", "UTF8", false},
      {"utf-8", "latin1", true}, {"", "cp1252", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CXmlDocument::encodingsDiffer(c.first, c.second), c.differ) << c.first << "," << c.second;
}

TEST(XmlEncodingFromText, DeclarationsAndMetaElements) {
  static const struct {
    std::string text;
    std::string encoding;
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"windows-1252\"?><r/>", "windows-1252"},
      {"<?xml version='1.0' encoding='utf-8' ?>", "utf-8"},
      {"<?xml version=\"1.0\"?><r/>", ""},
      {" <?xml version=\"1.0\" encoding=\"x\"?>", ""},  // not at the start
      {"<r/>", ""},
      {"<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-2\">",
       "ISO-8859-2"},
      {"<html><head><meta name=x><meta http-equiv='Content-Type' content='text/html;charset = koi8-r'>",
       "koi8-r"},
      {"<html><head><meta http-equiv=\"Content-Type\" content=\"text/html\">", ""},
      {"<html><head></head><meta http-equiv=\"Content-Type\" content=\"charset=x\">", ""},
      {"<!DOCTYPE html><!-- c --><html><meta http-equiv=\"Content-Type\" content=\"charset=big5\">",
       "big5"},
      {"<body><html><meta http-equiv=\"Content-Type\" content=\"charset=x\">", ""},
      {"< html>", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CXmlDocument::encodingFromText(c.text), c.encoding) << c.text;
}

class XmlFiles : public ::testing::Test {
 protected:
  PinnedAnsiCodePage western_{1252};
  TempFolder folder_;
};

TEST_F(XmlFiles, ReadsByMarkDeclarationOrInspection) {
  static const struct {
    const char* label;
    std::string bytes;
    std::string text;
    std::string report;
    uint32_t markFlags;
  } cases[] = {
      {"UTF-8 mark", "\xEF\xBB\xBF<a>x</a>", "<a>x</a>",
       "<bom/><read encoding=\"UTF-8\" length=\"8\"/><converted_to encoding=\"\" length=\"8\"/>", 0x4},
      {"UTF-16LE mark", std::string("\xFF\xFE<\0a\0/\0>\0\xE9\0", 12), "<a/>\xE9",
       "<bom/><read encoding=\"UTF-16LE\" length=\"5\"/><converted_to encoding=\"\" length=\"5\"/>", 0x1},
      {"UTF-16LE loss", std::string("\xFF\xFE<\0a\0/\0>\0\x2D\x4E", 12), "<a/>?",
       "<bom/><read encoding=\"UTF-16LE\" length=\"5\"/><converted_to encoding=\"\" length=\"5\"/>"
       "<conversion_loss/>", 0x1},
      {"UTF-16BE mark", std::string("\xFE\xFF\0<\0a\0/\0>\0\0", 12), "<a/>",
       "<bom/><read encoding=\"UTF-16BE\" length=\"5\"/><nulls_removed count=\"1\"/><endian_swap/>"
       "<converted_to encoding=\"\" length=\"4\"/>", 0x80},
      {"UTF-8 by its first <", "<a>\xC3\xA9</a>", "<a>\xE9</a>",
       "<read encoding=\"UTF-8\" length=\"9\"/><converted_to encoding=\"\" length=\"8\"/>", 0},
      {"UTF-8 by inspection", "\xC3\xA9", "\xE9",
       "<read encoding=\"UTF-8\" length=\"2\"/><converted_to encoding=\"\" length=\"1\"/><utf8_detection/>", 0},
      {"ASCII by inspection", "plain", "plain", "<read encoding=\"UTF-8\" length=\"5\"/><utf8_detection/>", 0},
      {"not UTF-8", "x\xE9y", "x\xE9y", "<read encoding=\"\" length=\"3\"/>", 0},
      {"continuation byte alone", "x\x80y", "x\x80y", "<read encoding=\"\" length=\"3\"/>", 0},
      {"declared ANSI", "<?xml version=\"1.0\" encoding=\"windows-1252\"?><a>\xE9</a>",
       "<?xml version=\"1.0\" encoding=\"windows-1252\"?><a>\xE9</a>",
       "<read encoding=\"windows-1252\" length=\"53\"/>", 0},
      {"declared unknown", "<?xml version=\"1.0\" encoding=\"x-nosuch\"?><a>\xC3</a>",
       "<?xml version=\"1.0\" encoding=\"x-nosuch\"?><a>\xC3</a>",
       "<read encoding=\"x-nosuch\" length=\"49\"/>", 0},
      {"NUL bytes", std::string("<a>\0b\0</a>", 10), "<a>b</a>",
       "<read encoding=\"UTF-8\" length=\"10\"/><nulls_removed count=\"2\"/>"
       "<converted_to encoding=\"\" length=\"8\"/>", 0},
      {"empty", "", "", "<read encoding=\"UTF-8\" length=\"0\"/><utf8_detection/>", 0},
  };
  for (const auto& c : cases) {
    folder_.write("in.xml", c.bytes);
    CXmlDocument document("<old/>");
    document.setFlags(CXmlDocument::kFlagUtf16BeMark);  // a mark from an earlier file
    ASSERT_TRUE(document.readFromFile(folder_.wide("in.xml"))) << c.label;
    EXPECT_EQ(document.text(), c.text) << c.label;
    EXPECT_EQ(document.report(), c.report) << c.label;
    EXPECT_EQ(document.flags() & CXmlDocument::kMarkFlags, c.markFlags) << c.label;
    EXPECT_EQ(document.recordCount(), 1u) << c.label;  // not parsed yet
  }
}

// What a read tells the writer (Western machine): whether characters were lost, and
// whether undeclared text was taken for ANSI; files read without loss write back as they
// were.
TEST_F(XmlFiles, ReadMarksLossAndUndeclaredAnsiText) {
  constexpr uint32_t kLost = CXmlDocument::kFlagLoadLost;
  constexpr uint32_t kAnsi = CXmlDocument::kFlagUndeclaredAnsi;
  static const struct {
    const char* label;
    std::string bytes;
    std::string text;
    uint32_t flags;
  } cases[] = {
      {"ANSI path without declaration", "<a>C:\\Temp\\caf\xE9.log</a>", "<a>C:\\Temp\\caf\xE9.log</a>",
       kAnsi},
      {"ANSI text not starting with <", "caf\xE9", "caf\xE9", kAnsi},
      {"UTF-8 without declaration", "<a>caf\xC3\xA9</a>", "<a>caf\xE9</a>", 0},
      {"UTF-8 Polish city", "<a>\xC5\x81\xC3\xB3\x64\xC5\xBA</a>", "<a>?\xF3\x64?</a>", kLost},
      {"UTF-16 mark, Cyrillic", std::string("\xFF\xFE<\0a\0>\0\x1F\x04\x40\x04<\0/\0a\0>\0", 20),
       "<a>?" "?</a>", kLost},
      {"8-bit file declaring UTF-16",
       "<?xml version=\"1.0\" encoding=\"utf-16\"?><a>caf\xC3\xA9</a>",
       "<?xml version=\"1.0\" encoding=\"utf-16\"?><a>caf\xC3\xA9</a>", 0},
  };
  for (const auto& c : cases) {
    folder_.write("in.xml", c.bytes);
    CXmlDocument document;
    document.setFlags(kLost | kAnsi);  // from an earlier file
    ASSERT_TRUE(document.readFromFile(folder_.wide("in.xml"))) << c.label;
    EXPECT_EQ(document.text(), c.text) << c.label;
    EXPECT_EQ(document.flags() & (kLost | kAnsi), c.flags) << c.label;
    EXPECT_EQ(document.report().find("<conversion_loss/>") != std::string::npos,
              (c.flags & kLost) != 0) << c.label;
    if ((c.flags & kLost) != 0) continue;
    ASSERT_TRUE(document.writeToFile(folder_.wide("out.xml"))) << c.label;
    EXPECT_EQ(folder_.read("out.xml"), c.bytes) << c.label;
  }
}

TEST_F(XmlFiles, ReadDeclaredCodePageIntoUtf8Memory) {
  PinnedAnsiCodePage utf8(65001);
  folder_.write("in.xml", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9</a>");
  CXmlDocument document;
  ASSERT_TRUE(document.readFromFile(folder_.wide("in.xml")));
  EXPECT_EQ(document.text(), "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xC3\xA9</a>");
  EXPECT_TRUE(document.parse());
  document.nextElement();
  EXPECT_EQ(document.readElementText(document.currentIndex()), "\xC3\xA9");
}

TEST_F(XmlFiles, MissingFileReportsItsErrorNumber) {
  CXmlDocument document("<keep/>");
  EXPECT_FALSE(document.readFromFile(folder_.wide("missing.xml")));
  const std::string& report = document.report();
  EXPECT_EQ(report.rfind("<file_error msg=\"", 0), 0u) << report;
  EXPECT_NE(report.find("\" n=\"2\"/>"), std::string::npos) << report;
  EXPECT_EQ(report.find("msg=\"\""), std::string::npos) << report;
  EXPECT_EQ(report.find_first_of("\r\n"), std::string::npos) << report;
  EXPECT_EQ(document.text(), "<keep/>");
}

TEST_F(XmlFiles, WritesInTheEncodingItWasReadWith) {
  static const struct {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"UTF-8 mark", "\xEF\xBB\xBF<a>\xC3\xA9</a>"},
      {"UTF-16LE mark", std::string("\xFF\xFE<\0a\0>\0\xE9\0<\0/\0a\0>\0", 18)},
      {"UTF-16BE mark", std::string("\xFE\xFF\0<\0a\0>\0\xE9\0<\0/\0a\0>", 18)},
      {"no mark, UTF-8", "<a>\xC3\xA9</a>"},
      {"declared ANSI", "<?xml version=\"1.0\" encoding=\"windows-1252\"?><a>\xE9</a>"},
      {"declared other", "<?xml version=\"1.0\" encoding=\"ISO-8859-2\"?><a>\xE9</a>"},
      {"declared unknown", "<?xml version=\"1.0\" encoding=\"x-nosuch\"?><a>\xC3</a>"},
  };
  for (const auto& c : cases) {
    folder_.write("in.xml", c.bytes);
    CXmlDocument document;
    ASSERT_TRUE(document.readFromFile(folder_.wide("in.xml"))) << c.label;
    ASSERT_TRUE(document.parse()) << c.label;
    ASSERT_TRUE(document.writeToFile(folder_.wide("out.xml"))) << c.label;
    EXPECT_EQ(folder_.read("out.xml"), c.bytes) << c.label;
  }
}

TEST_F(XmlFiles, WriteReportsConversionAndLoss) {
  CXmlDocument document("<a>\xE9</a>");
  ASSERT_TRUE(document.writeToFile(folder_.wide("out.xml")));
  EXPECT_EQ(folder_.read("out.xml"), "<a>\xC3\xA9</a>");
  EXPECT_EQ(document.report(),
            "<converted_from encoding=\"\" length=\"8\"/><write encoding=\"UTF-8\" length=\"9\"/>");

  // A Western character the declared Cyrillic code page lacks: written, the file would
  // hold "?" in its place, so nothing is written and the former file stays.
  folder_.write("koi.xml", "<old/>");
  CXmlDocument cyrillic("<?xml version=\"1.0\" encoding=\"koi8-r\"?><a>\xE9</a>");
  EXPECT_FALSE(cyrillic.writeToFile(folder_.wide("koi.xml")));
  EXPECT_NE(cyrillic.report().find("<conversion_loss/>"), std::string::npos) << cyrillic.report();
  EXPECT_EQ(cyrillic.report().find("<write"), std::string::npos) << cyrillic.report();
  EXPECT_EQ(folder_.read("koi.xml"), "<old/>");

  CXmlDocument wide("<a/>");
  wide.setFlags(CXmlDocument::kFlagUtf16LeMark);
  ASSERT_TRUE(wide.writeToFile(folder_.wide("wide.xml")));
  EXPECT_EQ(folder_.read("wide.xml"), std::string("\xFF\xFE<\0a\0/\0>\0", 10));
  EXPECT_EQ(wide.report(),
            "<converted_from encoding=\"\" length=\"4\"/><write encoding=\"UTF-16LE\" length=\"4\"/>");
}

TEST_F(XmlFiles, EmptyTextWritesOnlyTheMark) {
  CXmlDocument document("");
  document.setFlags(CXmlDocument::kFlagUtf8Mark);
  ASSERT_TRUE(document.writeToFile(folder_.wide("out.xml")));
  EXPECT_EQ(folder_.read("out.xml"), "\xEF\xBB\xBF");
  EXPECT_EQ(document.report(), "<write encoding=\"UTF-8\" length=\"0\"/>");
}

TEST_F(XmlFiles, FailedWriteKeepsTheFormerFile) {
  CXmlDocument document("<a/>");
  EXPECT_FALSE(document.writeToFile(folder_.wide("no-such-folder/out.xml")));
  EXPECT_NE(document.report().find("<file_error msg=\""), std::string::npos) << document.report();
  EXPECT_EQ(document.report().find("<write"), std::string::npos) << document.report();
  folder_.write("kept.xml", "<old/>");
  ASSERT_TRUE(document.writeToFile(folder_.wide("kept.xml")));
  EXPECT_EQ(folder_.read("kept.xml"), "<a/>");
  EXPECT_EQ(folder_.fileCount(), 1u);  // no temporary file left behind
}

TEST_F(XmlFiles, DeclarationAndRootRoundTripThroughAFile) {
  CXmlDocument document("<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n");
  ASSERT_TRUE(document.insertElement("Quillon", std::nullopt, 0));
  ASSERT_TRUE(document.writeToFile(folder_.wide("db.xml")));
  EXPECT_EQ(folder_.read("db.xml"), "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n<Quillon/>\r\n");
  CXmlDocument again;
  ASSERT_TRUE(again.readFromFile(folder_.wide("db.xml")));
  EXPECT_TRUE(again.parse());
  EXPECT_TRUE(again.nextElement("Quillon"));
}

}  // namespace
