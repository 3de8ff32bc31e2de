// An output block judged as the module judges it: the header tests, the
// entry walk, the searches' limits and the fields each member reads. Reads
// only the bytes of the dump; every offset is checked against the dump, the
// block's Size and the entry's span before it is used.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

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

struct Analysis {
  uint64_t dumpSize = 0;
  uint32_t base = 0;
  std::optional<uint32_t> signature, version, size, firstEntry;
  bool headerValid = false;  // the module's header test passes
  bool walked = false;       // the entries could be walked
  bool walkComplete = false; // the walk reached its end as the module's does
  std::vector<EntryInfo> entries;
  std::vector<Problem> problems;
  std::vector<std::string> notes;
  std::string verdict;

  bool usable() const;  // no problem of severity Error
  // The entry whose span holds block offset `offset`, or nullptr.
  const EntryInfo* entryAt(uint64_t offset) const;
};

// Judges `dump` as a block lying at guest address `base`.
Analysis analyzeBlock(std::span<const uint8_t> dump, uint32_t base);

Json toJson(const Analysis& analysis, const std::string& source);
void printAnalysis(std::ostream& out, const Analysis& analysis, const std::string& source);

}  // namespace zelktool
