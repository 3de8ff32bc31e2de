// Builders for the inputs the module reads: HOB lists with the info record,
// and output blocks with entries of every type, laid out by the same packed
// types the module uses. Shared by the emulator's users, the tool, the tests,
// the fuzz seeds and host run, and the bench.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/format/Bytes.h"
#include "host/format/EntryCatalogue.h"
#include "host/format/Hex.h"
#include "pei/pi/PiHob.h"
#include "ZelkBlock.h"

namespace zelkformat {

using GuidBytes = std::array<uint8_t, 16>;

GuidBytes toBytes(const EFI_GUID& guid);

// The 16 bytes of an info record.
Bytes zelkInfo(uint8_t supported, uint32_t zelkSize, uint64_t zelkAddr);

// A HOB list, HOB after HOB. Every HOB's length is its real size unless a
// length is given, which is then written as it is (to build corrupt lists).
class HobList {
 public:
  // A HOB of any type, `length` bytes long (at least its header), zero-filled.
  HobList& generic(uint16_t type, uint16_t length);
  // A GUID extension HOB carrying `data`.
  HobList& guid(const EFI_GUID& name, std::span<const uint8_t> data,
                std::optional<uint16_t> length = std::nullopt);
  // The info HOB: ZelkInfoHobGuid with an info record.
  HobList& info(uint8_t supported, uint32_t zelkSize, uint64_t zelkAddr);
  // A header with any type and length field and no body of that length.
  HobList& header(uint16_t type, uint16_t length);
  // A HOB of `size` bytes (at least its header) whose header says `type` and
  // `length`, `body` after the header as far as the size holds it, zeros
  // after that.
  HobList& raw(uint16_t type, uint16_t length, size_t size, std::span<const uint8_t> body = {});
  HobList& end();
  // Offset of the i-th HOB added.
  uint32_t offsetOf(size_t index) const { return offsets_.at(index); }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  std::vector<uint32_t> offsets_;
};

// One entry: a type header and its payload; bytes are offsets from the start
// of the entry, as the members count them.
class Entry {
 public:
  Entry(uint32_t group, uint32_t dataType, uint32_t instance, uint32_t length);
  Entry& u8(uint32_t offset, uint8_t value);
  Entry& u16(uint32_t offset, uint16_t value);
  Entry& u32(uint32_t offset, uint32_t value);
  Entry& fill(uint32_t offset, uint32_t length, uint8_t value);
  Entry& put(uint32_t offset, std::span<const uint8_t> bytes);
  // Writes `typeSize` into the header instead of the entry's real length.
  Entry& typeSize(uint32_t value);
  uint32_t length() const { return static_cast<uint32_t>(bytes_.size()); }
  const Bytes& bytes() const { return bytes_; }

 private:
  void need(uint32_t offset, uint32_t width) const;
  Bytes bytes_;
};

// An entry of a type the members read, zero-filled, at the type's full size;
// a type with a repeated part holds `records` of them.
Entry entryOf(zelkformat::EntryTypeId id, uint32_t instance, uint32_t records = 0);

// Entries of the types the members read, at their full size, zero-filled.
Entry generalRecord(uint32_t instance);
Entry settingsRecord(uint32_t instance);
Entry blockRecord(uint32_t instance);
Entry keyedRecordSet(uint32_t instance, uint32_t records);
Entry slotRecordSet(uint32_t instance);
Entry listRecord(uint32_t instance);
Entry tierTable(uint32_t instance, uint32_t tier1Records);
Entry group7Record(uint32_t instance);

// KeyedRecord `index` of a keyed record set: its Present byte, keys and data.
void setKeyedRecord(Entry& set, uint32_t index, uint8_t present, uint8_t key0, uint8_t key1, uint8_t key2,
                    uint8_t dataFill);

// An output block: the header, `gap` bytes, then the entries back to back.
// Size and OffsetOfFirstEntry are computed unless given.
class Block {
 public:
  Block& signature(uint32_t value) { signature_ = value; return *this; }
  Block& version(uint32_t value) { version_ = value; return *this; }
  Block& size(uint32_t value) { size_ = value; return *this; }
  Block& firstEntry(uint32_t value) { firstEntry_ = value; return *this; }
  Block& gap(uint32_t bytes) { gap_ = bytes; return *this; }
  // Bytes appended after the last entry (counted in Size).
  Block& tail(uint32_t bytes) { tail_ = bytes; return *this; }
  Block& add(Entry entry);
  // Offset of the i-th entry from the start of the block.
  uint32_t offsetOf(size_t index) const;
  size_t entryCount() const { return entries_.size(); }
  Bytes bytes() const;

 private:
  uint32_t signature_ = ZELK_SIGNATURE;
  uint32_t version_ = ZELK_MIN_VERSION;
  std::optional<uint32_t> size_;
  std::optional<uint32_t> firstEntry_;
  uint32_t gap_ = 0;
  uint32_t tail_ = 0;
  std::vector<Entry> entries_;
};

// The sample block: one entry of every type the members read, instance 0,
// with distinct recognisable values. Used by the demo and the tool.
Block sampleBlock();

}  // namespace zelkformat
