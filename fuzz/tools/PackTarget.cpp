// zelk_fuzz_pack: zelk pack's description reader and block builder on any
// text.
//
// The input is the description. A bad one must end in the tool's usage
// error naming the field, its message free of control characters (nothing
// else may escape); a good one must give a
// block within the size limit, which is then analysed as zelk inspect
// would (Check.cpp). For a plain description - no header key, every entry
// typed or raw with neither "size" nor "typeSize" - the analysis must find
// a valid header and the described entries in order at the offsets the
// entries' lengths give.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz/tools/Check.h"
#include "host/format/EntryCatalogue.h"
#include "host/zelk/PackDescription.h"
#include "host/zelk/ToolSupport.h"

namespace {

using nlohmann::json;
using zelkfuzz::require;

constexpr uint64_t kMaxBlockBytes = 256u << 20;

// The group, data type and instance of each entry of a plain description,
// or false for a description that is not plain.
struct Described {
  uint32_t group, dataType, instance;
};
bool plainEntries(const json& d, std::vector<Described>& out) {
  if (!d.is_object() || d.contains("header") || !d.contains("entries")) return false;
  for (const json& e : d["entries"]) {
    if (e.contains("size") || e.contains("typeSize")) return false;
    auto number = [](const json& v) {
      return v.is_number_unsigned() ? v.get<uint64_t>()
                                    : *zelktool::parseNumber(v.get<std::string>(), 0xFFFFFFFFu);
    };
    Described x{};
    if (e.contains("type")) {
      const zelkformat::EntryType* t = zelkformat::findEntryType(e["type"].get<std::string>());
      x.group = t->group;
      x.dataType = t->dataType;
    } else {
      x.group = static_cast<uint32_t>(number(e["group"]));
      x.dataType = static_cast<uint32_t>(number(e["dataType"]));
    }
    x.instance = e.contains("instance") ? static_cast<uint32_t>(number(e["instance"])) : 0;
    out.push_back(x);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> text(data, size);
  zelktool::PackedBlock block;
  try {
    block = zelktool::packDescription(text, "fuzz input");
  } catch (const zelktool::ToolError& e) {
    require(e.status() == zelktool::kExitUsage, "a bad description ended with status " + std::to_string(e.status()));
    const std::string message = e.what();
    require(message.find(": ") != std::string::npos, "a bad description's message names nothing");
    for (char c : message) {
      require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "a bad description's message holds a control character");
    }
    return 0;
  } catch (const std::exception& e) {
    zelkfuzz::fault(std::string("a description ended with an exception that is not the tool's error: ") + e.what());
  }
  require(block.bytes.size() >= 16, "a block shorter than its header");
  require(block.bytes.size() <= kMaxBlockBytes + 2 * (16u << 20) + 16, "a block beyond the size limit");
  zelktool::Analysis a = zelkfuzz::analyzeAndCheck(block.bytes, 0x00100000);

  // The description parsed once already, so this parse succeeds.
  json d = json::parse(text.begin(), text.end(), nullptr, true, true);
  std::vector<Described> described;
  if (!plainEntries(d, described)) return 0;
  require(described.size() == block.entries, "the builder counts another number of entries");
  require(a.headerValid, "a plain description gives a block whose header the analysis refuses");
  require(a.entries.size() <= described.size(), "the analysis finds more entries than were described");
  uint64_t offset = 16;
  for (size_t i = 0; i < a.entries.size(); ++i) {
    const zelktool::EntryInfo& e = a.entries[i];
    std::string which = "entry " + std::to_string(i);
    require(e.offset == offset, which + " is not where the lengths before it put it");
    require(e.group == described[i].group && e.dataType == described[i].dataType &&
                e.instance == described[i].instance,
            which + " is not the one described");
    offset += e.typeSize;
  }
  return 0;
}
