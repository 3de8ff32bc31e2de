/*
 * Looks up entry types and their fields in the static catalogue tables, and turns a dotted field
 * path into an offset and width within an entry. The finders scan in table order and return null
 * when nothing matches, while placeOf throws std::out_of_range for a path it cannot resolve.
 */
#include "host/format/EntryCatalogue.h"

#include "host/format/MemberCatalogue.h"

#include <optional>
#include <stdexcept>

namespace zelkformat {

std::span<const EntryType> entryTypes() { return kEntryTypes; }

// Ids count from 1 and the table must be in id order: id 1 is element 0. The id is not checked
// here.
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

FieldPlace placeOf(EntryTypeId id, std::string_view path) {
  std::span<const Field> fields = entryType(id).fields;
  uint32_t base = 0;
  std::string_view rest = path;
  while (true) {
    size_t dot = rest.find('.');
    std::string_view segment = rest.substr(0, dot);
    std::optional<uint32_t> element;
    if (size_t open = segment.find('['); open != std::string_view::npos && segment.back() == ']') {
      uint32_t n = 0;
      for (char c : segment.substr(open + 1, segment.size() - open - 2)) {
        if (c < '0' || c > '9') throw std::out_of_range("no field " + std::string(path));
        n = n * 10 + static_cast<uint32_t>(c - '0');
      }
      element = n;
      segment = segment.substr(0, open);
    }
    const Field* found = nullptr;
    for (const Field& f : fields) {
      if (segment == f.name) found = &f;
    }
    // An index is accepted only on an array and below its count; a count of 0 sets no upper limit
    // here.
    if (found == nullptr || (element && found->kind != FieldKind::Array) ||
        (element && found->count != 0 && *element >= found->count)) {
      throw std::out_of_range("no field " + std::string(path));
    }
    FieldPlace place{base + found->offset, found->width};
    if (found->kind == FieldKind::Array) {
      if (element) {
        place.offset += *element * found->width;
      } else if (found->count != 0) {
        // An array named without an index covers all its elements; with a count of 0 the width
        // stays that of one element.
        place.width = found->count * found->width;
      }
    }
    if (dot == std::string_view::npos) {
      return place;
    }
    // An indexed array is entered through its first child, which describes the element. For
    // "a[2].b", with `a` at 16, elements 8 wide and `b` at 4, the base becomes 32 and the result
    // 36.
    const Field* inner = found->kind == FieldKind::Array && element ? &found->children[0]
                         : found->kind == FieldKind::Record        ? found
                                                                   : nullptr;
    if (inner == nullptr || inner->kind != FieldKind::Record) {
      throw std::out_of_range("no field " + std::string(path));
    }
    fields = inner->children;
    base = place.offset;
    rest = rest.substr(dot + 1);
  }
}

std::string readersOf(const EntryType& type) {
  std::string text;
  for (const Member& m : kMembers) {
    if (m.readsType(type.id)) {
      // Positions follow kMembers order; a type no member reads gives an empty string.
      text += (text.empty() ? "" : ", ") + std::to_string(m.position);
    }
  }
  return text;
}

}  // namespace zelkformat
