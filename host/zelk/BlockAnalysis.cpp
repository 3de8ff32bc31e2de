#include "host/zelk/BlockAnalysis.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "host/zelk/FatalCodes.h"
#include "host/zelk/ToolSupport.h"

#include "pei/pi/PiBase.h"
#include "ZelkBlock.h"
#include "pei/diag/Diag.h"

namespace zelktool {

namespace {

constexpr uint64_t kAddressMax = 0xFFFFFFFFull;
constexpr uint32_t kHeaderSize = sizeof(ZelkHeader);
constexpr uint32_t kTypeHeaderSize = sizeof(ZelkTypeHeader);

// Text lines of the decoded entries are cut after this many repeated parts.
constexpr uint32_t kShownKeyedRecords = 16;
constexpr uint32_t kShownTier1Records = 8;
// Inspect follows at most this many entries, and lists at most this many
// problems of one kind; real blocks hold far fewer.
constexpr size_t kMaxEntries = 65536;
constexpr size_t kMaxProblemsOfAKind = 16;

std::string signatureText(uint32_t signature) {
  std::string text;
  for (unsigned i = 0; i < 4; ++i) {
    char c = static_cast<char>(signature >> (8 * i));
    text += (c >= 0x20 && c < 0x7F) ? c : '.';
  }
  return text;
}

std::string entryName(const EntryInfo& e) {
  return e.type != nullptr ? std::string(e.type->name) : fmt::format("entry of group {} type {}", hex(e.group), hex(e.dataType));
}

std::string where(const EntryInfo& e) { return fmt::format("{} instance {} at {}", entryName(e), e.instance, hex(e.offset)); }

std::string membersText(const EntryType& t) {
  bool one = std::string_view(t.members).find(',') == std::string_view::npos;
  return fmt::format("{} {}", one ? "member" : "members", t.members);
}
const char* answer(const EntryType& t) {
  return std::string_view(t.members).find(',') == std::string_view::npos ? "answers" : "answer";
}

// Reads the fields of one entry through the span the members see and the
// bytes the dump holds.
class EntryDecoder {
 public:
  enum class State { Readable, OutsideEntry, NotInDump };

  EntryDecoder(ByteView dump, EntryInfo& entry) : dump_(dump), entry_(entry) {}

  State state(uint64_t offset, uint64_t width) const {
    if (offset > entry_.span || entry_.span - offset < width) {
      return State::OutsideEntry;
    }
    if (!dump_.holds(static_cast<uint64_t>(entry_.offset) + offset, width)) {
      return State::NotInDump;
    }
    return State::Readable;
  }

  uint64_t read(uint64_t offset, unsigned width) const {
    return dump_.read(static_cast<uint64_t>(entry_.offset) + offset, width).value_or(0);
  }
  uint8_t byte(uint64_t offset) const { return static_cast<uint8_t>(read(offset, 1)); }
  std::span<const uint8_t> bytes(uint64_t offset, uint64_t length) const {
    return dump_.slice(static_cast<uint64_t>(entry_.offset) + offset, length);
  }

  std::string why(State s, uint64_t offset, uint64_t width) const {
    if (s == State::OutsideEntry) {
      return fmt::format("outside the entry: needs {} bytes, the entry spans {}", hex(offset + width), hex(entry_.span));
    }
    return "not in the dump";
  }

  void unreadable(const std::string& name, uint64_t offset, uint64_t width, State s) {
    entry_.unreadable.push_back(Json{{"field", name},
                                     {"offset", offset},
                                     {"width", width},
                                     {"reason", s == State::OutsideEntry ? "outside the entry" : "not in the dump"}});
  }

  void item(std::string label, std::optional<uint32_t> offset, std::string text) {
    entry_.items.push_back(DecodedItem{std::move(label), offset, std::move(text)});
  }

  // A little-endian field: its value is stored under `name` in `into`.
  std::optional<uint64_t> scalar(Json& into, const std::string& label, const char* name, uint32_t offset,
                                 unsigned width) {
    State s = state(offset, width);
    if (s != State::Readable) {
      unreadable(label, offset, width, s);
      item(label, offset, why(s, offset, width));
      return std::nullopt;
    }
    uint64_t value = read(offset, width);
    into[name] = value;
    item(label, offset, hex(value, static_cast<int>(2 * width)));
    return value;
  }
  std::optional<uint64_t> scalar(const char* name, uint32_t offset, unsigned width) {
    return scalar(entry_.fields, name, name, offset, width);
  }

  EntryInfo& entry() { return entry_; }

 private:
  ByteView dump_;
  EntryInfo& entry_;
};

using State = EntryDecoder::State;

// The data of a keyed record: "1024 x 0xC0" when all bytes are equal.
std::string dataSummary(std::span<const uint8_t> data, Json& into) {
  bool uniform = !data.empty() && std::all_of(data.begin(), data.end(), [&](uint8_t b) { return b == data[0]; });
  if (uniform) {
    into["DataFill"] = data[0];
    return fmt::format("{} x {}", data.size(), hex(data[0], 2));
  }
  into["Data"] = hexBytes(data);
  return hexBytes(data, 16);
}

void decodeGeneral(EntryDecoder& d) {
  d.scalar("ZelkTundInstance", ZELK_OFFSET_OF(GeneralRecord, ZelkTundInstance), 1);
  d.scalar("DimmCfgUpdatedFlag", ZELK_OFFSET_OF(GeneralRecord, DimmCfgUpdatedFlag), 1);
  d.scalar("ZelkTundRecoveryFlag", ZELK_OFFSET_OF(GeneralRecord, ZelkTundRecoveryFlag), 1);
}

void decodeSettings(EntryDecoder& d) {
  EntryInfo& e = d.entry();
  d.scalar("SettingsWord0", ZELK_OFFSET_OF(SettingsRecord, SettingsWord0), 2);
  d.scalar("SettingsWord1", ZELK_OFFSET_OF(SettingsRecord, SettingsWord1), 2);

  constexpr uint32_t kBytes = ZELK_OFFSET_OF(SettingsRecord, SettingsBytes);
  constexpr uint32_t kMatrix = ZELK_OFFSET_OF(SettingsRecord, Matrix);
  uint32_t readable = e.span > kBytes ? e.span - kBytes : 0;  // member 7 reads Index < readable
  uint32_t nominal = std::min(e.span, kMatrix) > kBytes ? std::min(e.span, kMatrix) - kBytes : 0;
  std::span<const uint8_t> elements = d.bytes(kBytes, nominal);
  e.fields["SettingsBytes"] = hexBytes(elements);
  e.module["settingsBytesReadable"] = readable;
  std::string text = readable == 0 ? std::string("none readable: member 7 answers EFI_NOT_FOUND for every Index")
                                   : fmt::format("member 7 reads Index 0 to {}: {}", hex(readable - 1), hexBytes(elements, 24));
  if (elements.size() < nominal) {
    text += fmt::format(" (the dump ends after {} of them)", hex(elements.size()));
  }
  if (readable > kMatrix - kBytes) {
    text += fmt::format("; Index {} and above read the SlotMatrix", hex(kMatrix - kBytes));
  }
  d.item("SettingsBytes", kBytes, text);

  State s = d.state(kMatrix, sizeof(SlotMatrix));
  if (s != State::Readable) {
    d.unreadable("Matrix", kMatrix, sizeof(SlotMatrix), s);
    d.item("Matrix", kMatrix, d.why(s, kMatrix, sizeof(SlotMatrix)) + "; member 16 asks SlotRecordSet for IDs 0 to 13 too");
    e.module["matrixSlot"] = nullptr;
    return;
  }
  Json matrix = Json::object();
  Json rows = Json::array();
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
    d.item(fmt::format("Matrix slot {}", slot), kMatrix + slot,
           fmt::format("rows 0-10: {}{}", hexBytes(column), column[0] != 0 ? "" : "  (absent)"));
  }
  d.scalar(matrix, "Matrix.ValueId12", "ValueId12", ZELK_OFFSET_OF(SettingsRecord, Matrix.ValueId12), 4);
  d.scalar(matrix, "Matrix.ValueId11", "ValueId11", ZELK_OFFSET_OF(SettingsRecord, Matrix.ValueId11), 4);
  d.scalar(matrix, "Matrix.ValueId13", "ValueId13", ZELK_OFFSET_OF(SettingsRecord, Matrix.ValueId13), 4);
  e.fields["Matrix"] = matrix;

  std::optional<uint32_t> slot;
  for (uint32_t s2 = 0; s2 < 4 && !slot; ++s2) {
    if (d.byte(kMatrix + s2) != 0) {
      slot = s2;
    }
  }
  if (!slot) {
    e.module["matrixSlot"] = nullptr;
    d.item("values by ID", std::nullopt, "no matrix slot is present: member 16 asks SlotRecordSet for IDs 0 to 13");
    return;
  }
  // Rows 7 and 8, and the dwords of IDs 11 and 12, are answered crossed.
  static constexpr uint32_t kRowOfId[11] = {0, 1, 2, 3, 4, 5, 6, 8, 7, 9, 10};
  Json values = Json::array();
  std::string text2;
  for (uint32_t id = 0; id <= 13; ++id) {
    uint64_t value;
    unsigned size;
    if (id <= 10) {
      value = d.byte(kMatrix + 4 * kRowOfId[id] + *slot);
      size = 1;
    } else if (id == 11) {
      value = d.read(ZELK_OFFSET_OF(SettingsRecord, Matrix.ValueId11), 4);
      size = 4;
    } else if (id == 12) {
      value = d.read(ZELK_OFFSET_OF(SettingsRecord, Matrix.ValueId12), 4);
      size = 4;
    } else {
      value = d.read(ZELK_OFFSET_OF(SettingsRecord, Matrix.ValueId13), 4);
      size = 1;  // the size says 1 although all 32 bits are copied
    }
    values.push_back(Json{{"id", id}, {"size", size}, {"value", value}});
    text2 += fmt::format("{}{}={}", id == 0 ? "" : " ", id, hex(value));
    if (id >= 11) {
      text2 += fmt::format("/{}", size);
    }
  }
  e.module["matrixSlot"] = *slot;
  e.module["valuesById"] = values;
  d.item("values by ID", std::nullopt, fmt::format("slot {}: {}", *slot, text2));
}

void decodeBlock(EntryDecoder& d) {
  EntryInfo& e = d.entry();
  constexpr uint32_t kBlock = ZELK_OFFSET_OF(BlockRecord, Block);
  State s = d.state(kBlock, BLOCK_RECORD_BLOCK_SIZE);
  if (s == State::Readable) {
    std::span<const uint8_t> block = d.bytes(kBlock, BLOCK_RECORD_BLOCK_SIZE);
    e.fields["Block"] = hexBytes(block);
    d.item("Block", kBlock, fmt::format("{} bytes, handed out by member 9: {}", BLOCK_RECORD_BLOCK_SIZE, hexBytes(block, 16)));
  } else {
    d.unreadable("Block", kBlock, BLOCK_RECORD_BLOCK_SIZE, s);
    d.item("Block", kBlock, d.why(s, kBlock, BLOCK_RECORD_BLOCK_SIZE));
  }
  d.scalar("TrailerByte", ZELK_OFFSET_OF(BlockRecord, TrailerByte), 1);
}

void decodeKeyedSet(EntryDecoder& d, std::vector<std::string>& notes) {
  EntryInfo& e = d.entry();
  d.scalar("SetByte0", ZELK_OFFSET_OF(KeyedRecordSet, SetByte0), 1);
  d.scalar("SetByte1", ZELK_OFFSET_OF(KeyedRecordSet, SetByte1), 1);
  uint32_t records = e.span >= KEYED_RECORDS_OFFSET ? (e.span - KEYED_RECORDS_OFFSET) / KEYED_RECORD_SIZE : 0;
  uint32_t remainder = e.span >= KEYED_RECORDS_OFFSET ? (e.span - KEYED_RECORDS_OFFSET) % KEYED_RECORD_SIZE : 0;
  e.module["records"] = records;
  e.module["recordsGetKeyedRecordHandsOut"] = std::min<uint32_t>(records, KEYED_RECORD_MAX_INDEX + 1);
  Json list = Json::array();
  std::map<std::tuple<uint8_t, uint8_t, uint8_t>, std::vector<uint32_t>> present;
  uint32_t inDump = 0;
  for (uint32_t i = 0; i < records; ++i) {
    uint32_t at = KEYED_RECORDS_OFFSET + i * KEYED_RECORD_SIZE;
    if (d.state(at, KEYED_RECORD_SIZE) != State::Readable) {
      break;
    }
    ++inDump;
    uint8_t p = d.byte(at + ZELK_OFFSET_OF(KeyedRecord, Present));
    uint8_t k0 = d.byte(at + ZELK_OFFSET_OF(KeyedRecord, Key0));
    uint8_t k1 = d.byte(at + ZELK_OFFSET_OF(KeyedRecord, Key1));
    uint8_t k2 = d.byte(at + ZELK_OFFSET_OF(KeyedRecord, Key2));
    Json rec = Json{{"Present", p}, {"Keys", Json::array({k0, k1, k2})}};
    std::string data = dataSummary(d.bytes(at + ZELK_OFFSET_OF(KeyedRecord, Data), KEYED_RECORD_DATA_SIZE), rec);
    list.push_back(rec);
    if (p != 0) {
      present[{k0, k1, k2}].push_back(i);
    }
    if (i < kShownKeyedRecords) {
      d.item(fmt::format("Records[{}]", i), at,
             fmt::format("Present {}, keys {}, Data {}", hex(p, 2), hexBytes(std::vector<uint8_t>{k0, k1, k2}), data));
    }
  }
  e.fields["Records"] = list;
  if (inDump > kShownKeyedRecords) {
    d.item("Records", std::nullopt, fmt::format("... {} more records", inDump - kShownKeyedRecords));
  }
  std::string summary = fmt::format("{} whole KeyedRecords", records);
  if (records > KEYED_RECORD_MAX_INDEX + 1) {
    summary += fmt::format("; member 13 hands out 0 to {} only, member 21 scans all", KEYED_RECORD_MAX_INDEX);
  } else if (records <= KEYED_RECORD_MAX_INDEX) {
    summary += fmt::format("; member 13 answers EFI_NOT_FOUND for Index {} to {}", records, KEYED_RECORD_MAX_INDEX);
  }
  if (remainder != 0) {
    summary += fmt::format("; {} bytes after the last whole record are ignored", hex(remainder));
  }
  if (inDump < records) {
    summary += fmt::format("; the dump holds {} of them", inDump);
  }
  d.item("records", std::nullopt, summary);
  for (const auto& [keys, at] : present) {
    if (at.size() > 1) {
      notes.push_back(fmt::format("{}: {} present KeyedRecords carry the keys {} {} {} (positions {}); member 21 copies "
                                  "the Data of position {}",
                                  where(e), at.size(), hex(std::get<0>(keys), 2), hex(std::get<1>(keys), 2),
                                  hex(std::get<2>(keys), 2), fmt::join(at, ", "), at.back()));
    }
  }
}

void decodeSlots(EntryDecoder& d) {
  EntryInfo& e = d.entry();
  constexpr uint32_t kSlots = ZELK_OFFSET_OF(SlotRecordSet, Slots);
  State s = d.state(kSlots, 4 * sizeof(SlotRecord));
  if (s != State::Readable) {
    d.unreadable("Slots", kSlots, 4 * sizeof(SlotRecord), s);
    d.item("Slots", kSlots, d.why(s, kSlots, 4 * sizeof(SlotRecord)) + "; member 16 answers EFI_NOT_FOUND for IDs 14 to 43");
    e.module["slot"] = nullptr;
    return;
  }
  Json slots = Json::array();
  std::optional<uint32_t> selected;
  for (uint32_t j = 0; j < 4; ++j) {
    uint32_t at = kSlots + j * sizeof(SlotRecord);
    uint8_t p = d.byte(at);
    auto low = d.bytes(at + ZELK_OFFSET_OF(SlotRecord, ValuesId14To35), 22);
    auto high = d.bytes(at + ZELK_OFFSET_OF(SlotRecord, ValuesId38To43), 6);
    slots.push_back(Json{{"Present", p}, {"ValuesId14To35", hexBytes(low)}, {"ValuesId38To43", hexBytes(high)}});
    d.item(fmt::format("Slots[{}]", j), at,
           fmt::format("Present {}, IDs 14-35: {}, IDs 38-43: {}", hex(p, 2), hexBytes(low), hexBytes(high)));
    if (p != 0 && !selected) {
      selected = j;
    }
  }
  e.fields["Slots"] = slots;
  if (!selected) {
    e.module["slot"] = nullptr;
    d.item("values by ID", std::nullopt, "no slot is present: member 16 answers EFI_NOT_FOUND for IDs 14 to 43");
    return;
  }
  e.module["slot"] = *selected;
  d.item("values by ID", std::nullopt,
         fmt::format("slot {} answers IDs 14 to 35 and 38 to 43 (size 1); 36 and 37 have no byte", *selected));
}

void decodeList(EntryDecoder& d) {
  EntryInfo& e = d.entry();
  d.scalar("ListHeaderDword", ZELK_OFFSET_OF(ListRecord, ListHeaderDword), 4);
  Json records = Json::array();
  for (uint32_t r = 0; r <= LIST_RECORD_MAX_INDEX; ++r) {
    uint32_t at = ZELK_OFFSET_OF(ListRecord, Records) + r * LIST_RECORD_SIZE;
    std::string label = fmt::format("Records[{}]", r);
    State s = d.state(at, LIST_RECORD_SIZE);
    if (s != State::Readable) {
      d.unreadable(label, at, LIST_RECORD_SIZE, s);
      d.item(label, at, d.why(s, at, LIST_RECORD_SIZE));
      continue;
    }
    auto bytes = d.bytes(at, LIST_RECORD_SIZE);
    if (records.size() == r) {
      records.push_back(hexBytes(bytes));
    }
    d.item(label, at, hexBytes(bytes));
  }
  e.fields["Records"] = records;
}

void decodeTiers(EntryDecoder& d, std::vector<std::string>& notes) {
  EntryInfo& e = d.entry();
  constexpr uint32_t kFirst = sizeof(TierTable);
  constexpr uint32_t kRecord = sizeof(TierRecord1);
  uint32_t records = e.span >= kFirst ? (e.span - kFirst) / kRecord : 0;
  e.module["tier1Records"] = records;
  Json tier1 = Json::array();
  uint32_t inDump = 0;
  for (uint32_t t1 = 0; t1 < records; ++t1) {
    if (d.state(ZELK_TIER1_VALUE_OFFSET(t1), kRecord) != State::Readable) {
      break;
    }
    ++inDump;
    Json r1 = Json{{"Value", d.byte(ZELK_TIER1_VALUE_OFFSET(t1))}, {"Tier2", Json::array()}};
    if (t1 < kShownTier1Records) {
      d.item(fmt::format("Tier1[{}]", t1), ZELK_TIER1_VALUE_OFFSET(t1), hex(d.byte(ZELK_TIER1_VALUE_OFFSET(t1)), 2));
    }
    for (uint32_t t2 = 0; t2 < 2; ++t2) {
      Json r2 = Json{{"Value", d.byte(ZELK_TIER2_VALUE_OFFSET(t1, t2))}, {"Tier3", Json::array()}};
      std::vector<uint8_t> v3, v4;
      for (uint32_t t3 = 0; t3 < 8; ++t3) {
        uint8_t a = d.byte(ZELK_TIER4_VALUE_OFFSET(t1, t2, t3, 0));
        uint8_t b = d.byte(ZELK_TIER4_VALUE_OFFSET(t1, t2, t3, 1));
        r2["Tier3"].push_back(Json{{"Value", d.byte(ZELK_TIER3_VALUE_OFFSET(t1, t2, t3))}, {"Tier4", Json::array({a, b})}});
        v3.push_back(d.byte(ZELK_TIER3_VALUE_OFFSET(t1, t2, t3)));
        v4.push_back(a);
        v4.push_back(b);
      }
      r1["Tier2"].push_back(r2);
      if (t1 < kShownTier1Records) {
        d.item(fmt::format("  Tier2[{}]", t2), ZELK_TIER2_VALUE_OFFSET(t1, t2),
               fmt::format("{}  Tier3 {}  Tier4 {}", hex(d.byte(ZELK_TIER2_VALUE_OFFSET(t1, t2)), 2), hexBytes(v3), hexBytes(v4)));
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
  uint32_t partial = e.span >= kFirst ? (e.span - kFirst) % kRecord : 0;
  if (partial != 0) {
    notes.push_back(fmt::format("{}: its last {} bytes hold part of tier-1 record {}; members 3 to 6 read the values "
                                "that lie inside the entry",
                                where(e), hex(partial), records));
  }
}

void decodeGroup7(EntryDecoder& d) { d.scalar("Group7Word", ZELK_OFFSET_OF(Group7Record, Group7Word), 2); }

// What the members of each type need, and what happens without it.
struct Need {
  uint32_t span;
  const char* what;
  const char* effect;
};

std::vector<Need> needsOf(const EntryType& type) {
  std::string_view n = type.name;
  if (n == "GeneralRecord") {
    return {{sizeof(GeneralRecord), "the three flags", "members 0, 1, 2 answer EFI_NOT_FOUND (output 0) for a flag outside it"}};
  }
  if (n == "SettingsRecord") {
    return {{ZELK_OFFSET_OF(SettingsRecord, SettingsBytes), "SettingsWord0 and SettingsWord1",
             "members 14 and 15 answer EFI_NOT_FOUND for a word outside it"},
            {sizeof(SettingsRecord), "the SlotMatrix", "member 16 answers IDs 0 to 13 from SlotRecordSet instead"}};
  }
  if (n == "BlockRecord") {
    return {{sizeof(BlockRecord), "the block and its trailer byte", "members 8 and 9 answer EFI_NOT_FOUND for what lies outside"}};
  }
  if (n == "KeyedRecordSet") {
    return {{ZELK_OFFSET_OF(KeyedRecordSet, SetByte1) + 1, "SetByte0 and SetByte1",
             "members 10 and 12 answer EFI_NOT_FOUND for a byte outside it"}};
  }
  if (n == "SlotRecordSet") {
    return {{sizeof(SlotRecordSet), "the four slots", "member 16 answers EFI_NOT_FOUND for IDs 14 to 43"}};
  }
  if (n == "ListRecord") {
    return {{sizeof(ListRecord), "the list header dword and the four list records",
             "members 17 and 18 answer EFI_NOT_FOUND for a part outside it"}};
  }
  if (n == "TierTable") {
    return {{sizeof(TierTable) + sizeof(TierRecord1), "one tier-1 record",
             "members 3 to 6 answer EFI_NOT_FOUND for a value outside it"}};
  }
  if (n == "Group7Record") {
    return {{sizeof(Group7Record), "Group7Word", "member 19 answers EFI_NOT_FOUND"}};
  }
  return {};
}

class Analyzer {
 public:
  Analyzer(std::span<const uint8_t> dump, uint32_t base) : dump_(dump) {
    a_.dumpSize = dump.size();
    a_.base = base;
  }

  Analysis run() {
    judgeHeader();
    if (walkable_) {
      walk();
      judgeEntries();
    }
    judgeDumpLength();
    missingTypes();
    for (const auto& [kind, count] : problemsOfKind_) {
      if (count > kMaxProblemsOfAKind) {
        a_.notes.push_back(fmt::format("{} more {} problems are not listed", count - kMaxProblemsOfAKind, kind));
      }
    }
    verdict();
    return std::move(a_);
  }

 private:
  void problem(Severity s, std::string kind, std::optional<uint32_t> offset, std::string message) {
    if (++problemsOfKind_[kind] > kMaxProblemsOfAKind) {
      return;
    }
    a_.problems.push_back(Problem{s, std::move(kind), offset, std::move(message)});
  }
  void error(std::string kind, std::optional<uint32_t> offset, std::string message) {
    problem(Severity::Error, std::move(kind), offset, std::move(message));
  }
  void warning(std::string kind, std::optional<uint32_t> offset, std::string message) {
    problem(Severity::Warning, std::move(kind), offset, std::move(message));
  }

  void judgeHeader() {
    a_.signature = dump_.u32(ZELK_OFFSET_OF(ZelkHeader, Signature));
    a_.version = dump_.u32(ZELK_OFFSET_OF(ZelkHeader, Version));
    a_.size = dump_.u32(ZELK_OFFSET_OF(ZelkHeader, Size));
    a_.firstEntry = dump_.u32(ZELK_OFFSET_OF(ZelkHeader, OffsetOfFirstEntry));
    if (dump_.size() < kHeaderSize) {
      error("dump-shorter-than-header", 0,
            fmt::format("the dump holds {} bytes, fewer than the {} of the header: the module reads header bytes "
                        "that the dump does not show",
                        dump_.size(), kHeaderSize));
    }
    const std::string invalid = "every search answers EFI_NOT_FOUND (\"ZELK data is invalid or not present\\n\")";
    bool valid = true;
    // The module judges Version once Signature and Size (neither 0 nor all
    // ones) pass, before it refuses a Size below the header or past 4 GiB.
    bool present = true;
    if (a_.signature && *a_.signature != ZELK_SIGNATURE) {
      valid = present = false;
      error("bad-signature", ZELK_OFFSET_OF(ZelkHeader, Signature),
            fmt::format("Signature is {} \"{}\", not {} \"ZELK\": {}", hex(*a_.signature, 8),
                        signatureText(*a_.signature), hex(ZELK_SIGNATURE, 8), invalid));
    }
    if (a_.size) {
      uint32_t size = *a_.size;
      if (size == 0) {
        valid = present = false;
        error("size-zero", ZELK_OFFSET_OF(ZelkHeader, Size), "Size is 0: " + invalid);
      } else if (size == 0xFFFFFFFFu) {
        valid = present = false;
        error("size-all-ones", ZELK_OFFSET_OF(ZelkHeader, Size), "Size is 0xFFFFFFFF: " + invalid);
      } else if (size < kHeaderSize) {
        valid = false;
        error("size-below-header", ZELK_OFFSET_OF(ZelkHeader, Size),
              fmt::format("Size {} cannot hold the {}-byte header: {}", hex(size), kHeaderSize, invalid));
      } else if (kAddressMax - a_.base < size - 1) {
        valid = false;
        error("size-past-4gib", ZELK_OFFSET_OF(ZelkHeader, Size),
              fmt::format("the block at {} with Size {} would end past 4 GiB: {}", hex(a_.base, 8), hex(size), invalid));
      } else {
        walkable_ = true;
      }
    } else {
      valid = present = false;
    }
    a_.headerValid = valid && a_.signature.has_value();
    headerPresent_ = present && a_.signature.has_value();
    if (a_.version && *a_.version < ZELK_MIN_VERSION) {
      error("version-unsupported", ZELK_OFFSET_OF(ZelkHeader, Version),
            fmt::format("Version {} is below {}{}", *a_.version, ZELK_MIN_VERSION,
                        headerPresent_ ? fmt::format(": every search traces \"ZELK version is not supported\\n\" and "
                                                     "halts with FATAL_VERSION_UNSUPPORTED {}",
                                                     hex(FATAL_VERSION_UNSUPPORTED, 8))
                                       : std::string(" (the module looks at it only once the header is valid)")));
    }
    if (!a_.headerValid && walkable_) {
      a_.notes.push_back("the module reads no entry while the header is invalid; the entries are shown as they lie");
    }
  }

  void walk() {
    uint32_t size = *a_.size;
    uint32_t offset = a_.firstEntry.value_or(0);
    a_.walked = true;
    const std::string corrupt = "every search fails (EFI_VOLUME_CORRUPTED, \"ZELK data is invalid or not present\\n\") "
                                "and every member that reads the block answers EFI_NOT_FOUND";
    if (offset < kHeaderSize && offset < size) {
      warning("first-entry-in-header", ZELK_OFFSET_OF(ZelkHeader, OffsetOfFirstEntry),
              fmt::format("OffsetOfFirstEntry {} lies inside the header: the walk reads header bytes as an entry",
                          hex(offset)));
    }
    // The block ends below 4 GiB, so an offset below Size cannot carry the
    // cursor past it; one at or beyond Size leaves nothing to walk.
    if (offset >= size) {
      warning("no-entries", ZELK_OFFSET_OF(ZelkHeader, OffsetOfFirstEntry),
              fmt::format("OffsetOfFirstEntry {} is not below Size {}: the block holds no entry, every search "
                          "answers EFI_NOT_FOUND (\"ZelkEntry NOT found\\n\")",
                          hex(offset), hex(size)));
      a_.walkComplete = true;
      return;
    }
    while (offset < size) {
      if (size - offset < kTypeHeaderSize) {
        error("entry-header-past-block", offset,
              fmt::format("the entry header at {} would reach past the block's end {}: {}", hex(offset), hex(size), corrupt));
        return;
      }
      if (!dump_.holds(offset, kTypeHeaderSize)) {
        dumpEndsWalk_ = offset;
        return;
      }
      if (a_.entries.size() == kMaxEntries) {
        error("too-many-entries", offset,
              fmt::format("the walk holds more than {} entries; inspect stops following it at {}", kMaxEntries,
                          hex(offset)));
        return;
      }
      EntryInfo e;
      e.offset = offset;
      e.group = *dump_.u32(offset + ZELK_OFFSET_OF(ZelkTypeHeader, GroupId));
      e.dataType = *dump_.u32(offset + ZELK_OFFSET_OF(ZelkTypeHeader, DataTypeId));
      e.instance = *dump_.u32(offset + ZELK_OFFSET_OF(ZelkTypeHeader, InstanceId));
      e.typeSize = *dump_.u32(offset + ZELK_OFFSET_OF(ZelkTypeHeader, TypeSize));
      e.span = std::min(e.typeSize, size - offset);
      e.type = findEntryType(e.group, e.dataType);
      a_.entries.push_back(e);
      uint32_t typeSize = e.typeSize;
      if (typeSize == 0) {
        error("zero-size-entry", offset,
              fmt::format("{} has TypeSize 0: every search halts with FATAL_ZERO_SIZE_ENTRY {} there (when the report "
                          "returns, {})",
                          where(e), hex(FATAL_ZERO_SIZE_ENTRY, 8), corrupt));
        return;
      }
      if (typeSize < kTypeHeaderSize) {
        warning("entry-shorter-than-header", offset,
                fmt::format("{} has TypeSize {}, shorter than its own header: the next entry overlaps it", where(e),
                            hex(typeSize)));
      }
      if (kAddressMax - (static_cast<uint64_t>(a_.base) + offset) < typeSize - 1) {
        error("cursor-past-4gib", offset,
              fmt::format("{} has TypeSize {}, which carries the cursor past 4 GiB: {}", where(e), hex(typeSize), corrupt));
        return;
      }
      if (typeSize >= size - offset) {
        if (typeSize > size - offset) {
          warning("entry-past-block", offset,
                  fmt::format("{} has TypeSize {} and runs {} bytes past the block's end {}: the module still uses it, "
                              "but reads nothing beyond {} of it",
                              where(e), hex(typeSize), hex(typeSize - (size - offset)), hex(size), hex(e.span)));
        }
        break;
      }
      offset += typeSize;
    }
    a_.walkComplete = true;
  }

  void judgeEntries() {
    for (EntryInfo& e : a_.entries) {
      if (e.type == nullptr || e.typeSize == 0) {
        continue;
      }
      EntryDecoder d(dump_, e);
      std::string_view n = e.type->name;
      if (n == "GeneralRecord") {
        decodeGeneral(d);
      } else if (n == "SettingsRecord") {
        decodeSettings(d);
      } else if (n == "BlockRecord") {
        decodeBlock(d);
      } else if (n == "KeyedRecordSet") {
        decodeKeyedSet(d, a_.notes);
      } else if (n == "SlotRecordSet") {
        decodeSlots(d);
      } else if (n == "ListRecord") {
        decodeList(d);
      } else if (n == "TierTable") {
        decodeTiers(d, a_.notes);
      } else if (n == "Group7Record") {
        decodeGroup7(d);
      }
      for (const Need& need : needsOf(*e.type)) {
        if (e.span >= need.span) {
          continue;
        }
        std::vector<std::string> outside;
        for (const Json& u : e.unreadable) {
          if (u["reason"] == "outside the entry" &&
              u["offset"].get<uint64_t>() + u["width"].get<uint64_t>() <= need.span) {
            outside.push_back(u["field"].get<std::string>());
          }
        }
        error("entry-too-short", e.offset,
              fmt::format("{} spans {} bytes, fewer than the {} that {} need{}: {}", where(e), hex(e.span),
                          hex(need.span), need.what,
                          outside.empty() ? std::string() : fmt::format(" ({} outside)", fmt::join(outside, ", ")),
                          need.effect));
      }
      if (n == "KeyedRecordSet" && e.span < KEYED_RECORDS_OFFSET + KEYED_RECORD_SIZE) {
        warning("no-keyed-records", e.offset,
                fmt::format("{} spans {} bytes, fewer than the {} of one whole KeyedRecord: members 13 and 21 answer "
                            "EFI_NOT_FOUND",
                            where(e), hex(e.span), hex(KEYED_RECORDS_OFFSET + KEYED_RECORD_SIZE)));
      }
    }

    // Searches by group and data type: the list's capacity and duplicate instances.
    std::map<std::pair<uint32_t, uint32_t>, std::vector<const EntryInfo*>> byType;
    for (const EntryInfo& e : a_.entries) {
      byType[{e.group, e.dataType}].push_back(&e);
    }
    for (const auto& [key, list] : byType) {
      const EntryInfo& first = *list.front();
      std::string name = first.type != nullptr ? std::string(first.type->name)
                                               : fmt::format("group {} type {}", hex(key.first), hex(key.second));
      if (list.size() > ZELK_ENTRY_LIST_CAPACITY) {
        error("entry-list-full", list[ZELK_ENTRY_LIST_CAPACITY]->offset,
              fmt::format("{} entries of {} (the {}th at {}): the module's list holds {}, so every search for it "
                          "fails (\"ZELK entry list full\\n\") and its members answer EFI_NOT_FOUND",
                          list.size(), name, ZELK_ENTRY_LIST_CAPACITY + 1, hex(list[ZELK_ENTRY_LIST_CAPACITY]->offset),
                          ZELK_ENTRY_LIST_CAPACITY));
      }
      std::map<uint32_t, std::vector<uint32_t>> byInstance;
      for (const EntryInfo* e : list) {
        byInstance[e->instance].push_back(e->offset);
      }
      for (const auto& [instance, offsets] : byInstance) {
        if (offsets.size() < 2) {
          continue;
        }
        std::vector<std::string> at;
        for (uint32_t o : offsets) {
          at.push_back(hex(o));
        }
        error("duplicate-instance", offsets[1],
              fmt::format("{} instance {} occurs {} times (at {}): a search for it halts with FATAL_DUPLICATE_INSTANCE "
                          "{} (when the report returns, it answers EFI_UNSUPPORTED)",
                          name, instance, offsets.size(), fmt::join(at, ", "), hex(FATAL_DUPLICATE_INSTANCE, 8)));
      }
    }
  }

  void judgeDumpLength() {
    if (!a_.size || *a_.size == 0 || *a_.size == 0xFFFFFFFFu) {
      return;
    }
    uint32_t size = *a_.size;
    if (dump_.size() < size && dump_.size() >= kHeaderSize) {
      std::string what = dumpEndsWalk_
                             ? fmt::format("; the walk reaches {}, where the dump has no entry header", hex(*dumpEndsWalk_))
                             : std::string();
      error("dump-shorter-than-size", static_cast<uint32_t>(dump_.size()),
            fmt::format("the dump holds {} bytes but Size is {}: the module reads block bytes that the dump does not "
                        "show{}",
                        hex(dump_.size()), hex(size), what));
    } else if (dump_.size() > size) {
      a_.notes.push_back(fmt::format("the dump holds {} bytes after the block's Size {}; the module never reads them",
                                     hex(dump_.size() - size), hex(size)));
    }
  }

  void missingTypes() {
    if (!a_.walked || !a_.walkComplete) {
      return;
    }
    for (const EntryType& t : entryTypes()) {
      bool any = false, zero = false;
      for (const EntryInfo& e : a_.entries) {
        if (e.type == &t) {
          any = true;
          zero = zero || e.instance == 0;
        }
      }
      if (!any) {
        a_.notes.push_back(fmt::format("no {} (group {}, type {}): {} {} EFI_NOT_FOUND", t.name, hex(t.group),
                                       hex(t.dataType), membersText(t), answer(t)));
      } else if (!zero) {
        a_.notes.push_back(fmt::format("no {} of instance 0: {} find nothing for instance 0{}", t.name, membersText(t),
                                       (std::string_view(t.name) == "GeneralRecord" ||
                                        std::string_view(t.name) == "ListRecord" ||
                                        std::string_view(t.name) == "Group7Record")
                                           ? ", the only instance they ask for"
                                           : ""));
      }
    }
  }

  void verdict() {
    auto has = [&](std::string_view kind) {
      return std::any_of(a_.problems.begin(), a_.problems.end(), [&](const Problem& p) { return p.kind == kind; });
    };
    if (headerPresent_ && has("version-unsupported")) {
      a_.verdict = "unusable: every member that reads the block halts with FATAL_VERSION_UNSUPPORTED";
    } else if (!a_.headerValid) {
      a_.verdict = "unusable: the header is invalid, every member that reads the block answers EFI_NOT_FOUND";
    } else if (has("zero-size-entry")) {
      a_.verdict = "unusable: every member that reads the block halts with FATAL_ZERO_SIZE_ENTRY";
    } else if (has("entry-header-past-block") || has("cursor-past-4gib")) {
      a_.verdict = "unusable: the walk fails, every member that reads the block answers EFI_NOT_FOUND";
    } else if (!a_.usable()) {
      a_.verdict = "usable in part: some members fail, see the problems";
    } else if (!a_.problems.empty()) {
      a_.verdict = "usable, with warnings";
    } else {
      a_.verdict = "usable: the module walks every entry and its members find their fields";
    }
  }

  ByteView dump_;
  Analysis a_;
  bool walkable_ = false;
  bool headerPresent_ = false;  // Signature and Size pass the tests made before Version
  std::optional<uint32_t> dumpEndsWalk_;
  std::map<std::string, size_t> problemsOfKind_;
};

const char* severityName(Severity s) { return s == Severity::Error ? "error" : "warning"; }

}  // namespace

bool Analysis::usable() const {
  return std::none_of(problems.begin(), problems.end(), [](const Problem& p) { return p.severity == Severity::Error; });
}

const EntryInfo* Analysis::entryAt(uint64_t offset) const {
  for (const EntryInfo& e : entries) {
    if (offset >= e.offset && offset - e.offset < e.span) {
      return &e;
    }
  }
  return nullptr;
}

Analysis analyzeBlock(std::span<const uint8_t> dump, uint32_t base) { return Analyzer(dump, base).run(); }

Json toJson(const Analysis& a, const std::string& source) {
  Json out;
  out["source"] = source;
  out["dumpSize"] = a.dumpSize;
  out["base"] = a.base;
  Json header = Json::object();
  auto put = [&](const char* name, const std::optional<uint32_t>& v) {
    header[name] = v ? Json(*v) : Json(nullptr);
  };
  put("Signature", a.signature);
  put("Version", a.version);
  put("Size", a.size);
  put("OffsetOfFirstEntry", a.firstEntry);
  header["valid"] = a.headerValid;
  out["header"] = header;
  Json entries = Json::array();
  for (const EntryInfo& e : a.entries) {
    Json j;
    j["offset"] = e.offset;
    j["group"] = e.group;
    j["dataType"] = e.dataType;
    j["instance"] = e.instance;
    j["typeSize"] = e.typeSize;
    j["span"] = e.span;
    j["type"] = e.type != nullptr ? Json(e.type->name) : Json(nullptr);
    if (e.type != nullptr) {
      j["members"] = e.type->members;
      j["fields"] = e.fields;
      j["module"] = e.module;
      j["unreadable"] = e.unreadable;
    }
    entries.push_back(j);
  }
  out["walked"] = a.walked;
  out["walkComplete"] = a.walkComplete;
  out["entries"] = entries;
  Json problems = Json::array();
  for (const Problem& p : a.problems) {
    problems.push_back(Json{{"severity", severityName(p.severity)},
                            {"kind", p.kind},
                            {"offset", p.offset ? Json(*p.offset) : Json(nullptr)},
                            {"message", p.message}});
  }
  out["problems"] = problems;
  out["notes"] = a.notes;
  out["usable"] = a.usable();
  out["verdict"] = a.verdict;
  return out;
}

void printAnalysis(std::ostream& out, const Analysis& a, const std::string& source) {
  out << fmt::format("block     {}: {} bytes, at {}\n", source, hex(a.dumpSize), hex(a.base, 8));
  auto field = [](const std::optional<uint32_t>& v, bool asHex) {
    return v ? (asHex ? hex(*v) : std::to_string(*v)) : std::string("(not in the dump)");
  };
  out << fmt::format("header    Signature {}{}, Version {}, Size {}, OffsetOfFirstEntry {}{}\n",
                     a.signature ? hex(*a.signature, 8) : std::string("(not in the dump)"),
                     a.signature ? " \"" + signatureText(*a.signature) + "\"" : std::string(), field(a.version, false),
                     field(a.size, true), field(a.firstEntry, true), a.headerValid ? "" : "  (invalid)");
  if (!a.walked) {
    out << "entries   not walked: Size gives no bound\n";
  } else {
    out << fmt::format("entries   {}{}\n", a.entries.size(), a.walkComplete ? "" : " (the walk stops early)");
    if (!a.entries.empty()) {
      out << "  offset      group  type   instance  TypeSize  entry type\n";
    }
    for (const EntryInfo& e : a.entries) {
      out << fmt::format("  {:<10}  {:<5}  {:<5}  {:<8}  {:<8}  {}\n", hex(e.offset, 6), hex(e.group), hex(e.dataType),
                         e.instance, hex(e.typeSize),
                         e.type != nullptr ? fmt::format("{} ({})", e.type->name, membersText(*e.type))
                                           : std::string("-"));
      for (const DecodedItem& item : e.items) {
        out << fmt::format("      {:<7} {:<22} {}\n", item.offset ? "@" + hex(*item.offset) : std::string(), item.label,
                           item.text);
      }
    }
  }
  size_t errors = 0, warnings = 0;
  for (const Problem& p : a.problems) {
    (p.severity == Severity::Error ? errors : warnings)++;
  }
  if (a.problems.empty()) {
    out << "problems  none\n";
  } else {
    out << fmt::format("problems  {} error{}, {} warning{}\n", errors, errors == 1 ? "" : "s", warnings,
                       warnings == 1 ? "" : "s");
    for (const Problem& p : a.problems) {
      out << fmt::format("  {:<8} {:<10} {:<26} {}\n", severityName(p.severity), p.offset ? hex(*p.offset) : "-", p.kind,
                         p.message);
    }
  }
  if (!a.notes.empty()) {
    out << "notes\n";
    for (const std::string& n : a.notes) {
      out << "  " << n << "\n";
    }
  }
  out << "verdict   " << a.verdict << "\n";
}

}  // namespace zelktool
