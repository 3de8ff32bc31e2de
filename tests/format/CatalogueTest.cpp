// The two catalogues: the entry types by their tags, sizes and readers, and
// every member called on the real image exactly as the catalogue shapes it.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "host/format/Builders.h"
#include "host/format/EntryCatalogue.h"
#include "host/format/MemberCatalogue.h"
#include "tests/support/CaseName.h"
#include "tests/support/Harness.h"

namespace {

using zelktest::PrintTo;  // cases print as their names
using zelkformat::EntryTypeId;

struct TypeCase {
  std::string name;
  uint32_t group;
  uint32_t dataType;
  uint32_t records;      // of the repeated part, where there is one
  uint32_t size;         // of an entry with that many records
  std::string readers;   // positions of the members that read it
};

class EntryCatalogue : public testing::TestWithParam<TypeCase> {};

// Each row must name the type under its group and data type, build entries
// of its size, and list the members that read it.
TEST_P(EntryCatalogue, FindsTheTypeByTagAndNameWithItsSizeAndReaders) {
  const TypeCase& c = GetParam();
  const zelkformat::EntryType* byTag = zelkformat::findEntryType(c.group, c.dataType);
  ASSERT_NE(byTag, nullptr);
  EXPECT_EQ(byTag->name, c.name);
  EXPECT_EQ(zelkformat::findEntryType(c.name), byTag);
  EXPECT_EQ(&zelkformat::entryType(byTag->id), byTag);
  EXPECT_EQ(zelkformat::readersOf(*byTag), c.readers);
  zelkformat::Entry entry = zelkformat::entryOf(byTag->id, 7, c.records);
  ASSERT_EQ(entry.length(), c.size);
  zelkformat::ByteReader header(entry.bytes());
  EXPECT_EQ(header.u32(0), c.group);
  EXPECT_EQ(header.u32(4), c.dataType);
  EXPECT_EQ(header.u32(8), 7u);
  EXPECT_EQ(header.u32(12), c.size);
}

INSTANTIATE_TEST_SUITE_P(Format, EntryCatalogue,
                         testing::Values(TypeCase{"GeneralRecord", 1, 0x10, 0, 0xF6, "0, 1, 2"},
                                         TypeCase{"SettingsRecord", 1, 0x02, 0, 0x284, "7, 14, 15, 16"},
                                         TypeCase{"BlockRecord", 1, 0x0F, 0, 0xB1, "8, 9"},
                                         TypeCase{"KeyedRecordSet", 1, 0x11, 9, 0x24A0, "10, 12, 13, 21"},
                                         TypeCase{"SlotRecordSet", 1, 0x19, 0, 0xA4, "16"},
                                         TypeCase{"ListRecord", 3, 0x02, 0, 0x64, "17, 18"},
                                         TypeCase{"TierTable", 3, 0x03, 3, 0x30 + 3 * 51, "3, 4, 5, 6"},
                                         TypeCase{"Group7Record", 7, 0x03, 0, 0x68, "19"}),
                         zelktest::CaseName());

TEST(Format, EntryCatalogueKnowsNoOtherTag) {
  EXPECT_EQ(zelkformat::findEntryType(1, 0x12), nullptr);
  EXPECT_EQ(zelkformat::findEntryType(2, 0x10), nullptr);
  EXPECT_EQ(zelkformat::findEntryType("generalrecord"), nullptr);
}

struct PlaceCase {
  std::string name;
  EntryTypeId type;
  const char* path;
  uint32_t offset;
  uint32_t width;
};

class FieldPlaces : public testing::TestWithParam<PlaceCase> {};

// Offsets of the module's own numbers: the seed generator and the tool find
// fields by these paths, so a wrong stride or a lost record base shows here.
TEST_P(FieldPlaces, LieWhereTheMembersReadThem) {
  const PlaceCase& c = GetParam();
  zelkformat::FieldPlace place = zelkformat::placeOf(c.type, c.path);
  EXPECT_EQ(place.offset, c.offset);
  EXPECT_EQ(place.width, c.width);
}

INSTANTIATE_TEST_SUITE_P(
    Format, FieldPlaces,
    testing::Values(PlaceCase{"Flag", EntryTypeId::GeneralRecord, "DimmCfgUpdatedFlag", 0xF4, 1},
                    PlaceCase{"MatrixDword", EntryTypeId::SettingsRecord, "Matrix.ValueId11", 0x27C, 4},
                    PlaceCase{"LastMatrixRow", EntryTypeId::SettingsRecord, "Matrix.Rows[10]", 0x24C + 40, 4},
                    PlaceCase{"AllSlots", EntryTypeId::SlotRecordSet, "Slots", 0x30, 4 * 29},
                    PlaceCase{"LastSlotHighValues", EntryTypeId::SlotRecordSet, "Slots[3].ValuesId38To43",
                              0x30 + 3 * 29 + 23, 6},
                    PlaceCase{"Tier4", EntryTypeId::TierTable, "Tier1[1].Tier2[1].Tier3[7].Tier4", 0x94, 2},
                    PlaceCase{"NinthKeyedData", EntryTypeId::KeyedRecordSet, "Records[8].Data",
                              0x34 + 8 * 0x40C + 0x0C, 0x400},
                    PlaceCase{"LastListRecord", EntryTypeId::ListRecord, "Records[3]", 0x34 + 3 * 12, 12}),
    zelktest::CaseName());

TEST(Format, FieldPathsTheCatalogueDoesNotHoldAreRefused) {
  for (const char* path : {"Slots[4]", "Slots[x]", "Slots.Present", "Slot", "Slots[0].Absent", "Slots[0].Present.X"}) {
    EXPECT_THROW(zelkformat::placeOf(EntryTypeId::SlotRecordSet, path), std::out_of_range) << path;
  }
  EXPECT_THROW(zelkformat::placeOf(EntryTypeId::SettingsRecord, "SettingsWord0[0]"), std::out_of_range);
}

// Every member called through the installed table on the sample block with
// the catalogue's parameters: value inputs 0 (the keys of the sample's first
// keyed record, a whole Data for the buffer) and each output a variable of the
// catalogue's width between guards. A width smaller than what the member
// writes breaks a guard; a parameter too many or too few unbalances the
// stack or shifts the outputs.
TEST(Format, EveryMemberWritesWithinTheOutputsTheCatalogueGivesIt) {
  for (const zelkformat::Member& m : zelkformat::kMembers) {
    SCOPED_TRACE(m.name);
    zelktest::Module module;
    module.useBlock(zelkformat::sampleBlock());
    std::vector<zelktest::Arg> args;
    std::vector<std::pair<uint32_t, uint32_t>> outputs;
    const uint8_t keys[] = {0x01, 0x02, 0x03};
    unsigned key = 0;
    for (const zelkformat::Param& p : m.params()) {
      uint32_t size = p.kind == zelkformat::ParamKind::Buffer ? KEYED_RECORD_DATA_SIZE : p.outputSize(4);
      switch (p.kind) {
        case zelkformat::ParamKind::Key: args.push_back(zelktest::Arg::u8(keys[key++])); break;
        case zelkformat::ParamKind::BufferSize: args.push_back(zelktest::Arg::u32(KEYED_RECORD_DATA_SIZE)); break;
        case zelkformat::ParamKind::Out:
        case zelkformat::ParamKind::OutAddress:
        case zelkformat::ParamKind::Buffer: {
          uint32_t at = module.out(size);
          outputs.push_back({at, size});
          args.push_back(zelktest::Arg::u32(at));
          break;
        }
        default: args.push_back(zelktest::Arg::u32(0)); break;
      }
    }
    auto ppi = module.machine().findPpi(zelkformat::toBytes(ZelkServicePpiGuid));
    ASSERT_TRUE(ppi.has_value());
    uint32_t entry = module.machine().read32(ppi->ppi + 4 * m.position);
    zelktest::CallResult r = module.machine().call(entry, std::span<const zelktest::Arg>(args));
    ASSERT_TRUE(r.returned()) << r.fault;
    EXPECT_EQ(r.value32(), m.params().empty() ? 0x80000003u : 0u);
    for (const auto& [at, size] : outputs) {
      EXPECT_EQ(module.machine().read(at - zelktest::kGuardSize, zelktest::kGuardSize),
                zelkformat::Bytes(zelktest::kGuardSize, zelktest::kGuard));
      EXPECT_EQ(module.machine().read(at + size, zelktest::kGuardSize),
                zelkformat::Bytes(zelktest::kGuardSize, zelktest::kGuard));
      EXPECT_NE(module.machine().read(at, size), zelkformat::Bytes(size, 0xAA)) << "an output the member left untouched";
    }
  }
}

}  // namespace
