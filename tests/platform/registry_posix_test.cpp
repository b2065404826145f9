// The POSIX registry's own parts: the store files' text, their modes and trust, and
// concurrent writers in threads and processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/posix/registry_store.h"
#include "platform/registry.h"
#include "tests/support/descriptors.h"
#include "tests/support/environment.h"

namespace {

namespace fs = std::filesystem;
using os::Hive;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

struct Key {
  os::RegistryKey key = nullptr;
  ~Key() {
    if (key != nullptr) os::regCloseKey(key);
  }
};

class PosixRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("vex-posix-registry-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    fs::permissions(folder_, fs::perms::owner_all);
    user_ = folder_ / "home" / "user.reg";
    machine_ = folder_ / "machine.reg";
    vex::test::setEnvironment("VEX_REGISTRY_USER_FILE", user_.c_str());
    vex::test::setEnvironment("VEX_REGISTRY_MACHINE_FILE", machine_.c_str());
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string get(Hive hive, const char* path, const char* name, uint32_t* type = nullptr) {
    Key key;
    if (os::regOpenKey(hive, path, os::kKeyRead, key.key) != 0) return "<no key>";
    uint8_t data[256];
    uint32_t size = sizeof data;
    if (os::regQueryValue(key.key, name, type, data, size) != 0) return "<no value>";
    return std::string(reinterpret_cast<char*>(data), size);
  }

  fs::path folder_, user_, machine_;
};

constexpr char kHeader[] =
    "REGEDIT4\n"
    "; Settings of the Halvern Card Systems products. Values: \"text\", dword:<8 hex digits>,\n"
    "; hex:<bytes> or hex(<type>):<bytes>. Comments are not kept when the store is written.\n";

TEST_F(PosixRegistryTest, StoreIsWrittenAsARegistryExport) {
  Key key;
  ASSERT_EQ(os::regCreateKey(Hive::CurrentUser, "SOFTWARE\\Vendor", os::KeySecurity::Default,
                             key.key),
            0u);
  const struct {
    const char* name;
    uint32_t type;
    std::string data;
  } values[] = {
      {"text", 1, std::string("C:\\logs \"x\"", 11) + '\0'},
      {"number", 4, std::string("\x2a\x00\x00\x80", 4)},
      {"blob", 3, std::string("\x01\xab", 2)},
      {"noZero", 1, "ab"},
      {"twoLines", 1, std::string("a\nb", 3) + '\0'},
      {"shortNumber", 4, std::string("\x01", 1)},
      {"", 7, std::string("a\0\0", 3)},
  };
  for (const auto& v : values)
    ASSERT_EQ(os::regSetValue(key.key, v.name, v.type,
                              reinterpret_cast<const uint8_t*>(v.data.data()),
                              static_cast<uint32_t>(v.data.size())),
              0u)
        << v.name;
  EXPECT_EQ(readFile(user_), std::string(kHeader) +
                                 "\n[HKEY_CURRENT_USER\\SOFTWARE]\n"
                                 "\n[HKEY_CURRENT_USER\\SOFTWARE\\Vendor]\n"
                                 "\"text\"=\"C:\\\\logs \\\"x\\\"\"\n"
                                 "\"number\"=dword:8000002a\n"
                                 "\"blob\"=hex:01,ab\n"
                                 "\"noZero\"=hex(1):61,62\n"
                                 "\"twoLines\"=hex(1):61,0a,62,00\n"
                                 "\"shortNumber\"=hex(4):01\n"
                                 "@=hex(7):61,00,00\n");
  // Read back through a new opening, bytes and types as written.
  for (const auto& v : values) {
    uint32_t type = 0;
    EXPECT_EQ(get(Hive::CurrentUser, "software\\VENDOR", v.name, &type), v.data) << v.name;
    EXPECT_EQ(type, v.type) << v.name;
  }
}

TEST_F(PosixRegistryTest, HandWrittenStoreIsRead) {
  writeFile(machine_,
            "Windows Registry Editor Version 5.00\r\n"
            "\r\n"
            "; a comment\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\B]\r\n"
            "\"Path\" = \"/var/log/x.log\"\r\n"
            "\"Long\"=hex(7):61,00,62,\\\r\n"
            "  00,00\r\n"
            "\"n\"=dword:2a\r\n"
            "\"Path\"=\"second wins\"\r\n");
  EXPECT_EQ(get(Hive::LocalMachine, "SOFTWARE\\A\\B", "path"), std::string("second wins") + '\0');
  EXPECT_EQ(get(Hive::LocalMachine, "SOFTWARE\\A\\B", "Long"), std::string("a\0b\0\0", 5));
  EXPECT_EQ(get(Hive::LocalMachine, "SOFTWARE\\A\\B", "n"), std::string("\x2a\0\0\0", 4));
  // The keys along the path exist, and paths may end with "\".
  EXPECT_EQ(get(Hive::LocalMachine, "SOFTWARE\\A\\", "x"), "<no value>");
  EXPECT_EQ(get(Hive::LocalMachine, "SOFTWARE\\A\\C", "x"), "<no key>");
  EXPECT_EQ(get(Hive::LocalMachine, "\\SOFTWARE", "x"), "<no key>");
  EXPECT_EQ(get(Hive::LocalMachine, "SOFTWARE\\\\A", "x"), "<no key>");
  EXPECT_EQ(get(Hive::CurrentUser, "SOFTWARE", "x"), "<no key>");  // the other store
}

// regGetValue reads the file itself instead of a key handle's image: it must answer as
// opening the key, querying the value and closing the key do, also for a store too large
// for its first read.
TEST_F(PosixRegistryTest, GetValueAnswersAsOpeningAndQueryingTheKey) {
  const std::string store =
      "REGEDIT4\n"
      "[HKEY_CURRENT_USER\\A\\B]\n"
      "\"t\"=\"one\"\n"
      "\"Esc\"=\"a\\\\b\\\"c\"\n"
      "\"long\"=hex:01,02,\\\n"
      "  03\n"
      "broken line\n"
      "[HKEY_CURRENT_USER\\A\\C\\Deep]\n"
      "[HKEY_LOCAL_MACHINE\\A\\Other]\n"
      "[HKEY_CURRENT_USER\\a\\b]\n"
      "\"T\"=\"later wins\"\n"
      "@=dword:00000007\n";
  const std::string padding = "; " + std::string(5000, 'x') + "\n";
  struct Case {
    const char* path;
    const char* name;
    uint32_t access;
    uint32_t room;
  };
  const Case cases[] = {
      {"A\\B", "t", os::kKeyRead, 64},      {"a\\B\\", "ESC", os::kKeyRead, 64},
      {"A\\B", "long", os::kKeyRead, 64},   {"A\\B", "", os::kKeyRead, 64},
      {"A\\B", "t", os::kKeyRead, 3},       {"A\\B", "t", os::kKeyRead, 0},
      {"A\\B", "t", os::kKeyWrite, 64},     {"A\\B", "missing", os::kKeyRead, 64},
      {"A\\C", "x", os::kKeyWrite, 64},     {"A\\C\\Deep", "x", os::kKeyWrite, 64},
      {"A\\Other", "x", os::kKeyWrite, 64}, {"", "x", os::kKeyWrite, 64},
      {"\\A", "t", os::kKeyRead, 64},       {"A\\\\B", "t", os::kKeyRead, 64},
  };
  fs::create_directories(user_.parent_path());
  for (const std::string& text : {store, padding + store, store + padding}) {
    writeFile(user_, text);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.path) + " / " + c.name + " / " + std::to_string(text.size()));
      uint8_t expected[64] = {}, got[64] = {};
      uint32_t expectedSize = c.room, gotSize = c.room, expectedType = 99, gotType = 99;
      uint32_t expectedResult = 0;
      Key key;
      expectedResult = os::regOpenKey(Hive::CurrentUser, c.path, c.access, key.key);
      if (expectedResult == 0)
        expectedResult = os::regQueryValue(key.key, c.name, &expectedType, expected, expectedSize);
      const uint32_t result =
          os::regGetValue(Hive::CurrentUser, c.path, c.access, c.name, &gotType, got, gotSize);
      EXPECT_EQ(result, expectedResult);
      if (expectedResult == 0 || expectedResult == 234) {
        EXPECT_EQ(gotSize, expectedSize);
        EXPECT_EQ(gotType, expectedType);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(got), sizeof got),
                  std::string(reinterpret_cast<char*>(expected), sizeof expected));
      }
    }
  }
  // By hand, for the answers above not to agree by being wrong together.
  uint8_t data[16];
  uint32_t size = sizeof data, type = 0;
  ASSERT_EQ(os::regGetValue(Hive::CurrentUser, "A\\B", os::kKeyRead, "t", &type, data, size), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), std::string("later wins") + '\0');
  EXPECT_EQ(type, os::kRegSz);
  size = 0;
  EXPECT_EQ(os::regGetValue(Hive::CurrentUser, "A\\B", os::kKeyRead, "long", nullptr, nullptr, size), 0u);
  EXPECT_EQ(size, 3u);
  size = sizeof data;
  EXPECT_EQ(os::regGetValue(Hive::CurrentUser, "A\\C", os::kKeyRead, "x", nullptr, data, size), 2u);
  EXPECT_EQ(os::regGetValue(Hive::CurrentUser, "A\\B", os::kKeyWrite, "t", nullptr, data, size), 5u);
  // A key with only a descendant's section is there (refused, not missing).
  EXPECT_EQ(os::regGetValue(Hive::CurrentUser, "A\\C", os::kKeyWrite, "x", nullptr, data, size), 5u);
  EXPECT_EQ(os::regGetValue(Hive::CurrentUser, "A\\Other", os::kKeyWrite, "x", nullptr, data, size), 2u);
  // No store at all: only the root is there.
  fs::remove(user_);
  EXPECT_EQ(os::regGetValue(Hive::CurrentUser, "", os::kKeyRead, "x", nullptr, data, size), 2u);
  EXPECT_EQ(os::regGetValue(Hive::CurrentUser, "A", os::kKeyRead, "x", nullptr, data, size), 2u);
  // A machine store that others can write is refused here too.
  writeFile(machine_, store);
  fs::permissions(machine_, fs::perms::others_write, fs::perm_options::add);
  EXPECT_EQ(os::regGetValue(Hive::LocalMachine, "", os::kKeyRead, "x", nullptr, data, size), 5u);
}

TEST_F(PosixRegistryTest, StoreWithUnreadableLinesIsReadButNeverRewritten) {
  const std::string text =
      "REGEDIT4\n"
      "[HKEY_CURRENT_USER\\K]\n"
      "\"good\"=\"yes\"\n"
      "\"bad\"=qword:1\n"
      "[HKEY_SOMEWHERE_ELSE\\K]\n"
      "\"lost\"=\"no\"\n";
  fs::create_directories(user_.parent_path());
  writeFile(user_, text);
  EXPECT_EQ(get(Hive::CurrentUser, "K", "good"), std::string("yes") + '\0');
  Key key;
  ASSERT_EQ(os::regOpenKey(Hive::CurrentUser, "K", os::kKeyAllAccess, key.key), 0u);
  EXPECT_EQ(os::regSetValue(key.key, "new", 3, reinterpret_cast<const uint8_t*>("x"), 1), 1015u);
  EXPECT_EQ(readFile(user_), text);
}

TEST_F(PosixRegistryTest, StoresGetModesForTheirOwners) {
  for (Hive hive : {Hive::CurrentUser, Hive::LocalMachine}) {
    Key key;
    ASSERT_EQ(os::regCreateKey(hive, "K", os::KeySecurity::AdminsAndSystemOnly, key.key), 0u);
  }
  struct stat status {};
  ASSERT_EQ(stat(user_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(user_.parent_path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(machine_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
}

TEST_F(PosixRegistryTest, MachineStoreThatOthersCanWriteIsNotBelieved) {
  writeFile(machine_, "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"v\"=\"x\"\n");
  chmod(machine_.c_str(), 0644);
  EXPECT_EQ(get(Hive::LocalMachine, "K", "v"), std::string("x") + '\0');
  Key key;
  for (mode_t mode : {0664, 0646}) {
    chmod(machine_.c_str(), mode);
    EXPECT_EQ(os::regOpenKey(Hive::LocalMachine, "K", os::kKeyRead, key.key), 5u) << mode;
  }
  chmod(machine_.c_str(), 0644);
  chmod(folder_.c_str(), 0777);
  EXPECT_EQ(os::regOpenKey(Hive::LocalMachine, "K", os::kKeyRead, key.key), 5u);
  chmod(folder_.c_str(), 0700);
}

TEST_F(PosixRegistryTest, OpenKeySeesChangesMadeThroughOtherHandlesAndByOtherWriters) {
  Key writer, reader;
  ASSERT_EQ(os::regCreateKey(Hive::CurrentUser, "K\\Sub", os::KeySecurity::Default, writer.key), 0u);
  ASSERT_EQ(os::regOpenKey(Hive::CurrentUser, "K", os::kKeyRead, reader.key), 0u);
  ASSERT_EQ(os::regSetValue(writer.key, "v", 3, reinterpret_cast<const uint8_t*>("1"), 1), 0u);
  char name[16];
  uint32_t size = sizeof name;
  EXPECT_EQ(os::regEnumKey(reader.key, 0, name, size), 0u);
  Key parent;
  ASSERT_EQ(os::regOpenKey(Hive::CurrentUser, "K", os::kKeyAllAccess, parent.key), 0u);
  ASSERT_EQ(os::regDeleteKey(parent.key, "Sub"), 0u);
  size = sizeof name;
  EXPECT_EQ(os::regEnumKey(reader.key, 0, name, size), 259u);
  // An administrator's edit in place is seen too.
  writeFile(user_, "REGEDIT4\n[HKEY_CURRENT_USER\\K]\n\"v\"=hex:07\n");
  uint8_t data[4];
  size = sizeof data;
  EXPECT_EQ(os::regQueryValue(reader.key, "v", nullptr, data, size), 0u);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(data[0], 7);
}

// A value read looks at the store anew each time, whatever happened to the file between
// two reads: each change is followed by the value the next read must answer.
TEST_F(PosixRegistryTest, GetValueReadsTheStoreAnewEveryTime) {
  const auto store = [](const char* value) {
    return std::string("REGEDIT4\n[HKEY_CURRENT_USER\\K]\n\"v\"=\"") + value + "\"\n";
  };
  const fs::path other = folder_ / "other.reg";
  const fs::path aside = folder_ / "aside.reg";
  struct Change {
    const char* what;
    std::function<void()> make;
    const char* expected;  // nullptr: no value
  };
  const Change changes[] = {
      {"written in place, same size", [&] { writeFile(user_, store("two")); }, "two"},
      {"replaced by a new file",
       [&] {
         writeFile(other, store("three"));
         fs::rename(other, user_);
       },
       "three"},
      {"moved away", [&] { fs::rename(user_, aside); }, nullptr},
      {"put back", [&] { fs::rename(aside, user_); }, "three"},
      {"removed", [&] { fs::remove(user_); }, nullptr},
      {"written again", [&] { writeFile(user_, store("four")); }, "four"},
      {"its descriptor closed and given to another file",
       [&] {
         // The descriptor the last read kept open for the next one.
         const int kept = vex::test::descriptorLeadingTo(user_);
         ASSERT_GE(kept, 0);
         close(kept);
         writeFile(other, store("not this one, a longer text"));
         // The reader finds out and closes this number again: it is not closed here.
         ASSERT_EQ(open(other.c_str(), O_RDONLY), kept);
       },
       "four"},
      {"another store named",
       [&] { vex::test::setEnvironment("VEX_REGISTRY_USER_FILE", other.c_str()); },
       "not this one, a longer text"},
  };
  fs::create_directories(user_.parent_path());
  writeFile(user_, store("one"));
  ASSERT_EQ(get(Hive::CurrentUser, "K", "v"), std::string("one") + '\0');
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    change.make();
    uint8_t data[64];
    uint32_t size = sizeof data;
    const uint32_t result =
        os::regGetValue(Hive::CurrentUser, "K", os::kKeyRead, "v", nullptr, data, size);
    if (change.expected == nullptr) {
      EXPECT_EQ(result, 2u);
    } else {
      ASSERT_EQ(result, 0u);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size),
                std::string(change.expected) + '\0');
    }
  }
}

// A read that finds the store as the last one did (same file, size and times, and that
// read settled) takes nothing from the file; every kind of change is still seen at once.
TEST_F(PosixRegistryTest, GetValueReadsNoBytesWhileTheStoreCannotHaveChanged) {
  constexpr auto kMargin = std::chrono::milliseconds(100);
  os::setSettledMarginNs(std::chrono::nanoseconds(kMargin).count());
  const auto settle = [&] { std::this_thread::sleep_for(kMargin * 3 / 2); };
  const auto store = [](const char* value) {
    return std::string("REGEDIT4\n[HKEY_CURRENT_USER\\K]\n\"v\"=\"") + value + "\"\n";
  };
  const auto get = [](uint32_t* result = nullptr) {
    uint8_t data[64];
    uint32_t size = sizeof data;
    const uint32_t r = os::regGetValue(Hive::CurrentUser, "K", os::kKeyRead, "v", nullptr, data, size);
    if (result != nullptr) *result = r;
    return r == 0 ? std::string(reinterpret_cast<char*>(data), size - 1) : "<none>";
  };
  using os::posix::registry::storeReads;
  const fs::path aside = folder_ / "aside.reg";
  struct Change {
    const char* what;
    std::function<void()> make;
    const char* expected;
    bool settledBefore = true;
  };
  const Change changes[] = {
      {"written in place, same size, in the time step of the write before",
       [&] { writeFile(user_, store("two")); }, "two", false},
      {"written in place, same size", [&] { writeFile(user_, store("six")); }, "six"},
      {"truncated and written longer", [&] { writeFile(user_, store("seven")); }, "seven"},
      {"replaced by a rename",
       [&] {
         writeFile(folder_ / "new.reg", store("eight"));
         fs::rename(folder_ / "new.reg", user_);
       },
       "eight"},
      {"moved away", [&] { fs::rename(user_, aside); }, "<none>"},
      {"put back", [&] { fs::rename(aside, user_); }, "eight"},
      {"removed", [&] { fs::remove(user_); }, "<none>"},
      {"created again", [&] { writeFile(user_, store("nine")); }, "nine"},
  };
  fs::create_directories(user_.parent_path());
  writeFile(user_, store("one"));
  EXPECT_EQ(get(), "one");
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    if (change.settledBefore) {
      settle();
      get();  // a read that may stand for later ones
      const uint64_t reads = storeReads(Hive::CurrentUser);
      get();
      EXPECT_EQ(storeReads(Hive::CurrentUser), reads) << "an unchanged store is not read again";
    }
    change.make();
    EXPECT_EQ(get(), change.expected);
  }
  os::setSettledMarginNs(0);
}

// Writers that each set values of their own; none may lose another's.
void writeValues(const char* prefix, int count) {
  Key key;
  if (os::regCreateKey(Hive::CurrentUser, "K", os::KeySecurity::Default, key.key) != 0) return;
  for (int i = 0; i < count; ++i) {
    const std::string name = std::string(prefix) + std::to_string(i);
    os::regSetValue(key.key, name.c_str(), 3, reinterpret_cast<const uint8_t*>(name.data()),
                    static_cast<uint32_t>(name.size()));
  }
}

TEST_F(PosixRegistryTest, ConcurrentWritersInThreadsAndProcessesLoseNothing) {
  constexpr int kWriters = 3, kValues = 15;
  std::vector<pid_t> children;
  for (int p = 0; p < kWriters; ++p) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      writeValues(("process" + std::to_string(p) + "-").c_str(), kValues);
      _exit(0);
    }
    children.push_back(child);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t)
    threads.emplace_back([t] { writeValues(("thread" + std::to_string(t) + "-").c_str(), kValues); });
  // A reader meanwhile always finds a whole store.
  for (int i = 0; i < 50; ++i) {
    Key key;
    const uint32_t result = os::regOpenKey(Hive::CurrentUser, "", os::kKeyRead, key.key);
    EXPECT_EQ(result, 0u);
  }
  for (auto& thread : threads) thread.join();
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (const char* kind : {"process", "thread"})
    for (int w = 0; w < kWriters; ++w)
      for (int i = 0; i < kValues; ++i) {
        const std::string name = std::string(kind) + std::to_string(w) + "-" + std::to_string(i);
        EXPECT_EQ(get(Hive::CurrentUser, "K", name.c_str()), name);
      }
}

TEST_F(PosixRegistryTest, StoreTooLargeIsNotRead) {
  fs::create_directories(user_.parent_path());
  writeFile(user_, "REGEDIT4\n");
  fs::resize_file(user_, (8u << 20) + 1);
  Key key;
  EXPECT_EQ(os::regOpenKey(Hive::CurrentUser, "", os::kKeyRead, key.key), 1015u);
}

// Changes the store cannot hold are refused before anything is written: each case gives the
// operation, its result, and the store's bytes must be the same after it. The store then
// still takes ordinary changes (a change that landed would have locked the scope for good).
TEST_F(PosixRegistryTest, ChangesTheStoreCannotHoldAreRefusedAndLeaveItAsItWas) {
  const auto setValue = [](const char* path, std::string name, uint32_t type, std::string data) {
    return [=] {
      Key key;
      const uint32_t opened = os::regOpenKey(Hive::CurrentUser, path, os::kKeyAllAccess, key.key);
      if (opened != 0) return opened;
      return os::regSetValue(key.key, name.c_str(), type,
                             reinterpret_cast<const uint8_t*>(data.data()),
                             static_cast<uint32_t>(data.size()));
    };
  };
  const auto createKey = [](std::string path) {
    return [=] {
      Key key;
      return os::regCreateKey(Hive::CurrentUser, path.c_str(), os::KeySecurity::Default, key.key);
    };
  };
  const struct {
    const char* what;
    std::function<uint32_t()> change;
    uint32_t result;
  } cases[] = {
      {"value name with a line feed", setValue("K", "two\nlines", 1, std::string("x", 2)), 87},
      {"value name with a carriage return", setValue("K", "two\rlines", 3, "x"), 87},
      {"wide value name with a line feed",
       [] {
         Key key;
         os::regOpenKey(Hive::CurrentUser, "K", os::kKeyAllAccess, key.key);
         return os::regSetValue(key.key, L"a\nb", 3, reinterpret_cast<const uint8_t*>("x"), 1);
       },
       87},
      {"new key with a line feed", createKey("K\\two\nlines"), 87},
      {"new key below a new key with a line feed", createKey("New\\a\nb\\c"), 87},
      {"value that takes the store over 8 MiB", setValue("K", "big", 3, std::string(3u << 20, 'x')),
       1816},
      {"text value that takes the store over 8 MiB",
       setValue("K", "big", 1, std::string(8u << 20, 'x') + '\0'), 1816},
  };
  Key key;
  ASSERT_EQ(os::regCreateKey(Hive::CurrentUser, "K", os::KeySecurity::Default, key.key), 0u);
  ASSERT_EQ(os::regSetValue(key.key, "v", 1, reinterpret_cast<const uint8_t*>("old"), 4), 0u);
  const std::string before = readFile(user_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(user_, before);
    EXPECT_EQ(c.change(), c.result);
    EXPECT_EQ(readFile(user_), before);
    EXPECT_EQ(get(Hive::CurrentUser, "K", "v"), std::string("old") + '\0');
    EXPECT_EQ(os::regSetValue(key.key, "v", 1, reinterpret_cast<const uint8_t*>("new"), 4), 0u);
    EXPECT_EQ(get(Hive::CurrentUser, "K", "v"), std::string("new") + '\0');
  }
}

// The cap holds the store's file at 8 MiB exactly: a change that ends there lands and
// reads back, one byte more is refused.
TEST_F(PosixRegistryTest, StoreMayGrowToItsCapAndNoFurther) {
  Key key;
  ASSERT_EQ(os::regCreateKey(Hive::CurrentUser, "K", os::KeySecurity::Default, key.key), 0u);
  const auto setText = [&](size_t length) {
    const std::string text = std::string(length, 't') + '\0';
    return os::regSetValue(key.key, "t", 1, reinterpret_cast<const uint8_t*>(text.data()),
                           static_cast<uint32_t>(text.size()));
  };
  ASSERT_EQ(setText(1), 0u);
  const size_t room = (8u << 20) - fs::file_size(user_);
  EXPECT_EQ(setText(room + 2), 1816u);
  EXPECT_EQ(fs::file_size(user_), (8u << 20) - room);
  ASSERT_EQ(setText(room + 1), 0u);
  EXPECT_EQ(fs::file_size(user_), 8u << 20);
  uint32_t size = 0;
  EXPECT_EQ(os::regGetValue(Hive::CurrentUser, "K", os::kKeyRead, "t", nullptr, nullptr, size), 0u);
  EXPECT_EQ(size, room + 2);
}

// A new machine store in a folder that others can write would be refused to every reader
// once written: it is refused to the writer instead, and nothing is created.
TEST_F(PosixRegistryTest, NewMachineStoreInAFolderOthersCanWriteIsRefusedBeforeItIsMade) {
  chmod(folder_.c_str(), 0777);
  Key key;
  EXPECT_EQ(os::regCreateKey(Hive::LocalMachine, "K", os::KeySecurity::Default, key.key), 5u);
  EXPECT_FALSE(fs::exists(machine_));
  chmod(folder_.c_str(), 0700);
  EXPECT_EQ(os::regCreateKey(Hive::LocalMachine, "K", os::KeySecurity::Default, key.key), 0u);
}

// A registry export in UTF-16 (what the Windows registry editor writes, with its mark) is
// no store of this layer: every call answers 1015 and the file is never rewritten.
TEST_F(PosixRegistryTest, Utf16ExportIsRefusedAsUnreadable) {
  const std::string text =
      "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\K]\r\n\"v\"=\"x\"\r\n";
  std::string little = "\xFF\xFE", big = "\xFE\xFF";
  for (char c : text) {
    little += c;
    little += '\0';
    big += '\0';
    big += c;
  }
  fs::create_directories(user_.parent_path());
  for (const std::string& stored : {little, big}) {
    writeFile(user_, stored);
    Key key;
    EXPECT_EQ(os::regOpenKey(Hive::CurrentUser, "", os::kKeyRead, key.key), 1015u);
    EXPECT_EQ(os::regOpenKey(Hive::CurrentUser, "K", os::kKeyRead, key.key), 1015u);
    uint8_t data[8];
    uint32_t size = sizeof data;
    EXPECT_EQ(os::regGetValue(Hive::CurrentUser, "K", os::kKeyRead, "v", nullptr, data, size), 1015u);
    EXPECT_EQ(os::regCreateKey(Hive::CurrentUser, "Other", os::KeySecurity::Default, key.key), 1015u);
    EXPECT_EQ(readFile(user_), stored);
  }
}

TEST_F(PosixRegistryTest, EmptyStoreFileIsAStoreWithoutKeys) {
  fs::create_directories(user_.parent_path());
  writeFile(user_, "");
  uint8_t data[8];
  uint32_t size = sizeof data;
  EXPECT_EQ(os::regGetValue(Hive::CurrentUser, "K", os::kKeyRead, "v", nullptr, data, size), 2u);
  Key key;
  ASSERT_EQ(os::regCreateKey(Hive::CurrentUser, "K", os::KeySecurity::Default, key.key), 0u);
  ASSERT_EQ(os::regSetValue(key.key, "v", 1, reinterpret_cast<const uint8_t*>("x"), 2), 0u);
  EXPECT_EQ(get(Hive::CurrentUser, "K", "v"), std::string("x") + '\0');
}

// A store that is a symbolic link stays one: the file it leads to is changed, in its own
// folder. A link that leads nowhere is not followed to create a file.
TEST_F(PosixRegistryTest, SymlinkedStoreIsWrittenThroughTheLink) {
  const fs::path real = folder_ / "dotfiles" / "registry.reg";
  fs::create_directories(real.parent_path());
  fs::create_directories(user_.parent_path());
  writeFile(real, "REGEDIT4\n[HKEY_CURRENT_USER\\K]\n\"v\"=\"old\"\n");
  fs::create_symlink(real, user_);
  Key key;
  ASSERT_EQ(os::regCreateKey(Hive::CurrentUser, "K", os::KeySecurity::Default, key.key), 0u);
  ASSERT_EQ(os::regSetValue(key.key, "v", 1, reinterpret_cast<const uint8_t*>("new"), 4), 0u);
  EXPECT_TRUE(fs::is_symlink(user_));
  EXPECT_EQ(fs::read_symlink(user_), real);
  EXPECT_NE(readFile(real).find("\"v\"=\"new\""), std::string::npos);
  EXPECT_EQ(get(Hive::CurrentUser, "K", "v"), std::string("new") + '\0');
  // Nothing but the store and the lock file is left in either folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(real.parent_path()), fs::directory_iterator()), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(user_.parent_path()), fs::directory_iterator()), 2);

  fs::remove(real);
  EXPECT_EQ(os::regCreateKey(Hive::CurrentUser, "K", os::KeySecurity::Default, key.key), 2u);
  EXPECT_TRUE(fs::is_symlink(user_));
  EXPECT_FALSE(fs::exists(real));
}

// A rewritten store keeps its owner, group and mode (the owner only where the process may
// give it: as root).
TEST_F(PosixRegistryTest, RewrittenStoreKeepsItsOwnerAndMode) {
  fs::create_directories(user_.parent_path());
  writeFile(user_, "REGEDIT4\n");
  ASSERT_EQ(chmod(user_.c_str(), 0640), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(user_.c_str(), 4321, 4322), 0);
  }
  Key key;
  ASSERT_EQ(os::regCreateKey(Hive::CurrentUser, "K", os::KeySecurity::Default, key.key), 0u);
  struct stat status {};
  ASSERT_EQ(stat(user_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(status.st_uid, 4321u);
    EXPECT_EQ(status.st_gid, 4322u);
  }
}

// Stores are in the vendor's folder "Halvern", as the settings file is; a store made
// before, in "halvern", is read and written where it is as long as there is none in
// "Halvern".
TEST_F(PosixRegistryTest, UserStoreIsInTheHalvernFolderOrWhereAnEarlierOneIs) {
  vex::test::setEnvironment("VEX_REGISTRY_USER_FILE", nullptr);
  const fs::path config = folder_ / "config";
  vex::test::setEnvironment("XDG_CONFIG_HOME", config.c_str());
  const fs::path store = config / "Halvern" / "registry.reg";
  const fs::path former = config / "halvern" / "registry.reg";
  // Both ways of reading: a key handle, and the single-value read the trace lookup makes.
  const auto read = [this] {
    uint8_t data[32];
    uint32_t size = sizeof data;
    const std::string viaKey = get(Hive::CurrentUser, "K", "v");
    if (os::regGetValue(Hive::CurrentUser, "K", os::kKeyRead, "v", nullptr, data, size) != 0)
      return "<no value> / " + viaKey;
    const std::string direct(reinterpret_cast<char*>(data), size);
    return direct == viaKey ? direct : direct + " / " + viaKey;
  };
  const auto write = [](const char* value) {
    Key key;
    if (os::regCreateKey(Hive::CurrentUser, "K", os::KeySecurity::Default, key.key) != 0)
      return false;
    return os::regSetValue(key.key, "v", 1, reinterpret_cast<const uint8_t*>(value),
                           static_cast<uint32_t>(std::strlen(value) + 1)) == 0;
  };
  ASSERT_TRUE(write("new"));
  EXPECT_EQ(read(), std::string("new") + '\0');
  EXPECT_TRUE(fs::exists(store));
  EXPECT_FALSE(fs::exists(former.parent_path()));

  fs::remove_all(store.parent_path());
  fs::create_directories(former.parent_path());
  writeFile(former, "REGEDIT4\n[HKEY_CURRENT_USER\\K]\n\"v\"=\"former\"\n");
  EXPECT_EQ(read(), std::string("former") + '\0');
  ASSERT_TRUE(write("changed"));
  EXPECT_EQ(read(), std::string("changed") + '\0');
  EXPECT_FALSE(fs::exists(store));
  EXPECT_NE(readFile(former).find("\"changed\""), std::string::npos);

  // Both there: "Halvern" counts.
  fs::create_directories(store.parent_path());
  writeFile(store, "REGEDIT4\n[HKEY_CURRENT_USER\\K]\n\"v\"=\"current\"\n");
  EXPECT_EQ(read(), std::string("current") + '\0');
  vex::test::setEnvironment("XDG_CONFIG_HOME", nullptr);
}

// A store whose folder is a file cannot be there: the hive reads as one without keys, and
// a change answers 3 (ERROR_PATH_NOT_FOUND), as the file services answer for that path.
TEST_F(PosixRegistryTest, StoreBehindAFileForAFolderReadsAsEmptyAndIsNotChanged) {
  const fs::path notAFolder = folder_ / "not-a-folder";
  writeFile(notAFolder, "a file");
  const fs::path store = notAFolder / "registry.reg";
  vex::test::setEnvironment("VEX_REGISTRY_USER_FILE", store.c_str());

  Key key;
  EXPECT_EQ(os::regOpenKey(Hive::CurrentUser, "K", os::kKeyRead, key.key), 2u);
  uint32_t size = 0;
  EXPECT_EQ(os::regGetValue(Hive::CurrentUser, "K", os::kKeyRead, "v", nullptr, nullptr, size),
            2u);
  EXPECT_EQ(os::regCreateKey(Hive::CurrentUser, "K", os::KeySecurity::Default, key.key), 3u);
  EXPECT_EQ(key.key, nullptr);
  EXPECT_EQ(readFile(notAFolder), "a file");

  os::File file;
  os::FileError error;
  EXPECT_FALSE(file.open(os::widePathFromUtf8(store.string()), os::File::Mode::Write, error));
  EXPECT_EQ(error.number, 3u);
}

// The settings file's folder and the user store come from the home of the user the
// process acts as (the effective user), also when that is not the real user.
TEST_F(PosixRegistryTest, UserFoldersAreTheEffectiveUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string expected = std::string(nobody->pw_dir) + "/.config";
  const uid_t nobodyUid = nobody->pw_uid;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    unsetenv("HOME");
    unsetenv("XDG_CONFIG_HOME");
    std::wstring folder;
    if (seteuid(nobodyUid) != 0 ||
        !os::applicationDataFolder(os::DataFolder::PerUser, folder))
      _exit(2);
    _exit(folder == os::widePathFromUtf8(expected) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the per-user folder is not " << expected;
}

TEST_F(PosixRegistryTest, EnumerationIsInNameOrderAndBoundedByTheRoomGiven) {
  for (const char* path : {"K\\beta", "K\\Alpha", "K\\gamma\\deep"}) {
    Key key;
    ASSERT_EQ(os::regCreateKey(Hive::CurrentUser, path, os::KeySecurity::Default, key.key), 0u);
  }
  Key key;
  ASSERT_EQ(os::regOpenKey(Hive::CurrentUser, "K", os::kKeyRead, key.key), 0u);
  std::vector<std::string> names;
  char name[8];
  for (uint32_t i = 0;; ++i) {
    uint32_t size = sizeof name;
    if (os::regEnumKey(key.key, i, name, size) != 0) break;
    names.emplace_back(name, size);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "gamma"}));
  uint32_t size = 5;  // "Alpha" needs 6 with its zero
  EXPECT_EQ(os::regEnumKey(key.key, 0, name, size), 234u);
}

}  // namespace
