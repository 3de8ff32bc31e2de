// The entry types that the members of ZelkServicePpi read, named once for the
// host: each id stands for one group and data type of ZelkBlock.h.
#pragma once

#include <cstdint>

#include "pei/pi/PiBase.h"
#include "ZelkBlock.h"

namespace zelkformat {

enum class EntryTypeId : uint8_t {
  None,  // no entry: the member answers without the block
  GeneralRecord,
  SettingsRecord,
  BlockRecord,
  KeyedRecordSet,
  SlotRecordSet,
  ListRecord,
  TierTable,
  Group7Record,
};

inline constexpr unsigned kEntryTypeCount = 8;

struct EntryTag {
  uint32_t group;
  uint32_t dataType;
};

// The group and data type under which the block carries `id`.
constexpr EntryTag tagOf(EntryTypeId id) {
  switch (id) {
    case EntryTypeId::GeneralRecord: return {ZELK_GENERAL_RECORD_GROUP, ZELK_GENERAL_RECORD_DATA_TYPE};
    case EntryTypeId::SettingsRecord: return {ZELK_SETTINGS_RECORD_GROUP, ZELK_SETTINGS_RECORD_DATA_TYPE};
    case EntryTypeId::BlockRecord: return {ZELK_BLOCK_RECORD_GROUP, ZELK_BLOCK_RECORD_DATA_TYPE};
    case EntryTypeId::KeyedRecordSet: return {ZELK_KEYED_RECORD_SET_GROUP, ZELK_KEYED_RECORD_SET_DATA_TYPE};
    case EntryTypeId::SlotRecordSet: return {ZELK_SLOT_RECORD_SET_GROUP, ZELK_SLOT_RECORD_SET_DATA_TYPE};
    case EntryTypeId::ListRecord: return {ZELK_LIST_RECORD_GROUP, ZELK_LIST_RECORD_DATA_TYPE};
    case EntryTypeId::TierTable: return {ZELK_TIER_TABLE_GROUP, ZELK_TIER_TABLE_DATA_TYPE};
    case EntryTypeId::Group7Record: return {ZELK_GROUP7_RECORD_GROUP, ZELK_GROUP7_RECORD_DATA_TYPE};
    case EntryTypeId::None: break;
  }
  return {0, 0};
}

}  // namespace zelkformat
