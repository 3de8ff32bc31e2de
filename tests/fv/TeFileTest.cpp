// The module's TE image in a firmware file and in a volume: the TE section,
// the alignment of the base it implies, and the rebase by `zelk fv insert`,
// checked against the PE32 image loaded at the same base.
#include <gtest/gtest.h>

#include "host/format/PeImage.h"
#include "host/format/TeImage.h"
#include "host/fv/Ffs.h"
#include "host/fv/Fv.h"
#include "host/fv/FvInsert.h"
#include "host/fv/FvQueries.h"
#include "tests/format/Pe32Fixture.h"
#include "tests/fv/Synthetic.h"
#include "tests/support/CaseName.h"
#include "tests/support/Harness.h"

namespace {

using zelktest::PrintTo;  // cases print as their names
using namespace fwtest;

const Guid kTeFile = guid("5E0A1C2D-3B4F-4A6E-9D8C-7B6A5F4E3D2C");
const Guid kPeFile = guid("5E0A1C2D-3B4F-4A6E-9D8C-7B6A5F4E3D2D");

TEST(TeFile, HoldsTheTeImageWhereItsBaseKeepsTheImageAlignment) {
  const zelkformat::PeImage& te = zelktest::moduleTeImage();
  ASSERT_TRUE(te.isTe());
  const uint32_t start = te.fileStartRva();
  EXPECT_EQ(start, zelktest::moduleImage().sectionTableOffset() - 40) << "StrippedSize is the section table's offset";
  const uint32_t alignment = zelkfw::imageSectionAlignment(te);
  Bytes f = zelkfw::buildPeimFile(te, {kTeFile, "ZelkLumPei", {}});
  std::optional<uint64_t> body = sectionBody(f, 0, 0x12);
  ASSERT_TRUE(body);
  EXPECT_FALSE(sectionBody(f, 0, 0x10)) << "no PE32 section";
  EXPECT_EQ(Bytes(f.begin() + *body, f.begin() + *body + te.file().size()), te.file());
  // Data starts at a multiple of the file's alignment (16, the least a file
  // can state that holds the image's); the base, `start` bytes before the
  // body, falls on a multiple of the image's alignment without a pad section.
  EXPECT_EQ(f[19] & 0x38, 0x08) << "data aligned to 16";
  EXPECT_EQ((*body - 24 - start) % alignment, 0u);
  EXPECT_FALSE(sectionBody(f, 0, 0x19)) << "no pad section";
}

// The alignment a TE image's base needs, from its layout alone: the pads
// the linker left show it, the section addresses bound it.
struct TeAlignmentCase {
  const char* name;
  // .text and .rdata: address (= file offset), bytes used, raw bytes; .reloc
  // stays at 0x600 with 0x10 of 0x200 raw bytes, unless relocUsed is given.
  uint32_t textRva, textUsed, textRaw, rdataRva, rdataUsed, rdataRaw;
  uint32_t relocUsed, relocRaw;
  uint32_t expected;
};

class TeAlignment : public testing::TestWithParam<TeAlignmentCase> {};

TEST_P(TeAlignment, IsTheLeastThatHoldsEveryPadWithinTheAddresses) {
  const TeAlignmentCase& c = GetParam();
  zelkformat::fixtures::XipPe pe;
  pe.opt().sizeOfHeaders = 0x1B0;  // the end of the section table
  auto place = [&](unsigned i, uint32_t rva, uint32_t used, uint32_t raw) {
    pe.section(i).virtualAddress = rva;
    pe.section(i).pointerToRawData = rva;
    pe.section(i).virtualSize = used;
    pe.section(i).sizeOfRawData = raw;
  };
  place(0, c.textRva, c.textUsed, c.textRaw);
  place(1, c.rdataRva, c.rdataUsed, c.rdataRaw);
  place(2, 0x600, c.relocUsed, c.relocRaw);
  const zelkformat::PeImage te(zelkformat::convertToTe(zelkformat::PeImage(pe.bytes)));
  EXPECT_EQ(zelkfw::imageSectionAlignment(te), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    TeFile, TeAlignment,
    testing::Values(
        // Linked with 0x200-byte alignment: pads of up to 0x1F0 bytes.
        TeAlignmentCase{"PadsOfA0x200Link", 0x200, 0x20, 0x200, 0x400, 0x60, 0x200, 0x10, 0x200, 0x200},
        // Addresses all multiples of 16, pads of 1 and 2 bytes: laid out as a
        // 4-byte link lays out (the module's case, whatever the addresses).
        TeAlignmentCase{"PadsBelowFourAtSixteenByteAddresses", 0x1B0, 0x24F, 0x250, 0x400, 0x1FE, 0x200, 0x10, 0x10, 4},
        TeAlignmentCase{"NoPadAtAll", 0x1B0, 0x250, 0x250, 0x400, 0x200, 0x200, 0x10, 0x10, 4},
        // A pad of 7 bytes before .reloc and after .rdata's bytes: 8.
        TeAlignmentCase{"PadOfSevenBytes", 0x1B0, 0x250, 0x250, 0x400, 0x1F9, 0x200, 0x10, 0x10, 8},
        // A pad of 0x50 from the section table to .text: 0x80.
        TeAlignmentCase{"PadAfterTheSectionTable", 0x200, 0x200, 0x200, 0x400, 0x200, 0x200, 0x10, 0x10, 0x80},
        // .rdata at an address that only 2 divides: no more than 2, whatever the pads.
        TeAlignmentCase{"AddressesBoundIt", 0x200, 0x20, 0x1FE, 0x3FE, 0x62, 0x202, 0x10, 0x200, 2}),
    zelktest::CaseName());

// The module's TE image needs what its PE32 image was linked with.
TEST(TeFile, ModuleTeImageNeedsThePe32ImagesAlignment) {
  EXPECT_EQ(zelkfw::imageSectionAlignment(zelktest::moduleTeImage()), zelktest::moduleImage().sectionAlignment());
  EXPECT_EQ(zelkfw::imageSectionAlignment(zelktest::moduleImage()), zelktest::moduleImage().sectionAlignment());
}

TEST(TeFile, InsertPlacesAndRebasesSoEveryByteLiesWhereThePe32ImageWould) {
  Platform p = platform();
  zelkfw::Firmware fw(p.image);
  Bytes teFile = zelkfw::buildPeimFile(zelktest::moduleTeImage(), {kTeFile, "Te", {}});
  Bytes peFile = zelkfw::buildPeimFile(zelktest::moduleImage(), {kPeFile, "Pe", {}});
  zelkfw::InsertResult r = zelkfw::insertPeims(fw, {{"te.ffs", teFile}, {"pe.ffs", peFile}});
  ASSERT_EQ(r.placed.size(), 2u);

  zelkfw::Firmware again(r.image);
  const zelkfw::Volume& pei = *again.volumes()[1];
  EXPECT_EQ(zelkfw::executionBase(pei), kPeiBase) << "the TE image's ImageBase agrees with the volume";
  auto bodyOf = [&](const zelkfw::PlacedFile& placed, uint8_t type) {
    const zelkfw::File* f = nullptr;
    for (const zelkfw::File& x : pei.files) {
      if (x.offset == placed.offset) f = &x;
    }
    EXPECT_NE(f, nullptr);
    Bytes bytes(f->bytes.span().begin(), f->bytes.span().end());
    std::optional<uint64_t> body = sectionBody(bytes, 0, type);
    EXPECT_TRUE(body);
    return std::pair{Bytes(bytes.begin() + *body, bytes.end()), kPeiBase + placed.offset + *body};
  };

  const zelkformat::PeImage& pe = zelktest::moduleImage();
  for (int i = 0; i < 2; ++i) {
    const bool isTe = i == 0;
    auto [body, bodyAddress] = bodyOf(r.placed[i], isTe ? 0x12 : 0x10);
    const zelkformat::PeImage placed(body);
    ASSERT_EQ(placed.isTe(), isTe);
    const uint64_t base = r.placed[i].imageAddress;
    EXPECT_EQ(base % pe.sectionAlignment(), 0u);
    EXPECT_EQ(bodyAddress - base, isTe ? uint64_t{0x148} : 0u) << "TE: StrippedSize - 40 before its header";
    EXPECT_EQ(placed.preferredBase(), base);
    // Executing in place: the byte at address base + rva of the volume is
    // the byte the PE32 image holds at rva when loaded at base.
    const Bytes loaded = pe.loadedAt(static_cast<uint32_t>(base));
    for (const zelkformat::PeSection& s : pe.sections()) {
      for (uint32_t rva = s.rva; rva < s.rva + s.fileBacked(); ++rva) {
        ASSERT_EQ(body[base + rva - bodyAddress], loaded[rva]) << (isTe ? "TE" : "PE32") << " address " << rva;
      }
    }
  }
}

TEST(TeFile, InsertRefusesATeBodyWhoseBaseWouldBeMisaligned) {
  // A TE image of 0x200-byte sections (the module's need only 4 bytes, which
  // every section boundary keeps). Shift its TE section by 4 bytes with a
  // larger raw pad: the body stays 4-aligned, the base no longer 0x200-aligned.
  const zelkformat::PeImage te(zelkformat::convertToTe(zelkformat::PeImage(zelkformat::fixtures::XipPe().bytes)));
  ASSERT_EQ(te.sectionAlignment(), 0x200u);
  Bytes good = zelkfw::buildPeimFile(te, {kTeFile, "Te", {}});
  std::vector<Bytes> list;
  list.push_back(section(0x1B, {0x06, 0x08}));
  const uint64_t body = *sectionBody(good, 0, 0x12) - 24;  // in the data
  list.push_back(section(0x19, Bytes(body - 4 - 8 - 4 + 4, 0)));
  list.push_back(section(0x12, te.file()));
  Bytes bad = file(kTeFile, 0x06, good[19], sections(list), false);
  ASSERT_EQ(*sectionBody(bad, 0, 0x12), *sectionBody(good, 0, 0x12) + 4);
  Platform p = platform();
  zelkfw::Firmware fw(p.image);
  try {
    zelkfw::insertPeims(fw, {{"bad.ffs", bad}});
    FAIL() << "inserted";
  } catch (const zelkfw::FormatError& e) {
    EXPECT_NE(std::string(e.what()).find("alignment"), std::string::npos) << e.what();
  }
}

TEST(TeFile, RefusesATeImageWhoseBaseNoSectionBoundaryCanAlign) {
  // StrippedSize 0x16E: the image's base lies 0x146 bytes before the TE
  // header, and with sections on 4-byte boundaries no placement makes it a
  // multiple of 4.
  Bytes te = zelktest::moduleTeImage().file();
  put(te, 6, 0x16E, 2);
  // Everything after the section table moves 2 bytes to the back with it.
  const size_t table = 40 + 40 * size_t{te[4]};  // NumberOfSections
  te.insert(te.begin() + table, 2, 0);
  const zelkformat::PeImage odd(te);
  ASSERT_EQ(odd.fileStartRva(), 0x146u);
  try {
    zelkfw::buildPeimFile(odd, {kTeFile, "Te", {}});
    FAIL() << "built";
  } catch (const zelkfw::FormatError& e) {
    EXPECT_NE(std::string(e.what()).find("first byte lies at 0x146 from its base"), std::string::npos) << e.what();
  }
}

}  // namespace
