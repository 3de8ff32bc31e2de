// The image reader that call, te and ffs share, on the module's own images
// with a field changed: a SizeOfImage far beyond its sections, a relocation
// site in its headers or in its relocation table. Each command refuses the
// image, naming the problem (and the kind of image it takes), and writes
// nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/tool/ToolRunner.h"

namespace zelktooltest {
namespace {

std::string lowerHex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(ImageLimits, CallTeAndFfsRefuseAnImageTheReaderRefuses) {
  const std::vector<uint8_t> original = readFile(builtFile("ZelkLumPei.efi"));
  const std::vector<uint8_t> x64 = readFile(builtFile("ZelkLumPeiX64.efi"));
  // e_lfanew, then the PE32 optional header after the signature and the COFF header.
  const size_t opt = u32At(original, 0x3C) + 4 + 20;
  const uint32_t relocations = u32At(original, opt + 96 + 5 * 8);  // the base relocation directory's address
  const uint32_t relocationBytes = u32At(original, opt + 96 + 5 * 8 + 4);
  // The table's one block made 12 bytes shorter, and a block of its own in
  // those 12 bytes: one HIGHLOW site, at that block's own first field.
  const uint32_t selfSite = relocations + relocationBytes - 12;
  std::vector<uint8_t> selfRelocating = withField(original, relocations + 4, relocationBytes - 12, 4);
  selfRelocating = withField(selfRelocating, selfSite, selfSite & ~0xFFFu, 4);
  selfRelocating = withField(selfRelocating, selfSite + 4, 12, 4);
  selfRelocating = withField(selfRelocating, selfSite + 8, 0x3000 | (selfSite & 0xFFF), 4);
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
      {"RelocationSiteInTheRelocationTable", selfRelocating,
       "lies in the base relocation directory at 0x" + lowerHex(relocations)},
      {"Pe32PlusSizeOfImageOneGiB", withField(x64, u32At(x64, 0x3C) + 4 + 20 + 56, 0x40000000, 4),
       "SizeOfImage 0x40000000 lies far beyond the end"},
  };
  TempDir dir;
  const std::string block = dir.file("block.bin");
  ASSERT_EQ(runZelk({"pack", sourceDir() + "/examples/sample-block.json", "-o", block}).status, 0);
  ASSERT_EQ(u32At(original, relocations), 0u) << "the fixture expects the first relocation block at page 0";
  ASSERT_EQ(u32At(original, relocations + 4), relocationBytes) << "the fixture expects one block";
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
        {{"te", image, "-o", dir.file("o.te")}, 1, "zelk: " + image + ": not a usable PE32 or PE32+ image: "},
        {{"ffs", image, "-o", dir.file("o.ffs")}, 1, "zelk: " + image + ": not a usable PE32, PE32+ or TE image: "},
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
