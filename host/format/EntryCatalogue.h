// The entry types that the members read, written once for the host: each row
// holds the type's group and data type (the tags of ZelkBlock.h), its name,
// its size, its fields (name, offset, width, kind; repeated parts as arrays of
// records) and what the members need of it. The tool's pack and inspect, the
// fixture builders and the bench walk this table; the members that read a
// type come from the member catalogue. Every offset and width is taken from
// the packed structures of ZelkBlock.h, which check them against the
// module's numbers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "host/format/EntryTypeId.h"
#include "pei/pi/PiBase.h"
#include "ZelkBlock.h"

namespace zelkformat {

enum class FieldKind : uint8_t {
  Integer,  // little-endian unsigned of `width` bytes (1, 2 or 4)
  Bytes,    // `width` bytes; width 0: as many as the entry holds from `offset`
  Array,    // elements of `width` bytes each, described by `children[0]`
  Record,   // the fields in `children`, offsets from the record's start
};

struct Field {
  const char* name;
  uint32_t offset;  // from the start of the enclosing record (the entry, for a type's own fields)
  uint32_t width;
  FieldKind kind;
  std::span<const Field> children = {};
  uint32_t count = 0;          // Array: elements; 0: as many whole ones as the entry holds
  const char* what = nullptr;  // Array: its elements in messages; Bytes: the key of a one-byte fill instead
};

// What the members need of an entry: the bytes it must span, what they hold,
// and what the members answer when it spans fewer.
struct Need {
  uint32_t span;
  const char* what;
  const char* effect;
};

struct EntryType {
  EntryTypeId id;
  const char* name;  // "GeneralRecord"
  uint32_t group;
  uint32_t dataType;
  uint32_t fullSize;  // without a repeated part (KeyedRecordSet, TierTable: the part before their arrays)
  std::span<const Field> fields;
  std::span<const Need> needs;
  // The description key that gives the number of repeated records, with its
  // largest value; nullptr for a type of fixed size.
  const char* countKey = nullptr;
  uint64_t maxCount = 0;

  // The type's array that repeats to the entry's end, or nullptr.
  constexpr const Field* repeated() const {
    for (const Field& f : fields) {
      if (f.kind == FieldKind::Array && f.count == 0) return &f;
    }
    return nullptr;
  }
  // The entry size that holds `records` repeated records.
  constexpr uint32_t sizeWith(uint32_t records) const {
    const Field* r = repeated();
    return r != nullptr ? r->offset + records * r->width : fullSize;
  }
};

namespace entrycatalogue {

using K = FieldKind;

inline constexpr Field kMatrixRow[] = {{"Row", 0, 4, K::Bytes}};
inline constexpr Field kMatrixFields[] = {
    {"Rows", ZELK_OFFSET_OF(SlotMatrix, Rows), sizeof(((SlotMatrix*)0)->Rows[0]), K::Array, kMatrixRow, 11, "rows"},
    {"ValueId11", ZELK_OFFSET_OF(SlotMatrix, ValueId11), 4, K::Integer},
    {"ValueId12", ZELK_OFFSET_OF(SlotMatrix, ValueId12), 4, K::Integer},
    {"ValueId13", ZELK_OFFSET_OF(SlotMatrix, ValueId13), 4, K::Integer},
};
inline constexpr Field kKeyedRecordFields[] = {
    {"Present", ZELK_OFFSET_OF(KeyedRecord, Present), 1, K::Integer},
    {"Keys", ZELK_OFFSET_OF(KeyedRecord, Key0), 3, K::Bytes},
    {"Data", ZELK_OFFSET_OF(KeyedRecord, Data), KEYED_RECORD_DATA_SIZE, K::Bytes, {}, 0, "DataFill"},
};
inline constexpr Field kKeyedRecord[] = {{"KeyedRecord", 0, KEYED_RECORD_SIZE, K::Record, kKeyedRecordFields}};
inline constexpr Field kSlotFields[] = {
    {"Present", ZELK_OFFSET_OF(SlotRecord, Present), 1, K::Integer},
    {"ValuesId14To35", ZELK_OFFSET_OF(SlotRecord, ValuesId14To35), sizeof(((SlotRecord*)0)->ValuesId14To35), K::Bytes},
    {"ValuesId38To43", ZELK_OFFSET_OF(SlotRecord, ValuesId38To43), sizeof(((SlotRecord*)0)->ValuesId38To43), K::Bytes},
};
inline constexpr Field kSlot[] = {{"SlotRecord", 0, sizeof(SlotRecord), K::Record, kSlotFields}};
inline constexpr Field kListRecord[] = {{"Record", 0, LIST_RECORD_SIZE, K::Bytes}};
inline constexpr Field kTier3Fields[] = {
    {"Value", ZELK_OFFSET_OF(TierRecord3, Value), 1, K::Integer},
    {"Tier4", ZELK_OFFSET_OF(TierRecord3, Tier4Values), sizeof(((TierRecord3*)0)->Tier4Values), K::Bytes},
};
inline constexpr Field kTier3[] = {{"TierRecord3", 0, sizeof(TierRecord3), K::Record, kTier3Fields}};
inline constexpr Field kTier2Fields[] = {
    {"Value", ZELK_OFFSET_OF(TierRecord2, Value), 1, K::Integer},
    {"Tier3", ZELK_OFFSET_OF(TierRecord2, Tier3), sizeof(TierRecord3), K::Array, kTier3, 8, "tier-3 records"},
};
inline constexpr Field kTier2[] = {{"TierRecord2", 0, sizeof(TierRecord2), K::Record, kTier2Fields}};
inline constexpr Field kTier1Fields[] = {
    {"Value", ZELK_OFFSET_OF(TierRecord1, Value), 1, K::Integer},
    {"Tier2", ZELK_OFFSET_OF(TierRecord1, Tier2), sizeof(TierRecord2), K::Array, kTier2, 2, "tier-2 records"},
};
inline constexpr Field kTier1[] = {{"TierRecord1", 0, sizeof(TierRecord1), K::Record, kTier1Fields}};

inline constexpr Field kGeneralFields[] = {
    {"ZelkTundInstance", ZELK_OFFSET_OF(GeneralRecord, ZelkTundInstance), 1, K::Integer},
    {"DimmCfgUpdatedFlag", ZELK_OFFSET_OF(GeneralRecord, DimmCfgUpdatedFlag), 1, K::Integer},
    {"ZelkTundRecoveryFlag", ZELK_OFFSET_OF(GeneralRecord, ZelkTundRecoveryFlag), 1, K::Integer},
};
inline constexpr Field kSettingsFields[] = {
    {"SettingsWord0", ZELK_OFFSET_OF(SettingsRecord, SettingsWord0), 2, K::Integer},
    {"SettingsWord1", ZELK_OFFSET_OF(SettingsRecord, SettingsWord1), 2, K::Integer},
    {"SettingsBytes", ZELK_OFFSET_OF(SettingsRecord, SettingsBytes), 0, K::Bytes},  // member 7 reads to the entry's end
    {"Matrix", ZELK_OFFSET_OF(SettingsRecord, Matrix), sizeof(SlotMatrix), K::Record, kMatrixFields},
};
inline constexpr Field kBlockFields[] = {
    {"Block", ZELK_OFFSET_OF(BlockRecord, Block), BLOCK_RECORD_BLOCK_SIZE, K::Bytes},
    {"TrailerByte", ZELK_OFFSET_OF(BlockRecord, TrailerByte), 1, K::Integer},
};
inline constexpr Field kKeyedSetFields[] = {
    {"SetByte0", ZELK_OFFSET_OF(KeyedRecordSet, SetByte0), 1, K::Integer},
    {"SetByte1", ZELK_OFFSET_OF(KeyedRecordSet, SetByte1), 1, K::Integer},
    {"Records", KEYED_RECORDS_OFFSET, KEYED_RECORD_SIZE, K::Array, kKeyedRecord, 0,
     "KeyedRecords (the entry's size holds no more)"},
};
inline constexpr Field kSlotSetFields[] = {
    {"Slots", ZELK_OFFSET_OF(SlotRecordSet, Slots), sizeof(SlotRecord), K::Array, kSlot, 4, "slots"},
};
inline constexpr Field kListFields[] = {
    {"ListHeaderDword", ZELK_OFFSET_OF(ListRecord, ListHeaderDword), 4, K::Integer},
    {"Records", ZELK_OFFSET_OF(ListRecord, Records), LIST_RECORD_SIZE, K::Array, kListRecord, LIST_RECORD_MAX_INDEX + 1,
     "list records"},
};
inline constexpr Field kTierFields[] = {
    {"Tier1", sizeof(TierTable), sizeof(TierRecord1), K::Array, kTier1, 0,
     "tier-1 records (the entry's size holds no more)"},
};
inline constexpr Field kGroup7Fields[] = {
    {"Group7Word", ZELK_OFFSET_OF(Group7Record, Group7Word), 2, K::Integer},
};

inline constexpr Need kGeneralNeeds[] = {
    {sizeof(GeneralRecord), "the three flags", "members 0, 1, 2 answer EFI_NOT_FOUND (output 0) for a flag outside it"}};
inline constexpr Need kSettingsNeeds[] = {
    {ZELK_OFFSET_OF(SettingsRecord, SettingsBytes), "SettingsWord0 and SettingsWord1",
     "members 14 and 15 answer EFI_NOT_FOUND for a word outside it"},
    {sizeof(SettingsRecord), "the SlotMatrix", "member 16 answers IDs 0 to 13 from SlotRecordSet instead"}};
inline constexpr Need kBlockNeeds[] = {
    {sizeof(BlockRecord), "the block and its trailer byte", "members 8 and 9 answer EFI_NOT_FOUND for what lies outside"}};
inline constexpr Need kKeyedSetNeeds[] = {
    {ZELK_OFFSET_OF(KeyedRecordSet, SetByte1) + 1, "SetByte0 and SetByte1",
     "members 10 and 12 answer EFI_NOT_FOUND for a byte outside it"}};
inline constexpr Need kSlotSetNeeds[] = {
    {sizeof(SlotRecordSet), "the four slots", "member 16 answers EFI_NOT_FOUND for IDs 14 to 43"}};
inline constexpr Need kListNeeds[] = {
    {sizeof(ListRecord), "the list header dword and the four list records",
     "members 17 and 18 answer EFI_NOT_FOUND for a part outside it"}};
inline constexpr Need kTierNeeds[] = {
    {sizeof(TierTable) + sizeof(TierRecord1), "one tier-1 record",
     "members 3 to 6 answer EFI_NOT_FOUND for a value outside it"}};
inline constexpr Need kGroup7Needs[] = {{sizeof(Group7Record), "Group7Word", "member 19 answers EFI_NOT_FOUND"}};

using E = EntryTypeId;
inline constexpr EntryType kTypes[] = {
    {E::GeneralRecord, "GeneralRecord", tagOf(E::GeneralRecord).group, tagOf(E::GeneralRecord).dataType,
     sizeof(GeneralRecord), kGeneralFields, kGeneralNeeds},
    {E::SettingsRecord, "SettingsRecord", tagOf(E::SettingsRecord).group, tagOf(E::SettingsRecord).dataType,
     sizeof(SettingsRecord), kSettingsFields, kSettingsNeeds},
    {E::BlockRecord, "BlockRecord", tagOf(E::BlockRecord).group, tagOf(E::BlockRecord).dataType, sizeof(BlockRecord),
     kBlockFields, kBlockNeeds},
    {E::KeyedRecordSet, "KeyedRecordSet", tagOf(E::KeyedRecordSet).group, tagOf(E::KeyedRecordSet).dataType,
     sizeof(KeyedRecordSet), kKeyedSetFields, kKeyedSetNeeds, "records", 0x3E00},
    {E::SlotRecordSet, "SlotRecordSet", tagOf(E::SlotRecordSet).group, tagOf(E::SlotRecordSet).dataType,
     sizeof(SlotRecordSet), kSlotSetFields, kSlotSetNeeds},
    {E::ListRecord, "ListRecord", tagOf(E::ListRecord).group, tagOf(E::ListRecord).dataType, sizeof(ListRecord),
     kListFields, kListNeeds},
    {E::TierTable, "TierTable", tagOf(E::TierTable).group, tagOf(E::TierTable).dataType, sizeof(TierTable), kTierFields,
     kTierNeeds, "tier1Records", 0x50000},
    {E::Group7Record, "Group7Record", tagOf(E::Group7Record).group, tagOf(E::Group7Record).dataType,
     sizeof(Group7Record), kGroup7Fields, kGroup7Needs},
};

constexpr bool rowsInIdOrder() {
  for (size_t i = 0; i < std::size(kTypes); ++i) {
    if (static_cast<size_t>(kTypes[i].id) != i + 1) return false;
  }
  return true;
}
static_assert(std::size(kTypes) == kEntryTypeCount, "one row per entry type");
static_assert(rowsInIdOrder(), "row i is EntryTypeId i + 1");
static_assert(kTypes[3].sizeWith(9) == 0x24A0, "nine keyed records");
static_assert(kTypes[6].sizeWith(1) == sizeof(TierTable) + sizeof(TierRecord1), "one tier-1 record");

}  // namespace entrycatalogue

inline constexpr std::span<const EntryType> kEntryTypes = entrycatalogue::kTypes;

std::span<const EntryType> entryTypes();
const EntryType& entryType(EntryTypeId id);
const EntryType* findEntryType(uint32_t group, uint32_t dataType);
const EntryType* findEntryType(std::string_view name);
// The field of `type` named `name`, or nullptr.
const Field* findField(const EntryType& type, std::string_view name);
// Where a field lies in an entry of `id`: `path` names it from the type's own
// fields, a dot going into a record and "[n]" to element n of an array
// ("DimmCfgUpdatedFlag", "Matrix.ValueId11", "Slots[2]", "Tier1[1].Tier2[0]").
// The width of an array without an index is that of all its elements (of
// one, for an array that repeats to the entry's end). Throws
// std::out_of_range for a path the catalogue does not hold.
struct FieldPlace {
  uint32_t offset;
  uint32_t width;
  uint32_t end() const { return offset + width; }
};
FieldPlace placeOf(EntryTypeId id, std::string_view path);

// The positions of the members that read `type`: "0, 1, 2".
std::string readersOf(const EntryType& type);

}  // namespace zelkformat
