// An output block judged as the module judges it: the header tests, the
// entry walk, the searches' limits and the fields each member reads, in the
// module of one mode (its address space's end bounds the block and the
// walk's cursor). Reads only the bytes of the dump; every offset is checked
// against the dump, the block's Size and the entry's span before it is used.
// The walk's rules are the module's own (pei/search/EntrySearch.cpp); a
// test over the fuzz corpora holds the two to each other on both images.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "host/emulator/Mode.h"
#include "host/format/EntryCatalogue.h"

namespace zelktool {

using Json = nlohmann::ordered_json;

enum class Severity { Warning, Error };

struct Problem {
  Severity severity;
  std::string kind;               // stable identifier, e.g. "zero-size-entry"
  std::optional<uint32_t> offset; // block offset it concerns
  std::string message;
};

// One decoded part of an entry: a text line for people and a JSON value.
struct DecodedItem {
  std::string label;
  std::optional<uint32_t> offset;  // entry offset
  std::string text;
};

struct EntryInfo {
  uint32_t offset = 0;  // from the start of the block
  uint32_t group = 0, dataType = 0, instance = 0, typeSize = 0;
  uint32_t span = 0;    // bytes inside both the entry and the block: the most any member reads
  const zelkformat::EntryType* type = nullptr;  // nullptr: no member reads it
  std::vector<DecodedItem> items;   // text form of the decoded fields
  Json fields = Json::object();     // the fields by name (the form pack accepts)
  Json module = Json::object();     // what the members make of them
  Json unreadable = Json::array();  // fields outside the entry or the dump
};

// How the entry walk ended, as the module's walk ends on the block.
enum class WalkEnd {
  NotWalked,        // the header leaves nothing to walk
  Complete,         // the last entry reached the block's end, or no entry lies below Size
  ZeroSize,         // at an entry with TypeSize 0 (fatal, then corrupt)
  HeaderPastBlock,  // at an entry header reaching past the block's end (corrupt)
  CursorPastEnd,    // at an entry carrying the cursor past the address space's end (corrupt)
  LeavesDump,       // at an entry header the dump does not hold: the module reads on beyond it
  TooManyEntries,   // inspect stopped following the walk; the module goes on
};

struct Analysis {
  uint64_t dumpSize = 0;
  uint64_t base = 0;
  std::optional<uint32_t> signature, version, size, firstEntry;
  bool headerValid = false;  // the module's header test passes
  bool walked = false;       // the entries could be walked
  bool walkComplete = false; // the walk reached its end as the module's does
  WalkEnd walkEnd = WalkEnd::NotWalked;  // the entry it ended at is the last of `entries`, or none
  std::vector<EntryInfo> entries;
  std::vector<Problem> problems;
  std::vector<std::string> notes;
  std::string verdict;

  bool usable() const;  // no problem of severity Error
  // The entry whose span holds block offset `offset`, or nullptr.
  const EntryInfo* entryAt(uint64_t offset) const;
};

// Judges `dump` as a block lying at guest address `base` for the module of
// `mode`.
Analysis analyzeBlock(std::span<const uint8_t> dump, uint64_t base, const zelkemu::Mode& mode);

Json toJson(const Analysis& analysis, const std::string& source);
void printAnalysis(std::ostream& out, const Analysis& analysis, const std::string& source);

}  // namespace zelktool
