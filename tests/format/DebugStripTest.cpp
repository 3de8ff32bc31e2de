// The image of a debug link without its DWARF sections, on a small PE32 file
// laid out as lld-link lays out a /DEBUG link: the loadable sections, then
// the .debug_* sections named through the COFF string table, then the table.
#include "host/format/DebugStrip.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <tuple>
#include <utility>

#include "host/format/Bytes.h"
#include "host/format/PeImage.h"
#include "host/format/TeImage.h"
#include "tests/format/Pe32Fixture.h"
#include "tests/support/CaseName.h"

namespace zelkformat {
namespace {

using zelktest::PrintTo;  // cases print as their names
using fixtures::Pe32File;

// .text, .rdata (with a debug directory of one entry at 0x420, its data at
// 0x440), .reloc, then .debug_info and .debug_line (recorded as "/4" and
// "/16"), each section at the file offset equal to its address, and the
// string table at 0xC00.
struct DebugLink : fixtures::Pe32File {
  static constexpr uint32_t kStrings = 0xC00;
  DebugLink() : Pe32File(0x210, 0xC00) {
    bytes.resize(kStrings + 28, 0);
    coff().numberOfSections = 5;
    coff().pointerToSymbolTable = kStrings;
    coff().numberOfSymbols = 0;
    opt().baseOfCode = 0x200;
    opt().sectionAlignment = 0x200;
    opt().fileAlignment = 0x200;
    opt().sizeOfInitializedData = 0x800;
    setSection(0, ".text", 0x200, 0x20, 0x200, 0x60000020);
    setSection(1, ".rdata", 0x400, 0x60, 0x400, 0x40000040);
    setSection(2, ".reloc", 0x600, 0x10, 0x600, 0x42000040);
    setSection(3, "/4", 0x800, 0x200, 0x800, 0x42000040);
    setSection(4, "/16", 0xA00, 0x200, 0xA00, 0x42000040);
    bytes[0x210] = 0xC3;
    u32(0x400) = kBase + 0x210;
    setRelocations(0x600, 0x400);
    dir(pe::kDirDebug) = {0x420, te::kDebugEntrySize};
    u32(0x420 + 16) = 0x10;   // SizeOfData
    u32(0x420 + 20) = 0x440;  // AddressOfRawData
    u32(0x420 + 24) = 0x440;  // PointerToRawData
    std::memset(bytes.data() + 0x800, 0xD1, 0x400);
    u32(kStrings) = 28;
    std::memcpy(bytes.data() + kStrings + 4, ".debug_info\0.debug_line\0", 24);
  }
};

TEST(DebugStrip, NamesComeFromTheStringTable) {
  DebugLink f;
  EXPECT_EQ(longSectionNames(PeImage(f.bytes)),
            (std::vector<std::string>{".text", ".rdata", ".reloc", ".debug_info", ".debug_line"}));
  // A name whose offset lies outside the table stays as recorded.
  std::strncpy(f.section(4).name, "/40", 8);
  EXPECT_EQ(longSectionNames(PeImage(f.bytes))[4], "/40");
}

TEST(DebugStrip, KeepsEveryLoadableByteInPlace) {
  DebugLink f;
  const std::vector<uint8_t> out = withoutDebugSections(PeImage(f.bytes));
  ASSERT_EQ(out.size(), 0x800u);
  // Sections and their data unchanged, at the same offsets.
  EXPECT_EQ(0, std::memcmp(out.data() + 0x200, f.bytes.data() + 0x200, 0x600));
  DebugLink expected;
  expected.coff().numberOfSections = 3;
  expected.coff().pointerToSymbolTable = 0;
  expected.opt().sizeOfImage = 0x800;
  expected.opt().sizeOfInitializedData = 0x400;
  std::memset(&expected.section(3), 0, 2 * sizeof(pe::SectionHeader));
  expected.bytes.resize(0x800);
  EXPECT_EQ(out, expected.bytes);
  // Still an image that executes in place: it parses, and TE takes it with its debug entry.
  const PeImage image(out);
  EXPECT_EQ(image.sections().size(), 3u);
  EXPECT_EQ(image.relocations(), (std::vector<uint32_t>{0x400, 0x408}));
  EXPECT_EQ(readTeHeader(convertToTe(image)).debug.rva, 0x420u);
}

// The debug entry made a CodeView entry: "RSDS", a GUID of `guidByte`, age 1,
// the name "A"; the link's stamps set to `stamp`.
void makeCodeView(DebugLink& f, uint8_t guidByte, uint32_t stamp) {
  f.u32(0x420 + 12) = 2;     // IMAGE_DEBUG_TYPE_CODEVIEW
  f.u32(0x420 + 16) = 0x1A;  // SizeOfData
  f.u32(0x440) = 0x53445352;
  std::memset(f.bytes.data() + 0x444, guidByte, 16);
  f.u32(0x454) = 1;
  f.bytes[0x458] = 'A';
  f.bytes[0x459] = 0;
  f.coff().timeDateStamp = stamp;
  f.u32(0x420 + 4) = stamp;
}

std::pair<std::vector<uint8_t>, std::vector<uint8_t>> stamped(DebugLink& f) {
  std::vector<uint8_t> symbols = f.bytes;
  std::vector<uint8_t> image = withoutDebugSections(PeImage(symbols));
  stampFromContents(image, symbols);
  return {image, symbols};
}

TEST(DebugStrip, StampsComeFromTheImageAlone) {
  // Two links that differ in the linker's stamps and in their DWARF bytes.
  DebugLink a, b;
  makeCodeView(a, 0x11, 0x12345678);
  makeCodeView(b, 0x22, 0x9ABCDEF0);
  std::memset(b.bytes.data() + 0x800, 0xD2, 0x100);
  const auto [imageA, symbolsA] = stamped(a);
  const auto [imageB, symbolsB] = stamped(b);
  EXPECT_EQ(imageA, imageB);
  const uint32_t stamp = static_cast<uint32_t>(getLe(imageA.data() + Pe32File::kLfanew + 4 + 4, 4));
  EXPECT_NE(stamp, 0x12345678u);
  // The symbols file carries the image's stamps, and the rest of the link unchanged.
  for (const auto& [image, symbols, link] : {std::tuple{imageA, symbolsA, a.bytes}, std::tuple{imageB, symbolsB, b.bytes}}) {
    EXPECT_EQ(withoutDebugSections(PeImage(symbols)), image);
    EXPECT_EQ(std::vector<uint8_t>(symbols.begin() + 0x800, symbols.end()),
              std::vector<uint8_t>(link.begin() + 0x800, link.end()));
  }
  EXPECT_EQ(0, std::memcmp(imageA.data() + 0x420 + 4, &stamp, 4));
  EXPECT_NE(imageA[0x444], 0x11);
  // A changed byte of code changes them.
  DebugLink c;
  makeCodeView(c, 0x11, 0x12345678);
  c.bytes[0x211] = 0x90;
  const auto [imageC, symbolsC] = stamped(c);
  EXPECT_NE(std::vector<uint8_t>(imageC.begin() + 0x444, imageC.begin() + 0x454),
            std::vector<uint8_t>(imageA.begin() + 0x444, imageA.begin() + 0x454));
}

TEST(DebugStrip, StampsNeedACodeViewEntry) {
  DebugLink f;
  try {
    stamped(f);
    FAIL() << "stamped";
  } catch (const PeError& e) {
    EXPECT_STREQ(e.what(), "the image has no CodeView debug entry");
  }
}

struct Refusal {
  const char* name;
  std::function<void(DebugLink&)> change;
  const char* message;
};

class DebugStripRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(DebugStripRefuses, WithTheReason) {
  DebugLink f;
  GetParam().change(f);
  try {
    PeImage image(f.bytes);
    withoutDebugSections(image);
    FAIL() << "not refused";
  } catch (const PeError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DebugStripRefuses,
    ::testing::Values(
        Refusal{"NoDebugSection", [](DebugLink& f) { f.coff().numberOfSections = 3; }, "no .debug_* section"},
        Refusal{"LoadableAfterDebug", [](DebugLink& f) { std::strncpy(f.section(4).name, ".extra", 8); },
                "section .extra follows the debug section .debug_info"},
        Refusal{"DirectoryInRemovedSection", [](DebugLink& f) { f.dir(pe::kDirDebug).rva = 0x820; },
                "data directory 6 (debug) at 0x820 reaches past the kept sections' end 0x800"},
        Refusal{"CertificateAppended", [](DebugLink& f) { f.dir(4) = {0xB00, 0x10}; },
                "data directory 4 (certificate)"},
        Refusal{"DebugDataInRemovedSection", [](DebugLink& f) { f.u32(0x420 + 24) = 0x900; },
                "debug directory entry 0 has its data at file offset 0x900, past the kept sections"},
        Refusal{"TeImage", [](DebugLink& f) { f.coff().numberOfSections = 3; f.bytes = convertToTe(PeImage(f.bytes)); },
                "a TE image"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelkformat
