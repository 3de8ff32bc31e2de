/*
 * Holds a fixed table that maps a block entry's group and data type to its record name and record
 * size, and answers lookups in it. The table can be listed whole, searched by the number pair, or
 * searched by exact name. The lookups return pointers into static storage, so callers may keep
 * them and never free them; a miss gives nullptr.
 */
#include "host/zelk/EntryTypes.h"

#include "pei/pi/PiBase.h"
#include "ZelkBlock.h"

namespace zelktool {

namespace {

// Sizes come from sizeof on the block header's own structs, so a changed record layout reaches
// this table on rebuild.
constexpr EntryType kTypes[] = {
    {"GeneralRecord", ZELK_GENERAL_RECORD_GROUP, ZELK_GENERAL_RECORD_DATA_TYPE, sizeof(GeneralRecord), "0, 1, 2"},
    {"SettingsRecord", ZELK_SETTINGS_RECORD_GROUP, ZELK_SETTINGS_RECORD_DATA_TYPE, sizeof(SettingsRecord), "7, 14, 15, 16"},
    {"BlockRecord", ZELK_BLOCK_RECORD_GROUP, ZELK_BLOCK_RECORD_DATA_TYPE, sizeof(BlockRecord), "8, 9"},
    {"KeyedRecordSet", ZELK_KEYED_RECORD_SET_GROUP, ZELK_KEYED_RECORD_SET_DATA_TYPE, sizeof(KeyedRecordSet), "10, 12, 13, 21"},
    {"SlotRecordSet", ZELK_SLOT_RECORD_SET_GROUP, ZELK_SLOT_RECORD_SET_DATA_TYPE, sizeof(SlotRecordSet), "16"},
    {"ListRecord", ZELK_LIST_RECORD_GROUP, ZELK_LIST_RECORD_DATA_TYPE, sizeof(ListRecord), "17, 18"},
    {"TierTable", ZELK_TIER_TABLE_GROUP, ZELK_TIER_TABLE_DATA_TYPE, sizeof(TierTable), "3, 4, 5, 6"},
    {"Group7Record", ZELK_GROUP7_RECORD_GROUP, ZELK_GROUP7_RECORD_DATA_TYPE, sizeof(Group7Record), "19"},
};

}  // namespace

std::span<const EntryType> entryTypes() { return kTypes; }

const EntryType* findEntryType(uint32_t group, uint32_t dataType) {
  for (const EntryType& t : kTypes) {
    if (t.group == group && t.dataType == dataType) {
      return &t;
    }
  }
  return nullptr;
}

const EntryType* findEntryType(std::string_view name) {
  for (const EntryType& t : kTypes) {
    if (name == t.name) {
      return &t;
    }
  }
  return nullptr;
}

}  // namespace zelktool
