/*
 * Builds byte images of HOB lists and of blocks made of typed entries, as input for the module.
 * HobList appends HOBs to one growing buffer and notes where each starts; Entry holds one zeroed
 * record with its type header, and its setters check bounds before writing. Block collects entries
 * and puts them behind a header only when bytes() is called. Length and size fields can be set
 * apart from the real byte counts, so malformed input can be built too. sampleBlock combines all
 * of this into one block whose values are patterned by position.
 */
#include "host/format/Builders.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zelkformat {

using zelkformat::putLe;

GuidBytes toBytes(const EFI_GUID& guid) {
  GuidBytes out{};
  std::memcpy(out.data(), &guid, sizeof guid);
  return out;
}

Bytes zelkInfo(uint8_t supported, uint32_t zelkSize, uint64_t zelkAddr) {
  // The record starts zeroed and each field goes to its own offset, so any padding between fields
  // is zero.
  Bytes out(sizeof(ZelkInfo), 0);
  out[offsetof(ZelkInfo, Supported)] = supported;
  putLe(out, offsetof(ZelkInfo, ZelkSize), zelkSize, 4);
  putLe(out, offsetof(ZelkInfo, ZelkAddr), zelkAddr, 8);
  return out;
}

HobList& HobList::generic(uint16_t type, uint16_t length) {
  // The check comes before any change, so a rejected HOB leaves the list as it was.
  if (length < sizeof(EFI_HOB_GENERIC_HEADER)) {
    throw std::invalid_argument("a HOB holds at least its header");
  }
  // The start is noted before the buffer grows. It is the real position of the HOB, whatever the
  // length fields of earlier HOBs claim.
  offsets_.push_back(static_cast<uint32_t>(bytes_.size()));
  size_t at = bytes_.size();
  bytes_.resize(at + length, 0);
  putLe(bytes_, at + offsetof(EFI_HOB_GENERIC_HEADER, HobType), type, 2);
  putLe(bytes_, at + offsetof(EFI_HOB_GENERIC_HEADER, HobLength), length, 2);
  return *this;
}

HobList& HobList::guid(const EFI_GUID& name, std::span<const uint8_t> data, std::optional<uint16_t> length) {
  size_t real = sizeof(EFI_HOB_GUID_TYPE) + data.size();
  // The HOB length field has 16 bits. This check also makes the narrowing cast of `real` below
  // lossless.
  if (real > 0xFFFF) {
    throw std::invalid_argument("a HOB is at most 65535 bytes");
  }
  offsets_.push_back(static_cast<uint32_t>(bytes_.size()));
  size_t at = bytes_.size();
  bytes_.resize(at + real, 0);
  putLe(bytes_, at + offsetof(EFI_HOB_GENERIC_HEADER, HobType), EFI_HOB_TYPE_GUID_EXTENSION, 2);
  // A given `length` changes only this field; the header, name and data are still stored whole,
  // and the next HOB follows directly after them.
  putLe(bytes_, at + offsetof(EFI_HOB_GENERIC_HEADER, HobLength), length.value_or(static_cast<uint16_t>(real)), 2);
  std::memcpy(&bytes_[at + offsetof(EFI_HOB_GUID_TYPE, Name)], &name, sizeof name);
  std::copy(data.begin(), data.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at + sizeof(EFI_HOB_GUID_TYPE)));
  return *this;
}

HobList& HobList::info(uint8_t supported, uint32_t zelkSize, uint64_t zelkAddr) {
  Bytes record = zelkInfo(supported, zelkSize, zelkAddr);
  return guid(ZelkInfoHobGuid, record);
}

HobList& HobList::header(uint16_t type, uint16_t length) {
  offsets_.push_back(static_cast<uint32_t>(bytes_.size()));
  size_t at = bytes_.size();
  // Only the header is stored, whatever `length` claims: a length of 0x100 still adds just the
  // header's bytes, and 0 is accepted, unlike in generic.
  bytes_.resize(at + sizeof(EFI_HOB_GENERIC_HEADER), 0);
  putLe(bytes_, at + offsetof(EFI_HOB_GENERIC_HEADER, HobType), type, 2);
  putLe(bytes_, at + offsetof(EFI_HOB_GENERIC_HEADER, HobLength), length, 2);
  return *this;
}

HobList& HobList::raw(uint16_t type, uint16_t length, size_t size, std::span<const uint8_t> body) {
  offsets_.push_back(static_cast<uint32_t>(bytes_.size()));
  size_t at = bytes_.size();
  // The header fields are written in any case, so a smaller `size` is raised to make room for
  // them.
  size = std::max(size, sizeof(EFI_HOB_GENERIC_HEADER));
  bytes_.resize(at + size, 0);
  putLe(bytes_, at + offsetof(EFI_HOB_GENERIC_HEADER, HobType), type, 2);
  putLe(bytes_, at + offsetof(EFI_HOB_GENERIC_HEADER, HobLength), length, 2);
  size_t room = size - sizeof(EFI_HOB_GENERIC_HEADER);
  // A body longer than the room is cut off and a shorter one leaves zeros after it. With the
  // 8-byte header, size 12 leaves room for 4 bytes, so a 6-byte body loses its last 2.
  std::copy(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(std::min(room, body.size())),
            bytes_.begin() + static_cast<std::ptrdiff_t>(at + sizeof(EFI_HOB_GENERIC_HEADER)));
  return *this;
}

// The end HOB is not added automatically, and nothing stops further HOBs from being appended after
// it.
HobList& HobList::end() { return generic(EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER)); }

Entry::Entry(uint32_t group, uint32_t dataType, uint32_t instance, uint32_t length) {
  // An entry never starts smaller than its type header, which is why the header writes here and in
  // typeSize need no bounds check.
  if (length < sizeof(ZelkTypeHeader)) {
    throw std::invalid_argument("an entry holds at least its type header");
  }
  bytes_.assign(length, 0);
  putLe(bytes_, offsetof(ZelkTypeHeader, GroupId), group, 4);
  putLe(bytes_, offsetof(ZelkTypeHeader, DataTypeId), dataType, 4);
  putLe(bytes_, offsetof(ZelkTypeHeader, InstanceId), instance, 4);
  putLe(bytes_, offsetof(ZelkTypeHeader, TypeSize), length, 4);
}

void Entry::need(uint32_t offset, uint32_t width) const {
  // Subtracting instead of adding avoids wraparound: offset 0xFFFFFFFF plus width 4 would become 3
  // and pass. In a 16-byte entry, a 4-byte field fits at offset 12 but throws at 14, where only 2
  // bytes are left.
  if (offset > bytes_.size() || bytes_.size() - offset < width) {
    throw std::out_of_range("field at offset " + std::to_string(offset) + " lies outside an entry of " +
                            std::to_string(bytes_.size()) + " bytes");
  }
}

Entry& Entry::u8(uint32_t offset, uint8_t value) {
  need(offset, 1);
  bytes_[offset] = value;
  return *this;
}

Entry& Entry::u16(uint32_t offset, uint16_t value) {
  need(offset, 2);
  putLe(bytes_, offset, value, 2);
  return *this;
}

Entry& Entry::u32(uint32_t offset, uint32_t value) {
  need(offset, 4);
  putLe(bytes_, offset, value, 4);
  return *this;
}

Entry& Entry::fill(uint32_t offset, uint32_t length, uint8_t value) {
  need(offset, length);
  std::memset(&bytes_[offset], value, length);
  return *this;
}

Entry& Entry::put(uint32_t offset, std::span<const uint8_t> bytes) {
  need(offset, static_cast<uint32_t>(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), bytes_.begin() + offset);
  return *this;
}

Entry& Entry::typeSize(uint32_t value) {
  // Overwrites the header field alone; the entry keeps its bytes, so the claimed and the real size
  // may differ.
  putLe(bytes_, offsetof(ZelkTypeHeader, TypeSize), value, 4);
  return *this;
}

Entry entryOf(zelkformat::EntryTypeId id, uint32_t instance, uint32_t records) {
  const zelkformat::EntryType& type = zelkformat::entryType(id);
  // The group, data type and size all come from the format's type table, so a change there carries
  // over to the builders below. `records` only affects the size.
  return Entry(type.group, type.dataType, instance, type.sizeWith(records));
}

Entry generalRecord(uint32_t instance) { return entryOf(zelkformat::EntryTypeId::GeneralRecord, instance); }
Entry settingsRecord(uint32_t instance) { return entryOf(zelkformat::EntryTypeId::SettingsRecord, instance); }
Entry blockRecord(uint32_t instance) { return entryOf(zelkformat::EntryTypeId::BlockRecord, instance); }
Entry keyedRecordSet(uint32_t instance, uint32_t records) {
  return entryOf(zelkformat::EntryTypeId::KeyedRecordSet, instance, records);
}
Entry slotRecordSet(uint32_t instance) { return entryOf(zelkformat::EntryTypeId::SlotRecordSet, instance); }
Entry listRecord(uint32_t instance) { return entryOf(zelkformat::EntryTypeId::ListRecord, instance); }
Entry tierTable(uint32_t instance, uint32_t tier1Records) {
  return entryOf(zelkformat::EntryTypeId::TierTable, instance, tier1Records);
}
Entry group7Record(uint32_t instance) { return entryOf(zelkformat::EntryTypeId::Group7Record, instance); }

void setKeyedRecord(Entry& set, uint32_t index, uint8_t present, uint8_t key0, uint8_t key1, uint8_t key2,
                    uint8_t dataFill) {
  // The index is not compared with the set's record count. The bounds check in each setter catches
  // a write beyond the entry, by which time earlier fields of the record may already be written.
  uint32_t at = KEYED_RECORDS_OFFSET + index * KEYED_RECORD_SIZE;
  set.u8(at + offsetof(KeyedRecord, Present), present)
      .u8(at + offsetof(KeyedRecord, Key0), key0)
      .u8(at + offsetof(KeyedRecord, Key1), key1)
      .u8(at + offsetof(KeyedRecord, Key2), key2)
      .fill(at + offsetof(KeyedRecord, Data), KEYED_RECORD_DATA_SIZE, dataFill);
}

Block& Block::add(Entry entry) {
  entries_.push_back(std::move(entry));
  return *this;
}

uint32_t Block::offsetOf(size_t index) const {
  // Must mirror the layout in bytes(): header, gap, then the entries in the order added. The two
  // agree only while length() counts the stored bytes rather than a TypeSize that was overridden.
  uint32_t at = static_cast<uint32_t>(sizeof(ZelkHeader)) + gap_;
  for (size_t i = 0; i < index; ++i) {
    at += entries_.at(i).length();
  }
  // An index above the entry count already throws in at() inside the loop; this catches the index
  // equal to the count, and so also 0 in an empty block.
  if (index >= entries_.size()) {
    throw std::out_of_range("no such entry");
  }
  return at;
}

Bytes Block::bytes() const {
  Bytes out(sizeof(ZelkHeader) + gap_, 0);
  for (const Entry& e : entries_) {
    out.insert(out.end(), e.bytes().begin(), e.bytes().end());
  }
  out.resize(out.size() + tail_, 0);
  // The header is filled in last because the default Size is the finished length, tail included.
  // Overrides replace only the header fields and move no bytes.
  putLe(out, offsetof(ZelkHeader, Signature), signature_, 4);
  putLe(out, offsetof(ZelkHeader, Version), version_, 4);
  putLe(out, offsetof(ZelkHeader, Size), size_.value_or(static_cast<uint32_t>(out.size())), 4);
  putLe(out, offsetof(ZelkHeader, OffsetOfFirstEntry),
        firstEntry_.value_or(static_cast<uint32_t>(sizeof(ZelkHeader) + gap_)), 4);
  return out;
}

Block sampleBlock() {
  Entry general = generalRecord(0);
  general.u8(offsetof(GeneralRecord, ZelkTundInstance), 3)
      .u8(offsetof(GeneralRecord, DimmCfgUpdatedFlag), 1)
      .u8(offsetof(GeneralRecord, ZelkTundRecoveryFlag), 0);

  Entry settings = settingsRecord(0);
  // Stored little-endian, the two words read as bytes 01 02 and 03 04, so swapped bytes or words
  // show up.
  settings.u16(offsetof(SettingsRecord, SettingsWord0), 0x0201).u16(offsetof(SettingsRecord, SettingsWord1), 0x0403);
  for (uint32_t i = 0; i < 16; ++i) {
    settings.u8(offsetof(SettingsRecord, SettingsBytes) + i, static_cast<uint8_t>(0x10 + i));
  }
  // Matrix slot 1 present; row r of slot 1 holds 0xA0 + r.
  for (uint32_t row = 0; row < 11; ++row) {
    settings.u8(offsetof(SettingsRecord, Matrix) + 4 * row + 1, static_cast<uint8_t>(0xA0 + row));
  }
  settings.u32(offsetof(SettingsRecord, Matrix.ValueId12), 0x12121212)
      .u32(offsetof(SettingsRecord, Matrix.ValueId11), 0x80000011)
      .u32(offsetof(SettingsRecord, Matrix.ValueId13), 0x1FF);

  Entry block = blockRecord(0);
  for (uint32_t i = 0; i < BLOCK_RECORD_BLOCK_SIZE; ++i) {
    // The cast keeps the low byte, so the pattern would start again at 0 after 256 bytes.
    block.u8(offsetof(BlockRecord, Block) + i, static_cast<uint8_t>(i));
  }
  block.u8(offsetof(BlockRecord, TrailerByte), 0xEE);

  Entry keyed = keyedRecordSet(0, 3);
  keyed.u8(offsetof(KeyedRecordSet, SetByte0), 0x5A).u8(offsetof(KeyedRecordSet, SetByte1), 0xA5);
  setKeyedRecord(keyed, 0, 1, 0x01, 0x02, 0x03, 0xC0);
  // Record 1 repeats the keys of record 0 but is not present. A lookup that ignored Present and
  // took the wrong one would return 0xC1 bytes instead of 0xC0.
  setKeyedRecord(keyed, 1, 0, 0x01, 0x02, 0x03, 0xC1);
  setKeyedRecord(keyed, 2, 1, 0x0A, 0x0B, 0x0C, 0xC2);

  Entry slots = slotRecordSet(0);
  // Slot 0 absent, slot 1 present: byte k of slot 1 holds 0x40 + k.
  uint32_t slot1 = offsetof(SlotRecordSet, Slots) + sizeof(SlotRecord);
  slots.u8(slot1, 1);
  // Starts at 1 because byte 0 is the presence byte set just above.
  for (uint32_t k = 1; k < sizeof(SlotRecord); ++k) {
    slots.u8(slot1 + k, static_cast<uint8_t>(0x40 + k));
  }

  Entry list = listRecord(0);
  list.u32(offsetof(ListRecord, ListHeaderDword), 0xC0FFEE04);
  // The bound is the highest valid index, not a count, hence `<=`.
  for (uint32_t r = 0; r <= LIST_RECORD_MAX_INDEX; ++r) {
    list.fill(offsetof(ListRecord, Records) + r * LIST_RECORD_SIZE, LIST_RECORD_SIZE, static_cast<uint8_t>(0x70 + r));
  }

  Entry tiers = tierTable(0, 3);
  // The three rounds match the record count passed to tierTable and must change with it.
  for (uint32_t t1 = 0; t1 < 3; ++t1) {
    for (uint32_t t2 = 0; t2 < 2; ++t2) {
      for (uint32_t t3 = 0; t3 < 8; ++t3) {
        for (uint32_t t4 = 0; t4 < 2; ++t4) {
          // Each index has its own bits: t1 in bits 5 and 6, t2 in bit 4, t3 in bits 1 to 3, t4 in
          // bit 0. Indices 2, 1, 7, 1 give 0xDF, so a value read back names its position.
          tiers.u8(ZELK_TIER4_VALUE_OFFSET(t1, t2, t3, t4), static_cast<uint8_t>(0x80 | (t1 << 5) | (t2 << 4) | (t3 << 1) | t4));
        }
        // Runs from 0x30 to 0x5F (2, 1, 7 gives 0x5F). Tier 2 uses 0x20 to 0x25, tier 1 0x10 to
        // 0x12 and tier 4 starts at 0x80, so no value occurs in two tiers.
        tiers.u8(ZELK_TIER3_VALUE_OFFSET(t1, t2, t3), static_cast<uint8_t>(0x30 + 16 * t1 + 8 * t2 + t3));
      }
      tiers.u8(ZELK_TIER2_VALUE_OFFSET(t1, t2), static_cast<uint8_t>(0x20 + 2 * t1 + t2));
    }
    tiers.u8(ZELK_TIER1_VALUE_OFFSET(t1), static_cast<uint8_t>(0x10 + t1));
  }

  Entry group7 = group7Record(0);
  group7.u16(offsetof(Group7Record, Group7Word), 0x0707);

  Block sample;
  // The order of the add calls is the order in the block and gives the index for offsetOf: general
  // is 0, group7 is 7. Size and first-entry offset are not overridden, so bytes() computes them.
  sample.version(ZELK_MIN_VERSION)
      .add(std::move(general))
      .add(std::move(settings))
      .add(std::move(block))
      .add(std::move(keyed))
      .add(std::move(slots))
      .add(std::move(list))
      .add(std::move(tiers))
      .add(std::move(group7));
  return sample;
}

}  // namespace zelkformat
