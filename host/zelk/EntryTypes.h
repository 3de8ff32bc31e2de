// The entry types that the module's members read, by group and data type.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace zelktool {

struct EntryType {
  const char* name;  // "GeneralRecord"
  uint32_t group;
  uint32_t dataType;
  uint32_t fullSize;     // the record without a variable part (KeyedRecordSet, TierTable: before their arrays)
  const char* members;   // the members that read it, "0, 1, 2"
};

std::span<const EntryType> entryTypes();
const EntryType* findEntryType(uint32_t group, uint32_t dataType);
const EntryType* findEntryType(std::string_view name);

}  // namespace zelktool
