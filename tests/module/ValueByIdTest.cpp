// GetValueById (member 16) on the real image: the slot matrix of
// SettingsRecord answers IDs 0 to 13, SlotRecordSet IDs 14 to 43.
#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/CaseName.h"
#include "tests/support/Harness.h"
#include "tests/support/SearchFailures.h"

namespace zelktest {
namespace {

using zelktest::PrintTo;  // cases print as their names
using zelkformat::Block;
using zelkformat::Entry;

// The instance every call asks for. The builders pass it to their entries too, except that
// otherInstance() overwrites it afterwards.
constexpr uint32_t kInstance = 2;
// The two presets are what outputs filled with 0xAA read back as, at 16 and 64 bits. A failing
// call must leave exactly these, so they have to change together with the fill byte in getValue().
constexpr uint16_t kSizePreset = 0xAAAA;
constexpr uint64_t kValuePreset = 0xAAAAAAAAAAAAAAAAULL;
// Data types of the two sources, in the order they are searched: kSettings first, and kSlots only
// when the first gives no answer.
constexpr uint32_t kSettings = 0x02;
constexpr uint32_t kSlots = 0x19;

using Presence = std::array<uint8_t, 4>;

// SettingsRecord: matrix row 0 holds the presence bytes; row r (1 to 10) of
// slot s holds (r << 4) | s; then the dwords of IDs 12, 11 and 13.
Entry matrix(Presence presence) {
  Entry e = zelkformat::settingsRecord(kInstance);
  for (uint32_t s = 0; s < 4; ++s) {
    e.u8(0x24C + s, presence[s]);
    for (uint32_t r = 1; r <= 10; ++r) {
      // Each cell names its own row and slot, so a wrong answer shows where it was read. Row 3 of
      // slot 2 lies at 0x24C + 4 * 3 + 2 = 0x25A and holds 0x32. The last cell, row 10 of slot 3,
      // lies at 0x277, just below the first dword.
      e.u8(0x24C + 4 * r + s, static_cast<uint8_t>(r << 4 | s));
    }
  }
  // Each dword is unlike the others: 0x80000000 shows a sign extension to 64 bits, and 0x1FF shows
  // a value cut to the one byte that ID 13 reports as its size. The last dword ends at 0x284, the
  // length the entry must have to answer.
  e.u32(0x278, 0x12345678).u32(0x27C, 0x80000000).u32(0x280, 0x000001FF);
  return e;
}

// SlotRecordSet: every byte holds the low byte of its offset, except the
// presence byte of each slot.
Entry slots(Presence presence) {
  Entry e = patternedEntry(zelkformat::slotRecordSet(kInstance));
  for (uint32_t j = 0; j < 4; ++j) {
    // Slots are 29 bytes apart, so presence bytes lie at 0x30, 0x4D, 0x6A and 0x87, and the last
    // slot ends at 0xA4. They are written after the pattern, which would otherwise leave them
    // non-zero and make every slot count as present.
    e.u8(0x30 + 29 * j, presence[j]);
  }
  return e;
}

struct Result {
  CallResult call;
  // Addresses in the emulated machine, not the values; a test reads them back with read16 and
  // read64.
  uint32_t sizeOut, valueOut;
};

// Calls the member with fresh outputs of exactly 2 and 8 bytes, preset so that both a partial
// write and a missing one show up in the comparison.
Result getValue(Module& module, uint32_t id) {
  uint32_t sizeOut = module.out(2, 0xAA);
  uint32_t valueOut = module.out(8, 0xAA);
  CallResult r =
      module.member(kGetValueById, {Arg::u32(kInstance), Arg::u32(id), Arg::u32(sizeOut), Arg::u32(valueOut)});
  return {r, sizeOut, valueOut};
}

// The data types searched, in order, as the traces show them.
std::vector<std::string> searches(const Module& module) {
  std::vector<std::string> out;
  for (const std::string& t : module.texts()) {
    // Only a text that starts with the prefix counts, because rfind is limited to position 0.
    // Other texts of the trace are dropped, so a path test can check the order of searches without
    // listing all that a failing search prints.
    if (t.rfind("WylKivGetZelkEntryInstance ", 0) == 0) out.push_back(t);
  }
  return out;
}

// The whole text of one search in group 1, with its newline, since searches() returns texts
// unshortened and they are compared for equality.
std::string searchOf(uint32_t type) {
  return "WylKivGetZelkEntryInstance 1 " + hex(type) + " " + hex(kInstance) + "\n";
}

// ---- the matrix answers ---------------------------------------------------

struct MatrixCase {
  const char* name;
  Presence presence;
  uint32_t id;
  // The size reported, which need not cover the value: ID 13 reports 1 with the value 0x1FF.
  uint16_t size;
  uint64_t value;
};


// Two slots are present, so the cases also show that the lower one wins: ID 0 gives 0x07, not
// 0x09, and ID 1 gives 0x12, not 0x13.
constexpr Presence k0079 = {0x00, 0x00, 0x07, 0x09};  // s = 2

const MatrixCase kMatrix[] = {
    {"Id0IsThePresenceByteOfSlot2", k0079, 0, 1, 0x07},
    {"Id1", k0079, 1, 1, 0x12},
    {"Id2", k0079, 2, 1, 0x22},
    {"Id3ReadsByte0x25A", k0079, 3, 1, 0x32},
    {"Id4", k0079, 4, 1, 0x42},
    {"Id5", k0079, 5, 1, 0x52},
    {"Id6", k0079, 6, 1, 0x62},
    {"Id7ReadsRow8", k0079, 7, 1, 0x82},
    {"Id8ReadsRow7", k0079, 8, 1, 0x72},
    {"Id9", k0079, 9, 1, 0x92},
    {"Id10", k0079, 10, 1, 0xA2},
    {"Id11ReadsDwordAt0x27CZeroExtended", k0079, 11, 4, 0x0000000080000000ULL},
    {"Id12ReadsDwordAt0x278", k0079, 12, 4, 0x12345678},
    {"Id13IsSize1WithAll32Bits", k0079, 13, 1, 0x1FF},
    {"Id0Slot0", {0x05, 0x00, 0x00, 0x00}, 0, 1, 0x05},
    {"Id4Slot0", {0x05, 0x09, 0x00, 0x00}, 4, 1, 0x40},
    {"Id0Slot3", {0x00, 0x00, 0x00, 0x01}, 0, 1, 0x01},
    {"Id10Slot3", {0x00, 0x00, 0x00, 0x01}, 10, 1, 0xA3},
    {"Id11Slot3", {0x00, 0x00, 0x00, 0x01}, 11, 4, 0x80000000ULL},
};

class FromMatrix : public testing::TestWithParam<MatrixCase> {};

TEST_P(FromMatrix, AnswersWithoutAskingTheSlotRecordSet) {
  const MatrixCase& c = GetParam();
  Module module;
  Block block;
  // All four slots of the second source are present, so it is there to be searched if the matrix
  // were passed over.
  block.add(matrix(c.presence)).add(slots({1, 1, 1, 1}));
  uint32_t base = module.useBlock(block);
  uint32_t entry = base + block.offsetOf(0);

  Result r = getValue(module, c.id);
  ASSERT_TRUE(r.call.returned()) << r.call.fault;
  EXPECT_EQ(r.call.status, EFI_SUCCESS);
  // Both outputs whole: 16 bits of size over 0xAAAA, 64 bits of value.
  EXPECT_EQ(module.machine().read16(r.sizeOut), c.size);
  EXPECT_EQ(module.machine().read64(r.valueOut), c.value);
  // The complete trace must equal that of a single search; a search for the slot record set would
  // add texts and fail here.
  EXPECT_EQ(module.texts(), searchTrace(module, 1, kSettings, kInstance, {entry}, entry));
}

INSTANTIATE_TEST_SUITE_P(ValueById, FromMatrix, testing::ValuesIn(kMatrix),
                         CaseName());

// ---- the slot record set answers ------------------------------------------

struct SlotCase {
  const char* name;
  Presence presence;
  uint32_t id;
  // With the pattern, value minus the slot's presence offset gives the position in the slot. ID 20
  // in slot 2 is 0x71 - 0x6A = 7, and ID 14 is position 1. IDs 35 and 38 are neighbours at 22 and
  // 23, because 36 and 37 have no byte; ID 43 is the last, at 28.
  uint8_t value;  // the offset of the byte read, by the pattern
};


const SlotCase kSlotCases[] = {
    {"Id20Slot2", {0, 0, 1, 1}, 20, 0x71},
    {"Id43OnlySlot3", {0, 0, 0, 1}, 43, 0xA3},
    {"Id14Slot0", {1, 1, 1, 1}, 14, 0x31},
    {"Id14Slot3", {0, 0, 0, 1}, 14, 0x88},
    {"Id35Slot1", {0, 1, 0, 0}, 35, 0x63},
    {"Id38FollowsId35Slot1", {0, 1, 0, 0}, 38, 0x64},
    {"Id43AnyNonZeroPresence", {0x80, 0, 0, 0}, 43, 0x4C},
};

class FromSlotRecordSet : public testing::TestWithParam<SlotCase> {};

// The settings entry is found but has no present slot. In Id20Slot2 slots 2 and 3 are both
// present, and 0x71 rather than 0x8E shows that the lower one answers.
TEST_P(FromSlotRecordSet, FirstPresentSlotAnswersAfterTheMatrixCannot) {
  const SlotCase& c = GetParam();
  Module module;
  Block block;
  block.add(matrix({0, 0, 0, 0})).add(slots(c.presence));
  uint32_t base = module.useBlock(block);
  uint32_t settings = base + block.offsetOf(0), slotSet = base + block.offsetOf(1);

  Result r = getValue(module, c.id);
  ASSERT_TRUE(r.call.returned()) << r.call.fault;
  EXPECT_EQ(r.call.status, EFI_SUCCESS);
  EXPECT_EQ(module.machine().read16(r.sizeOut), 1);
  EXPECT_EQ(module.machine().read64(r.valueOut), c.value);
  std::vector<std::string> texts = searchTrace(module, 1, kSettings, kInstance, {settings}, settings);
  std::vector<std::string> second = searchTrace(module, 1, kSlots, kInstance, {slotSet}, slotSet);
  // Order matters: the settings search's texts come first, then those of the slot record set.
  texts.insert(texts.end(), second.begin(), second.end());
  EXPECT_EQ(module.texts(), texts);
}

INSTANTIATE_TEST_SUITE_P(ValueById, FromSlotRecordSet, testing::ValuesIn(kSlotCases),
                         CaseName());

// ---- the order of the tests and every failure path -------------------------

Block matrixOnly() { return Block().add(matrix(k0079)); }
Block slotsOnly() { return Block().add(slots({1, 1, 1, 1})); }
Block matrixWithoutSlot() { return Block().add(matrix({0, 0, 0, 0})).add(slots({1, 0, 0, 0})); }
// No matrix slot, and row 1 zero as well: the byte after the four presence
// bytes is no presence byte.
Block matrixWithoutSlotRow1Zero() {
  Entry e = matrix({0, 0, 0, 0});
  e.fill(0x250, 4, 0);
  return Block().add(e).add(slots({1, 0, 0, 0}));
}
Block bothWithSlots() { return Block().add(matrix(k0079)).add(slots({0, 1, 0, 0})); }
Block noSlotAnywhere() { return Block().add(matrix({0, 0, 0, 0})).add(slots({0, 0, 0, 0})); }
// Both sources exist, but under another instance.
Block otherInstance() {
  Entry s = matrix(k0079), t = slots({1, 1, 1, 1});
  s.u32(8, kInstance + 1);
  t.u32(8, kInstance + 1);
  return Block().add(zelkformat::group7Record(kInstance)).add(s).add(t);
}
Block duplicateMatrix() { return Block().add(matrix(k0079)).add(matrix(k0079)).add(slots({1, 0, 0, 0})); }
Block duplicateSlots() { return Block().add(matrix({0, 0, 0, 0})).add(slots({1, 0, 0, 0})).add(slots({1, 0, 0, 0})); }
// A SettingsRecord one byte short of its matrix, and one whose TypeSize runs
// past the end of the block.
Block shortMatrix() { return Block().add(truncatedEntry(matrix(k0079), 0x283)).add(slots({1, 0, 0, 0})); }
Block matrixPastBlockEnd() {
  return Block().add(slots({1, 0, 0, 0})).add(truncatedEntry(matrix(k0079), 0x283).typeSize(0x284));
}
Block matrixAtBlockEnd() { return Block().add(slots({1, 0, 0, 0})).add(matrix(k0079)); }
Block shortSlots() { return Block().add(truncatedEntry(slots({1, 0, 0, 0}), 0xA3)).add(fillerEntry(0x40)); }
Block slotsPastBlockEnd() {
  return Block().add(fillerEntry(0x40)).add(truncatedEntry(slots({0, 0, 0, 1}), 0xA3).typeSize(0xA4));
}
Block slotsAtBlockEnd() { return Block().add(fillerEntry(0x40)).add(slots({0, 0, 0, 1})); }

struct PathCase {
  const char* name;
  // A function rather than a block, so each test builds its own and several cases can share one
  // layout.
  Block (*block)();
  bool endsAtPage;  // mapped so that a read past the block faults
  bool probe;       // the fatal report returns
  uint32_t id;
  EFI_STATUS status;
  // In failing cases size and value are listed as 0 but not compared; the test checks for the
  // presets instead.
  uint16_t size;    // on success
  uint64_t value;   // on success
  std::vector<uint32_t> searched;  // data types, in order
};


// These vectors are copied into kPaths when it is initialised. Initialisation follows the order of
// definition within the file, so they must stay above the table.
const std::vector<uint32_t> kBoth = {kSettings, kSlots};
const std::vector<uint32_t> kFirst = {kSettings};

const PathCase kPaths[] = {
    {"NoMatrixSlotSendsId5On", matrixWithoutSlot, false, false, 5, EFI_NOT_FOUND, 0, 0, kBoth},
    {"NoMatrixSlotRow1ZeroSendsId0On", matrixWithoutSlotRow1Zero, false, false, 0, EFI_NOT_FOUND, 0, 0, kBoth},
    {"NoMatrixSlotRow1ZeroSendsId12On", matrixWithoutSlotRow1Zero, false, false, 12, EFI_NOT_FOUND, 0, 0, kBoth},
    {"Id14GoesOnDespiteAMatrixSlot", bothWithSlots, false, false, 14, EFI_SUCCESS, 1, 0x4E, kBoth},
    {"Id13StaysWithTheMatrix", bothWithSlots, false, false, 13, EFI_SUCCESS, 1, 0x1FF, kFirst},
    {"MatrixOnlyId0", matrixOnly, false, false, 0, EFI_SUCCESS, 1, 0x07, kFirst},
    {"MatrixOnlyId20", matrixOnly, false, false, 20, EFI_NOT_FOUND, 0, 0, kBoth},
    {"NeitherSourceId0", otherInstance, false, false, 0, EFI_NOT_FOUND, 0, 0, kBoth},
    {"NeitherSourceId20", otherInstance, false, false, 20, EFI_NOT_FOUND, 0, 0, kBoth},
    {"NeitherSourceId44", otherInstance, false, false, 44, EFI_NOT_FOUND, 0, 0, kBoth},
    // The first search's EFI_UNSUPPORTED is dropped.
    {"DuplicateSettingsDroppedId0", duplicateMatrix, false, true, 0, EFI_NOT_FOUND, 0, 0, kBoth},
    {"DuplicateSettingsDroppedId20", duplicateMatrix, false, true, 20, EFI_SUCCESS, 1, 0x37, kBoth},
    // The second search's status is the answer, whatever the ID.
    {"DuplicateSlotRecordSetId3", duplicateSlots, false, true, 3, EFI_UNSUPPORTED, 0, 0, kBoth},
    {"DuplicateSlotRecordSetId20", duplicateSlots, false, true, 20, EFI_UNSUPPORTED, 0, 0, kBoth},
    {"DuplicateSlotRecordSetId44", duplicateSlots, false, true, 44, EFI_UNSUPPORTED, 0, 0, kBoth},
    {"NoSlotPresentId20", noSlotAnywhere, false, false, 20, EFI_NOT_FOUND, 0, 0, kBoth},
    {"NoSlotPresentId44", noSlotAnywhere, false, false, 44, EFI_NOT_FOUND, 0, 0, kBoth},
    {"Id13FromSlotRecordSet", slotsOnly, false, false, 13, EFI_NOT_FOUND, 0, 0, kBoth},
    {"Id36HasNoByte", slotsOnly, false, false, 36, EFI_NOT_FOUND, 0, 0, kBoth},
    {"Id37HasNoByte", slotsOnly, false, false, 37, EFI_NOT_FOUND, 0, 0, kBoth},
    {"Id44", slotsOnly, false, false, 44, EFI_NOT_FOUND, 0, 0, kBoth},
    {"IdAllOnes", slotsOnly, false, false, 0xFFFFFFFF, EFI_NOT_FOUND, 0, 0, kBoth},
    // A SettingsRecord shorter than 0x284 cannot answer, even IDs whose
    // field lies inside it.
    {"ShortSettingsId0", shortMatrix, false, false, 0, EFI_NOT_FOUND, 0, 0, kBoth},
    {"ShortSettingsId12", shortMatrix, false, false, 12, EFI_NOT_FOUND, 0, 0, kBoth},
    {"ShortSettingsId14FromSlots", shortMatrix, false, false, 14, EFI_SUCCESS, 1, 0x31, kBoth},
    {"SettingsPastBlockEndId13", matrixPastBlockEnd, true, false, 13, EFI_NOT_FOUND, 0, 0, kBoth},
    {"WholeSettingsAtBlockEndId13", matrixAtBlockEnd, true, false, 13, EFI_SUCCESS, 1, 0x1FF, kFirst},
    // A SlotRecordSet shorter than 0xA4 answers EFI_NOT_FOUND.
    {"ShortSlotRecordSetId14", shortSlots, false, false, 14, EFI_NOT_FOUND, 0, 0, kBoth},
    {"SlotRecordSetPastBlockEndId43", slotsPastBlockEnd, true, false, 43, EFI_NOT_FOUND, 0, 0, kBoth},
    {"WholeSlotRecordSetAtBlockEndId43", slotsAtBlockEnd, true, false, 43, EFI_SUCCESS, 1, 0xA3, kBoth},
};

class ValuePath : public testing::TestWithParam<PathCase> {};

TEST_P(ValuePath, StatusOutputsAndOrderOfSearches) {
  const PathCase& c = GetParam();
  Module module;
  Block block = c.block();
  if (c.endsAtPage) {
    module.useBlockEndingAtPage(block);
  } else {
    module.useBlock(block);
  }
  // Set before the call, as the duplicate is reported during the search and the call returns only
  // if the probe is answered.
  if (c.probe) module.machine().setProbeAnswer(1);

  Result r = getValue(module, c.id);
  // Ends the test after a fault, when the status and outputs below would mean nothing.
  ASSERT_TRUE(r.call.returned()) << r.call.fault;
  EXPECT_EQ(r.call.status, c.status);
  if (c.status == EFI_SUCCESS) {
    EXPECT_EQ(module.machine().read16(r.sizeOut), c.size);
    EXPECT_EQ(module.machine().read64(r.valueOut), c.value);
  } else {
    // A failing call must write neither output, also when the first source was found and only the
    // second failed.
    EXPECT_EQ(module.machine().read16(r.sizeOut), kSizePreset);
    EXPECT_EQ(module.machine().read64(r.valueOut), kValuePreset);
  }
  std::vector<std::string> expected;
  for (uint32_t type : c.searched) expected.push_back(searchOf(type));
  // Compares order and number: a skipped, repeated or swapped search fails, as does a second
  // search after the matrix has answered.
  EXPECT_EQ(searches(module), expected);
  if (c.probe) {
    expectDuplicateReported(module.machine());
  } else {
    // Failures other than a duplicate are quiet: they must not write to any port.
    EXPECT_TRUE(module.machine().portWrites().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(ValueById, ValuePath, testing::ValuesIn(kPaths),
                         CaseName());

}  // namespace
}  // namespace zelktest
