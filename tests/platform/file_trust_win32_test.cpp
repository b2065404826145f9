// Who may change a Windows file that speaks for the machine: the rule over owners and
// access lists as Windows sets them up (built from their text form, since Wine keeps a
// file's access list in its Unix mode and can show only SYSTEM, the owner and Everyone),
// then real files and folders under the test's own hands.
#include "platform/win32/file_trust.h"

#include <gtest/gtest.h>
#include <sddl.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/files.h"
#include "tests/support/access_lists_win32.h"
#include "tests/xml/temp_folder.h"

namespace {

// The process's user in the cases below.
const wchar_t kUser[] = L"S-1-5-21-1-2-3-1001";
#define TRUSTED_INSTALLER L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"

// The verdict on a descriptor given in its text form, with kUser as the process's user.
bool verdictOn(const std::wstring& text) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    ADD_FAILURE() << "not a descriptor: " << std::string(text.begin(), text.end());
    return false;
  }
  PSID user = nullptr;
  EXPECT_TRUE(ConvertStringSidToSidW(kUser, &user));
  PSID owner = nullptr;
  PACL dacl = nullptr;
  BOOL defaulted = FALSE, present = FALSE;
  GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
  GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  const bool trusted = os::win32::onlyTrustedMayChange(owner, present ? dacl : nullptr, user);
  LocalFree(user);
  LocalFree(descriptor);
  return trusted;
}

TEST(FileTrustWin32, OnlyTheMachineAndTheUserMayOwnOrChangeIt) {
  // Entries that every case below adds to its own: what a careful administrator leaves.
  const std::wstring machine = L"(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)";
  static const struct {
    const char* what;
    const wchar_t* owner;
    const wchar_t* entries;
    bool believed;
  } cases[] = {
      {"the user's own", kUser, L"(A;;FA;;;S-1-5-21-1-2-3-1001)", true},
      {"Administrators'", L"BA", L"", true},
      {"SYSTEM's", L"SY", L"", true},
      {"TrustedInstaller's", TRUSTED_INSTALLER, L"(A;;FA;;;" TRUSTED_INSTALLER L")", true},
      {"another user's", L"S-1-5-21-1-2-3-1002", L"", false},
      {"owned by Users", L"BU", L"", false},
      {"owned by Everyone", L"WD", L"", false},
      {"Everyone may read", L"BA", L"(A;;FR;;;WD)", true},
      {"Everyone may write", L"BA", L"(A;;FW;;;WD)", false},
      {"another user may write", L"BA", L"(A;;0x2;;;S-1-5-21-1-2-3-1002)", false},
      {"Users may add files", L"BA", L"(A;CI;0x2;;;BU)", false},
      {"Authenticated Users may append or add folders", L"BA", L"(A;;0x4;;;AU)", false},
      {"Users may delete the folder's children", L"BA", L"(A;;0x40;;;BU)", false},
      {"Everyone may delete", L"BA", L"(A;;SD;;;WD)", false},
      {"Everyone may change the access list", L"BA", L"(A;;WD;;;WD)", false},
      {"Everyone may take ownership", L"BA", L"(A;;WO;;;WD)", false},
      {"Users hold generic write", L"BA", L"(A;;GW;;;BU)", false},
      {"Users hold generic all", L"BA", L"(A;;GA;;;BU)", false},
      {"Users may change attributes and extended attributes", L"BA", L"(A;;0x120199;;;BU)", true},
      {"inherited write for Users", L"BA", L"(A;ID;0x2;;;BU)", false},
      {"inherited full control for Users, handed on", L"BA", L"(A;OICIID;FA;;;BU)", false},
      {"CREATOR OWNER for what is created inside", L"BA", L"(A;OICIIO;FA;;;CO)", true},
      {"Users' full control for what is created inside", L"BA", L"(A;OICIIO;FA;;;BU)", true},
      {"CREATOR OWNER on the object itself", L"BA", L"(A;;FA;;;CO)", false},
      {"OWNER RIGHTS", L"BA", L"(A;;FA;;;S-1-3-4)", true},
      {"write denied to Everyone", L"BA", L"(D;;FW;;;WD)", true},
      {"write denied and then granted to Everyone", L"BA", L"(D;;FW;;;WD)(A;;FW;;;WD)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(verdictOn(std::wstring(L"O:") + c.owner + L"D:" + machine + c.entries), c.believed);
  }
  // The common application-data folder as Windows sets it up lets Users create files and
  // folders; a folder made inside inherits that. Locked down, it is believed.
  EXPECT_FALSE(
      verdictOn(L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)"
                L"(A;OICI;0x1200a9;;;BU)(A;CI;0x116;;;BU)"));
  EXPECT_FALSE(
      verdictOn(L"O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIIOID;GA;;;CO)"
                L"(A;OICIID;0x1200a9;;;BU)(A;CIID;0x116;;;BU)"));
  EXPECT_TRUE(verdictOn(L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"));
  // An empty list grants nothing; no list at all grants everyone everything; no owner.
  EXPECT_TRUE(verdictOn(L"O:BAD:"));
  PSID administrators = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidW(L"BA", &administrators));
  EXPECT_FALSE(os::win32::onlyTrustedMayChange(administrators, nullptr, nullptr));
  EXPECT_FALSE(verdictOn(L"D:(A;;FA;;;SY)"));

  // An object entry's grantee is not read: refused when it grants a right to change.
  // (Written out by hand: Wine has no AddAccessAllowedObjectAce.)
  PSID everyone = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidW(L"WD", &everyone));
  const auto objectEntry = [&](ACCESS_MASK mask) {
    alignas(DWORD) BYTE bytes[sizeof(ACCESS_ALLOWED_OBJECT_ACE) + SECURITY_MAX_SID_SIZE] = {};
    auto* entry = reinterpret_cast<ACCESS_ALLOWED_OBJECT_ACE*>(bytes);
    const DWORD sidAt = offsetof(ACCESS_ALLOWED_OBJECT_ACE, SidStart);
    entry->Header.AceType = ACCESS_ALLOWED_OBJECT_ACE_TYPE;
    entry->Header.AceSize = static_cast<WORD>(sidAt + GetLengthSid(everyone));
    entry->Mask = mask;
    entry->Flags = ACE_OBJECT_TYPE_PRESENT;
    CopySid(GetLengthSid(everyone), bytes + sidAt, everyone);
    alignas(DWORD) BYTE aclBytes[256] = {};
    auto* acl = reinterpret_cast<PACL>(aclBytes);
    EXPECT_TRUE(InitializeAcl(acl, sizeof aclBytes, ACL_REVISION_DS));
    EXPECT_TRUE(AddAce(acl, ACL_REVISION_DS, MAXDWORD, bytes, entry->Header.AceSize));
    return os::win32::onlyTrustedMayChange(administrators, acl, nullptr);
  };
  EXPECT_TRUE(objectEntry(FILE_READ_DATA));
  EXPECT_FALSE(objectEntry(FILE_WRITE_DATA));
  LocalFree(everyone);
  LocalFree(administrators);
}

class FileTrustFilesWin32 : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(folder_.file("machine"));
    folder_.write("machine/QLNClientDB.xml", "<Quillon/>");
  }
  std::wstring file() const { return folder_.wide("machine/QLNClientDB.xml"); }
  bool trustedWhenOpen() const {
    HANDLE handle = CreateFileW(file().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE);
    const bool trusted = os::win32::trustedForMachine(handle, file());
    CloseHandle(handle);
    return trusted;
  }
  TempFolder folder_;
};

TEST_F(FileTrustFilesWin32, TheProcesssOwnFileWithTheDefaultAccessListsIsBelieved) {
  EXPECT_TRUE(os::fileTrustedForMachine(file()));
  EXPECT_TRUE(trustedWhenOpen());
  // Named without its folder: the folder is the current one.
  const std::filesystem::path saved = std::filesystem::current_path();
  std::filesystem::current_path(folder_.file("machine"));
  EXPECT_TRUE(os::fileTrustedForMachine(L"QLNClientDB.xml"));
  std::filesystem::current_path(saved);
  EXPECT_FALSE(os::fileTrustedForMachine(folder_.wide("machine/missing.xml")));
  EXPECT_FALSE(os::fileTrustedForMachine(folder_.wide("machine")));  // a folder
}

TEST_F(FileTrustFilesWin32, AFileEveryoneMayWriteIsNotBelieved) {
  ASSERT_EQ(vex::test::grantEveryone(file(), FILE_GENERIC_WRITE), 0u);
  EXPECT_FALSE(os::fileTrustedForMachine(file()));
  EXPECT_FALSE(trustedWhenOpen());
  os::RereadFile reader;
  os::FileError error;
  std::string bytes = "<untouched>";
  EXPECT_FALSE(reader.read(file(), 1024, bytes, error, os::RereadFile::Writer::TrustedForMachine));
  EXPECT_EQ(error.number, 5u);
  EXPECT_EQ(bytes, "<untouched>");
  EXPECT_TRUE(reader.read(file(), 1024, bytes, error, os::RereadFile::Writer::Anyone));
  EXPECT_EQ(bytes, "<Quillon/>");
}

TEST_F(FileTrustFilesWin32, AFileInAFolderWhereEveryoneMayAddFilesIsNotBelieved) {
  ASSERT_EQ(vex::test::grantEveryone(folder_.wide("machine"), FILE_ADD_FILE), 0u);
  EXPECT_FALSE(os::fileTrustedForMachine(file()));
  EXPECT_FALSE(trustedWhenOpen());
}

}  // namespace
