// Volumes: listing through encapsulations, and putting PEIMs into the PEIM
// volume with every size, checksum and address fixed up the chain.
#include <gtest/gtest.h>
#include <lzma.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "host/format/PeImage.h"
#include "host/fv/Fv.h"
#include "host/fv/FvInsert.h"
#include "host/fv/FvQueries.h"
#include "tests/fv/Synthetic.h"
#include "tests/support/Harness.h"

namespace {

using namespace fwtest;
using zelkfw::FormatError;

// Lays out synthetic volumes, inserts PEIMs built from the shared module image and checks the
// result twice: byte by byte at known offsets, and by parsing the new image again with Firmware.
// An insertion starts from a parsed Firmware, picks the PEIM volume and returns a new image, so
// the tests can compare it with the input they kept. Refusals are checked through the text of the
// FormatError. The last tests do the same on an installed platform firmware and skip themselves
// where it is absent.
const Guid kNewA = guid("AAAAAAAA-0000-4000-8000-00000000000A");
const Guid kNewB = guid("BBBBBBBB-0000-4000-8000-00000000000B");

// The file comes out in the form for erase polarity 0, with state 0x07. An insertion into a volume
// of polarity 1 has to turn that into 0xF8.
Bytes newPeim(const Guid& name, const std::string& ui = "NewPeim") {
  return zelkfw::buildPeimFile(zelktest::moduleImage(), {name, ui, {}});
}

// The bytes of the file at `at` of a volume, by its 24-bit size.
Bytes fileAt(const Bytes& volume, uint64_t at) {
  // The size at offset 20 includes the 24-byte header, so the copy is the whole file without the
  // padding up to the next one.
  return Bytes(volume.begin() + at, volume.begin() + at + le(volume, at + 20, 3));
}

// The LZMA section of the synthetic platform's outer file, expanded by liblzma's .lzma decoder.
Bytes expandOuter(const Bytes& image, uint64_t* sizeField = nullptr) {
  uint64_t file = 0x60;
  uint64_t section = file + 24;
  uint32_t size = le(image, section, 3);
  // The stream begins 0x18 bytes into the section: a 4-byte header, a 16-byte GUID, and two 16-bit
  // fields for the data offset and the attributes.
  Bytes stream(image.begin() + section + 0x18, image.begin() + section + size);
  // A .lzma header has one properties byte and a 4-byte dictionary size, then the 64-bit expanded
  // size at offset 5. The high half is widened before the shift, since shifting a 32-bit value by
  // 32 is undefined.
  if (sizeField) *sizeField = le(stream, 5, 4) | uint64_t{le(stream, 9, 4)} << 32;
  return zelkfw::lzmaDecompress(zelkfw::View(stream));
}

TEST(VolumeList, FindsVolumesInsideLzmaAndFvImageSectionsWithTheirFiles) {
  Platform p = platform();
  zelkfw::Firmware fw(p.image);
  // The order matters to the tests below: the outer volume is 0, and the volumes found inside it
  // follow as 1 and 2.
  ASSERT_EQ(fw.volumes().size(), 3u);
  const zelkfw::Volume& outer = *fw.volumes()[0];
  const zelkfw::Volume& pei = *fw.volumes()[1];
  const zelkfw::Volume& dxe = *fw.volumes()[2];
  EXPECT_EQ(outer.length(), 0x40000u);
  EXPECT_EQ(pei.length(), 0x10000u);
  // The offset counts within the expanded data the volume lies in, not within the image.
  EXPECT_EQ(pei.offset, 0u);
  EXPECT_EQ(pei.name->text(), "A0A0A0A0-0000-4000-8000-000000000001");
  EXPECT_EQ(dxe.name->text(), "A0A0A0A0-0000-4000-8000-000000000002");
  EXPECT_NE(pei.where.find("LZMA"), std::string::npos) << pei.where;
  EXPECT_TRUE(pei.erasePolarity());
  EXPECT_EQ(pei.alignment(), 128u);
  ASSERT_EQ(pei.files.size(), 2u) << "a pad file, then the PEIM";
  EXPECT_EQ(pei.files[0].header.type, 0xF0);
  EXPECT_EQ(pei.files[1].offset, p.peimOffset);
  EXPECT_EQ(pei.files[1].header.type, 0x06);
  EXPECT_EQ(pei.files[1].uiName, "ExistingPeim");
  EXPECT_TRUE(pei.files[1].checksumsOk);
  // Free space starts at the next multiple of 8 after the last file: one that ends at 0x1235
  // leaves it at 0x1238.
  EXPECT_EQ(pei.freeOffset, (p.peimOffset + pei.files[1].header.size + 7) / 8 * 8);
  EXPECT_EQ(zelkfw::executionBase(pei), kPeiBase);
  // Addresses are compared, so this has to be the listed volume itself and not an equal one. The
  // other inner volume holds only a FREEFORM file, which leaves one candidate.
  EXPECT_EQ(&zelkfw::peimVolume(fw, std::nullopt), &pei);
  ASSERT_EQ(dxe.files.size(), 1u);
  EXPECT_EQ(dxe.files[0].header.type, 0x02);
}

// Each file type as a walk takes it: the name fv list shows, whether its
// data is opened as a section list (its USER_INTERFACE section then names
// it), and whether a second file of its name repeats the first.
TEST(VolumeList, EachFileTypeIsShownOpenedAndNamedByItsType) {
  struct Case {
    uint8_t type;
    const char* shown;
    bool opened;
    bool named;
  };
  const Case cases[] = {
      {0x01, "RAW", false, true},
      {0x02, "FREEFORM", true, true},
      {0x06, "PEIM", true, true},
      {0x0B, "FIRMWARE_VOLUME_IMAGE", true, true},
      {0x0C, "COMBINED_MM_DXE", true, true},
      {0x0D, "MM_CORE", true, true},
      {0x0E, "MM_STANDALONE", true, true},
      {0x0F, "MM_CORE_STANDALONE", true, true},
      {0x10, "TYPE_0x10", false, true},
      {0xC0, "TYPE_0xC0", false, true},
      {0xF0, "PAD", false, false},
  };
  const Guid name = guid("12345678-0000-4000-8000-0000000000C5");
  const Bytes data = sections({section(0x15, {'U', 0, 'i', 0, 0, 0})});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    const Bytes f = file(name, c.type, 0, data, true);
    zelkfw::Firmware fw(volume(0x1000, true, 3, guid("A0A0A0A0-0000-4000-8000-0000000000C5"), {{f, 8}, {f, 8}}));
    ASSERT_TRUE(fw.faults().empty()) << fw.faultText();
    const zelkfw::Volume& v = *fw.volumes()[0];
    ASSERT_EQ(v.files.size(), 2u);
    EXPECT_EQ(zelkfw::fileTypeName(v.files[0].header.type), c.shown);
    EXPECT_EQ(v.files[0].holdsSections, c.opened);
    EXPECT_EQ(v.files[0].sections.size(), c.opened ? 1u : 0u);
    EXPECT_EQ(v.files[0].uiName, c.opened ? "Ui" : "");
    const zelkfw::FileNames names = zelkfw::fileNames(v);
    EXPECT_EQ(names.find(name), c.named ? &v.files[0] : nullptr);
    ASSERT_EQ(names.repeats.size(), c.named ? 1u : 0u);
    if (c.named) EXPECT_EQ(names.repeats[0].file, &v.files[1]);
  }
}

TEST(VolumeInsert, PlacesAlignedFilesBehindPadFilesRebasesAndRecompresses) {
  Platform p = platform();
  zelkfw::Firmware fw(p.image);
  // Taken before the insertion, as the point up to which the volume must stay the same and from
  // which the new files are walked.
  const uint64_t freeBefore = fw.volumes()[1]->freeOffset;
  zelkfw::InsertResult r = zelkfw::insertPeims(fw, {{"a.ffs", newPeim(kNewA, "First")}, {"b.ffs", newPeim(kNewB)}});
  ASSERT_EQ(r.volume, 1);
  EXPECT_EQ(r.executionBase, kPeiBase);
  ASSERT_EQ(r.placed.size(), 2u);
  ASSERT_EQ(r.image.size(), p.image.size());

  uint64_t sizeField = 0;
  Bytes inner = expandOuter(r.image, &sizeField);
  EXPECT_EQ(sizeField, inner.size()) << "the LZMA header carries the exact size";
  ASSERT_EQ(inner.size(), p.inner.size()) << "the PEI volume keeps its length, nothing after it moves";
  Bytes pei(inner.begin() + p.peiVolumeInInner, inner.begin() + p.peiVolumeInInner + 0x10000);
  // The volume header lies in this range too, so the insertion may not touch it either.
  EXPECT_TRUE(std::equal(pei.begin(), pei.begin() + freeBefore, p.peiVolume.begin())) << "what was there stays";
  EXPECT_TRUE(std::equal(inner.begin() + p.peiVolumeInInner + 0x10000, inner.end(),
                         p.inner.begin() + p.peiVolumeInInner + 0x10000))
      << "the second volume is untouched";

  // Walk the PEI volume from the old free space: pad files close every gap.
  uint64_t at = freeBefore;
  const Guid* names[] = {&kNewA, &kNewB};
  for (int i = 0; i < 2; ++i) {
    const zelkfw::PlacedFile& placed = r.placed[i];
    // A padBefore of 0 means that the file could start right at the free offset and no pad file
    // was written.
    if (placed.padBefore) {
      // The pad has to end exactly where the file starts, because a reader finds the next file
      // only through the size of the one before it.
      EXPECT_EQ(placed.offset - at, placed.padBefore);
      Bytes pad = fileAt(pei, at);
      EXPECT_EQ(pad[18], 0xF0);
      EXPECT_EQ(pad.size(), placed.padBefore);
      EXPECT_EQ(static_cast<uint8_t>(sum8(pad, 0, 24) - pad[17] - pad[23]), 0);
      // 0xF8 is 0x07 with every bit inverted, as in a volume whose erased bytes are 0xFF.
      EXPECT_EQ(pad[23], 0xF8);
      at += pad.size();
    }
    ASSERT_EQ(at, placed.offset) << "file " << i << " starts where the previous one (or its pad) ends";
    // The alignment applies to the data behind the 24-byte header, so the file itself starts 24
    // bytes before a multiple of 16, for example at 0x1008.
    EXPECT_EQ((placed.offset + 24) % 16, 0u) << "data aligned as the file asks";
    Bytes f = fileAt(pei, at);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 16), Bytes(names[i]->bytes.begin(), names[i]->bytes.end()));
    EXPECT_EQ(static_cast<uint8_t>(sum8(f, 0, 24) - f[17] - f[23]), 0) << "header checksum";
    // Relocating the image changes bytes of the data, so the checksum the file came with would no
    // longer hold.
    EXPECT_EQ(static_cast<uint8_t>(sum8(f, 24, f.size() - 24) + f[17]), 0) << "data checksum after the rebase";
    EXPECT_EQ(f[23], 0xF8) << "state bits inverted for erase polarity 1";
    uint64_t body = *sectionBody(f, 0, 0x10);
    // The image runs in place: its address is the volume's base plus the file's offset plus the
    // offset of the PE32 body in the file.
    uint32_t address = kPeiBase + static_cast<uint32_t>(at + body);
    EXPECT_EQ(placed.imageAddress, address);
    // Relocating the module on its own gives the expected bytes, so that each fixup is compared
    // and not just the header's base.
    Bytes expected = zelktest::moduleImage().rebasedFile(address);
    EXPECT_EQ(Bytes(f.begin() + body, f.begin() + body + expected.size()), expected);
    EXPECT_EQ(zelkformat::PeImage(expected).preferredBase(), address);
    // Moves to the next file boundary: a file of 0x2A5 bytes at 0x1000 ends at 0x12A5 and the next
    // may start at 0x12A8.
    at = (at + f.size() + 7) / 8 * 8;
  }
  // Whatever follows the last file must still read as erased, or a later walk would take it for
  // another file header.
  EXPECT_TRUE(std::all_of(pei.begin() + at, pei.end(), [](uint8_t b) { return b == 0xFF; }));

  // Up the chain: the outer file's size and checksum, erased bytes behind it.
  Bytes outerFile = fileAt(r.image, 0x60);
  EXPECT_EQ(static_cast<uint8_t>(sum8(outerFile, 0, 24) - outerFile[17] - outerFile[23]), 0);
  // This file carries the fixed value instead of a sum over its data, so recompressing the section
  // must leave the byte alone.
  EXPECT_EQ(outerFile[17], 0xAA) << "its fixed data checksum stays";
  EXPECT_EQ(le(outerFile, 24, 3), outerFile.size() - 24) << "the LZMA section fills the file";
  // The compressed data may change its length, so the old tail must be erased. 0x60 is itself a
  // multiple of 8, which is why rounding the size alone is enough.
  EXPECT_TRUE(std::all_of(r.image.begin() + 0x60 + (outerFile.size() + 7) / 8 * 8, r.image.end(),
                          [](uint8_t b) { return b == 0xFF; }));
  zelkfw::Firmware again(r.image);
  // Four files are the old pad, the old PEIM and the two new ones; each pad file the insertion
  // needed adds one more.
  EXPECT_EQ(again.volumes()[1]->files.size(), 4u + (r.placed[0].padBefore ? 1 : 0) + (r.placed[1].padBefore ? 1 : 0));
  EXPECT_EQ(zelkfw::executionBase(*again.volumes()[1]), kPeiBase) << "the new images agree with the old";
}

TEST(VolumeInsert, RebuildsCrc32AndUncompressedWrappersToo) {
  // The PEI volume inside a CRC-32 GUID-defined section, and inside a
  // compression section of type 0; both carry the data as it is.
  Platform p = platform();
  Bytes inner = sections({section(0x17, p.peiVolume)});
  // The fields between the section header and the data: 16 bytes of GUID, 2 of data offset, 2 of
  // attributes and 4 of CRC-32.
  Bytes crcBody(24, 0);
  Guid crc = guid("FC1BCDB0-7D31-49AA-936A-A4600D9DD083");
  std::copy(crc.bytes.begin(), crc.bytes.end(), crcBody.begin());
  // The data offset counts from the start of the section: the 4-byte header and these 24 bytes
  // make 0x1C.
  put(crcBody, 16, 0x1C, 2);
  put(crcBody, 18, 0x02, 2);
  put(crcBody, 20, lzma_crc32(inner.data(), inner.size(), 0), 4);
  crcBody.insert(crcBody.end(), inner.begin(), inner.end());
  // Four bytes of uncompressed length and one of compression type, here 0; behind the 4-byte
  // section header the data starts at 9.
  Bytes plainBody(5, 0);
  put(plainBody, 0, inner.size(), 4);
  plainBody.insert(plainBody.end(), inner.begin(), inner.end());
  struct Case {
    const char* what;
    Bytes section;
    size_t dataAt;  // of the wrapped data in the section
  };
  const Case cases[] = {{"CRC-32", section(0x02, crcBody), 0x1C}, {"compression type 0", section(0x01, plainBody), 9}};
  for (const Case& c : cases) {
    Bytes outerFile = file(guid("33333333-4444-5555-6666-777777777777"), 0x0B, 0, c.section, true);
    Bytes image = volume(0x40000, true, 4, guid("A0A0A0A0-0000-4000-8000-000000000003"), {{outerFile, 8}});
    zelkfw::Firmware fw(image);
    ASSERT_EQ(fw.volumes().size(), 2u) << c.what;
    zelkfw::InsertResult r = zelkfw::insertPeims(fw, {{"a.ffs", newPeim(kNewA)}});
    // Neither wrapper compresses anything, so no section may be reported as recompressed.
    EXPECT_TRUE(r.recompressed.empty());
    Bytes f = fileAt(r.image, 0x60);
    EXPECT_EQ(static_cast<uint8_t>(sum8(f, 0, 24) - f[17] - f[23]), 0) << c.what;
    // Unlike the outer file of the LZMA platform, this one has a real sum over its data, which
    // must follow the change inside.
    EXPECT_EQ(static_cast<uint8_t>(sum8(f, 24, f.size() - 24) + f[17]), 0) << c.what << ": data checksum";
    // The wrapper is the file's only section, so the wrapped data runs to the end of the file.
    Bytes data(f.begin() + 24 + c.dataAt, f.end());
    // Guards the checks below: they would also hold if the insertion had left the old data and its
    // old fields in place.
    EXPECT_NE(data, inner) << c.what << ": the wrapped volume changed";
    if (c.dataAt == 0x1C) {
      // The CRC-32 field is at 48: 24 bytes of file header, 4 of section header, then 20 of GUID,
      // data offset and attributes.
      EXPECT_EQ(le(f, 24 + 4 + 20, 4), lzma_crc32(data.data(), data.size(), 0)) << "the CRC-32 follows the data";
    } else {
      EXPECT_EQ(le(f, 24 + 4, 4), data.size()) << "the uncompressed length follows the data";
    }
    zelkfw::Firmware again(r.image);
    EXPECT_EQ(again.volumes()[1]->files.back().header.name, kNewA) << c.what;
  }
}

TEST(VolumeInsert, RefusesBadInputWithAMessage) {
  Platform p = platform();
  Platform tight = tightPlatform();
  // A valid volume whose only file is FREEFORM, so that the refusal can come only from the missing
  // PEIM.
  Bytes noPeims = volume(0x4000, true, 4, guid("A0A0A0A0-0000-4000-8000-0000000000FF"),
                         {{file(guid("22222222-3333-4444-5555-666666666666"), 0x02, 0, sections({section(0x19, {1})}), true), 8}});
  Bytes good = newPeim(kNewA);
  // The same sections as the good file under another type. Attribute 0x10 asks for 128, so the
  // alignment is no reason to refuse it.
  Bytes freeform = file(kNewA, 0x02, 0x10, Bytes(good.begin() + 24, good.end()), false);
  Bytes badHeader = good;
  // Byte 16 is the header checksum itself; the other header fields stay correct.
  badHeader[16] ^= 1;
  Bytes badData = good;
  // The last byte belongs to the data, so the header checksum still holds and only the data
  // checksum fails.
  badData[good.size() - 1] ^= 1;
  Bytes noPe = file(kNewA, 0x06, 0, sections({section(0x1B, {0x06, 0x08}), section(0x15, {'A', 0, 0, 0})}), false);
  Bytes misaligned = file(kNewA, 0x06, 0x00, Bytes(good.begin() + 24, good.end()), false);  // 1 < 4
  Bytes truncated(good.begin(), good.begin() + good.size() / 2);
  // Carries the name of the PEIM that the platform's PEI volume already has.
  Bytes existing = newPeim(guid("11111111-2222-3333-4444-555555555555"));
  struct Case {
    const char* what;
    // A pointer, so that the cases share the images above without copying them; those must outlive
    // the table.
    const Bytes* image;
    std::vector<zelkfw::InputFile> files;
    const char* message;
  };
  // The name check has two cases because a duplicate can come from the volume or from an earlier
  // file of the same call. Where the message is just a file name, the case asks only that the
  // refusal says which input was at fault.
  const std::vector<Case> cases = {
      {"no volume holds PEIMs", &noPeims, {{"a.ffs", good}}, "no volume of the image holds PEIMs"},
      {"no room", &tight.image, {{"a.ffs", good}}, "no room"},
      {"a FREEFORM file", &p.image, {{"f.ffs", freeform}}, "not a PEIM"},
      {"a PE32 image, not a file", &p.image, {{"m.efi", zelktest::moduleImage().file()}}, "m.efi"},
      {"header checksum", &p.image, {{"h.ffs", badHeader}}, "header checksum"},
      {"data checksum", &p.image, {{"d.ffs", badData}}, "data checksum"},
      {"no image section", &p.image, {{"n.ffs", noPe}}, "no PE32 or TE section"},
      {"data alignment below the image's", &p.image, {{"s.ffs", misaligned}}, "alignment"},
      {"half a file", &p.image, {{"t.ffs", truncated}}, "t.ffs"},
      {"a name the volume has", &p.image, {{"e.ffs", existing}}, "already holds a file named"},
      {"the same name twice", &p.image, {{"a.ffs", good}, {"b.ffs", good}}, "already holds a file named"},
      {"no files", &p.image, {}, "no files"},
  };
  for (const Case& c : cases) {
    try {
      zelkfw::Firmware fw(*c.image);
      zelkfw::insertPeims(fw, c.files);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const FormatError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

// A PEI volume by itself, 0x10000 bytes unless `length` is given: a PEI a
// priori file listing `listed` (with `extra` bytes after the names) unless
// nullopt, then one PEIM prepared for kPeiBase + its offset.
// A volume aligned to 0x80 with, when `listed`, `copies` PEI a priori files
// listing those names (and `extra` bytes more) with the file attributes
// `attributes`, then the PEIM 11111111-... prepared for kPeiBase.
Bytes aprioriVolume(const std::optional<std::vector<Guid>>& listed, size_t extra = 0, uint64_t length = 0x10000,
                    unsigned copies = 1, uint8_t attributes = 0) {
  const Guid existing = guid("11111111-2222-3333-4444-555555555555");
  const Guid name = guid("A0A0A0A0-0000-4000-8000-000000000001");
  std::vector<Placed> files;
  if (listed) {
    Bytes list;
    for (const Guid& g : *listed) list.insert(list.end(), g.bytes.begin(), g.bytes.end());
    list.resize(list.size() + extra, 0);
    for (unsigned i = 0; i < copies; ++i) {
      files.push_back({file(zelkfw::kPeiAprioriFile, 0x02, attributes, sections({section(0x19, list)}), true), 8});
    }
  }
  files.push_back({rebasedPeim(existing, 0, kPeiBase), 128});
  std::vector<uint64_t> offsets;
  volume(length, true, 7, name, files, &offsets);
  files.back().bytes = rebasedPeim(existing, offsets.back(), kPeiBase);
  return volume(length, true, 7, name, files);
}

TEST(VolumeInsert, AprioriListsTheInsertedFilesAfterTheListedOnesAndMovesNothing) {
  const Guid existing = guid("11111111-2222-3333-4444-555555555555");
  struct Case {
    const char* what;
    std::optional<std::vector<Guid>> listed;
    std::vector<Guid> expected;
  };
  const Case cases[] = {
      {"a volume without an a priori file gets one", std::nullopt, {kNewA, kNewB}},
      {"an a priori file listing one name", std::vector<Guid>{existing}, {existing, kNewA, kNewB}},
  };
  for (const Case& c : cases) {
    const Bytes before = aprioriVolume(c.listed);
    zelkfw::Firmware fw(before);
    const zelkfw::Volume& v = *fw.volumes()[0];
    const zelkfw::File* old = zelkfw::peiAprioriFile(v);
    ASSERT_EQ(old != nullptr, c.listed.has_value()) << c.what;
    // The options name no volume and ask for the a priori list. B comes first, so that a list
    // sorted by name would be noticed.
    zelkfw::InsertResult r = zelkfw::insertPeims(fw, {{"b.ffs", newPeim(kNewB)}, {"a.ffs", newPeim(kNewA)}},
                                                 {std::nullopt, true});
    // Command-line order: B was given first.
    std::vector<Guid> expected = c.expected;
    // The table has A before B at the end of each expected list; the swap gives the order in which
    // the files were passed.
    std::swap(expected[expected.size() - 2], expected[expected.size() - 1]);
    ASSERT_TRUE(r.apriori) << c.what;
    EXPECT_EQ(r.apriori->names, expected) << c.what;
    EXPECT_GT(r.apriori->offset, r.placed.back().offset) << c.what << ": the list follows the inserted files";

    zelkfw::Firmware after(r.image);
    const zelkfw::Volume& nv = *after.volumes()[0];
    const zelkfw::File* now = zelkfw::peiAprioriFile(nv);
    ASSERT_NE(now, nullptr) << c.what;
    EXPECT_EQ(now->offset, r.apriori->offset) << c.what;
    EXPECT_TRUE(now->checksumsOk) << c.what;
    EXPECT_EQ(zelkfw::aprioriList(*now)->names, expected) << c.what;
    // Every byte before the old free space is as it was, but the old list's
    // own bytes, now a pad file of the same size.
    for (uint64_t i = 0; i < v.freeOffset; ++i) {
      // Only the old list may differ, and only within its own size: every other file has to stay
      // where its image was relocated to.
      if (old && i >= old->offset && i < old->offset + old->header.size) continue;
      ASSERT_EQ(r.image[i], before[i]) << c.what << ": byte " << i;
    }
    if (old) {
      ASSERT_TRUE(r.apriori->replaced) << c.what;
      EXPECT_EQ(*r.apriori->replaced, old->offset);
      // aprioriVolume puts the list first, so the pad file that takes its place must be the first
      // file too.
      const zelkfw::File& pad = nv.files[0];
      EXPECT_EQ(pad.offset, old->offset);
      EXPECT_EQ(pad.header.type, 0xF0) << c.what;
      EXPECT_EQ(pad.header.size, old->header.size) << c.what;
      EXPECT_TRUE(pad.checksumsOk && zelkfw::stateIsValid(pad.header.state)) << c.what;
    } else {
      EXPECT_FALSE(r.apriori->replaced) << c.what;
    }
    // Two files of that name would leave it open which list counts, so the old one has to lose its
    // name on becoming a pad.
    EXPECT_EQ(std::count_if(nv.files.begin(), nv.files.end(),
                            [](const zelkfw::File& f) { return f.header.name == zelkfw::kPeiAprioriFile; }),
              1)
        << c.what << ": one file of that name";
  }
}

TEST(VolumeInsert, AprioriRefusesAListedNameADamagedListAndTooLittleRoom) {
  const Guid existing = guid("11111111-2222-3333-4444-555555555555");
  // The volume cut just before where the new list would go: the PEIM fits, the list does not.
  uint64_t listAt = 0;
  {
    zelkfw::Firmware fw(aprioriVolume(std::vector<Guid>{existing}));
    listAt = zelkfw::insertPeims(fw, {{"a.ffs", newPeim(kNewA)}}, {std::nullopt, true}).apriori->offset;
  }
  struct Case {
    const char* what;
    Bytes image;
    const char* message;
  };
  const Case cases[] = {
      {"a name already listed", aprioriVolume(std::vector<Guid>{existing, kNewA}),
       "a.ffs: volume 0's PEI a priori file already lists AAAAAAAA-0000-4000-8000-00000000000A"},
      {"a list with 4 bytes more than whole names", aprioriVolume(std::vector<Guid>{existing}, 4),
       "lists 1 names and 4 bytes more, not a whole list of names"},
      {"no room for the new list", aprioriVolume(std::vector<Guid>{existing}, 0, listAt + 8),
       "the PEI a priori file needs 0x3C there"},
      // A PEI Foundation reads the first; growing it would leave the
      // second, and the read-back would find the first where the new one was planned.
      {"two a priori files", aprioriVolume(std::vector<Guid>{existing}, 0, 0x10000, 2),
       "volume 0 holds two PEI a priori files, at 0x60 and 0x90: a PEI Foundation reads only the first, so neither "
       "list is grown"},
  };
  for (const Case& c : cases) {
    zelkfw::Firmware fw(c.image);
    try {
      zelkfw::insertPeims(fw, {{"a.ffs", newPeim(kNewA)}}, {std::nullopt, true});
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const FormatError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
    }
    // Without the a priori list, the same insertion goes through (but for the room the list would have taken).
    EXPECT_NO_THROW(zelkfw::insertPeims(fw, {{"a.ffs", newPeim(kNewA)}})) << c.what;
  }
}

TEST(VolumeInsert, AprioriKeepsTheOldListsAlignmentOnlyWithinTheVolumes) {
  const Guid existing = guid("11111111-2222-3333-4444-555555555555");
  // The a priori file's attributes: data alignment 16 (code 1), 64 KiB
  // (code 7); the volume is aligned to 0x80.
  struct Case {
    const char* what;
    uint8_t attributes;
    uint32_t alignment;  // of the new a priori file
  };
  const Case cases[] = {
      {"16 bytes, within the volume's 0x80", 0x08, 16},
      {"64 KiB, more than the volume's 0x80", 0x38, 0x80},
  };
  for (const Case& c : cases) {
    zelkfw::Firmware fw(aprioriVolume(std::vector<Guid>{existing}, 0, 0x10000, 1, c.attributes));
    zelkfw::InsertResult r = zelkfw::insertPeims(fw, {{"a.ffs", newPeim(kNewA)}}, {std::nullopt, true});
    zelkfw::Firmware after(r.image);
    const zelkfw::File* now = zelkfw::peiAprioriFile(*after.volumes()[0]);
    ASSERT_NE(now, nullptr) << c.what;
    EXPECT_EQ(zelkfw::fileDataAlignment(now->header.attributes), c.alignment) << c.what;
    EXPECT_FALSE(now->dataMisaligned) << c.what;
  }
}

TEST(VolumeParse, DamagedImagesEndInAFormatErrorOrRecordedFaultsNeverElsewhere) {
  // Damage the expanded contents and the outer headers at random places:
  // every parse either records what it met or throws FormatError, and an
  // image with a fault is refused by an insertion with the first fault's text.
  Platform p = platform();
  // A fixed seed gives the same damage on every run, so a round number in a failure can be
  // reproduced.
  std::mt19937 rng(20240611);
  unsigned noticed = 0;
  for (int round = 0; round < 300; ++round) {
    Bytes inner = p.inner;
    Bytes image = p.image;
    if (round % 2 == 0) {
      // The first bytes of the expanded data hold every header of the chain below.
      size_t at = rng() % 0x400;
      inner[at] = static_cast<uint8_t>(rng());
      // The outer file is built anew around the damaged data, so its LZMA stream and sizes are
      // right and the damage reaches the parser of the inner volumes.
      Bytes outerFile = file(guid("33333333-4444-5555-6666-777777777777"), 0x0B, 0, lzmaSection(inner), true, true);
      image = volume(0x40000, true, 4, guid("A0A0A0A0-0000-4000-8000-000000000003"), {{outerFile, 8}});
    } else {
      // Hits 0x10 to 0x8F: the volume header after its first 16 bytes, the outer file's header at
      // 0x60 and the 0x18 bytes of section header at 0x78.
      image[0x10 + rng() % 0x80] = static_cast<uint8_t>(rng());
    }
    try {
      zelkfw::Firmware fw(image);
      // A round can go unnoticed: the random byte may equal the old one or fall where no check
      // looks.
      if (fw.faults().empty() && fw.rejected().empty()) continue;
      ++noticed;
      // A rejected volume alone does not promise a refusal, so only images with a recorded fault
      // go on to the insertion.
      if (fw.faults().empty()) continue;
      try {
        zelkfw::insertPeims(fw, {{"a.ffs", newPeim(kNewA)}});
        ADD_FAILURE() << "round " << round << ": inserted into an image with a fault";
      } catch (const FormatError& e) {
        EXPECT_EQ(std::string(e.what()), fw.faults().front().text()) << "round " << round;
      }
    } catch (const FormatError&) {
      // Refusing the whole image while parsing counts as noticing the damage too.
      ++noticed;
    } catch (const std::exception& e) {
      // Any other exception type is a failure, even though the image is damaged.
      ADD_FAILURE() << "round " << round << ": " << e.what();
    }
  }
  EXPECT_GT(noticed, 0u) << "some damage must be noticed";
}

// A volume of 0x8000 bytes holding a FREEFORM file, with `inner` put at
// 0x4000, in its free space.
Bytes withVolumeInFreeSpace(const Bytes& inner) {
  Bytes freeform = file(guid("22222222-3333-4444-5555-666666666666"), 0x02, 0, sections({section(0x19, {1, 2})}), true);
  // The extra 0x8000 bytes leave 0x4000 in front of the inner volume and 0x4000 behind it, so the
  // free space goes on after it.
  Bytes outer = volume(0x8000 + inner.size(), true, 4, guid("A0A0A0A0-0000-4000-8000-0000000000F0"), {{freeform, 8}});
  std::copy(inner.begin(), inner.end(), outer.begin() + 0x4000);
  return outer;
}

TEST(VolumeInsert, IntoAVolumeInAnotherVolumesFreeSpaceRebuildsItInPlace) {
  // Its parent is 0x18000 bytes, the PEI volume (0x10000) at 0x4000.
  const Bytes pei = aprioriVolume(std::nullopt);
  const Bytes image = withVolumeInFreeSpace(pei);
  zelkfw::Firmware fw(image);
  ASSERT_EQ(fw.volumes().size(), 2u);
  const zelkfw::Volume& inner = *fw.volumes()[1];
  EXPECT_EQ(inner.offset, 0x4000u);
  EXPECT_EQ(inner.where, "offset 0x4000 in the free space of volume 0");
  // The nested volume's bytes are not erased ones, so the parent's free space may not count as
  // erased.
  EXPECT_FALSE(fw.volumes()[0]->freeErased);
  ASSERT_EQ(&zelkfw::peimVolume(fw, std::nullopt), &inner) << "the only volume with a PEIM";
  zelkfw::InsertResult r = zelkfw::insertPeims(fw, {{"a.ffs", newPeim(kNewA)}});
  EXPECT_EQ(r.volume, 1);
  ASSERT_EQ(r.image.size(), image.size());
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + 0x4000, r.image.begin())) << "the parent before it";
  // The inner volume covers 0x4000 to 0x13FFF; from 0x14000 on, the parent must be as it was.
  EXPECT_TRUE(std::equal(image.begin() + 0x4000 + pei.size(), image.end(), r.image.begin() + 0x4000 + pei.size()));
  zelkfw::Firmware after(r.image);
  EXPECT_TRUE(after.faults().empty());
  ASSERT_EQ(after.volumes().size(), 2u);
  const zelkfw::Volume& now = *after.volumes()[1];
  EXPECT_EQ(now.offset, 0x4000u);
  ASSERT_FALSE(now.files.empty());
  EXPECT_EQ(now.files.back().header.name, kNewA);
  EXPECT_EQ(now.files.back().offset, r.placed[0].offset);
}

TEST(PlatformImage, ATruncatedOrFlippedMainVolumeIsReportedNotHidden) {
  // The variable store and the code volumes in one image, as a combined
  // platform image lays them out, then the code cut short or one header bit flipped.
  const std::string vars = std::string(ZELK_PLATFORM_CODE_FD).substr(0, std::string(ZELK_PLATFORM_CODE_FD).rfind('/')) +
                           "/OVMF32_VARS_4M.fd";
  if (!std::filesystem::exists(ZELK_PLATFORM_CODE_FD) || !std::filesystem::exists(vars)) {
    GTEST_SKIP() << ZELK_PLATFORM_CODE_FD << " or " << vars << " is not installed (Debian package ovmf-ia32)";
  }
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const Bytes store = read(vars);
  const Bytes code = read(ZELK_PLATFORM_CODE_FD);
  struct Case {
    const char* what;
    Bytes code;
    const char* reason;
  };
  Bytes flipped = code;
  // 0x2C is the first byte after the volume signature at 0x28. The volume is still recognised as
  // one, but its header sum no longer comes out right.
  flipped[0x2C] ^= 0x01;
  const Case cases[] = {
      {"truncated", Bytes(code.begin(), code.begin() + code.size() / 2), "runs past the end of the image"},
      {"one header bit flipped", flipped, "its header checksum is wrong"},
  };
  for (const Case& c : cases) {
    Bytes image = store;
    image.insert(image.end(), c.code.begin(), c.code.end());
    zelkfw::Firmware fw(image);
    ASSERT_GE(fw.rejected().size(), 1u) << c.what;
    // The code was appended to the store, so the damaged volume starts exactly where the store
    // ends.
    EXPECT_EQ(fw.rejected()[0].offset, store.size()) << c.what;
    EXPECT_NE(fw.rejected()[0].reason.find(c.reason), std::string::npos) << c.what << ": " << fw.rejected()[0].reason;
    try {
      // No PEIM volume is left to choose, and the message has to mention the rejected one instead
      // of only saying that none was found.
      zelkfw::peimVolume(fw, std::nullopt);
      ADD_FAILURE() << c.what << ": a PEIM volume was found";
    } catch (const FormatError& e) {
      EXPECT_NE(std::string(e.what()).find("was rejected: "), std::string::npos) << e.what();
    }
  }
}

TEST(PlatformImage, AFileWithAChangedSizeEndsTheWalkOfItsVolumeOnly) {
  // The security core's size changed by 0x100 (its header checksum made
  // right again): its sections no longer fit its data.
  if (!std::filesystem::exists(ZELK_PLATFORM_CODE_FD)) {
    GTEST_SKIP() << ZELK_PLATFORM_CODE_FD << " is not installed (Debian package ovmf-ia32)";
  }
  std::ifstream in(ZELK_PLATFORM_CODE_FD, std::ios::binary);
  const Bytes original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  zelkfw::Firmware fw(original);
  ASSERT_TRUE(fw.faults().empty());
  const zelkfw::Volume* sec = nullptr;
  size_t index = 0;
  // Only top-level volumes are searched, because the damage below is written straight into the
  // image, which cannot be done to compressed contents.
  for (const std::shared_ptr<zelkfw::Volume>& v : fw.topLevel()) {
    for (size_t i = 0; i < v->files.size(); ++i) {
      if (v->files[i].header.type == 0x03) {
        sec = v.get();
        index = i;
      }
    }
  }
  ASSERT_NE(sec, nullptr) << "no top-level volume holds a security core";
  const zelkfw::File& core = sec->files[index];
  // Without files behind the security core, a walk that ends there would look the same as a
  // complete one.
  ASSERT_LT(index + 1, sec->files.size()) << "files follow it";
  Bytes image = original;
  const uint64_t at = sec->offset + core.offset;
  // Byte 21 is the middle byte of the 24-bit size, so adding 1 to it adds 0x100.
  image[at + 21] = static_cast<uint8_t>(image[at + 21] + 1);
  // Taking 1 off the checksum byte makes up for the 1 added to the size and keeps the header's sum
  // at zero. The damage then shows in the sections and not as a wrong checksum.
  image[at + 16] = static_cast<uint8_t>(image[at + 16] - 1);
  zelkfw::Firmware damaged(image);
  ASSERT_EQ(damaged.volumes().size(), fw.volumes().size());
  for (size_t i = 0; i < fw.volumes().size(); ++i) {
    const zelkfw::Volume& before = *fw.volumes()[i];
    const zelkfw::Volume& now = *damaged.volumes()[i];
    if (now.index != sec->index) {
      EXPECT_EQ(now.files.size(), before.files.size()) << "volume " << i << " is listed whole";
      EXPECT_FALSE(now.walkEnded) << "volume " << i;
      continue;
    }
    // The damaged file stays in the list as its last entry; the files behind it are left out,
    // since its size no longer tells where they start.
    ASSERT_EQ(now.files.size(), index + 1) << "the files before it and itself";
    EXPECT_TRUE(now.files.back().damaged);
    EXPECT_EQ(now.files.back().header.size, core.header.size + 0x100);
    ASSERT_TRUE(now.walkEnded);
    EXPECT_EQ(*now.walkEnded, core.offset);
  }
  ASSERT_EQ(damaged.faults().size(), 1u) << damaged.faultText();
  const std::string place = "volume " + std::to_string(sec->index) + " / file " + core.header.name.text();
  EXPECT_EQ(damaged.faults()[0].place, place);
  try {
    zelkfw::insertPeims(damaged, {{"m.ffs", newPeim(zelkfw::kZelkLumPeiFileGuid, "ZelkLumPei")}});
    ADD_FAILURE() << "inserted into a damaged image";
  } catch (const FormatError& e) {
    // The insertion repeats the recorded fault word for word, so the listing and the refusal name
    // the same place.
    EXPECT_EQ(std::string(e.what()), damaged.faults()[0].text());
    // rfind with position 0 can match only at the start, so this asks for the place as a prefix.
    EXPECT_EQ(std::string(e.what()).rfind(place + ": ", 0), 0u) << e.what();
  }
}

TEST(PlatformImage, InsertsIntoThePeimVolumeOfTheInstalledPlatformFirmware) {
  if (!std::filesystem::exists(ZELK_PLATFORM_CODE_FD)) {
    GTEST_SKIP() << ZELK_PLATFORM_CODE_FD << " is not installed (Debian package ovmf-ia32)";
  }
  std::ifstream in(ZELK_PLATFORM_CODE_FD, std::ios::binary);
  Bytes original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  zelkfw::Firmware fw(original);
  const zelkfw::Volume& pei = zelkfw::peimVolume(fw, std::nullopt);
  EXPECT_TRUE(pei.erasePolarity());
  EXPECT_GT(pei.countFiles(0x06), 5u);
  EXPECT_NE(pei.where.find("LZMA"), std::string::npos) << "the PEIM volume lies inside the compressed section";
  const uint64_t base = zelkfw::executionBase(pei);
  std::vector<Bytes> before;
  // The copies are looked up by volume index below, which works because volumes() returns them in
  // index order.
  for (const zelkfw::Volume* v : fw.volumes()) before.emplace_back(v->bytes.span().begin(), v->bytes.span().end());

  zelkfw::InsertResult r = zelkfw::insertPeims(fw, {{"m.ffs", newPeim(zelkfw::kZelkLumPeiFileGuid, "ZelkLumPei")}});
  ASSERT_EQ(r.image.size(), original.size());
  zelkfw::Firmware after(r.image);
  ASSERT_EQ(after.volumes().size(), fw.volumes().size());
  for (const zelkfw::Volume* v : after.volumes()) {
    Bytes now(v->bytes.span().begin(), v->bytes.span().end());
    if (v->index == pei.index) {
      // Compared only up to the old free offset, since the new file and perhaps a pad lie behind
      // it.
      EXPECT_TRUE(std::equal(now.begin(), now.begin() + pei.freeOffset, before[v->index].begin()));
      const zelkfw::File& last = v->files.back();
      EXPECT_EQ(last.header.name, zelkfw::kZelkLumPeiFileGuid);
      EXPECT_EQ(last.uiName, "ZelkLumPei");
      EXPECT_TRUE(last.checksumsOk);
      EXPECT_EQ(r.placed[0].imageAddress % zelktest::moduleImage().sectionAlignment(), 0u);
      // The base is worked out again from the new volume, now with the inserted image in it, and
      // must not have moved.
      EXPECT_EQ(zelkfw::executionBase(*v), base);
    } else if (v->index != 0) {
      EXPECT_EQ(now, before[v->index]) << "volume " << v->index << " is untouched";
    }
  }
  ASSERT_EQ(r.recompressed.size(), 1u);
  // The inner volumes keep their lengths, so the data expands to the same size as before, however
  // long the compressed form has become.
  EXPECT_EQ(r.recompressed[0].expandedSize, fw.volumes()[0]->files[0].sections[0].lzma->uncompressedSize);
}

}  // namespace
