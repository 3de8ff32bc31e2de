// The block analysis in three parts: the decoders of the entry types (one per
// row of the entry catalogue, here), the judgement (BlockAnalysis.cpp) and the
// output (BlockReport.cpp). Internal to the tool.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/format/MemberCatalogue.h"
#include "host/zelk/BlockAnalysis.h"
#include "host/zelk/ToolSupport.h"

namespace zelktool {

// The members the reports name, by their positions in the member catalogue.
inline constexpr unsigned kTier1Member = zelkformat::positionOf("GetTier1Value");
inline constexpr unsigned kTier4Member = zelkformat::positionOf("GetTier4Value");
inline constexpr unsigned kSettingsByteMember = zelkformat::positionOf("GetSettingsByte");
inline constexpr unsigned kBlockMember = zelkformat::positionOf("GetBlock");
inline constexpr unsigned kKeyedRecordMember = zelkformat::positionOf("GetKeyedRecord");
inline constexpr unsigned kValueByIdMember = zelkformat::positionOf("GetValueById");
inline constexpr unsigned kCopyKeyedDataMember = zelkformat::positionOf("CopyKeyedRecordData");

// "ZELK", with a dot for each byte that is not printable.
std::string signatureText(uint32_t signature);
// "TierTable" or "entry of group 0x5 type 0x1".
std::string entryName(const EntryInfo& e);
// "TierTable instance 0 at 0x10".
std::string where(const EntryInfo& e);
// "members 0, 1, 2" and the verb that goes with it.
std::string membersText(const zelkformat::EntryType& t);
const char* answer(const zelkformat::EntryType& t);

// bytes the dump holds.
class EntryDecoder {
 public:
  enum class State { Readable, OutsideEntry, NotInDump };

  EntryDecoder(zelkformat::ByteReader dump, EntryInfo& entry) : dump_(dump), entry_(entry) {}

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

  // The integer fields of the entry's type, in the catalogue's order.
  void integers() {
    for (const zelkformat::Field& f : entry_.type->fields) {
      if (f.kind == zelkformat::FieldKind::Integer) {
        scalar(f.name, f.offset, f.width);
      }
    }
  }

  EntryInfo& entry() { return entry_; }

 private:
  zelkformat::ByteReader dump_;
  EntryInfo& entry_;
};



// Decodes the fields of an entry of a type the members read into the entry's
// items, fields and module values; adds notes on what the members make of
// them.
void decodeEntry(EntryDecoder& decoder, std::vector<std::string>& notes);

}  // namespace zelktool
