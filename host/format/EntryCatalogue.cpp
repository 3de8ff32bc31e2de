#include "host/format/EntryCatalogue.h"

#include "host/format/MemberCatalogue.h"

namespace zelkformat {

std::span<const EntryType> entryTypes() { return kEntryTypes; }

const EntryType& entryType(EntryTypeId id) { return kEntryTypes[static_cast<size_t>(id) - 1]; }

const EntryType* findEntryType(uint32_t group, uint32_t dataType) {
  for (const EntryType& t : kEntryTypes) {
    if (t.group == group && t.dataType == dataType) {
      return &t;
    }
  }
  return nullptr;
}

const EntryType* findEntryType(std::string_view name) {
  for (const EntryType& t : kEntryTypes) {
    if (name == t.name) {
      return &t;
    }
  }
  return nullptr;
}

const Field* findField(const EntryType& type, std::string_view name) {
  for (const Field& f : type.fields) {
    if (name == f.name) {
      return &f;
    }
  }
  return nullptr;
}

std::string readersOf(const EntryType& type) {
  std::string text;
  for (const Member& m : kMembers) {
    if (m.readsType(type.id)) {
      text += (text.empty() ? "" : ", ") + std::to_string(m.position);
    }
  }
  return text;
}

}  // namespace zelkformat
