// The firmware file that `zelk ffs` makes of a PE32 image, the alignment
// codes, dependency expressions, GUID text and the reading of damaged files.
#include <gtest/gtest.h>

#include <span>

#include "host/format/PeImage.h"
#include "host/fv/Ffs.h"
#include "tests/fv/Synthetic.h"
#include "tests/support/Harness.h"

namespace {

using namespace fwtest;
using zelkfw::FormatError;

// Builds PEIM files from the shared module image and checks their bytes against offsets and codes
// written out here, so that the builder is not judged by the library's own reader. walk cuts a
// file's data into sections and body returns what one of them holds; the layout and dependency
// tests read files through this pair. The two refusal tests send damaged copies of a good input
// through expectRefused, each with its own reader. The remaining tests pin the alignment codes and
// the GUID text with fixed tables.
struct WalkedSection {
  uint64_t at;  // of the header, from the file's data
  uint8_t type;
  uint32_t size;
};

// The sections of a file's data, walked here by hand.
std::vector<WalkedSection> walk(const Bytes& f) {
  std::vector<WalkedSection> out;
  uint64_t end = le(f, 20, 3);
  // At least a 4-byte header must fit before the end. Both bounds count from the file's first
  // byte, since its size field includes the 24-byte header.
  for (uint64_t at = 24; at + 4 <= end;) {
    uint32_t size = le(f, at, 3);
    EXPECT_GE(size, 4u);
    // EXPECT_GE only records the failure. A size of 0 would leave the offset where it is and loop
    // forever.
    if (size < 4) break;
    out.push_back({at - 24, f[at + 3], size});
    // The next header starts on a multiple of 4: a 6-byte section at 24 ends at 30, so the walk
    // goes on at 32.
    at = (at + size + 3) / 4 * 4;
  }
  return out;
}

Bytes body(const Bytes& f, const WalkedSection& s) {
  // Adds back the 24 bytes that walk subtracted, then skips the 4-byte section header. The longer
  // header of an extended size is not handled.
  return Bytes(f.begin() + 24 + s.at + 4, f.begin() + 24 + s.at + s.size);
}

// A field of a good file overwritten: `width` bytes at `at` set to `value`;
// `message` is what the refusal must say.
struct Damage {
  const char* what;
  size_t at;
  unsigned width;
  uint32_t value;
  const char* message;
};

// Each damage applied to `good` on its own: `read` must refuse the result
// with a FormatError naming the damage's message.
template <class Read>
void expectRefused(const Bytes& good, std::span<const Damage> cases, Read read) {
  for (const Damage& c : cases) {
    // A fresh copy for each case, so damages never add up.
    Bytes bad = good;
    // put takes the value before the width, the reverse of the field order in Damage.
    put(bad, c.at, c.value, c.width);
    try {
      read(bad);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const FormatError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
    } catch (const zelkformat::PeError& e) {
      // A PeError means the case did not reach the check it was written for, so it is a failure
      // and not a refusal.
      ADD_FAILURE() << c.what << ": the PE parser refused it before the check: " << e.what();
    }
  }
}

TEST(PeimFile, WrapsTheModuleImageWithChecksumsStateAndAlignedImage) {
  const zelkformat::PeImage& image = zelktest::moduleImage();
  Guid name = zelkfw::kZelkLumPeiFileGuid;
  Bytes f = zelkfw::buildPeimFile(image, {name, "ZelkLumPei", {}});

  ASSERT_GE(f.size(), 24u);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 16), Bytes(name.bytes.begin(), name.bytes.end()));
  EXPECT_EQ(f[18], 0x06) << "type PEIM";
  EXPECT_EQ(f[19], 0x40 | 0x08) << "data checksum present, data aligned to 16 (the smallest code >= 4)";
  EXPECT_EQ(le(f, 20, 3), f.size());
  EXPECT_EQ(f[23], 0x07) << "header constructed, header valid, data valid (erase polarity 0)";
  // The header sums to zero with the state and the data checksum taken as 0.
  EXPECT_EQ(static_cast<uint8_t>(sum8(f, 0, 24) - f[17] - f[23]), 0);
  // Data bytes that sum to 0x30 need a stored checksum of 0xD0; the cast drops the carry out of 8
  // bits.
  EXPECT_EQ(static_cast<uint8_t>(sum8(f, 24, f.size() - 24) + f[17]), 0);

  std::vector<WalkedSection> s = walk(f);
  // Every section starts on 4 bytes, as the image's alignment asks: no raw pad.
  ASSERT_EQ(s.size(), 3u) << "depex, PE32, user interface";
  EXPECT_EQ(s[0].type, 0x1B);
  EXPECT_EQ(body(f, s[0]), (Bytes{0x06, 0x08})) << "TRUE END";
  EXPECT_EQ(s[1].type, 0x10);
  EXPECT_EQ((s[1].at + 4) % image.sectionAlignment(), 0u) << "the image starts at a multiple of its section alignment";
  EXPECT_EQ(body(f, s[1]), image.file());
  EXPECT_EQ(s[2].type, 0x15);
  Bytes ui;
  // Two bytes for each character, low byte first, then a two-byte terminator: 10 characters give
  // 22 bytes.
  for (char c : std::string("ZelkLumPei")) ui.insert(ui.end(), {static_cast<uint8_t>(c), 0});
  ui.insert(ui.end(), {0, 0});
  EXPECT_EQ(body(f, s[2]), ui);
}

TEST(PeimFile, DependencyExpressionNamesEveryPpiJoinedByAnd) {
  Guid a = guid("8663E771-52F6-49FB-B345-DB93965E6CAB");
  Guid b = guid("7D725C4F-2A1D-4ADC-8F21-91E8AB9D9360");
  struct Case {
    std::vector<Guid> ppis;
    Bytes expected;
    std::string text;
  };
  Bytes one = {0x02};
  one.insert(one.end(), a.bytes.begin(), a.bytes.end());
  one.push_back(0x08);
  Bytes two = {0x02};
  two.insert(two.end(), a.bytes.begin(), a.bytes.end());
  two.push_back(0x02);
  two.insert(two.end(), b.bytes.begin(), b.bytes.end());
  // The operators are postfix: two pushes, one AND, then END, which closes the expression but does
  // not show in the text.
  two.insert(two.end(), {0x03, 0x08});
  const Case cases[] = {
      {{}, {0x06, 0x08}, "TRUE"},
      {{a}, one, "PUSH " + a.text()},
      {{a, b}, two, "PUSH " + a.text() + " PUSH " + b.text() + " AND"},
  };
  for (const Case& c : cases) {
    Bytes f = zelkfw::buildPeimFile(zelktest::moduleImage(), {zelkfw::kZelkLumPeiFileGuid, "M", c.ppis});
    std::vector<WalkedSection> s = walk(f);
    ASSERT_FALSE(s.empty());
    ASSERT_EQ(s[0].type, 0x1B);
    EXPECT_EQ(body(f, s[0]), c.expected) << c.text;
    EXPECT_EQ(zelkfw::describeDepex(zelkfw::View(c.expected)), c.text);
    ASSERT_EQ(s[1].type, 0x10) << c.text;
    // Expressions of 2, 18 and 36 bytes make sections of 6, 22 and 40, so the PE32 body starts at
    // 12, 28 and 44.
    EXPECT_EQ((s[1].at + 4) % zelktest::moduleImage().sectionAlignment(), 0u)
        << "the PE32 body stays aligned whatever the depex length: " << c.text;
  }
}

TEST(PeimFile, RefusesImagesThatCannotExecuteInPlace) {
  const Bytes good = zelktest::moduleImage().file();
  const uint32_t pe = le(good, 0x3C, 4);
  // The optional header follows the 4-byte signature and the 20-byte COFF header.
  const size_t opt = pe + 24;
  // The section table starts where the optional header ends; its size is a COFF field, so it is
  // read and not assumed.
  const size_t firstSection = opt + le(good, pe + 20, 2);
  const Damage cases[] = {
      {"machine arm", pe + 4, 2, 0x01C4, "neither IA-32 (0x14c) nor X64 (0x8664)"},
      {"machine x64 in a PE32 image", pe + 4, 2, 0x8664, "a PE32 image for X64 (0x8664), which takes PE32+"},
      {"no base relocations", opt + 96 + 5 * 8 + 4, 4, 0, "no base relocations"},
      {"section alignment 48", opt + 32, 4, 48, "power of two"},
      {"first section's file offset moved", firstSection + 20, 4, le(good, firstSection + 20, 4) + 0x20,
       "cannot execute in place"},
  };
  // The image is parsed again from the damaged bytes, so a case must get past PeImage before
  // buildPeimFile can refuse it.
  expectRefused(good, cases, [](const Bytes& bad) {
    zelkformat::PeImage image(bad);
    zelkfw::buildPeimFile(image, {zelkfw::kZelkLumPeiFileGuid, "M", {}});
  });
}

TEST(Alignment, CodesAreTheSmallestThatHoldTheRequestAndReadBack) {
  const std::pair<uint32_t, uint8_t> cases[] = {
      {1, 0x00},      {2, 0x08},       {16, 0x08},      {17, 0x10},      {32, 0x10},      {128, 0x10},
      {129, 0x18},    {512, 0x18},     {1024, 0x20},    {4096, 0x28},    {32768, 0x30},   {65536, 0x38},
      {65537, 0x02},  {128 << 10, 0x02}, {256 << 10, 0x0A}, {1 << 20, 0x1A}, {16 << 20, 0x3A},
  };
  for (auto [request, code] : cases) {
    std::optional<uint8_t> got = zelkfw::alignmentAttributes(request);
    ASSERT_TRUE(got) << request;
    EXPECT_EQ(*got, code) << request;
    // Reading the code back must give at least the request: 17 becomes code 2, which means 128.
    EXPECT_GE(zelkfw::fileDataAlignment(*got), request);
  }
  // One byte more than the largest alignment has no code, and the result is empty rather than
  // rounded down.
  EXPECT_FALSE(zelkfw::alignmentAttributes((16 << 20) + 1));
  const uint32_t all[16] = {1,         16,        128,       512,      1024,     4096,     32768,    65536,
                            128 << 10, 256 << 10, 512 << 10, 1 << 20, 2 << 20, 4 << 20, 8 << 20, 16 << 20};
  for (unsigned i = 0; i < 16; ++i) {
    // The low three bits of the code go to bits 3 to 5 and the fourth to bit 1: code 9 is 0x08 |
    // 0x02 = 0x0A, or 256 KiB.
    uint8_t attributes = static_cast<uint8_t>((i % 8) << 3 | (i >= 8 ? 0x02 : 0));
    EXPECT_EQ(zelkfw::fileDataAlignment(attributes), all[i]) << "code " << i;
  }
}

TEST(GuidText, ParsesAndPrintsTheStoredByteOrder) {
  Guid g = guid("{8c8ce578-8a3d-4f1c-9935-896185c32dd3}");
  // The first three groups are stored low byte first, the last two as written: 8C8CE578 becomes 78
  // E5 8C 8C, while 9935 stays 99 35.
  EXPECT_EQ(g.bytes, (std::array<uint8_t, 16>{0x78, 0xE5, 0x8C, 0x8C, 0x3D, 0x8A, 0x1C, 0x4F, 0x99, 0x35, 0x89,
                                               0x61, 0x85, 0xC3, 0x2D, 0xD3}));
  EXPECT_EQ(g.text(), "8C8CE578-8A3D-4F1C-9935-896185C32DD3");
  for (const char* bad : {"", "8C8CE578-8A3D-4F1C-9935-896185C32DD", "8C8CE578-8A3D-4F1C-9935+896185C32DD3",
                          "8C8CE578-8A3D-4F1C-9935-896185C32DDG", "{8C8CE578-8A3D-4F1C-9935-896185C32DD3",
                          "8C8CE5788A3D4F1C9935896185C32DD3"}) {
    EXPECT_FALSE(Guid::parse(bad)) << bad;
  }
}

TEST(FileReading, DamagedHeadersAndSectionsAreRefusedWithAMessage) {
  const Bytes good = file(guid("11111111-2222-3333-4444-555555555555"), 0x06, 0,
                          sections({section(0x1B, {0x06, 0x08}), section(0x19, Bytes(20, 1))}), false);
  // Offset 20 is the file's size field and 24 the first section's. A section size of 0xFFFFFF
  // moves the real size to the four bytes after the type, which begin 06 08 here and so give at
  // least 0x806, more than the file has.
  const Damage cases[] = {
      {"file size past the buffer", 20, 3, static_cast<uint32_t>(good.size() + 8), "runs past the end"},
      {"file size below its header", 20, 3, 23, "less than its header"},
      {"section size past the file", 24, 3, 0x100, "runs past the end"},
      {"section size below its header", 24, 3, 3, "less than its header"},
      {"large-section size past the file", 24, 3, 0xFFFFFF, "runs past the end"},
  };
  expectRefused(good, cases, [](const Bytes& bad) {
    zelkfw::View v(bad);
    zelkfw::FileHeader h = zelkfw::readFileHeader(v, 0, false);
    zelkfw::walkSections(v.sub(h.headerSize, h.dataSize(), "data"));
  });
  zelkfw::View v(good);
  zelkfw::FileHeader h = zelkfw::readFileHeader(v, 0, false);
  EXPECT_TRUE(zelkfw::headerChecksumOk(v, h));
  EXPECT_TRUE(zelkfw::dataChecksumOk(v, h));
  Bytes flipped = good;
  // Byte 30 is the first one after the 6-byte dependency section at 24, so the data checksum has
  // to cover more than the section's own bytes.
  flipped[30] ^= 1;
  EXPECT_FALSE(zelkfw::dataChecksumOk(zelkfw::View(flipped), h));
  flipped = good;
  // The attributes byte is part of the header sum. Reading the header still succeeds, because the
  // checksum is a separate question to ask.
  flipped[19] ^= 0x08;
  EXPECT_FALSE(zelkfw::headerChecksumOk(zelkfw::View(flipped), zelkfw::readFileHeader(zelkfw::View(flipped), 0, false)));
}

}  // namespace
