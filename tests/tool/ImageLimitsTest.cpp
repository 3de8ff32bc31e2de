// The image reader that call, te and ffs share, on the module's own image with
// one field changed: a SizeOfImage far beyond its sections, a relocation site
// in its headers. Each command refuses the image, naming the problem, and
// writes nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/tool/ToolRunner.h"

namespace zelktooltest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(ImageLimits, CallTeAndFfsRefuseAnImageTheReaderRefuses) {
  const std::vector<uint8_t> original = readFile(builtFile("ZelkLumPei.efi"));
  // e_lfanew, then the PE32 optional header after the signature and the COFF header.
  const size_t opt = u32At(original, 0x3C) + 4 + 20;
  const uint32_t relocations = u32At(original, opt + 96 + 5 * 8);  // the base relocation directory's address
  struct Fault {
    const char* name;
    std::vector<uint8_t> image;
    std::string problem;
  };
  const std::vector<Fault> faults = {
      {"SizeOfImageOneGiB", withField(original, opt + 56, 0x40000000, 4), "SizeOfImage 0x40000000 lies far beyond the end"},
      // The image is ready to execute in place: its relocation table lies at
      // the file offset equal to its address. Its first site moved to 0x3C,
      // e_lfanew, with the block's page 0.
      {"RelocationSiteInTheHeaders", withField(original, relocations + 8, 0x303C, 2),
       "base relocation at 0x3c lies outside the sections"},
  };
  TempDir dir;
  const std::string block = dir.file("block.bin");
  ASSERT_EQ(runZelk({"pack", sourceDir() + "/examples/sample-block.json", "-o", block}).status, 0);
  ASSERT_EQ(u32At(original, relocations), 0u) << "the fixture expects the first relocation block at page 0";
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    const std::string image = dir.write("bad.efi", f.image);
    struct Run {
      std::vector<std::string> args;
      int status;
      std::string message;
    };
    const std::vector<Run> runs = {
        {{"call", block, "GetValueById", "11", "--image", image}, 2, "zelk: cannot load the module image " + image},
        {{"te", image, "-o", dir.file("o.te")}, 1, "zelk: " + image + ": not a usable PE32 image: "},
        {{"ffs", image, "-o", dir.file("o.ffs")}, 1, "zelk: " + image + ": not a usable PE32 or TE image: "},
    };
    for (const Run& r : runs) {
      SCOPED_TRACE(r.args[0]);
      RunResult got = runZelk(r.args);
      EXPECT_EQ(got.status, r.status) << got.out;
      EXPECT_THAT(got.err, HasSubstr(r.message));
      EXPECT_THAT(got.err, HasSubstr(f.problem));
      EXPECT_EQ(countLines(got.err), 1u) << got.err;
      EXPECT_THAT(dir.names(), ::testing::UnorderedElementsAre("block.bin", "bad.efi")) << "nothing written";
    }
  }
}

}  // namespace
}  // namespace zelktooltest
