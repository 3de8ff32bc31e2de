/*
 * Keeps one constant table of record types and looks entries up by id pair or by name. Both
 * searches scan from the top and return a pointer into the static table, so callers free nothing
 * but must handle null.
 */
#include "tools/zelk/EntryTypes.h"

#include "include/ZelkBlock.h"

namespace zelktool {

namespace {

// Ids and sizes are taken from the record structs and follow them on recompiling; the names and
// number strings are literals that must be edited here by hand.
constexpr EntryType kTypes[] = {
    {"GeneralRecord", GeneralRecord::GroupId, GeneralRecord::DataTypeId, sizeof(GeneralRecord), "0, 1, 2"},
    {"SettingsRecord", SettingsRecord::GroupId, SettingsRecord::DataTypeId, sizeof(SettingsRecord), "7, 14, 15, 16"},
    {"BlockRecord", BlockRecord::GroupId, BlockRecord::DataTypeId, sizeof(BlockRecord), "8, 9"},
    {"KeyedRecordSet", KeyedRecordSet::GroupId, KeyedRecordSet::DataTypeId, sizeof(KeyedRecordSet), "10, 12, 13, 21"},
    {"SlotRecordSet", SlotRecordSet::GroupId, SlotRecordSet::DataTypeId, sizeof(SlotRecordSet), "16"},
    {"ListRecord", ListRecord::GroupId, ListRecord::DataTypeId, sizeof(ListRecord), "17, 18"},
    {"TierTable", TierTable::GroupId, TierTable::DataTypeId, sizeof(TierTable), "3, 4, 5, 6"},
    {"Group7Record", Group7Record::GroupId, Group7Record::DataTypeId, sizeof(Group7Record), "19"},
};

}  // namespace

std::span<const EntryType> entryTypes() { return kTypes; }

const EntryType* findEntryType(uint32_t group, uint32_t dataType) {
  for (const EntryType& t : kTypes) {
    // Both ids must match, so a known group with an unlisted data type still yields null.
    if (t.group == group && t.dataType == dataType) {
      return &t;
    }
  }
  return nullptr;
}

const EntryType* findEntryType(std::string_view name) {
  for (const EntryType& t : kTypes) {
    // Compares the whole text, case included: "tiertable" does not find "TierTable".
    if (name == t.name) {
      return &t;
    }
  }
  return nullptr;
}

}  // namespace zelktool
