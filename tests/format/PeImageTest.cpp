// The PE32 image parser on a small synthetic file: headers, sections, base
// relocations, loading and rebasing, and the files it refuses.
#include "host/format/PeImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>

#include "tests/format/Pe32Fixture.h"
#include "tests/support/CaseName.h"

namespace zelkformat {
namespace {

using zelktest::PrintTo;  // cases print as their names

// A small PE32 file: .text at 0x1000, .rdata at 0x2000 holding two pointers
// (relocated), .reloc at 0x3000; preferred base 0x10000.
struct SyntheticPe : fixtures::Pe32File {
  // The file offsets differ from the addresses: .rdata is at 0x400 in the file and at 0x2000 in
  // memory. A test therefore uses file offsets with f.bytes and u32(), and addresses with a loaded
  // image. The 0x200 raw bytes of .rdata exceed its virtual size 0x20, a slack that the loading
  // test uses.
  SyntheticPe() : Pe32File(0x1000, 0x4000) {
    setSection(0, ".text", 0x1000, 0x10, 0x200, 0x60000020);
    setSection(1, ".rdata", 0x2000, 0x20, 0x400, 0x40000040);
    setSection(2, ".reloc", 0x3000, 0x10, 0x600, 0x42000040);
    bytes[0x200] = 0xC3;
    u32(0x400) = kBase + 0x1000;  // rva 0x2000
    u32(0x408) = kBase + 0x2010;  // rva 0x2008
    u32(0x40C) = 0xAABBCCDD;      // not relocated
    // The block lands in .reloc's raw bytes: page address at 0x600, block size 0x10 at 0x604, then
    // 16-bit entries from 0x608. An entry holds its type in the top four bits and the offset in
    // the page below, so 0x3008 is type 3 at 0x2000 + 0x008 = 0x2008. The malformed cases patch
    // these places.
    setRelocations(0x3000, 0x2000);
  }
};

TEST(PeImage, ParsesTheHeadersAndSections) {
  SyntheticPe f;
  const PeImage pe(f.bytes);
  EXPECT_EQ(pe.machine(), 0x14C);
  EXPECT_EQ(pe.subsystem(), 11);
  EXPECT_EQ(pe.entryRva(), 0x1000u);
  EXPECT_EQ(pe.preferredBase(), SyntheticPe::kBase);
  EXPECT_EQ(pe.sizeOfImage(), 0x4000u);
  EXPECT_EQ(pe.sizeOfHeaders(), 0x200u);
  EXPECT_FALSE(pe.hasImports());
  ASSERT_EQ(pe.sections().size(), 3u);
  const auto& r = pe.sections()[1];
  EXPECT_EQ(r.name, ".rdata");
  EXPECT_EQ(r.rva, 0x2000u);
  EXPECT_EQ(r.virtualSize, 0x20u);
  EXPECT_EQ(r.fileOffset, 0x400u);
  EXPECT_EQ(r.rawSize, 0x200u);
  EXPECT_EQ(r.characteristics, 0x40000040u);
  EXPECT_TRUE(pe.sections()[0].executable());
  EXPECT_FALSE(r.executable());
  // The result points into the image's own section list, so it is good as long as pe is; an
  // unknown name yields null.
  EXPECT_EQ(pe.section(".reloc"), &pe.sections()[2]);
  EXPECT_EQ(pe.section(".data"), nullptr);
  // The sites come out as addresses, not file offsets, in the order of the block's entries; the
  // two unused entries that fill the 0x10-byte block add none.
  EXPECT_EQ(pe.relocations(), (std::vector<uint32_t>{0x2000, 0x2008}));
}

TEST(PeImage, ImportDirectoryIsReported) {
  SyntheticPe f;
  // The constructor writes no import table at 0x2010, so the answer rests on the directory entry
  // alone.
  f.dir(pe::kDirImport) = {0x2010, 0x14};
  EXPECT_TRUE(PeImage(f.bytes).hasImports());
}

TEST(PeImage, LoadedAtPlacesSectionsAndAppliesRelocations) {
  SyntheticPe f;
  const PeImage pe(f.bytes);
  const uint32_t base = 0x00800000;
  const auto mem = pe.loadedAt(base);
  ASSERT_EQ(mem.size(), 0x4000u);
  auto word = [&](size_t rva) {
    uint32_t v;
    std::memcpy(&v, mem.data() + rva, 4);
    return v;
  };
  // The headers are copied as they stand: ImageBase in memory keeps the file's value even when the
  // image is loaded elsewhere.
  EXPECT_TRUE(std::equal(mem.begin(), mem.begin() + 0x200, f.bytes.begin()));
  EXPECT_EQ(mem[0x1000], 0xC3);
  // The stored pointer 0x11000 grows by the distance from the preferred base: 0x11000 + (0x800000
  // - 0x10000) = 0x801000.
  EXPECT_EQ(word(0x2000), base + 0x1000);
  EXPECT_EQ(word(0x2008), base + 0x2010);
  EXPECT_EQ(word(0x200C), 0xAABBCCDDu);
  // Only VirtualSize bytes of a section come from the file; the rest is zero.
  f.u32(0x420) = 0x11111111;  // raw byte past .rdata's VirtualSize 0x20
  // File offset 0x420 is .rdata's start 0x400 plus 0x20, so a copy of the full raw size would put
  // 0x11 here. The image is parsed anew because f.bytes has changed.
  EXPECT_EQ(PeImage(f.bytes).loadedAt(base)[0x2020], 0);
  EXPECT_EQ(std::count(mem.begin() + 0x1010, mem.begin() + 0x2000, 0), 0x1000 - 0x10);
}

TEST(PeImage, LoadedAtPreferredBaseChangesNothing) {
  SyntheticPe f;
  const auto mem = PeImage(f.bytes).loadedAt(SyntheticPe::kBase);
  EXPECT_TRUE(std::equal(mem.begin() + 0x2000, mem.begin() + 0x2020, f.bytes.begin() + 0x400));
}

TEST(PeImage, RebasedFilePatchesOnlyTheSitesAndImageBase) {
  SyntheticPe f;
  const PeImage pe(f.bytes);
  const uint32_t newBase = 0xFFF00000;
  const auto out = pe.rebasedFile(newBase);
  ASSERT_EQ(out.size(), f.bytes.size());
  std::vector<size_t> changed;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] != f.bytes[i]) changed.push_back(i);
  }
  uint32_t v;
  std::memcpy(&v, out.data() + 0x400, 4);
  EXPECT_EQ(v, newBase + 0x1000);
  std::memcpy(&v, out.data() + 0x408, 4);
  EXPECT_EQ(v, newBase + 0x2010);
  std::memcpy(&v, out.data() + pe.imageBaseFieldOffset(), 4);
  EXPECT_EQ(v, newBase);
  // This loop limits what may change and does not demand that each of these bytes does; the values
  // were checked above. A rewritten header checksum, for one, would fail here.
  for (size_t i : changed) {
    const bool site = (i >= 0x400 && i < 0x404) || (i >= 0x408 && i < 0x40C);
    const bool field = i >= pe.imageBaseFieldOffset() && i < pe.imageBaseFieldOffset() + 4;
    EXPECT_TRUE(site || field) << "byte " << i << " changed";
  }
  // The rebased file is a valid image that loads to the same memory anywhere
  // (the headers' ImageBase field apart).
  const PeImage again(out);
  EXPECT_EQ(again.preferredBase(), newBase);
  // The second base is the first file's own, so pe adds nothing while again must go down, which
  // works by wrapping: 0xFFF01000 + (0x10000 - 0xFFF00000) is 0x11000 modulo 2^32.
  for (uint32_t base : {0x00800000u, 0x00010000u}) {
    auto a = again.loadedAt(base), b = pe.loadedAt(base);
    // The headers are loaded verbatim and the two files differ in ImageBase, so the field is
    // blanked in both. The file offset serves as a memory offset because the headers load at
    // address 0 of the image.
    std::memset(a.data() + pe.imageBaseFieldOffset(), 0, 4);
    std::memset(b.data() + pe.imageBaseFieldOffset(), 0, 4);
    EXPECT_EQ(a, b) << std::hex << base;
  }
}

TEST(PeImage, RelocationInZeroFillCannotBeRebasedInTheFile) {
  SyntheticPe f;
  f.section(1).virtualSize = 0x300;  // .rdata memory larger than its 0x200 raw bytes
  f.u16(0x60A) = 0x3250;             // site at 0x2250, past the raw data
  const PeImage pe(f.bytes);
  uint32_t v;
  std::memcpy(&v, pe.loadedAt(0x800000).data() + 0x2250, 4);
  EXPECT_EQ(v, 0x800000u - SyntheticPe::kBase);  // zero fill plus the delta
  try {
    // Loading succeeds because memory has a word at 0x2250; the file has none, as .rdata's raw
    // data ends at 0x2200, so writing a rebased file must fail and name the site.
    pe.rebasedFile(0x800000);
    FAIL() << "no exception";
  } catch (const PeError& e) {
    EXPECT_NE(std::string(e.what()).find("0x2250"), std::string::npos) << e.what();
  }
}

struct Malformed {
  const char* name;
  std::function<void(SyntheticPe&)> damage;
  const char* message;
};

class PeImageRejects : public ::testing::TestWithParam<Malformed> {};

TEST_P(PeImageRejects, WithTheProblemNamed) {
  SyntheticPe f;
  GetParam().damage(f);
  try {
    PeImage pe(f.bytes);
    FAIL() << "accepted";
  } catch (const PeError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, PeImageRejects,
    ::testing::Values(
        Malformed{"Empty", [](SyntheticPe& f) { f.bytes.clear(); }, "DOS header"},
        Malformed{"ShorterThanDosHeader", [](SyntheticPe& f) { f.bytes.resize(63); }, "DOS header"},
        Malformed{"NoMz", [](SyntheticPe& f) { f.bytes[0] = 'X'; }, "MZ"},
        Malformed{"LfanewPastEnd", [](SyntheticPe& f) { f.at<pe::DosHeader>(0).newHeaderOffset = 0x7FE; },
                  "PE signature"},
        Malformed{"LfanewHuge", [](SyntheticPe& f) { f.at<pe::DosHeader>(0).newHeaderOffset = 0xFFFFFFFE; },
                  "PE signature"},
        Malformed{"NoPeSignature", [](SyntheticPe& f) { f.bytes[SyntheticPe::kLfanew] = 'N'; }, "no PE signature"},
        Malformed{"UnknownMagic", [](SyntheticPe& f) { f.opt().magic = 0x107; }, "neither PE32 (0x10b) nor PE32+"},
        // A PE32+ optional header has 112 fixed bytes before its directories.
        Malformed{"Pe32PlusOptionalHeaderTooSmall",
                  [](SyntheticPe& f) {
                    f.opt().magic = 0x20B;
                    f.coff().sizeOfOptionalHeader = 111;
                  },
                  "optional header too small"},
        Malformed{"OptionalHeaderTooSmall", [](SyntheticPe& f) { f.coff().sizeOfOptionalHeader = 95; },
                  "optional header too small"},
        Malformed{"TooManyDirectories", [](SyntheticPe& f) { f.opt().numberOfRvaAndSizes = 17; },
                  "data directories"},
        Malformed{"DirectoriesCountHuge", [](SyntheticPe& f) { f.opt().numberOfRvaAndSizes = 0xFFFFFFFF; },
                  "data directories"},
        Malformed{"SectionTablePastEnd", [](SyntheticPe& f) { f.coff().numberOfSections = 0xFFFF; },
                  "section table"},
        Malformed{"SizeOfHeadersPastFile", [](SyntheticPe& f) { f.opt().sizeOfHeaders = 0x801; }, "SizeOfHeaders"},
        Malformed{"SizeOfHeadersPastImage",
                  [](SyntheticPe& f) {
                    f.opt().sizeOfImage = 0x100;
                    f.opt().addressOfEntryPoint = 0;
                  },
                  "SizeOfHeaders"},
        Malformed{"RawDataPastEnd", [](SyntheticPe& f) { f.section(2).sizeOfRawData = 0x201; },
                  "raw data of section .reloc"},
        Malformed{"RawPointerWraps",
                  [](SyntheticPe& f) { f.section(0).pointerToRawData = 0xFFFFFF00; },
                  "raw data of section .text"},
        Malformed{"SectionPastSizeOfImage", [](SyntheticPe& f) { f.section(2).virtualSize = 0x1001; },
                  "section .reloc at 0x3000 lies outside SizeOfImage"},
        Malformed{"SectionRvaWraps",
                  [](SyntheticPe& f) {
                    f.section(2).virtualAddress = 0xFFFFFFF0;
                    f.section(2).virtualSize = 0x20;
                  },
                  "lies outside SizeOfImage"},
        Malformed{"SectionsOverlap", [](SyntheticPe& f) { f.section(1).virtualAddress = 0x1008; }, "overlaps"},
        Malformed{"EntryOutsideImage", [](SyntheticPe& f) { f.opt().addressOfEntryPoint = 0x4000; }, "entry point"},
        Malformed{"RelocationTypeDir64", [](SyntheticPe& f) { f.u16(0x60A) = 0xA008; },
                  "unsupported base relocation type 10 at 0x2008"},
        Malformed{"RelocationTypeLow", [](SyntheticPe& f) { f.u16(0x608) = 0x2000; },
                  "unsupported base relocation type 2"},
        Malformed{"RelocationBlockTooSmall", [](SyntheticPe& f) { f.u32(0x604) = 4; }, "has size 0x4"},
        Malformed{"RelocationBlockPastDirectory", [](SyntheticPe& f) { f.u32(0x604) = 0x18; }, "has size 0x18"},
        Malformed{"RelocationBlockOddSize",
                  [](SyntheticPe& f) {
                    f.u32(0x604) = 0x0F;
                    f.dir(pe::kDirBaseRelocation).size = 0x0F;
                  },
                  "odd size"},
        Malformed{"RelocationDirectoryTruncated",
                  [](SyntheticPe& f) {
                    f.section(2).virtualSize = 0x14;
                    f.dir(pe::kDirBaseRelocation).size = 0x14;
                  },
                  "truncated"},
        Malformed{"RelocationSiteOutsideImage",
                  [](SyntheticPe& f) {
                    f.u32(0x600) = 0x3000;
                    f.u16(0x608) = 0x3FFE;  // 0x3FFE + 4 > SizeOfImage 0x4000
                  },
                  "base relocation at 0x3ffe lies outside the sections"},
        // Sites that lie in the image but in no section: preparing the image
        // for an address would rewrite its headers (e_lfanew at 0x3C) or
        // bytes nothing loads.
        Malformed{"RelocationSiteInTheHeaders",
                  [](SyntheticPe& f) {
                    f.u32(0x600) = 0;
                    f.u16(0x608) = 0x303C;
                  },
                  "base relocation at 0x3c lies outside the sections"},
        Malformed{"RelocationSiteBetweenSections", [](SyntheticPe& f) { f.u16(0x608) = 0x3800; },
                  "base relocation at 0x2800 lies outside the sections"},
        Malformed{"RelocationSitePastTheLastSection",
                  [](SyntheticPe& f) {
                    f.u32(0x600) = 0x3000;
                    f.u16(0x608) = 0x3010;  // .reloc ends at 0x3010; SizeOfImage is 0x4000
                  },
                  "base relocation at 0x3010 lies outside the sections"},
        // Sites in the relocation table itself (0x3000, 0x10 bytes): a
        // rebase would rewrite the table it reads.
        Malformed{"RelocationSiteAtTheTablesStart",
                  [](SyntheticPe& f) {
                    f.u32(0x600) = 0x3000;
                    f.u16(0x608) = 0x3000;
                  },
                  "base relocation at 0x3000 lies in the base relocation directory at 0x3000 (0x10 bytes)"},
        Malformed{"RelocationSiteOnTheTablesLastBytes",
                  [](SyntheticPe& f) {
                    f.u32(0x600) = 0x3000;
                    f.u16(0x608) = 0x300C;
                  },
                  "base relocation at 0x300c lies in the base relocation directory at 0x3000 (0x10 bytes)"},
        Malformed{"RelocationSiteStraddlesASectionEnd", [](SyntheticPe& f) { f.u16(0x60A) = 0x301E; },
                  "base relocation at 0x201e lies outside the sections"},
        Malformed{"SizeOfImageOneGiB", [](SyntheticPe& f) { f.opt().sizeOfImage = 0x40000000; },
                  "SizeOfImage 0x40000000 lies far beyond the end 0x3010 of the headers and sections (at most 0x5000)"},
        Malformed{"RelocationDirectoryNotInFile", [](SyntheticPe& f) { f.dir(pe::kDirBaseRelocation).rva = 0x3FF8; },
                  "not backed by the file"},
        Malformed{"RelocationDirectorySizeHuge",
                  [](SyntheticPe& f) { f.dir(pe::kDirBaseRelocation).size = 0xFFFFFFF8; },
                  "not backed by the file"}),
    [](const auto& info) { return std::string(info.param.name); });

// SizeOfImage may pass the end of the sections (.reloc ends at 0x3010), rounded
// up to the section alignment, by one unit of it: SectionAlignment when it is a
// power of two from 4 KiB to 2 MiB, else 4 KiB.
TEST(PeImage, SizeOfImageMayPassTheAlignedSectionsByOneUnit) {
  struct Case {
    uint32_t sectionAlignment;
    uint32_t sizeOfImage;
    bool accepted;
  };
  // The sections end at 0x3010. A unit of 4 KiB allows 0x4000 + 0x1000 = 0x5000, 64 KiB allows
  // 0x10000 + 0x10000 = 0x20000 and 2 MiB allows 0x400000. The alignments 0, 0x200, 0x3000 and
  // 0x400000 fall back to 4 KiB, as too small, no power of two or too large.
  const Case cases[] = {
      {0, 0x5000, true},          {0, 0x5001, false},           {0x200, 0x5000, true},
      {0x200, 0x5001, false},     {0x1000, 0x5000, true},       {0x1000, 0x5001, false},
      {0x10000, 0x20000, true},   {0x10000, 0x20001, false},    {0x200000, 0x400000, true},
      {0x200000, 0x400001, false}, {0x400000, 0x5000, true},    {0x400000, 0x800000, false},
      {0x3000, 0x5000, true},     {0x3000, 0x6000, false},
  };
  for (const Case& c : cases) {
    SyntheticPe f;
    f.opt().sectionAlignment = c.sectionAlignment;
    f.opt().sizeOfImage = c.sizeOfImage;
    bool accepted = true;
    try {
      EXPECT_EQ(PeImage(f.bytes).sizeOfImage(), c.sizeOfImage);
    } catch (const PeError& e) {
      accepted = false;
      // Ties the refusal to this limit, so that a case refused for another reason fails.
      EXPECT_NE(std::string(e.what()).find("lies far beyond"), std::string::npos) << e.what();
    }
    EXPECT_EQ(accepted, c.accepted) << std::hex << c.sectionAlignment << " " << c.sizeOfImage;
  }
}

TEST(PeImage, FromFileNamesAMissingFile) {
  try {
    // A file that cannot be opened is reported as a PeError like a malformed one, with the path in
    // the text.
    PeImage::fromFile("/nonexistent/image.efi");
    FAIL() << "no exception";
  } catch (const PeError& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/image.efi"), std::string::npos);
  }
}

}  // namespace
}  // namespace zelkformat
