// Files: whole-file reads and writes, atomic replacement, error numbers, wide paths.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/files.h"
#include "platform/process.h"

namespace {

class Files : public ::testing::Test {
 protected:
  Files() {
    static std::atomic<int> counter{0};
    folder_ = std::filesystem::temp_directory_path() /
              ("vex-files-" + std::to_string(os::currentProcessId()) + "-" +
               std::to_string(counter.fetch_add(1)));
    std::filesystem::create_directories(folder_);
  }
  ~Files() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  // Joined as text: std::filesystem would convert non-ASCII names through the C locale.
  std::wstring path(const std::wstring& name) const { return folder_.wstring() + L"/" + name; }
  std::string contentOf(const std::wstring& name) const {
    std::ifstream in(folder_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  size_t fileCount() const {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder_),
                                             std::filesystem::directory_iterator()));
  }
  std::filesystem::path folder_;
};

TEST_F(Files, MissingFileIsErrorTwoWithAMessage) {
  std::string bytes = "kept";
  os::FileError error;
  EXPECT_FALSE(os::readWholeFile(path(L"missing"), bytes, error));
  EXPECT_EQ(error.number, 2u);
  EXPECT_FALSE(error.message.empty());
  EXPECT_LE(error.message.size(), 100u);
  EXPECT_EQ(error.message.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(bytes, "kept");
}

TEST_F(Files, WriteThenReadEveryByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  all += "\r\n\n\r";
  os::FileError error;
  ASSERT_TRUE(os::writeWholeFile(path(L"bytes.bin"), all, error)) << error.message;
  std::string back;
  ASSERT_TRUE(os::readWholeFile(path(L"bytes.bin"), back, error)) << error.message;
  EXPECT_EQ(back, all);
  ASSERT_TRUE(os::writeWholeFile(path(L"bytes.bin"), "", error));
  ASSERT_TRUE(os::readWholeFile(path(L"bytes.bin"), back, error));
  EXPECT_TRUE(back.empty());
}

TEST_F(Files, NonAsciiPaths) {
  const std::wstring name = os::widePathFromUtf8("caf\xC3\xA9 \xE2\x82\xAC.xml");
  ASSERT_EQ(name, std::wstring(L"caf\u00E9 \u20AC.xml"));
  os::FileError error;
  ASSERT_TRUE(os::writeWholeFile(path(name), "x", error)) << error.message;
  std::string back;
  ASSERT_TRUE(os::readWholeFile(path(name), back, error)) << error.message;
  EXPECT_EQ(back, "x");
  EXPECT_EQ(fileCount(), 1u);
  ASSERT_TRUE(os::removeFile(path(name), error));
  EXPECT_FALSE(os::removeFile(path(name), error));
  EXPECT_EQ(error.number, 2u);
}

TEST_F(Files, AtomicReplaceLeavesNoTemporaryFile) {
  os::FileError error;
  ASSERT_TRUE(os::writeWholeFile(path(L"db.xml"), "old", error));
  ASSERT_TRUE(os::replaceFileAtomically(path(L"db.xml"), "new content", error)) << error.message;
  EXPECT_EQ(contentOf(L"db.xml"), "new content");
  ASSERT_TRUE(os::replaceFileAtomically(path(L"fresh.xml"), "created", error)) << error.message;
  EXPECT_EQ(contentOf(L"fresh.xml"), "created");
  EXPECT_EQ(fileCount(), 2u);
}

// Temporary names that earlier processes of this number left (a killed writer's) are
// passed over: the write lands and their files stay as they are.
TEST_F(Files, AtomicReplacePassesOverTakenTemporaryNames) {
  os::FileError error;
  ASSERT_TRUE(os::writeWholeFile(path(L"db.xml"), "old", error));
  const std::wstring prefix = L"db.xml.~" + std::to_wstring(os::currentProcessId()) + L".";
  constexpr int kTaken = 60;  // more than this program's writes before it
  for (int n = 0; n < kTaken; ++n)
    ASSERT_TRUE(os::writeWholeFile(path(prefix + std::to_wstring(n) + L".tmp"), "left", error));
  ASSERT_TRUE(os::replaceFileAtomically(path(L"db.xml"), "new content", error)) << error.message;
  EXPECT_EQ(contentOf(L"db.xml"), "new content");
  EXPECT_EQ(fileCount(), 1u + kTaken);
  EXPECT_EQ(contentOf(prefix + L"0.tmp"), "left");
}

TEST_F(Files, FailedReplaceKeepsTheFile) {
  os::FileError error;
  EXPECT_FALSE(os::replaceFileAtomically(path(L"none/db.xml"), "x", error));
  EXPECT_NE(error.number, 0u);
  // The target is a folder: the rename fails and the temporary file goes away.
  std::filesystem::create_directories(folder_ / "sub");
  std::filesystem::create_directories(folder_ / "sub" / "inner");
  EXPECT_FALSE(os::replaceFileAtomically(path(L"sub"), "x", error));
  EXPECT_TRUE(std::filesystem::is_directory(folder_ / "sub"));
  EXPECT_EQ(fileCount(), 1u);
}

TEST_F(Files, OpenFileReadsInPiecesAndAppends) {
  os::FileError error;
  ASSERT_TRUE(os::writeWholeFile(path(L"f"), "0123456789", error));
  {
    os::File file;
    ASSERT_TRUE(file.open(path(L"f"), os::File::Mode::Append, error)) << error.message;
    ASSERT_TRUE(file.write("ab", 2, error));
    ASSERT_TRUE(file.close(error));
  }
  os::File file;
  ASSERT_TRUE(file.open(path(L"f"), os::File::Mode::Read, error));
  uint64_t size = 0;
  ASSERT_TRUE(file.size(size, error));
  EXPECT_EQ(size, 12u);
  char buffer[16] = {};
  size_t got = 0;
  ASSERT_TRUE(file.read(buffer, 4, got, error));
  EXPECT_EQ(std::string(buffer, got), "0123");
  ASSERT_TRUE(file.read(buffer, sizeof buffer, got, error));
  EXPECT_EQ(std::string(buffer, got), "456789ab");
  ASSERT_TRUE(file.read(buffer, sizeof buffer, got, error));
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(file.close(error));
  EXPECT_TRUE(file.close(error));  // closing twice is harmless
}

TEST_F(Files, FolderCannotBeOpenedAsAFile) {
  os::File file;
  os::FileError error;
  EXPECT_FALSE(file.open(folder_.wstring(), os::File::Mode::Read, error));
  EXPECT_NE(error.number, 0u);
}

}  // namespace
