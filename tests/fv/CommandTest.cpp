// zelk ffs and zelk fv run as a user runs them: output, exit status, and no
// output file (nor a leftover temporary) when the input is bad.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/fv/Fv.h"
#include "tests/fv/Synthetic.h"
#include "tests/support/Harness.h"

#ifdef ZELK_TOOL_PATH

namespace {

using namespace fwtest;
namespace fs = std::filesystem;

struct ToolRun {
  int status;
  std::string out, err;
};

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zelk_fw_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void write(const std::string& name, const Bytes& bytes) const {
    std::ofstream(path(name), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  Bytes read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  ToolRun zelk(const std::string& args) const {
    std::string cmd = std::string(ZELK_TOOL_PATH) + " " + args + " >" + path("out.txt") + " 2>" + path("err.txt");
    int raw = std::system(cmd.c_str());
    auto text = [&](const char* n) {
      std::ifstream in(path(n));
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
    };
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, text("out.txt"), text("err.txt")};
  }
  // Only the files the test made, and no temporary left behind.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string n = e.path().filename().string();
      if (n != "out.txt" && n != "err.txt") out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

TEST_F(Commands, FfsThenInsertThenListShowTheModuleInThePeimVolume) {
  write("platform.fd", platform().image);
  ToolRun ffs = zelk("ffs " + std::string(ZELK_IMAGE_PATH) + " -o " + path("module.ffs") +
                 " --depex-ppi 8663E771-52F6-49FB-B345-DB93965E6CAB");
  ASSERT_EQ(ffs.status, 0) << ffs.err;
  EXPECT_NE(ffs.out.find("PEIM ZelkLumPei 3E6A1B27-58C4-4D0F-A39E-7B2D61C0F845"), std::string::npos) << ffs.out;
  EXPECT_NE(ffs.out.find("depex PUSH 8663E771-52F6-49FB-B345-DB93965E6CAB"), std::string::npos) << ffs.out;

  ToolRun insert = zelk("fv insert " + path("platform.fd") + " " + path("module.ffs") + " -o " + path("new.fd"));
  ASSERT_EQ(insert.status, 0) << insert.err;
  EXPECT_NE(insert.out.find("volume 1 executes at 0x900000"), std::string::npos) << insert.out;
  EXPECT_NE(insert.out.find("LZMA section recompressed"), std::string::npos) << insert.out;

  ToolRun list = zelk("fv list " + path("new.fd"));
  ASSERT_EQ(list.status, 0) << list.err;
  for (const char* line : {"Volume 0 at image offset 0x0: 0x40000 bytes", "Volume 1 at volume 0 / file 33333333",
                           "LZMA section at 0x0", "FV_IMAGE section at 0xC: volume 1", "executes at 0x900000",
                           "PEIM                   11111111-2222-3333-4444-555555555555  ExistingPeim",
                           "PEIM                   3E6A1B27-58C4-4D0F-A39E-7B2D61C0F845  ZelkLumPei",
                           "FREEFORM               22222222-3333-4444-5555-666666666666"}) {
    EXPECT_NE(list.out.find(line), std::string::npos) << "missing \"" << line << "\" in\n" << list.out;
  }
  EXPECT_EQ(files(), (std::vector<std::string>{"module.ffs", "new.fd", "platform.fd"}));
}

TEST_F(Commands, TeThenFfsThenInsertThenListMarkTheTeFile) {
  write("platform.fd", platform().image);
  ToolRun te = zelk("te " + std::string(ZELK_IMAGE_PATH) + " -o " + path("m.te") + " --section " + path("m.sec"));
  ASSERT_EQ(te.status, 0) << te.err;
  // The headers up to the section table (0x170 bytes) give way to the 40-byte TE header.
  const size_t pe32 = read(ZELK_IMAGE_PATH).size();
  EXPECT_NE(te.out.find("TE image, " + std::to_string(pe32 - 0x148) + " bytes (PE32 " + std::to_string(pe32) +
                        " bytes), StrippedSize 0x170, 3 sections, TE header at 0x148 from ImageBase"),
            std::string::npos)
      << te.out;
  EXPECT_EQ(read("m.te"), read(ZELK_TE_IMAGE_PATH)) << "the same as the build's";
  Bytes sec = read("m.sec");
  ASSERT_EQ(sec.size(), pe32 - 0x148 + 4);
  EXPECT_EQ(Bytes(sec.begin() + 4, sec.end()), read("m.te"));
  ToolRun ffs = zelk("ffs " + path("m.te") + " -o " + path("m.ffs") + " --name ZelkLumPei");
  ASSERT_EQ(ffs.status, 0) << ffs.err;
  EXPECT_NE(ffs.out.find("data alignment 128"), std::string::npos) << ffs.out;
  ToolRun insert = zelk("fv insert " + path("platform.fd") + " " + path("m.ffs") + " -o " + path("new.fd"));
  ASSERT_EQ(insert.status, 0) << insert.err;
  ToolRun list = zelk("fv list " + path("new.fd"));
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("3E6A1B27-58C4-4D0F-A39E-7B2D61C0F845  ZelkLumPei [TE]"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("ExistingPeim [TE]"), std::string::npos) << "a PE32 file is not marked";
  EXPECT_NE(list.out.find("executes at 0x900000"), std::string::npos) << "the TE image's base agrees" << list.out;
}

TEST_F(Commands, BadInputEndsWithAMessageAndNoOutputFile) {
  write("platform.fd", platform().image);
  write("tight.fd", tightPlatform().image);
  Bytes peim = zelkfw::buildPeimFile(zelktest::moduleImage(), {guid("AAAAAAAA-0000-4000-8000-00000000000A"), "P", {}});
  write("peim.ffs", peim);
  Bytes freeform = peim;
  freeform[18] = 0x02;
  freeform[16] = static_cast<uint8_t>(freeform[16] + 4);  // header checksum still right
  write("freeform.ffs", freeform);
  write("junk.bin", Bytes(300, 0x41));
  struct Case {
    std::string args;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"fv insert " + path("junk.bin") + " " + path("peim.ffs") + " -o " + path("o.fd"), 1, "no firmware volume"},
      {"fv insert " + path("tight.fd") + " " + path("peim.ffs") + " -o " + path("o.fd"), 1, "no room"},
      {"fv insert " + path("platform.fd") + " " + path("freeform.ffs") + " -o " + path("o.fd"), 1, "not a PEIM"},
      {"fv insert " + path("platform.fd") + " " + path("peim.ffs") + " --volume 2 -o " + path("o.fd"), 1,
       "execution address could be derived"},
      {"fv insert " + path("platform.fd") + " " + path("missing.ffs") + " -o " + path("o.fd"), 2, "missing.ffs"},
      {"ffs " + path("junk.bin") + " -o " + path("o.ffs"), 1, "not a usable PE32 or TE image"},
      {"te " + path("junk.bin") + " -o " + path("o.te"), 1, "not a usable PE32 image"},
      {"te " + std::string(ZELK_TE_IMAGE_PATH) + " -o " + path("o.te"), 1, "is a TE image already"},
      {"ffs " + std::string(ZELK_IMAGE_PATH) + " --depex-ppi nonsense -o " + path("o.ffs"), 2, "not a GUID"},
      {"fv list " + path("junk.bin"), 1, "no firmware volume"},
  };
  for (const Case& c : cases) {
    ToolRun r = zelk(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
    EXPECT_EQ(files(), (std::vector<std::string>{"freeform.ffs", "junk.bin", "peim.ffs", "platform.fd", "tight.fd"}))
        << c.args;
  }
}

}  // namespace

#endif
