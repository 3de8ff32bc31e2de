// zelk demo: the sample block, the dispatch and the 22 calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/CaseName.h"
#include "tests/tool/ToolRunner.h"

namespace zelktooltest {
namespace {

using zelktest::PrintTo;  // cases print as their names
using ::testing::HasSubstr;
using ::testing::Not;

const std::vector<std::string> kMembers = {
    "GetTundInstanceLum", "GetTundRecoveryFlag", "GetDimmCfgUpdatedFlag", "GetTier1Value",      "GetTier2Value",
    "GetTier3Value",      "GetTier4Value",       "GetSettingsByte",       "GetBlockTrailerByte", "GetBlock",
    "GetKeyedSetByte0",   "GetFixedValue",       "GetKeyedSetByte1",      "GetKeyedRecord",     "GetSettingsWord0",
    "GetSettingsWord1",   "GetValueById",        "GetListHeaderDword",    "GetListRecord",      "GetGroup7Word",
    "UnsupportedService", "CopyKeyedRecordData",
};

struct Row {
  unsigned position;
  std::string member;
  std::string rest;                 // arguments, status and outputs
  std::vector<std::string> traces;  // with --trace, the lines behind it
};

std::vector<Row> rows(const std::string& out) {
  std::vector<Row> found;
  std::istringstream in(out.substr(out.find("calls     ")));
  std::string line;
  std::regex row(R"(^\s+(\d+)  (\w+)\s+(.*)$)");
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, row)) {
      found.push_back({static_cast<unsigned>(std::stoul(m[1])), m[2], m[3], {}});
    } else if (!found.empty() && line.find("         [") == 0) {
      found.back().traces.push_back(line.substr(9));
    }
  }
  return found;
}

// The demo of each image: the PE32 image the tool finds beside itself, the TE
// image made of it (named with --image), and the X64 image (--x64). The map
// names carry the target's decoration.
struct Image {
  const char* name;
  std::string file;  // named with --image, beside the tool; empty: none
  bool x64;          // demo --x64
  std::string decoration;
  std::string success;  // EFI_SUCCESS at the width of the image's EFI_STATUS
};

class Demo : public ::testing::TestWithParam<Image> {
 protected:
  RunResult demo(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args;
    if (!GetParam().file.empty()) {
      args = {"--image", std::filesystem::path(zelkPath()).parent_path().string() + "/" + GetParam().file};
    }
    args.push_back("demo");
    if (GetParam().x64) args.push_back("--x64");
    args.insert(args.end(), extra.begin(), extra.end());
    return runZelk(args);
  }
};

INSTANTIATE_TEST_SUITE_P(Images, Demo,
                         ::testing::Values(Image{"Pe32", "", false, "_", "0x00000000"},
                                           Image{"Te", "ZelkLumPei.te", false, "_", "0x00000000"},
                                           Image{"X64", "", true, "", "0x0000000000000000"}),
                         [](const testing::TestParamInfo<Image>& info) { return std::string(info.param.name); });

TEST_P(Demo, DispatchesAndShowsWhatWasInstalled) {
  RunResult r = demo();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("returned EFI_SUCCESS (" + GetParam().success + ")\n"));
  // The entry's three messages, in order.
  size_t a = r.out.find("[DEFAULT] ZelkLumPeiDriverEntry >>");
  size_t b = r.out.find("[DEFAULT] \tInstall PPI");
  size_t c = r.out.find("[DEFAULT] ZelkLumPeiDriverEntry <<");
  EXPECT_TRUE(a < b && b < c && c != std::string::npos) << r.out;
  EXPECT_THAT(r.out, HasSubstr("flags  0x80000010 (PPI | TERMINATE_LIST)"));
  EXPECT_THAT(r.out, HasSubstr("GUID   7D725C4F-2A1D-4ADC-8F21-91E8AB9D9360"));
  // The member addresses carry their map names, in table order.
  for (size_t i = 0; i < kMembers.size(); ++i) {
    std::regex entry("\n +" + std::to_string(i) + "  0x00[0-9A-F]{6}  " + GetParam().decoration + kMembers[i] +
                     "\n");
    EXPECT_TRUE(std::regex_search(r.out, entry)) << kMembers[i];
  }
  EXPECT_THAT(r.out, Not(HasSubstr("(expected ")));
}

TEST_P(Demo, CallsEveryMemberOnce) {
  RunResult r = demo();
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Row> table = rows(r.out);
  ASSERT_EQ(table.size(), 22u) << r.out;
  for (unsigned i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(kMembers[i]);
    EXPECT_EQ(table[i].position, i);
    EXPECT_EQ(table[i].member, kMembers[i]);
    EXPECT_THAT(table[i].rest, HasSubstr(i == 20 ? "EFI_UNSUPPORTED" : "EFI_SUCCESS"));
  }
  EXPECT_THAT(table[0].rest, HasSubstr("TundInstance=0x03"));
  EXPECT_THAT(table[11].rest, HasSubstr("Value=0x04"));
  EXPECT_THAT(table[16].rest, HasSubstr("ValueSize=0x0004 Value=0x0000000080000011"));
  EXPECT_THAT(table[21].rest, HasSubstr("= Data of KeyedRecords[2]"));
  EXPECT_THAT(r.out, HasSubstr("\n22 of 22 calls returned\n"));
}

TEST_P(Demo, TraceShowsEachCallsMessagesBehindItsRow) {
  RunResult r = demo({"--trace"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Row> table = rows(r.out);
  ASSERT_EQ(table.size(), 22u);
  ASSERT_FALSE(table[0].traces.empty());
  EXPECT_EQ(table[0].traces.front(), "[DEFAULT] GetTundInstanceLum");
  EXPECT_EQ(table[0].traces.back(), "[DEFAULT] Instance found @0x200010");
  // Members 11 and 20 neither search nor trace.
  EXPECT_TRUE(table[11].traces.empty());
  EXPECT_TRUE(table[20].traces.empty());
  // Member 21 traces its record scan: TypeSize of a set of three, then 0x34 and 0x40C.
  bool scan = false;
  for (const std::string& t : table[21].traces) {
    scan = scan || t == "[RECORD_SCAN] c58 34 40c";
  }
  EXPECT_TRUE(scan) << ::testing::PrintToString(table[21].traces);
}

TEST(DemoImage, FindsTheImageNextToItselfOrWhereToldElsewhere) {
  TempDir dir;
  std::string copy = dir.file("zelk");
  std::filesystem::copy_file(zelkPath(), copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  RunResult alone = runProgram(copy, {"demo"});
  EXPECT_EQ(alone.status, 2);
  EXPECT_EQ(alone.err.rfind("zelk: cannot load the module image " + dir.file("ZelkLumPei.efi") + ": ", 0), 0u)
      << alone.err;
  std::string image = std::filesystem::path(zelkPath()).parent_path().string() + "/ZelkLumPei.efi";
  RunResult told = runProgram(copy, {"--image", image, "demo"});
  EXPECT_EQ(told.status, 0) << told.err;
  EXPECT_THAT(told.out, HasSubstr("\n22 of 22 calls returned\n"));
  // The X64 image named by --image runs in 64-bit mode: its undecorated names
  // and 8-byte table entries resolve.
  std::string x64 = std::filesystem::path(zelkPath()).parent_path().string() + "/ZelkLumPeiX64.efi";
  RunResult wide = runProgram(copy, {"--image", x64, "demo"});
  EXPECT_EQ(wide.status, 0) << wide.err;
  EXPECT_THAT(wide.out, HasSubstr("\n    21  0x"));
  EXPECT_THAT(wide.out, HasSubstr("  CopyKeyedRecordData\n"));
  EXPECT_THAT(wide.out, HasSubstr("\n22 of 22 calls returned\n"));
  // --x64 without the X64 image next to the tool says which file it missed.
  RunResult missing = runProgram(copy, {"demo", "--x64"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err.rfind("zelk: cannot load the module image " + dir.file("ZelkLumPeiX64.efi") + ": ", 0), 0u)
      << missing.err;
}

}  // namespace
}  // namespace zelktooltest
