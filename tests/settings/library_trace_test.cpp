// The built product library, loaded as a host loads it: its entries bind the trace writer
// to the settings store (the runtime's writer has no lookup of its own), so that a
// session traces into the file the settings name. Each test loads its own instance: under
// CTest every test runs in a process of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "hosts/ica/ica_abi.h"
#include "hosts/rdp/rdp_abi.h"
#include "platform/library.h"
#include "settings/registry_db.h"
#include "tests/support/registry_sandbox.h"

namespace {

class LibraryTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vexRegistryDb db{std::wstring()};
    ASSERT_EQ(db.createKey(vex::kUserScope, VexKeyPath(""), false), 0u);
    ASSERT_EQ(db.setValue(vex::kUserScope, VexKeyPath(""),
                          VexKeyPath("TraceFileLogName_vexVCClientSC"), 0, vex::kTypeText,
                          tracePath_ + '\0'),
              0u);
    ASSERT_TRUE(library_.open(VEX_TEST_PRODUCT_LIBRARY)) << library_.error();
  }

  std::string traced() const {
    std::ifstream in(tracePath_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  vex::test::RegistrySandbox sandbox_;
  const std::string tracePath_ = (sandbox_.folder() / "library.log").string();
  os::SharedLibrary library_;
};

TEST_F(LibraryTraceTest, RdpEntryTracesWhereTheSettingsSay) {
  using Entry = int32_t(VEX_RDP_CALL*)(rdp::EntryPoints*);
  auto entry = reinterpret_cast<Entry>(library_.symbol("VirtualChannelEntry"));
  ASSERT_NE(entry, nullptr) << library_.error();
  EXPECT_EQ(entry(nullptr), 0);  // refused: no entry points
  const std::string text = traced();
  EXPECT_NE(text.find("\nVirtualChannelEntry"), std::string::npos) << text;
  EXPECT_NE(text.find("\nError VirtualChannelEntry entry points"), std::string::npos) << text;
}

TEST_F(LibraryTraceTest, IcaEntryTracesWhereTheSettingsSay) {
  using Entry = int(VEX_ICA_CALL*)(ica::DllLink*);
  auto load = reinterpret_cast<Entry>(library_.symbol("Load"));
  ASSERT_NE(load, nullptr) << library_.error();
  ica::DllLink link{};
  ASSERT_EQ(load(&link), 0);
  ASSERT_GE(link.procCount, 4);
  const auto* procedures = static_cast<const ica::DriverProcedure*>(link.procedures);
  procedures[3](link.data, nullptr, nullptr);  // DriverClose, which traces its name
  procedures[1](link.data, &link, nullptr);    // DriverUnload
  const std::string text = traced();
  EXPECT_NE(text.find("\nDriverClose"), std::string::npos) << text;
}

}  // namespace
