// PE32 to TE conversion and the reading of TE images, on a small PE32 file
// that is ready to execute in place.
#include "host/format/TeImage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>

#include "host/format/PeImage.h"
#include "tests/format/Pe32Fixture.h"
#include "tests/support/CaseName.h"

namespace zelkformat {
namespace {

using zelktest::PrintTo;  // cases print as their names
using fixtures::XipPe;


te::Header headerOf(const std::vector<uint8_t>& file) {
  te::Header h;
  // Copied, not cast, because the vector holds plain bytes and no header object. The file must
  // have at least the header's 40 bytes.
  std::memcpy(&h, file.data(), sizeof h);
  return h;
}

TEST(TeConversion, HeaderFieldsAndLayout) {
  XipPe f;
  const std::vector<uint8_t> out = convertToTe(PeImage(f.bytes));
  // The 0x138 bytes before the section table go and 40 of TE header come: 0x800 - 0x138 + 0x28 =
  // 0x6F0.
  ASSERT_EQ(out.size(), 0x800u - XipPe::kSections + 40);
  const te::Header h = headerOf(out);
  EXPECT_EQ(h.signature, 0x5A56);
  EXPECT_EQ(out[0], 'V');
  EXPECT_EQ(out[1], 'Z');
  EXPECT_EQ(h.machine, pe::kMachineI386);
  EXPECT_EQ(h.numberOfSections, 3);
  EXPECT_EQ(h.subsystem, 11);
  EXPECT_EQ(h.strippedSize, 0x138);
  // Addresses are carried over as they are, not lowered by the bytes removed; a reader has to
  // subtract 0x110 to find them in the file.
  EXPECT_EQ(h.addressOfEntryPoint, 0x210u);
  EXPECT_EQ(h.baseOfCode, 0x200u);
  EXPECT_EQ(h.imageBase, uint64_t{XipPe::kBase});
  EXPECT_EQ(h.baseRelocation.rva, 0x600u);
  EXPECT_EQ(h.baseRelocation.size, 0x10u);
  EXPECT_EQ(h.debug.rva, 0u);
  EXPECT_EQ(h.debug.size, 0u);
  // The section table right after the header, unchanged; then every byte
  // that followed it, each at its address less 0x110.
  EXPECT_EQ(0, std::memcmp(out.data() + 40, f.bytes.data() + XipPe::kSections, 3 * 40));
  for (uint32_t rva = XipPe::kSections; rva < 0x800; ++rva) {
    // The byte at 0x400, for example, is out[0x2F0]. An assertion, as a wrong shift would
    // otherwise report failures for byte after byte.
    ASSERT_EQ(out[rva - XipPe::kFileStart], f.bytes[rva]) << "address " << rva;
  }
}

TEST(TeConversion, ReadBackLoadsAndRebasesLikeThePe32Image) {
  XipPe f;
  const PeImage pe(f.bytes);
  const PeImage te(convertToTe(pe));
  ASSERT_TRUE(te.isTe());
  EXPECT_FALSE(pe.isTe());
  // The TE header ends where the stripped bytes did: StrippedSize 0x138 less its 40 bytes gives
  // 0x110, the address of file offset 0.
  EXPECT_EQ(te.fileStartRva(), 0x110u);
  EXPECT_EQ(te.entryRva(), pe.entryRva());
  EXPECT_EQ(te.preferredBase(), pe.preferredBase());
  EXPECT_EQ(te.sizeOfImage(), 0x610u);  // TE records no SizeOfImage: the end of .reloc's 0x10 bytes
  EXPECT_EQ(te.sectionAlignment(), 0x200u);
  EXPECT_EQ(te.relocations(), pe.relocations());
  ASSERT_EQ(te.sections().size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(te.sections()[i].rva, pe.sections()[i].rva);
    EXPECT_EQ(te.sections()[i].fileOffset + 0x110, pe.sections()[i].rva);
  }

  const uint32_t base = 0x00FF0000;
  const auto a = pe.loadedAt(base), b = te.loadedAt(base);
  ASSERT_EQ(b.size(), 0x610u);
  // The comparison starts at the first section, 0x200, because the headers below it differ by
  // design, and stops with the shorter TE image.
  EXPECT_TRUE(std::equal(b.begin() + 0x200, b.end(), a.begin() + 0x200));
  uint32_t pointer;
  std::memcpy(&pointer, b.data() + 0x400, 4);
  EXPECT_EQ(pointer, base + 0x210);
  // The TE header sits where the stripped headers ended, less its own size.
  EXPECT_EQ(b[0x110], 'V');

  // Prepared for a new base in the file: ImageBase (all 64 bits) and the
  // two sites change, nothing else.
  const std::vector<uint8_t> original = convertToTe(pe);
  const std::vector<uint8_t> moved = te.rebasedFile(base);
  EXPECT_EQ(headerOf(moved).imageBase, uint64_t{base});
  size_t changed = 0;
  for (size_t i = 0; i < moved.size(); ++i) changed += moved[i] != original[i];
  uint32_t site;
  std::memcpy(&site, moved.data() + 0x408 - 0x110, 4);
  EXPECT_EQ(site, base + 0x404);
  // An upper bound, since a byte may keep its value by chance. ImageBase is 8 bytes wide, but its
  // high half is zero before and after, so at most 4 of them change.
  EXPECT_LE(changed, 4u + 4u + 4u);  // ImageBase, two pointers
  const PeImage again(moved);
  EXPECT_EQ(again.preferredBase(), base);
  // Loading at the new preferred base adds nothing, so this shows that the sites written in the
  // file equal those te relocates in memory.
  const auto c = again.loadedAt(base);
  EXPECT_TRUE(std::equal(b.begin() + 0x200, b.end(), c.begin() + 0x200));
}

TEST(TeConversion, DebugEntryFileOffsetMovesWithTheBytes) {
  XipPe f;
  f.addDebug();
  const std::vector<uint8_t> out = convertToTe(PeImage(f.bytes));
  const te::Header h = headerOf(out);
  EXPECT_EQ(h.debug.rva, 0x420u);
  EXPECT_EQ(h.debug.size, 28u);
  uint32_t raw, address;
  std::memcpy(&raw, out.data() + 0x420 - 0x110 + 24, 4);
  std::memcpy(&address, out.data() + 0x420 - 0x110 + 20, 4);
  // The two fields of the entry part ways: the file offset of the data, at 24, drops to 0x440 -
  // 0x110 = 0x330, while its address, at 20, stays 0x440.
  EXPECT_EQ(raw, 0x440u - 0x110);
  EXPECT_EQ(address, 0x440u);
}

struct Refused {
  const char* name;
  std::function<void(XipPe&)> change;
  const char* reason;
};

class TeConversionRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(TeConversionRefuses, WithTheReason) {
  XipPe f;
  GetParam().change(f);
  // Parsed outside the try block, so a change that already breaks the PE32 file ends as a failed
  // test and not as a refusal.
  const PeImage image(f.bytes);
  try {
    convertToTe(image);
    FAIL() << "converted";
  } catch (const TeError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().reason), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Images, TeConversionRefuses,
    ::testing::Values(
        Refused{"NotReadyForExecuteInPlace",
                [](XipPe& f) {
                  f.section(2).virtualAddress = 0x700;
                  // The relocation table would still be looked for at 0x600, which the moved
                  // section no longer covers, and the PE32 parser would refuse the file before the
                  // conversion saw it.
                  f.dir(pe::kDirBaseRelocation) = {0, 0};
                },
                "section .reloc lies at file offset 0x600 but address 0x700"},
        Refused{"ImportDirectory", [](XipPe& f) { f.dir(pe::kDirImport) = {0x440, 0x14}; },
                "data directory 1 (import) is in use"},
        Refused{"ExportDirectory", [](XipPe& f) { f.dir(0) = {0x440, 0x28}; }, "data directory 0 (export)"},
        Refused{"CertificateDirectory", [](XipPe& f) { f.dir(4) = {0x800, 0x10}; }, "(certificate)"},
        Refused{"SubsystemAboveByte", [](XipPe& f) { f.opt().subsystem = 0x100; }, "subsystem 256"},
        Refused{"EntryInStrippedHeaders", [](XipPe& f) { f.opt().addressOfEntryPoint = 0x100; },
                "entry point 0x100 lies in the headers"},
        Refused{"BaseOfCodeInStrippedHeaders", [](XipPe& f) { f.opt().baseOfCode = 0x40; }, "base of code 0x40"},
        Refused{"DebugDataInStrippedHeaders",
                [](XipPe& f) {
                  f.addDebug();
                  // The file offset of the debug data, at 24 in the entry at 0x420. It now points
                  // into the 0x138 bytes removed, and lowering 0x80 by 0x110 would go below zero.
                  f.u32(0x420 + 24) = 0x80;
                },
                "debug data at file offset 0x80"},
        // What the TE reader would refuse or misread.
        Refused{"MachineAArch64", [](XipPe& f) { f.coff().machine = 0xAA64; },
                "the image is for machine 0xaa64; a TE image is made of an IA-32 (0x14c) or an X64 (0x8664) image"},
        Refused{"Pe32ForX64", [](XipPe& f) { f.coff().machine = pe::kMachineX64; },
                "a PE32 image for X64 (0x8664), whose TE image would be read as PE32+"},
        Refused{"EntryInTheKeptSectionTable", [](XipPe& f) { f.opt().addressOfEntryPoint = 0x1A0; },
                "the entry point 0x1a0 lies in the headers that TE strips or keeps (before 0x1b0)"},
        Refused{"EntryPastTheLastSection", [](XipPe& f) { f.opt().addressOfEntryPoint = 0x700; },
                "the entry point 0x700 lies past the end 0x610 of the last section, where a TE image ends"},
        Refused{"RelocationSiteInZeroFill",
                [](XipPe& f) {
                  // Makes room for .reloc, which now ends at 0x900; its raw bytes end at 0x800, so
                  // 0x880 has memory but no byte in the file.
                  f.opt().sizeOfImage = 0x1000;
                  f.section(2).virtualSize = 0x300;  // .reloc: 0x200 bytes from the file, 0x100 of zero fill
                  f.u16(0x60A) = 0x3480;             // the site at 0x880
                },
                "the relocation site 0x880 lies in a section's zero fill"},
        Refused{"DebugDirectoryOutsideSections",
                [](XipPe& f) {
                  f.addDebug();
                  f.dir(pe::kDirDebug).rva = 0x1F0;
                },
                "debug directory at 0x1f0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TeConversion, RefusesATeImage) {
  XipPe f;
  const PeImage te(convertToTe(PeImage(f.bytes)));
  EXPECT_THROW(convertToTe(te), TeError);
}

struct BadTe {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> damage;
  const char* message;
};

class TeReadingRejects : public ::testing::TestWithParam<BadTe> {};

TEST_P(TeReadingRejects, WithTheProblemNamed) {
  XipPe f;
  // Starts from a good conversion, so the offsets in the cases count from the TE header: 40 bytes
  // of header, then 40 for each section entry, then the rest at its address less 0x110.
  std::vector<uint8_t> te = convertToTe(PeImage(f.bytes));
  GetParam().damage(te);
  try {
    PeImage image(te);
    FAIL() << "accepted";
  } catch (const PeError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

// Makes a damage function that overwrites width bytes at offset with the low bytes of value, on a
// little-endian host. The arguments are captured by value because the function runs after this
// call has returned; offset + width must lie within the file.
auto field = [](size_t offset, uint64_t value, size_t width) {
  return [=](std::vector<uint8_t>& b) { std::memcpy(b.data() + offset, &value, width); };
};

INSTANTIATE_TEST_SUITE_P(
    Files, TeReadingRejects,
    ::testing::Values(
        BadTe{"ShorterThanHeader", [](std::vector<uint8_t>& b) { b.resize(39); }, "needs 40 bytes"},
        BadTe{"StrippedSizeBelowHeader", field(6, 39, 2), "StrippedSize 0x27"},
        BadTe{"SectionTablePastEnd", field(4, 0xFF, 1), "TE section table (255 entries)"},
        BadTe{"RawDataInStrippedHeaders", field(40 + 20, 0x100, 4), "lies in the headers that TE stripped"},
        BadTe{"RawDataPastEnd", field(40 + 2 * 40 + 16, 0x201, 4), "raw data of section .reloc"},
        BadTe{"ImageBaseBeyond4GiB", field(16, uint64_t{1} << 32, 8), "beyond 4 GiB"},
        BadTe{"EntryInHeaders", field(8, 0x120, 4), "entry point 0x120"},
        BadTe{"RelocationOutsideImage", field(0x608 - 0x110, 0x3FFF, 2), "base relocation"},
        // The relocation block's page moved to 0: sites in the headers TE
        // stripped (0x100) and in the TE header it keeps (0x118).
        BadTe{"RelocationInTheStrippedHeaders",
              [](std::vector<uint8_t>& b) {
                // The page field of the relocation block, at file offset 0x4F0. With page 0 an
                // entry's low 12 bits are the whole address: 0x3100 is type 3 at 0x100.
                field(0x600 - 0x110, 0, 4)(b);
                field(0x608 - 0x110, 0x3100, 2)(b);
              },
              "base relocation at 0x100 lies outside the sections"},
        BadTe{"RelocationInTheTeHeader",
              [](std::vector<uint8_t>& b) {
                field(0x600 - 0x110, 0, 4)(b);
                // 0x118 falls between the TE header's start 0x110 and its end 0x138: the bytes are
                // in the file, but a site there would rewrite the header, so a section is
                // required.
                field(0x608 - 0x110, 0x3118, 2)(b);
              },
              "base relocation at 0x118 lies outside the sections"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelkformat
