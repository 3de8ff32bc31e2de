// zelk_fuzz_seeds DIR: writes the seed corpus, one file per case, built with
// the fixture builders (emulator/Fixtures.h): the sample block for every
// member, each entry type alone with the indexes its members accept, and the
// corrupt blocks and HOB lists the module has to refuse.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "host/format/Builders.h"
#include "fuzz/Case.h"

namespace {

using zelkformat::Block;
using zelkformat::Entry;
using zelkformat::EntryTypeId;
using zelkfuzz::Bytes;
using zelkfuzz::Header;
namespace BlockFix = zelkfuzz::BlockFix;
namespace HobShape = zelkfuzz::HobShape;

constexpr uint8_t kValidFix = BlockFix::SignatureMask & 1;  // Signature only; Size and Version as built
// Placement values for Header.misc. Some seeds OR in 0x01, 0x06, 0x08 or 0x40 as well, so these
// must not overlap those bits.
constexpr uint8_t kPagesLow = 0x10, kPagesHigh = 0x20, kHeap = 0x00;

// One corpus file: label becomes part of the file name, so it must hold only characters a file
// name may contain; header and block are what gets encoded.
struct Seed {
  std::string label;
  Header header;
  Bytes block;
};

// Sets the header up as a normal call, so that a seed only has to change what it is about.
// Arguments not given keep the Header default. The list is not checked against the size of h.args,
// so it must not be longer.
Header call(uint8_t member, std::initializer_list<uint32_t> args, uint8_t placement = kPagesLow) {
  Header h;
  h.member = member;
  h.blockFix = kValidFix;
  h.misc = placement;
  h.supported = 1;
  h.preset = 0xAA;
  h.zelkSize = 0x1000;
  unsigned i = 0;
  for (uint32_t a : args) h.args[i++] = a;
  return h;
}

void putLe(Bytes& b, size_t at, uint32_t v) { zelkformat::putLe(b, at, v, 4); }

Block with(Entry e) {
  Block b;
  // Its number 9 differs from the 0 that the seeds for member 19 ask for, so this entry does not
  // compete with a group 7 entry under test.
  b.add(zelkformat::group7Record(9));  // an entry of another type first, stepped over
  b.add(std::move(e));
  return b;
}

// Where a field of an entry type lies, from the entry catalogue.
zelkformat::FieldPlace at(EntryTypeId id, std::string_view path) { return zelkformat::placeOf(id, path); }

Entry tiers() {
  Entry t = zelkformat::tierTable(0, 3);
  // Each byte holds the low byte of its own offset, so a value read back shows where it came from:
  // the byte at 0x123 holds 0x23.
  for (uint32_t i = at(EntryTypeId::TierTable, "Tier1").offset; i < t.length(); ++i) t.u8(i, static_cast<uint8_t>(i));
  return t;
}

Entry settings() {
  constexpr EntryTypeId kSettings = EntryTypeId::SettingsRecord;
  const uint32_t row0 = at(kSettings, "Matrix.Rows[0]").offset;
  Entry s = zelkformat::settingsRecord(0);
  // Four different bytes, so swapped byte order or a mix-up of the two words shows in the value.
  s.u16(at(kSettings, "SettingsWord0").offset, 0x0201).u16(at(kSettings, "SettingsWord1").offset, 0x0403);
  s.u8(at(kSettings, "SettingsBytes").offset + 5, 0x55);
  s.u8(row0 + 2, 7).u8(row0 + 3, 9);
  // 0x80000000 would gain a nonzero upper half if it were sign-extended to 64 bits, which
  // violations reports for member 16. 0x1FF does not fit in one byte, so a read that is too narrow
  // shows.
  s.u32(at(kSettings, "Matrix.ValueId11").offset, 0x80000000).u32(at(kSettings, "Matrix.ValueId13").offset, 0x1FF);
  return s;
}

Entry slots() {
  const zelkformat::FieldPlace slot2 = at(EntryTypeId::SlotRecordSet, "Slots[2]");
  Entry s = zelkformat::slotRecordSet(0);
  s.u8(slot2.offset, 1);
  // Byte k of the slot holds 0x40 + k, for example 0x43 at k = 3, so a copied or returned byte
  // reveals its index. The other slots stay as built.
  for (uint32_t k = 1; k < slot2.width; ++k) s.u8(slot2.offset + k, static_cast<uint8_t>(0x40 + k));
  return s;
}

Entry keyed(uint32_t records) {
  Entry k = zelkformat::keyedRecordSet(0, records);
  k.u8(at(EntryTypeId::KeyedRecordSet, "SetByte0").offset, 0x5A).u8(at(EntryTypeId::KeyedRecordSet, "SetByte1").offset, 0xA5);
  for (uint32_t i = 0; i < records; ++i) {
    // The first value alternates between 1 and 0 while the fourth cycles through 3, 4 and 5.
    // Records 0 and 3 therefore share the values 1, 2, 3 but differ in the one before them; the
    // pattern repeats after six records, apart from the last value.
    zelkformat::setKeyedRecord(k, i, i % 2 == 0 ? 1 : 0, 1, 2, static_cast<uint8_t>(3 + i % 3), static_cast<uint8_t>(i));
  }
  return k;
}

// `count` entries of 16 bytes each, all of group 3, data type 3 (TierTable).
Bytes manyEntries(uint32_t count, bool distinct) {
  Block b;
  // With distinct, entry i gets number i, so 256 entries run from 0 to 255; otherwise all share
  // number 0.
  for (uint32_t i = 0; i < count; ++i) b.add(Entry(3, 3, distinct ? i : 0, 16));
  return b.bytes();
}

// The order matters: main numbers the files by position, so a seed inserted in the middle renames
// all that follow. New seeds are least disruptive at the end.
std::vector<Seed> seeds() {
  std::vector<Seed> s;
  auto add = [&](std::string label, Header h, Bytes block) { s.push_back({std::move(label), h, std::move(block)}); };
  const Bytes sample = zelkformat::sampleBlock().bytes();

  // Every member on the sample block, with indexes it accepts.
  const std::vector<std::pair<uint8_t, std::vector<uint32_t>>> calls = {
      {0, {}},         {1, {}},          {2, {}},         {3, {0, 2}},           {4, {0, 1, 1}},
      {5, {0, 2, 1, 7}}, {6, {0, 1, 1, 7, 1}}, {7, {0, 5}}, {8, {0}},             {9, {0}},
      {10, {0}},       {11, {7}},        {12, {0}},       {13, {0, 2}},          {14, {0}},
      {15, {0}},       {16, {0, 3}},     {17, {0}},       {18, {0, 3}},          {19, {0}},
      {20, {}},        {21, {0, 0x0A, 0x0B, 0x0C, 0x400}},
  };
  uint8_t placements[] = {kPagesLow, kHeap, kPagesHigh};
  // The placement rotates with the index: member 0 gets kPagesLow, 1 gets kHeap, 2 gets
  // kPagesHigh, and 3 starts over.
  for (size_t i = 0; i < calls.size(); ++i) {
    Header h = call(calls[i].first, {}, placements[i % 3]);
    // Copied by hand because call takes an initializer_list, which cannot be made from a vector at
    // run time.
    for (size_t a = 0; a < calls[i].second.size(); ++a) h.args[a] = calls[i].second[a];
    add("sample-" + std::string(zelkfuzz::memberName(h.member)), h, sample);
  }

  // Each entry type on its own, behind an entry of another type.
  add("tier-1", call(3, {0, 1}), with(tiers()).bytes());
  add("tier-4-last", call(6, {0, 2, 1, 7, 1}, kHeap), with(tiers()).bytes());
  add("tier-1-past-entry", call(3, {0, 3}), with(tiers()).bytes());
  // 0xFFFFFFFF is -1 modulo 2^32, so a field offset kept in 32 bits wraps rather than growing
  // huge. spanViolations then decides by the wrapped offset, not by the size of the index.
  add("tier-index-wraps", call(5, {0, 0xFFFFFFFF, 1, 2}, kHeap), with(tiers()).bytes());
  add("settings-byte", call(7, {0, 5}), with(settings()).bytes());
  add("settings-byte-last", call(7, {0, 0x24B}, kHeap), with(settings()).bytes());
  add("settings-word1", call(15, {0}, kPagesHigh), with(settings()).bytes());
  add("value-id-0", call(16, {0, 0}), with(settings()).bytes());
  add("value-id-11", call(16, {0, 11}, kHeap), with(settings()).bytes());
  add("value-id-13", call(16, {0, 13}), with(settings()).bytes());
  {
    // Member 16 may draw on two entries, so these seeds carry a settings entry and a slot set in
    // one block.
    Block b = with(settings());
    b.add(slots());
    add("value-id-20", call(16, {0, 20}, kHeap), b.bytes());
    add("value-id-36", call(16, {0, 36}), b.bytes());
    add("value-id-43", call(16, {0, 43}, kPagesHigh), b.bytes());
  }
  {
    Entry short_settings = zelkformat::settingsRecord(0);
    short_settings.typeSize(0x200);
    Block b;
    // The slot set goes first, so reaching it does not depend on the shortened size of the
    // settings entry.
    b.add(slots()).add(std::move(short_settings));
    add("value-id-short-settings", call(16, {0, 3}), b.bytes());
  }
  add("keyed-record-8", call(13, {0, 8}), with(keyed(9)).bytes());
  add("keyed-record-past-set", call(13, {0, 3}, kHeap), with(keyed(2)).bytes());
  // The values 1, 2, 3 occur in records 0 and 3 of the five, so two records are candidates.
  add("keyed-copy-last-match", call(21, {0, 1, 2, 3, 0x1000}), with(keyed(5)).bytes());
  // 0xFFFFFF01 has 1 in its low byte only, so comparing the full 32 bits and comparing one byte
  // give different answers. Taken as 1, it leads with 2 and 5 to record 2, the last of the three.
  add("keyed-copy-16", call(21, {0, 0xFFFFFF01, 2, 5, 0x10}, kHeap), with(keyed(3)).bytes());
  add("keyed-copy-0", call(21, {0, 1, 2, 3, 0}, kPagesHigh), with(keyed(1)).bytes());
  {
    Entry none = zelkformat::keyedRecordSet(0, 1);
    // One byte less than a set with one record needs, so not even the first record fits.
    none.typeSize(zelkformat::entryType(EntryTypeId::KeyedRecordSet).sizeWith(1) - 1);
    add("keyed-copy-no-record", call(21, {0, 0, 0, 0, 0x400}), with(std::move(none)).bytes());
  }
  add("keyed-set-byte1", call(12, {0}, kHeap), with(keyed(1)).bytes());
  add("list-record-3", call(18, {5, 3}), with(zelkformat::listRecord(0)).bytes());
  add("list-record-4", call(18, {0, 4}, kHeap), with(zelkformat::listRecord(0)).bytes());
  add("list-dword", call(17, {1}), with(zelkformat::listRecord(0)).bytes());
  add("block-record", call(9, {0}, kPagesHigh), with(zelkformat::blockRecord(0)).bytes());
  add("block-trailer", call(8, {0}), with(zelkformat::blockRecord(0)).bytes());
  add("general-flag", call(2, {}, kHeap), with(zelkformat::generalRecord(0).u8(at(EntryTypeId::GeneralRecord, "DimmCfgUpdatedFlag").offset, 2)).bytes());
  // Built without with(), so the entry that matches is also the first in the block.
  add("group7-word", call(19, {0}), zelkformat::Block().add(zelkformat::group7Record(0).u16(at(EntryTypeId::Group7Record, "Group7Word").offset, 0x0707)).bytes());

  // Entries the members must not read past.
  {
    Entry e = zelkformat::generalRecord(0);
    // The size ends one byte before the end of the field, so a correct bounds test must refuse the
    // read.
    e.typeSize(at(EntryTypeId::GeneralRecord, "ZelkTundRecoveryFlag").end() - 1);
    add("general-too-short", call(1, {}), with(std::move(e)).bytes());
  }
  struct Short {
    const char* label;
    uint8_t member;
    std::vector<uint32_t> args;
    EntryTypeId type;
    const char* field;  // the entry ends one byte short of it
  };
  const Short shorts[] = {
      {"list-dword-short", 17, {0}, EntryTypeId::ListRecord, "ListHeaderDword"},
      {"list-record-short", 18, {0, 0}, EntryTypeId::ListRecord, "Records[0]"},
      {"block-short", 9, {0}, EntryTypeId::BlockRecord, "Block"},
      {"group7-short", 19, {0}, EntryTypeId::Group7Record, "Group7Word"},
      {"settings-word0-short", 14, {0}, EntryTypeId::SettingsRecord, "SettingsWord0"},
      {"slots-short", 16, {0, 14}, EntryTypeId::SlotRecordSet, "Slots"},
  };
  for (const Short& sh : shorts) {
    Header h = call(sh.member, {}, kHeap);
    for (size_t a = 0; a < sh.args.size(); ++a) h.args[a] = sh.args[a];
    Entry e = zelkformat::entryOf(sh.type, 0);
    // Only the last byte of the field is cut off. For Block, 0x7F of its 0x80 bytes still lie
    // inside the entry, so testing just the start of the field would wrongly accept it.
    e.typeSize(at(sh.type, sh.field).end() - 1);
    add(sh.label, h, with(std::move(e)).bytes());
  }
  {
    Block b = with(zelkformat::blockRecord(0));
    // The entry's own size still covers the byte; only the block's Size leaves it out. This relies
    // on kValidFix keeping Size as built.
    b.size(static_cast<uint32_t>(b.bytes().size()) - 1);  // the trailer byte lies past the block
    add("block-cut-by-size", call(8, {0}), b.bytes());
  }
  {
    Entry e = zelkformat::listRecord(0);
    e.typeSize(0x1000);  // longer than the block: the block's end bounds it
    add("list-entry-past-block", call(18, {0, 3}, kPagesHigh), with(std::move(e)).bytes());
  }
  {
    Block b;
    b.add(zelkformat::group7Record(1));
    Bytes bytes = b.bytes();
    bytes.resize(bytes.size() + 8, 0);  // half a type header at the end
    // The bytes grew after the block was built, so the size stored at offset 8 has to follow.
    // Otherwise the added zeros would lie past the stated end and no search would get to them.
    putLe(bytes, 8, static_cast<uint32_t>(bytes.size()));
    add("header-crosses-end", call(19, {0}), bytes);
  }

  // Searches that fail.
  {
    Block b = with(tiers());
    b.add(tiers());
    add("duplicate-instance", call(3, {0, 0}), b.bytes());
    add("duplicate-flag", call(0, {}, kHeap), with(zelkformat::generalRecord(0)).add(zelkformat::generalRecord(0)).bytes());
  }
  {
    // Two entries of one type numbered 0 and 1: the first seed asks for 1, which exists, and the
    // second for 2, which does not.
    Block b = with(zelkformat::tierTable(0, 1));
    b.add(zelkformat::tierTable(1, 1));
    add("second-instance", call(3, {1, 0}), b.bytes());
    add("missing-instance", call(3, {2, 0}, kHeap), b.bytes());
  }
  // The counts lie around 256, where an 8-bit counter would wrap. The 256 seed asks for the last
  // entry, number 255. In the 257 seed the last entry is given number 0x100, whose low byte equals
  // the 0 asked for.
  add("entries-255", call(3, {0, 0}), manyEntries(255, false));
  add("entries-256-distinct", call(3, {255, 0}, kHeap), manyEntries(256, true));
  add("entries-257-distinct", call(3, {0, 0}), manyEntries(257, true));
  {
    Header h = call(3, {0, 0});
    // The file stores a single entry and leaves the multiplying to the header fields, so it stays
    // small, while manyEntries spells out each entry.
    h.blockFix = kValidFix | BlockFix::Replicate | BlockFix::SizeToLength;
    h.replicate = 128;
    h.misc |= 0x08;
    add("replicated-257", h, zelkformat::Block().add(zelkformat::tierTable(0, 1)).bytes());
  }
  {
    Entry zero = zelkformat::group7Record(0);
    // A walk that steps by the entry's size would stay on this entry for ever unless it tests for
    // zero.
    zero.typeSize(0);
    add("zero-size-entry", call(19, {0}), with(std::move(zero)).bytes());
  }
  {
    Entry huge = zelkformat::group7Record(0);
    // Added to a 32-bit address this acts as -0x10, so an unchecked step would land before the
    // entry instead of past the block.
    huge.typeSize(0xFFFFFFF0);
    Block b;
    b.add(std::move(huge)).add(zelkformat::group7Record(1));
    add("entry-size-passes-4g", call(19, {0}, kPagesHigh), b.bytes());
  }

  // Headers the module refuses.
  const Bytes small = with(zelkformat::tierTable(0, 1)).bytes();
  add("version-4", call(3, {0, 0}), with(zelkformat::tierTable(0, 1)).version(4).bytes());
  add("version-big", call(3, {0, 0}, kHeap), with(zelkformat::tierTable(0, 1)).version(0xFFFFFFFF).bytes());
  // Combines size 0 with the version that version-4 uses alone, so the outcome depends on which of
  // the two is tested first.
  add("size-0", call(3, {0, 0}), with(zelkformat::tierTable(0, 1)).size(0).version(4).bytes());
  add("size-all-ones", call(3, {0, 0}, kHeap), with(zelkformat::tierTable(0, 1)).size(0xFFFFFFFF).bytes());
  add("size-below-header", call(3, {0, 0}), with(zelkformat::tierTable(0, 1)).size(8).bytes());
  // 0x02000000 bytes pass 4 GiB only from an address above 0xFE000000, so this seed depends on its
  // placement.
  add("size-passes-4g", call(3, {0, 0}, kPagesHigh), with(zelkformat::tierTable(0, 1)).size(0x02000000).bytes());
  add("first-entry-at-size", call(3, {0, 0}),
      with(zelkformat::tierTable(0, 1)).firstEntry(static_cast<uint32_t>(small.size())).bytes());
  add("first-entry-passes-4g", call(3, {0, 0}, kHeap), with(zelkformat::tierTable(0, 1)).firstEntry(0xFFFFFFF0).bytes());
  {
    Header h = call(3, {0, 0});
    // The signature must not be repaired here, or the reversed value would be replaced before the
    // module sees it.
    h.blockFix = 0;
    add("signature-reversed", h, with(zelkformat::tierTable(0, 1)).signature(0x5A454C4B).bytes());
  }

  // HOB lists.
  struct HobCase {
    const char* label;
    uint8_t shape;
    uint8_t misc;
    uint8_t supported;
  };
  // The shift binds tighter than |, so InfoShift applies only to the number before it. The members
  // are uint8_t and brace initialisation refuses constants that do not fit, so a value above 0xFF
  // does not compile.
  const HobCase hobs[] = {
      {"hob-info-absent", 3 << HobShape::InfoShift, kPagesLow, 1},
      {"hob-info-short", 2 << HobShape::InfoShift, kHeap, 1},
      {"hob-info-long", 1 << HobShape::InfoShift, kPagesLow, 1},
      {"hob-near-miss-guid", HobShape::NearMissGuid | 3 << HobShape::InfoShift, kHeap, 1},
      {"hob-near-miss-then-info", HobShape::NearMissGuid, kPagesLow, 1},
      {"hob-short-guid", HobShape::ShortGuid, kHeap, 1},
      {"hob-second-info", HobShape::SecondInfo, kPagesLow, 1},
      {"hob-first-info-short-second", HobShape::SecondInfo | 2 << HobShape::InfoShift, kHeap, 1},
      {"hob-stopper", HobShape::Stopper | 3 << HobShape::InfoShift, kPagesLow, 1},
      {"hob-leading", 3, kHeap, 1},
      {"hob-unsupported", 0, kPagesLow, 0},
      {"hob-list-fails", 0, kHeap | 0x06, 1},
      {"no-debug-print", 0, kPagesLow | 0x01, 1},
      {"hob-top-stopper", HobShape::Stopper | 3 << HobShape::InfoShift, kPagesLow | 0x40, 1},
      {"hob-top-info", HobShape::Stopper, kHeap | 0x40, 1},
  };
  for (const HobCase& hc : hobs) {
    Header h = call(0, {});
    h.hobShape = hc.shape;
    // Replaces the placement that call chose, so each row has to name its own; kHeap is 0 and adds
    // no bits.
    h.misc = hc.misc;
    h.supported = hc.supported;
    // These lengths and types are the same for each row, whether or not its shape uses them, so
    // rows differ only in shape, misc and supported.
    h.leading = {0x02, 0x20, 0x04, 0x10, 0xFE, 0x00, 0xFF, 0x08};
    h.shortGuidLength = 0x0F;
    h.infoLength = 0x07;
    h.stopperLength = 4;
    h.stopperType = 4;
    h.zelkAddrHigh = 0x12345678;
    add(hc.label, h, with(zelkformat::generalRecord(0).u8(0x30, 3)).bytes());
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zelk_fuzz_seeds DIR\n");
    return 2;
  }
  std::filesystem::path dir = argv[1];
  // An existing directory is accepted and its files stay, so seeds written earlier under another
  // number or label remain beside the new ones.
  std::filesystem::create_directories(dir);
  size_t total = 0, count = 0;
  for (const Seed& seed : seeds()) {
    char name[96];
    // The running number keeps names unique even if two labels are equal, and listings in corpus
    // order. snprintf cuts the name at 95 characters, which can only shorten the label.
    std::snprintf(name, sizeof name, "seed-%03zu-%s", count, seed.label.c_str());
    Bytes bytes = zelkfuzz::encode(seed.header, seed.block);
    // Binary mode keeps bytes such as 0x0A from being translated on platforms that do so. The
    // temporary stream is flushed and closed at the end of the statement.
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                      static_cast<std::streamsize>(bytes.size()));
    total += bytes.size();
    ++count;
  }
  std::printf("%zu seeds, %zu bytes, in %s\n", count, total, dir.c_str());
  return 0;
}
