/*
 * Turns the bytes of one entry into three forms at once: text items for people, JSON fields
 * holding the raw values, and module values telling what the reading members make of them.
 * decodeEntry picks a decoder by the entry's type from a table checked against the entry catalogue
 * at compile time, and the decoder writes its results through the shared EntryDecoder into the
 * EntryInfo behind it. Field places come from the catalogue. Since a read beyond the dump yields 0
 * instead of failing, the decoders test the state of a range before trusting its values. Findings
 * about a whole entry, such as repeated keys, go to the caller's notes.
 */
#include "host/zelk/BlockDecoders.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string_view>
#include <tuple>

#include "pei/pi/PiBase.h"

namespace zelktool {

// Takes the lowest byte first, the order the bytes have in memory: 0x4B4C455A gives 5A 45 4C 4B,
// which is "ZELK". Bytes from 0x80 up become dots whether char is signed or not, as they fail one
// of the two comparisons.
std::string signatureText(uint32_t signature) {
  std::string text;
  for (unsigned i = 0; i < 4; ++i) {
    char c = static_cast<char>(signature >> (8 * i));
    text += (c >= 0x20 && c < 0x7F) ? c : '.';
  }
  return text;
}

// An entry without a type is named by its raw numbers, so this and where() work for entries that
// no decoder handles.
std::string entryName(const EntryInfo& e) {
  return e.type != nullptr ? std::string(e.type->name) : fmt::format("entry of group {} type {}", hex(e.group), hex(e.dataType));
}

std::string where(const EntryInfo& e) { return fmt::format("{} instance {} at {}", entryName(e), e.instance, hex(e.offset)); }

std::string membersText(const zelkformat::EntryType& t) {
  // A comma in the reader list is what tells plural from singular.
  std::string members = zelkformat::readersOf(t);
  bool one = members.find(',') == std::string::npos;
  return fmt::format("{} {}", one ? "member" : "members", members);
}
// Has to use the same comma test as membersText, or noun and verb would disagree in a sentence
// built from both.
const char* answer(const zelkformat::EntryType& t) {
  return zelkformat::readersOf(t).find(',') == std::string::npos ? "answers" : "answer";
}

namespace {

using State = EntryDecoder::State;

// Text lines of the decoded entries are cut after this many repeated parts.
constexpr uint32_t kShownKeyedRecords = 16;
// The limits cut the text items alone; the JSON fields still get each whole record the dump holds.
// A tier-1 record takes one line plus one for each tier-2 record, so with two of those 8 records
// make 24 lines.
constexpr uint32_t kShownTier1Records = 8;

// The catalogue's field `name` of the entry's type.
const zelkformat::Field& fieldOf(const EntryInfo& e, std::string_view name) { return *zelkformat::findField(*e.type, name); }

// The values of a record's fields under the catalogue's names: integers as
// numbers, byte strings as hex text.
Json recordValues(const EntryDecoder& d, const zelkformat::Field& record, uint32_t at) {
  // The caller must have found the whole record Readable first: a byte missing from the dump would
  // show up here as a plain 0.
  Json values = Json::object();
  for (const zelkformat::Field& f : record.children) {
    if (f.kind == zelkformat::FieldKind::Integer) {
      values[f.name] = d.read(at + f.offset, f.width);
    } else {
      values[f.name] = hexBytes(d.bytes(at + f.offset, f.width));
    }
  }
  return values;
}



// The field of a record named `name`.
const zelkformat::Field& childOf(const zelkformat::Field& record, std::string_view name) {
  // A name the catalogue lacks is a mistake in the program, not in the dump, so it throws instead
  // of being reported as a problem of the block.
  for (const zelkformat::Field& f : record.children) {
    if (name == f.name) {
      return f;
    }
  }
  throw std::logic_error("the entry catalogue has no field " + std::string(name));
}

// The data of a keyed record: "1024 x 0xC0" when all bytes are equal, stored
// under the field's fill key then.
std::string dataSummary(std::span<const uint8_t> data, const zelkformat::Field& field, Json& into) {
  // The empty test comes first because the comparison reads data[0]; empty data therefore counts
  // as not uniform. 1024 bytes of 0xC0 store the number 192 under the key in field.what and leave
  // field.name out, so a record carries one of the two keys and not both.
  bool uniform = !data.empty() && std::all_of(data.begin(), data.end(), [&](uint8_t b) { return b == data[0]; });
  if (uniform) {
    into[field.what] = data[0];
    return fmt::format("{} x {}", data.size(), hex(data[0], 2));
  }
  into[field.name] = hexBytes(data);
  return hexBytes(data, 16);
}

// The integers of the type's own fields, in the catalogue's order.
void decodeIntegers(EntryDecoder& d, std::vector<std::string>&) { d.integers(); }

// Handles the byte array and the matrix behind it separately: an entry too short for the matrix
// still gets its integers and settings bytes decoded. What a member would answer depends on the
// entry's span, while what can be shown also depends on the dump.
void decodeSettings(EntryDecoder& d, std::vector<std::string>&) {
  EntryInfo& e = d.entry();
  d.integers();

  const zelkformat::Field& matrixField = fieldOf(e, "Matrix");
  const uint32_t kBytes = fieldOf(e, "SettingsBytes").offset;
  const uint32_t kMatrix = matrixField.offset;
  uint32_t readable = e.span > kBytes ? e.span - kBytes : 0;  // GetSettingsByte reads Index < readable
  // readable runs to the end of the entry, nominal stops where the matrix begins. With the bytes
  // at 0x10, the matrix at 0x50 and a span of 0x7C, readable is 0x6C and nominal 0x40. The
  // comparisons before the subtractions keep a short span from wrapping around to a huge count.
  uint32_t nominal = std::min(e.span, kMatrix) > kBytes ? std::min(e.span, kMatrix) - kBytes : 0;
  std::span<const uint8_t> elements = d.bytes(kBytes, nominal);
  e.fields["SettingsBytes"] = hexBytes(elements);
  // Counts by the entry's span even when the dump ends sooner, as it describes the member's limit
  // and not the bytes at hand.
  e.module["settingsBytesReadable"] = readable;
  // The test for 0 also protects readable - 1 in the other branch from wrapping.
  std::string text =
      readable == 0
          ? fmt::format("none readable: member {} answers EFI_NOT_FOUND for every Index", kSettingsByteMember)
          : fmt::format("member {} reads Index 0 to {}: {}", kSettingsByteMember, hex(readable - 1),
                        hexBytes(elements, 24));
  if (elements.size() < nominal) {
    text += fmt::format(" (the dump ends after {} of them)", hex(elements.size()));
  }
  // In the example above 0x6C exceeds 0x40, so Index 0x40 to 0x6B reach into the matrix.
  if (readable > kMatrix - kBytes) {
    text += fmt::format("; Index {} and above read the SlotMatrix", hex(kMatrix - kBytes));
  }
  d.item("SettingsBytes", kBytes, text);

  // The matrix is decoded whole or not at all. Once this range is Readable, the byte reads below
  // need no checks of their own.
  State s = d.state(kMatrix, matrixField.width);
  if (s != State::Readable) {
    d.unreadable("Matrix", kMatrix, matrixField.width, s);
    d.item("Matrix", kMatrix,
           d.why(s, kMatrix, matrixField.width) +
               fmt::format("; member {} asks SlotRecordSet for IDs 0 to {} too", kValueByIdMember,
                           ZELK_VALUE_ID_MATRIX_LAST));
    e.module["matrixSlot"] = nullptr;
    return;
  }
  Json matrix = Json::object();
  Json rows = Json::array();
  // Eleven rows of four bytes, one byte per slot: row 2, slot 3 lies at 4 * 2 + 3 = 11 from the
  // start of the matrix. The JSON keeps the rows, while the text lines below follow the columns,
  // one per slot.
  for (uint32_t r = 0; r < 11; ++r) {
    Json row = Json::array();
    for (uint32_t slot = 0; slot < 4; ++slot) {
      row.push_back(d.byte(kMatrix + 4 * r + slot));
    }
    rows.push_back(row);
  }
  matrix["Rows"] = rows;
  for (uint32_t slot = 0; slot < 4; ++slot) {
    std::vector<uint8_t> column;
    for (uint32_t r = 0; r < 11; ++r) {
      column.push_back(d.byte(kMatrix + 4 * r + slot));
    }
    // Row 0 holds the presence byte of each slot, so a column starting with 0 is marked absent
    // though its other rows are still printed.
    d.item(fmt::format("Matrix slot {}", slot), kMatrix + slot,
           fmt::format("rows 0-10: {}{}", hexBytes(column), column[0] != 0 ? "" : "  (absent)"));
  }
  // The matrix's dwords in the order they lie in (IDs 12, 11, 13).
  std::vector<const zelkformat::Field*> dwords;
  for (const zelkformat::Field& f : matrixField.children) {
    if (f.kind == zelkformat::FieldKind::Integer) {
      dwords.push_back(&f);
    }
  }
  // Sorts pointers, so the catalogue itself stays as it is. scalar() appends an item and a JSON
  // key per call, which makes this order the order of both outputs.
  std::sort(dwords.begin(), dwords.end(), [](const auto* a, const auto* b) { return a->offset < b->offset; });
  for (const zelkformat::Field* f : dwords) {
    d.scalar(matrix, fmt::format("{}.{}", matrixField.name, f->name), f->name, kMatrix + f->offset, f->width);
  }
  e.fields[matrixField.name] = matrix;

  std::optional<uint32_t> slot;
  // The first slot with a nonzero presence byte wins and ends the loop: presence bytes 00 01 01 00
  // select slot 1, and slot 2 is not considered.
  for (uint32_t s2 = 0; s2 < 4 && !slot; ++s2) {
    if (d.byte(kMatrix + s2) != 0) {
      slot = s2;
    }
  }
  if (!slot) {
    e.module["matrixSlot"] = nullptr;
    d.item("values by ID", std::nullopt,
           fmt::format("no matrix slot is present: member {} asks SlotRecordSet for IDs 0 to {}", kValueByIdMember,
                       ZELK_VALUE_ID_MATRIX_LAST));
    return;
  }
  // What member 16 answers for each ID, from the module's own table (rows 7
  // and 8 and the dwords of IDs 11 and 12 crossed, ID 13 telling size 1).
  static constexpr ZelkMatrixValue kMatrixValues[ZELK_VALUE_ID_MATRIX_LAST + 1] = ZELK_MATRIX_VALUES;
  Json values = Json::array();
  std::string text2;
  for (uint32_t id = 0; id <= ZELK_VALUE_ID_MATRIX_LAST; ++id) {
    const ZelkMatrixValue& source = kMatrixValues[id];
    // source.Offset counts from the start of the entry, so kMatrix is not added. A per-slot value
    // is the byte of the chosen slot; the others are one dword shared by all slots. ValueSize goes
    // into the report and does not set the width read.
    uint64_t value = source.PerSlot ? d.byte(source.Offset + *slot) : d.read(source.Offset, sizeof(uint32_t));
    unsigned size = source.ValueSize;
    values.push_back(Json{{"id", id}, {"size", size}, {"value", value}});
    text2 += fmt::format("{}{}={}", id == 0 ? "" : " ", id, hex(value));
    // Only the shared values carry their size in the text, as in "11=0x5/4".
    if (!source.PerSlot) {
      text2 += fmt::format("/{}", size);
    }
  }
  e.module["matrixSlot"] = *slot;
  e.module["valuesById"] = values;
  d.item("values by ID", std::nullopt, fmt::format("slot {}: {}", *slot, text2));
}

// Shows the byte block before the integers. An unreadable block leaves its key out of the fields
// and is listed as unreadable, but the integers are checked one by one and may still decode.
void decodeBlock(EntryDecoder& d, std::vector<std::string>&) {
  EntryInfo& e = d.entry();
  const zelkformat::Field& field = fieldOf(e, "Block");
  State s = d.state(field.offset, field.width);
  if (s == State::Readable) {
    std::span<const uint8_t> block = d.bytes(field.offset, field.width);
    e.fields[field.name] = hexBytes(block);
    d.item(field.name, field.offset,
           fmt::format("{} bytes, handed out by member {}: {}", field.width, kBlockMember, hexBytes(block, 16)));
  } else {
    d.unreadable(field.name, field.offset, field.width, s);
    d.item(field.name, field.offset, d.why(s, field.offset, field.width));
  }
  d.integers();
}

// Counts the records the entry can hold, decodes those the dump holds, and groups the present ones
// by their three key bytes to find repeats.
void decodeKeyedSet(EntryDecoder& d, std::vector<std::string>& notes) {
  EntryInfo& e = d.entry();
  d.integers();
  const zelkformat::Field& array = fieldOf(e, "Records");
  const zelkformat::Field& record = array.children[0];
  const zelkformat::Field& presentField = childOf(record, "Present");
  const zelkformat::Field& keysField = childOf(record, "Keys");
  const zelkformat::Field& dataField = childOf(record, "Data");
  // Only whole records count: room for two and a half records gives 2, with half a record as the
  // remainder. A span ending before the array gives 0 for both instead of wrapping.
  uint32_t records = e.span >= array.offset ? (e.span - array.offset) / array.width : 0;
  uint32_t remainder = e.span >= array.offset ? (e.span - array.offset) % array.width : 0;
  e.module["records"] = records;
  // The highest index is itself allowed, hence the + 1.
  e.module["recordsGetKeyedRecordHandsOut"] = std::min<uint32_t>(records, KEYED_RECORD_MAX_INDEX + 1);
  Json list = Json::array();
  std::map<std::tuple<uint8_t, uint8_t, uint8_t>, std::vector<uint32_t>> present;
  uint32_t inDump = 0;
  for (uint32_t i = 0; i < records; ++i) {
    uint32_t at = array.offset + i * array.width;
    // Every record up to the count lies inside the entry, so only the end of the dump can fail
    // this test. Later records lie further on and would fail too, so the loop stops.
    if (d.state(at, array.width) != State::Readable) {
      break;
    }
    ++inDump;
    uint8_t p = d.byte(at + presentField.offset);
    uint8_t k0 = d.byte(at + keysField.offset);
    uint8_t k1 = d.byte(at + keysField.offset + 1);
    uint8_t k2 = d.byte(at + keysField.offset + 2);
    Json rec = Json{{presentField.name, p}, {keysField.name, Json::array({k0, k1, k2})}};
    // Must come before the push_back, which copies rec: dataSummary adds the data key to it.
    std::string data = dataSummary(d.bytes(at + dataField.offset, dataField.width), dataField, rec);
    list.push_back(rec);
    // Records with Present 0 are left out, so two absent records with equal keys raise no note.
    // Positions are appended in rising order, which the note at the end relies on.
    if (p != 0) {
      present[{k0, k1, k2}].push_back(i);
    }
    if (i < kShownKeyedRecords) {
      d.item(fmt::format("Records[{}]", i), at,
             fmt::format("Present {}, keys {}, Data {}", hex(p, 2), hexBytes(std::vector<uint8_t>{k0, k1, k2}), data));
    }
  }
  e.fields[array.name] = list;
  if (inDump > kShownKeyedRecords) {
    d.item("Records", std::nullopt, fmt::format("... {} more records", inDump - kShownKeyedRecords));
  }
  std::string summary = fmt::format("{} whole KeyedRecords", records);
  // Exactly KEYED_RECORD_MAX_INDEX + 1 records match neither branch: every allowed index then has
  // a record and none is left over.
  if (records > KEYED_RECORD_MAX_INDEX + 1) {
    summary += fmt::format("; member {} hands out 0 to {} only, member {} scans all", kKeyedRecordMember,
                           KEYED_RECORD_MAX_INDEX, kCopyKeyedDataMember);
  } else if (records <= KEYED_RECORD_MAX_INDEX) {
    summary += fmt::format("; member {} answers EFI_NOT_FOUND for Index {} to {}", kKeyedRecordMember, records,
                           KEYED_RECORD_MAX_INDEX);
  }
  if (remainder != 0) {
    summary += fmt::format("; {} bytes after the last whole record are ignored", hex(remainder));
  }
  if (inDump < records) {
    summary += fmt::format("; the dump holds {} of them", inDump);
  }
  d.item("records", std::nullopt, summary);
  // Keys found at positions 2 and 5 give the list 2, 5, and back() names 5, the last match. The
  // map is ordered, so the notes come out sorted by key.
  for (const auto& [keys, at] : present) {
    if (at.size() > 1) {
      notes.push_back(fmt::format("{}: {} present KeyedRecords carry the keys {} {} {} (positions {}); member {} copies "
                                  "the Data of position {}",
                                  where(e), at.size(), hex(std::get<0>(keys), 2), hex(std::get<1>(keys), 2),
                                  hex(std::get<2>(keys), 2), fmt::join(at, ", "), kCopyKeyedDataMember, at.back()));
    }
  }
}

// Treats the slot array as one range: if any part of it is unreadable, no slot is decoded and the
// module's slot is null.
void decodeSlots(EntryDecoder& d, std::vector<std::string>&) {
  EntryInfo& e = d.entry();
  const zelkformat::Field& array = fieldOf(e, "Slots");
  const uint32_t kSlots = array.offset;
  const uint32_t kAll = array.count * array.width;
  State s = d.state(kSlots, kAll);
  if (s != State::Readable) {
    d.unreadable(array.name, kSlots, kAll, s);
    d.item(array.name, kSlots,
           d.why(s, kSlots, kAll) + fmt::format("; member {} answers EFI_NOT_FOUND for IDs {} to {}", kValueByIdMember,
                                                ZELK_VALUE_ID_SLOT_FIRST, ZELK_VALUE_ID_SLOT_LAST));
    e.module["slot"] = nullptr;
    return;
  }
  Json slots = Json::array();
  std::optional<uint32_t> selected;
  for (uint32_t j = 0; j < array.count; ++j) {
    uint32_t at = kSlots + j * array.width;
    Json slot = recordValues(d, array.children[0], at);
    // Reads the values back by their catalogue names. Present has to be an integer field and the
    // two value fields byte strings, or get() throws.
    uint8_t p = slot["Present"].get<uint8_t>();
    d.item(fmt::format("Slots[{}]", j), at,
           fmt::format("Present {}, IDs 14-35: {}, IDs 38-43: {}", hex(p, 2), slot["ValuesId14To35"].get<std::string>(),
                       slot["ValuesId38To43"].get<std::string>()));
    slots.push_back(std::move(slot));
    // The first present slot is selected; later ones are still listed but do not change the
    // choice. This has to read p, as slot was moved away above.
    if (p != 0 && !selected) {
      selected = j;
    }
  }
  e.fields[array.name] = slots;
  if (!selected) {
    e.module["slot"] = nullptr;
    d.item("values by ID", std::nullopt,
           fmt::format("no slot is present: member {} answers EFI_NOT_FOUND for IDs {} to {}", kValueByIdMember,
                       ZELK_VALUE_ID_SLOT_FIRST, ZELK_VALUE_ID_SLOT_LAST));
    return;
  }
  e.module["slot"] = *selected;
  d.item("values by ID", std::nullopt,
         fmt::format("slot {} answers IDs 14 to 35 and 38 to 43 (size 1); 36 and 37 have no byte", *selected));
}

void decodeList(EntryDecoder& d, std::vector<std::string>&) {
  EntryInfo& e = d.entry();
  d.integers();
  const zelkformat::Field& array = fieldOf(e, "Records");
  Json records = Json::array();
  for (uint32_t r = 0; r < array.count; ++r) {
    uint32_t at = array.offset + r * array.width;
    std::string label = fmt::format("Records[{}]", r);
    // Each record is tested alone and a failure does not end the loop, so every missing record
    // gets its own line and its own unreadable element.
    State s = d.state(at, array.width);
    if (s != State::Readable) {
      d.unreadable(label, at, array.width, s);
      d.item(label, at, d.why(s, at, array.width));
      continue;
    }
    auto bytes = d.bytes(at, array.width);
    // Appends only while no record has been skipped, so that an index in the JSON array is also
    // the record's number.
    if (records.size() == r) {
      records.push_back(hexBytes(bytes));
    }
    d.item(label, at, hexBytes(bytes));
  }
  e.fields[array.name] = records;
}

// Where the tier values lie, from the catalogue: the value of element 0 at
// each tier, the distance to its neighbour, and the elements of the fixed
// arrays (two tier-2 records, eight tier-3 records, two tier-4 values).
struct TierLayout {
  // value1 counts from the start of the entry, the other value offsets from the value one tier up.
  // Every tier can then be reached by adding to the place of its parent.
  uint32_t value1, stride1;
  uint32_t value2, stride2, count2;
  uint32_t value3, stride3, count3;
  uint32_t value4, count4;

  // Strides are the distance between the values of two neighbours, and counts are the array's
  // width divided by that stride: an array 0x60 wide with a stride of 0x30 has 2 elements. The
  // paths must match names in the catalogue.
  static TierLayout of(zelkformat::EntryTypeId id) {
    auto at = [id](const char* path) { return zelkformat::placeOf(id, path); };
    TierLayout l{};
    l.value1 = at("Tier1[0].Value").offset;
    l.stride1 = at("Tier1[1].Value").offset - l.value1;
    l.value2 = at("Tier1[0].Tier2[0].Value").offset - l.value1;
    l.stride2 = at("Tier1[0].Tier2[1].Value").offset - at("Tier1[0].Tier2[0].Value").offset;
    l.count2 = at("Tier1[0].Tier2").width / l.stride2;
    l.value3 = at("Tier1[0].Tier2[0].Tier3[0].Value").offset - at("Tier1[0].Tier2[0].Value").offset;
    l.stride3 = at("Tier1[0].Tier2[0].Tier3[1].Value").offset - at("Tier1[0].Tier2[0].Tier3[0].Value").offset;
    l.count3 = at("Tier1[0].Tier2[0].Tier3").width / l.stride3;
    l.value4 = at("Tier1[0].Tier2[0].Tier3[0].Tier4").offset - at("Tier1[0].Tier2[0].Tier3[0].Value").offset;
    l.count4 = at("Tier1[0].Tier2[0].Tier3[0].Tier4").width;
    return l;
  }
  uint32_t tier1(uint32_t t1) const { return value1 + t1 * stride1; }
  uint32_t tier2(uint32_t t1, uint32_t t2) const { return tier1(t1) + value2 + t2 * stride2; }
  uint32_t tier3(uint32_t t1, uint32_t t2, uint32_t t3) const { return tier2(t1, t2) + value3 + t3 * stride3; }
  // Tier-4 values are single bytes, so t4 is added without a stride and count4 equals the array's
  // width.
  uint32_t tier4(uint32_t t1, uint32_t t2, uint32_t t3, uint32_t t4) const {
    return tier3(t1, t2, t3) + value4 + t4;
  }
};

void decodeTiers(EntryDecoder& d, std::vector<std::string>& notes) {
  EntryInfo& e = d.entry();
  const zelkformat::Field& array = fieldOf(e, "Tier1");
  const uint32_t kFirst = array.offset;
  const uint32_t kRecord = array.width;
  const TierLayout at = TierLayout::of(e.type->id);
  // A trailing part of a record is not counted here and gets a note at the end instead.
  uint32_t records = e.span >= kFirst ? (e.span - kFirst) / kRecord : 0;
  e.module["tier1Records"] = records;
  Json tier1 = Json::array();
  uint32_t inDump = 0;
  for (uint32_t t1 = 0; t1 < records; ++t1) {
    if (d.state(at.tier1(t1), kRecord) != State::Readable) {
      break;
    }
    ++inDump;
    Json r1 = Json{{"Value", d.byte(at.tier1(t1))}, {"Tier2", Json::array()}};
    if (t1 < kShownTier1Records) {
      d.item(fmt::format("Tier1[{}]", t1), at.tier1(t1), hex(d.byte(at.tier1(t1)), 2));
    }
    for (uint32_t t2 = 0; t2 < at.count2; ++t2) {
      Json r2 = Json{{"Value", d.byte(at.tier2(t1, t2))}, {"Tier3", Json::array()}};
      // Collects the lower tiers flat, for one text line per tier-2 record. With eight tier-3
      // records of two tier-4 values, v4 holds 16 bytes, and those of tier-3 record 1 are v4[2]
      // and v4[3].
      std::vector<uint8_t> v3, v4;
      for (uint32_t t3 = 0; t3 < at.count3; ++t3) {
        Json values = Json::array();
        for (uint32_t t4 = 0; t4 < at.count4; ++t4) {
          values.push_back(d.byte(at.tier4(t1, t2, t3, t4)));
          v4.push_back(d.byte(at.tier4(t1, t2, t3, t4)));
        }
        r2["Tier3"].push_back(Json{{"Value", d.byte(at.tier3(t1, t2, t3))}, {"Tier4", values}});
        v3.push_back(d.byte(at.tier3(t1, t2, t3)));
      }
      r1["Tier2"].push_back(r2);
      if (t1 < kShownTier1Records) {
        d.item(fmt::format("  Tier2[{}]", t2), at.tier2(t1, t2),
               fmt::format("{}  Tier3 {}  Tier4 {}", hex(d.byte(at.tier2(t1, t2)), 2), hexBytes(v3), hexBytes(v4)));
      }
    }
    tier1.push_back(r1);
  }
  e.fields["Tier1"] = tier1;
  if (inDump > kShownTier1Records) {
    d.item("Tier1", std::nullopt, fmt::format("... {} more tier-1 records", inDump - kShownTier1Records));
  }
  std::string summary = fmt::format("{} whole tier-1 records", records);
  if (inDump < records) {
    summary += fmt::format("; the dump holds {} of them", inDump);
  }
  d.item("records", std::nullopt, summary);
  // Unlike the tail of a KeyedRecordSet, these bytes matter to the members. Two whole records and
  // 5 more bytes give partial 5, and the note names record 2, since numbering starts at 0.
  uint32_t partial = e.span >= kFirst ? (e.span - kFirst) % kRecord : 0;
  if (partial != 0) {
    notes.push_back(fmt::format("{}: its last {} bytes hold part of tier-1 record {}; members {} to {} read the values "
                                "that lie inside the entry",
                                where(e), hex(partial), records, kTier1Member, kTier4Member));
  }
}


using Decode = void (*)(EntryDecoder&, std::vector<std::string>&);
// The id takes no part in the call; it is there so that the order of the table can be checked when
// compiling.
struct Decoder {
  zelkformat::EntryTypeId id;
  Decode decode;
};
// One decoder per row of the entry catalogue, in its order.
constexpr Decoder kDecoders[] = {
    {zelkformat::EntryTypeId::GeneralRecord, decodeIntegers}, {zelkformat::EntryTypeId::SettingsRecord, decodeSettings},
    {zelkformat::EntryTypeId::BlockRecord, decodeBlock},      {zelkformat::EntryTypeId::KeyedRecordSet, decodeKeyedSet},
    {zelkformat::EntryTypeId::SlotRecordSet, decodeSlots},    {zelkformat::EntryTypeId::ListRecord, decodeList},
    {zelkformat::EntryTypeId::TierTable, decodeTiers},        {zelkformat::EntryTypeId::Group7Record, decodeIntegers},
};
constexpr bool decodersInCatalogueOrder() {
  for (size_t i = 0; i < std::size(kDecoders); ++i) {
    if (kDecoders[i].id != zelkformat::kEntryTypes[i].id) return false;
  }
  return true;
}
// The count is compared first because the order check indexes kEntryTypes by the length of
// kDecoders. A new row in the catalogue stops the build until a decoder is added at the same
// position.
static_assert(std::size(kDecoders) == zelkformat::kEntryTypeCount && decodersInCatalogueOrder(),
              "one decoder per entry type");

}  // namespace

// The entry must have a type. Ids have to count up from 1 in table order: id 1 picks kDecoders[0].
void decodeEntry(EntryDecoder& decoder, std::vector<std::string>& notes) {
  kDecoders[static_cast<size_t>(decoder.entry().type->id) - 1].decode(decoder, notes);
}

}  // namespace zelktool
