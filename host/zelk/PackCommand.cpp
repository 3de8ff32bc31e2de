// zelk pack DESCRIPTION.json -o BLOCK: an output block built from a readable
// description, with the fixture builders the tests use.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "host/zelk/Commands.h"
#include "host/zelk/PackDescription.h"
#include "host/format/EntryCatalogue.h"
#include "host/zelk/JsonReader.h"
#include "host/zelk/MessageText.h"
#include "host/zelk/OutputFile.h"
#include "host/zelk/ToolSupport.h"

#include "host/format/Builders.h"
#include "pei/pi/PiBase.h"
#include "ZelkBlock.h"

namespace zelktool {

namespace {

using Json = nlohmann::json;

// Limits on what a description may ask for.
constexpr uint32_t kMaxEntryBytes = 16u << 20;
// Bounds the sum of header, gap, tail and entries that buildBlock keeps. Gap and tail are each
// capped at kMaxEntryBytes, together 32 MiB, so testing the sum as entries are added is enough.
constexpr uint64_t kMaxBlockBytes = 256u << 20;

// Being noreturn lets callers refuse a value in the middle of a branch, as buildEntry does where
// `length` would otherwise stay unset.
[[noreturn]] void fail(const std::string& path, const std::string& message) {
  throw ToolError(kExitUsage, path + ": " + message);
}


// An unknown key is refused, not skipped, so a misspelt field name cannot silently leave its bytes
// at their default. It also establishes that the value is an object, which the member lookups
// after it rely on.
void checkKeys(const Json& object, const std::string& path, std::span<const char* const> allowed) {
  if (!object.is_object()) {
    fail(path, "expected an object");
  }
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool known = false;
    for (const char* a : allowed) {
      known = known || it.key() == a;
    }
    if (!known) {
      fail(jsonChild(path, it.key()), fmt::format("unknown key; expected one of: {}", fmt::join(allowed, ", ")));
    }
  }
}
// The list's array lives until the calling expression ends, so the span over it is valid for the
// whole call but must not be kept.
void checkKeys(const Json& object, const std::string& path, std::initializer_list<const char*> allowed) {
  checkKeys(object, path, std::span<const char* const>(allowed.begin(), allowed.size()));
}

// The parser marks a number as unsigned only when it is a whole number without a minus sign, so -1
// and 1.5 are refused here. The result is at most `max`, which is why callers can narrow it to 32
// or 8 bits without losing anything.
uint64_t integer(const Json& v, const std::string& path, uint64_t max) {
  std::optional<uint64_t> value;
  if (v.is_number_unsigned()) {
    value = v.get<uint64_t>();
  } else if (v.is_string()) {
    value = parseNumber(v.get<std::string>(), max);
  }
  if (!value || *value > max) {
    fail(path, fmt::format("expected an integer 0..{}", max));
  }
  return *value;
}

uint8_t byteValue(const Json& v, const std::string& path) { return static_cast<uint8_t>(integer(v, path, 0xFF)); }

// A bytes string: tokens separated by spaces, tabs, newlines or commas; a
// token is pairs of hex digits ("DEAD" is DE AD), or one byte written "0x0C"
// (one or two digits after 0x).
void appendHex(const std::string& text, const std::string& path, Bytes& out) {
  auto digitOf = [](char c) {
    return (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
  };
  auto separator = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == ','; };
  size_t i = 0;
  while (i < text.size()) {
    if (separator(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && !separator(text[end])) {
      ++end;
    }
    std::string_view token(text.data() + i, end - i);
    bool prefixed = token.size() >= 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X');
    std::string_view digits = prefixed ? token.substr(2) : token;
    for (char c : digits) {
      if (digitOf(c) < 0) {
        fail(path, fmt::format("expected hexadecimal bytes, found '{}'", shortened(std::string_view(&c, 1))));
      }
    }
    if (prefixed) {
      if (digits.empty() || digits.size() > 2) {
        fail(path, "expected hexadecimal bytes; a 0x byte has one or two digits");
      }
      out.push_back(static_cast<uint8_t>(digits.size() == 1 ? digitOf(digits[0]) : digitOf(digits[0]) * 16 + digitOf(digits[1])));
    } else {
      if (digits.size() % 2 != 0) {
        fail(path, "expected hexadecimal bytes in pairs of digits, e.g. \"DE AD 01\"");
      }
      for (size_t k = 0; k < digits.size(); k += 2) {
        out.push_back(static_cast<uint8_t>(digitOf(digits[k]) * 16 + digitOf(digits[k + 1])));
      }
    }
    i = end;
  }
}

// Bytes: "DE AD 01", an array whose elements are bytes as JSON numbers (12)
// or strings read as a whole bytes string is ("0C 0D", "0x0C") joined in
// order, or {"fill": byte[, "count": n]}.
Bytes bytesValue(const Json& v, const std::string& path, uint32_t fieldLength) {
  // `fieldLength` is an upper limit, not a required size: shorter data comes back short, and the
  // caller then writes just those bytes, leaving the rest of the field as it was.
  Bytes out;
  if (v.is_string()) {
    appendHex(v.get<std::string>(), path, out);
  } else if (v.is_array()) {
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i].is_string()) {
        appendHex(v[i].get<std::string>(), jsonIndex(path, i), out);
      } else {
        out.push_back(byteValue(v[i], jsonIndex(path, i)));
      }
      // Tested after each element, so a long array stops early instead of being gathered in full
      // before the field's own limit is applied.
      if (out.size() > kMaxEntryBytes) {
        fail(path, "too many bytes");
      }
    }
  } else if (v.is_object()) {
    checkKeys(v, path, {"fill", "count"});
    if (!v.contains("fill")) {
      fail(jsonChild(path, "fill"), "required in a fill");
    }
    uint8_t fill = byteValue(v["fill"], jsonChild(path, "fill"));
    // The count is held to the field's length before the allocation, so a huge number cannot ask
    // for a huge buffer. Without a count the fill covers the whole field.
    uint32_t count = v.contains("count") ? static_cast<uint32_t>(integer(v["count"], jsonChild(path, "count"), fieldLength))
                                         : fieldLength;
    out.assign(count, fill);
  } else {
    fail(path, "expected bytes: a hex string, an array of bytes, or {\"fill\": byte}");
  }
  if (out.size() > fieldLength) {
    fail(path, fmt::format("{} bytes, more than the {} of the field", hex(out.size()), hex(fieldLength)));
  }
  return out;
}

// Gives the description's values their place in one entry and checks each range before it is
// written. It keeps a reference, so the entry must outlive it.
class EntryWriter {
 public:
  explicit EntryWriter(zelkformat::Entry& entry) : entry_(entry) {}

  void bytes(const std::string& path, uint32_t offset, const Bytes& data) {
    // Written as a subtraction so that a large offset cannot wrap a sum. In an entry of 100 bytes,
    // offset 96 leaves 4: four bytes pass, five are refused.
    if (offset > entry_.length() || entry_.length() - offset < data.size()) {
      fail(path, fmt::format("{} bytes at offset {} lie outside the entry's {} bytes", hex(data.size()), hex(offset),
                             hex(entry_.length())));
    }
    entry_.put(offset, data);
  }
  // Stores the value with its low byte first: 0x1234 with width 2 becomes 34 12. Widths other than
  // 1 and 2 take values up to 32 bits.
  void integer(const std::string& path, const Json& v, uint32_t offset, unsigned width) {
    uint64_t max = width == 1 ? 0xFF : width == 2 ? 0xFFFF : 0xFFFFFFFFu;
    // Qualified because this method's own name hides the free function.
    uint64_t value = zelktool::integer(v, path, max);
    Bytes data(width);
    for (unsigned i = 0; i < width; ++i) {
      data[i] = static_cast<uint8_t>(value >> (8 * i));
    }
    bytes(path, offset, data);
  }
  uint32_t length() const { return entry_.length(); }

 private:
  zelkformat::Entry& entry_;
};

// The pointer leads into the description and is valid as long as that is. A key whose value is
// JSON null counts as present, so it reaches the type checks and is not treated as left out.
const Json* member(const Json& object, const char* key) { return object.contains(key) ? &object[key] : nullptr; }

const Json& arrayAt(const Json& v, const std::string& path, size_t max, const char* what) {
  if (!v.is_array()) {
    fail(path, fmt::format("expected an array of {}", what));
  }
  // The path names the first element too many: with a maximum of 4, a fifth element is reported as
  // "[4]".
  if (v.size() > max) {
    fail(jsonIndex(path, max), fmt::format("at most {} {}", max, what));
  }
  return v;
}

// Writes the fields of `fields` that the description object `f` (at `p`)
// gives, each at `base` + its offset in the entry, as the entry catalogue lays
// them out: integers, byte strings (or a one-byte fill where the catalogue
// names one), records and arrays of them.
void writeFields(EntryWriter& w, const Json& f, const std::string& p, std::span<const zelkformat::Field> fields,
                 uint32_t base) {
  using zelkformat::FieldKind;
  // For a Bytes field `what` is the key of its one-byte fill, so it is accepted beside the field's
  // name; for an Array it is the noun used in messages.
  std::vector<const char*> keys;
  for (const zelkformat::Field& field : fields) {
    keys.push_back(field.name);
    if (field.kind == FieldKind::Bytes && field.what != nullptr) {
      keys.push_back(field.what);
    }
  }
  checkKeys(f, p, keys);
  // Fields are written in catalogue order, whatever their order in the JSON. A field the
  // description leaves out is not touched and keeps what the entry already holds, such as the
  // entry's fill.
  for (const zelkformat::Field& field : fields) {
    const uint32_t at = base + field.offset;
    const std::string fp = jsonChild(p, field.name);
    const Json* v = member(f, field.name);
    switch (field.kind) {
      case FieldKind::Integer:
        if (v != nullptr) {
          w.integer(fp, *v, at, field.width);
        }
        break;
      case FieldKind::Bytes: {
        if (field.what != nullptr) {
          std::string fillPath = jsonChild(p, field.what);
          // The fill and the byte string would cover the same range, so giving both is refused
          // instead of letting one win.
          if (v != nullptr && f.contains(field.what)) {
            fail(fillPath, std::string("not with ") + field.name);
          }
          if (const Json* fill = member(f, field.what)) {
            w.bytes(fillPath, at, Bytes(field.width, byteValue(*fill, fillPath)));
          }
        }
        if (v != nullptr) {
          // A width of 0 marks a field that runs to the entry's end: in an entry of 0x40 bytes, a
          // field at 0x30 has room for 0x10. If it would start past the end, the room is 0 and the
          // subtraction is avoided.
          uint32_t room = field.width != 0 ? field.width : w.length() > at ? w.length() - at : 0;
          w.bytes(fp, at, bytesValue(*v, fp, room));
        }
        break;
      }
      case FieldKind::Record:
        if (v != nullptr) {
          // The record's own position becomes the base, since its children's offsets are relative
          // to the record.
          writeFields(w, *v, fp, field.children, at);
        }
        break;
      case FieldKind::Array: {
        if (v == nullptr) {
          break;
        }
        // A count of 0 means as many whole elements as fit: with 100 bytes, an array at 40 and
        // elements of 16, 60 / 16 allows 3. This is why the entry's length must be settled before
        // fields are written.
        uint32_t max = field.count != 0 ? field.count : w.length() >= at ? (w.length() - at) / field.width : 0;
        arrayAt(*v, fp, max, field.what);
        const zelkformat::Field& element = field.children[0];
        for (size_t i = 0; i < v->size(); ++i) {
          uint32_t elementAt = at + static_cast<uint32_t>(i) * field.width;
          std::string ip = jsonIndex(fp, i);
          if (element.kind == FieldKind::Record) {
            writeFields(w, (*v)[i], ip, element.children, elementAt);
          } else {
            w.bytes(ip, elementAt, bytesValue((*v)[i], ip, element.width));
          }
        }
        break;
      }
    }
  }
}

std::string typeNames() {
  std::vector<std::string> names;
  for (const zelkformat::EntryType& t : zelkformat::entryTypes()) {
    names.push_back(t.name);
  }
  return fmt::format("{}", fmt::join(names, ", "));
}

// Settles the type, then the length, then creates the entry and applies fill, fields, raw bytes
// and typeSize in that order. The order matters: each later step can overwrite what an earlier one
// wrote, so raw bytes can change a single byte of a named field.
zelkformat::Entry buildEntry(const Json& e, const std::string& p) {
  checkKeys(e, p, {"type", "group", "dataType", "instance", "size", "records", "tier1Records", "typeSize", "fill",
                   "fields", "bytes"});
  const zelkformat::EntryType* type = nullptr;
  uint32_t group, dataType;
  if (const Json* t = member(e, "type")) {
    // The lookup sits in the condition so that a value that is not a string and an unknown name
    // end in the same message.
    if (!t->is_string() || (type = zelkformat::findEntryType(t->get<std::string>())) == nullptr) {
      fail(jsonChild(p, "type"), "expected one of " + typeNames());
    }
    for (const char* k : {"group", "dataType"}) {
      if (e.contains(k)) {
        fail(jsonChild(p, k), "not with type: the type fixes the group and the data type");
      }
    }
    group = type->group;
    dataType = type->dataType;
  } else {
    for (const char* k : {"group", "dataType"}) {
      if (!e.contains(k)) {
        fail(jsonChild(p, k), "required for an entry without a type");
      }
    }
    group = static_cast<uint32_t>(integer(e["group"], jsonChild(p, "group"), 0xFFFFFFFFu));
    dataType = static_cast<uint32_t>(integer(e["dataType"], jsonChild(p, "dataType"), 0xFFFFFFFFu));
    // Raw numbers may still match a catalogue type, and the entry then gets that type's fields,
    // default size and count key. Otherwise `type` is null, and size must be given and fields are
    // refused.
    type = zelkformat::findEntryType(group, dataType);
  }
  uint32_t instance = e.contains("instance") ? static_cast<uint32_t>(integer(e["instance"], jsonChild(p, "instance"), 0xFFFFFFFFu)) : 0;

  // A count key is accepted only on the type that owns it, and not with size, because both would
  // decide the length. Types are compared by address, so findEntryType has to return elements of
  // entryTypes(). A key shared by two types would be refused for both.
  for (const zelkformat::EntryType& owner : zelkformat::entryTypes()) {
    const char* key = owner.countKey;
    if (key == nullptr || !e.contains(key)) {
      continue;
    }
    if (type != &owner) {
      fail(jsonChild(p, key), std::string("only for a ") + owner.name);
    }
    if (e.contains("size")) {
      fail(jsonChild(p, key), "not with size");
    }
  }
  uint32_t length;
  const Json* fields = member(e, "fields");
  if (const Json* s = member(e, "size")) {
    length = static_cast<uint32_t>(integer(*s, jsonChild(p, "size"), kMaxEntryBytes));
    // This minimum also keeps the subtraction of the header size in the fill below from wrapping.
    if (length < sizeof(ZelkTypeHeader)) {
      fail(jsonChild(p, "size"), fmt::format("at least {}: an entry holds its type header", sizeof(ZelkTypeHeader)));
    }
  } else if (type != nullptr && type->countKey != nullptr) {
    const char* key = type->countKey;
    const char* array = type->repeated()->name;
    // An explicit count wins; without one, the array under fields sets it, so three elements and
    // no key give sizeWith(3). A wrongly shaped `fields` counts as 0 here and is reported later by
    // writeFields with its path. A type with a countKey must have a repeated field, since its name
    // is read above.
    uint64_t n = e.contains(key) ? integer(e[key], jsonChild(p, key), type->maxCount)
                 : (fields && fields->is_object() && fields->contains(array) && (*fields)[array].is_array())
                     ? (*fields)[array].size()
                     : 0;
    length = type->sizeWith(static_cast<uint32_t>(n));
  } else if (type != nullptr) {
    length = type->fullSize;
  } else {
    fail(jsonChild(p, "size"), "required for an entry that no member reads");
  }

  zelkformat::Entry entry(group, dataType, instance, length);
  EntryWriter w(entry);
  if (const Json* fill = member(e, "fill")) {
    uint8_t v = byteValue(*fill, jsonChild(p, "fill"));
    // The fill starts after the type header so that the header's values survive; an entry that is
    // just a header has nothing to fill.
    if (length > sizeof(ZelkTypeHeader)) {
      entry.fill(sizeof(ZelkTypeHeader), length - sizeof(ZelkTypeHeader), v);
    }
  }
  if (fields != nullptr) {
    if (type == nullptr) {
      fail(jsonChild(p, "fields"), "only for the entry types the members read (" + typeNames() + "); use bytes");
    }
    // The base is 0 because the catalogue's top-level offsets count from the start of the entry,
    // not from the end of its header.
    writeFields(w, *fields, jsonChild(p, "fields"), type->fields, 0);
  }
  if (const Json* raw = member(e, "bytes")) {
    std::string bp = jsonChild(p, "bytes");
    if (!raw->is_array()) {
      fail(bp, "expected an array of {\"offset\": n, \"data\": bytes}");
    }
    // Patches are applied in array order, with offsets from the start of the entry.
    for (size_t i = 0; i < raw->size(); ++i) {
      const Json& b = (*raw)[i];
      std::string ip = jsonIndex(bp, i);
      checkKeys(b, ip, {"offset", "data"});
      for (const char* k : {"offset", "data"}) {
        if (!b.contains(k)) {
          fail(jsonChild(ip, k), "required");
        }
      }
      uint32_t offset = static_cast<uint32_t>(integer(b["offset"], jsonChild(ip, "offset"), 0xFFFFFFFFu));
      // An offset past the entry's end is the problem, not the data (at
      // the end, only no bytes fit).
      if (offset > length) {
        fail(jsonChild(ip, "offset"), fmt::format("{} lies past the end of the entry's {} bytes", hex(offset), hex(length)));
      }
      // The room is what remains after the offset: in an entry of 64 bytes, offset 60 takes up to
      // 4 bytes, and a fill without a count there writes exactly 4.
      w.bytes(jsonChild(ip, "data"), offset, bytesValue(b["data"], jsonChild(ip, "data"), length - offset));
    }
  }
  // Set last and apart from `length`, which has already served for the bounds above, so a
  // description can state a size that differs from the entry's real one.
  if (const Json* ts = member(e, "typeSize")) {
    entry.typeSize(static_cast<uint32_t>(integer(*ts, jsonChild(p, "typeSize"), 0xFFFFFFFFu)));
  }
  return entry;
}

zelkformat::Block buildBlock(const Json& d) {
  // Tested here because checkKeys would report a wrong kind of value under an empty path.
  if (!d.is_object()) {
    fail("the description", "expected a JSON object with header and entries");
  }
  checkKeys(d, "", {"header", "entries"});
  zelkformat::Block block;
  // Kept in 64 bits, so adding lengths cannot wrap before the limit is tested. Of the header's
  // keys only gap and tail add to it, because they stand for real bytes, while size and
  // offsetOfFirstEntry are just stated values.
  uint64_t total = sizeof(ZelkHeader);
  if (const Json* h = member(d, "header")) {
    std::string p = "header";
    checkKeys(*h, p, {"signature", "version", "size", "offsetOfFirstEntry", "gap", "tail"});
    if (const Json* s = member(*h, "signature")) {
      // Four characters are the signature's bytes; an integer is a JSON
      // number or a 0x string ("0x4B4C455A"), never a decimal string.
      const std::string text = s->is_string() ? s->get<std::string>() : "";
      // The prefix is looked at before the length, so the four characters "0x12" are read as the
      // number 0x12 and not as signature bytes.
      bool hexString = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
      if (s->is_string() && !hexString && text.size() == 4) {
        uint32_t v = 0;
        for (unsigned i = 0; i < 4; ++i) {
          // The first character goes into the lowest byte: "ZELK" is 5A 45 4C 4B, which gives
          // 0x4B4C455A.
          v |= static_cast<uint32_t>(static_cast<uint8_t>(text[i])) << (8 * i);
        }
        block.signature(v);
      } else if ((s->is_string() && !hexString) || !(s->is_string() || s->is_number_unsigned()) ||
                 (hexString && !parseNumber(text, 0xFFFFFFFFu)) ||
                 (s->is_number_unsigned() && s->get<uint64_t>() > 0xFFFFFFFFu)) {
        fail(jsonChild(p, "signature"),
             "expected four characters (\"ZELK\"), or an integer 0..4294967295 as a JSON number or a 0x string");
      } else {
        block.signature(static_cast<uint32_t>(integer(*s, jsonChild(p, "signature"), 0xFFFFFFFFu)));
      }
    }
    if (const Json* v = member(*h, "version")) {
      block.version(static_cast<uint32_t>(integer(*v, jsonChild(p, "version"), 0xFFFFFFFFu)));
    }
    if (const Json* v = member(*h, "size")) {
      block.size(static_cast<uint32_t>(integer(*v, jsonChild(p, "size"), 0xFFFFFFFFu)));
    }
    if (const Json* v = member(*h, "offsetOfFirstEntry")) {
      block.firstEntry(static_cast<uint32_t>(integer(*v, jsonChild(p, "offsetOfFirstEntry"), 0xFFFFFFFFu)));
    }
    if (const Json* v = member(*h, "gap")) {
      uint32_t gap = static_cast<uint32_t>(integer(*v, jsonChild(p, "gap"), kMaxEntryBytes));
      block.gap(gap);
      total += gap;
    }
    if (const Json* v = member(*h, "tail")) {
      uint32_t tail = static_cast<uint32_t>(integer(*v, jsonChild(p, "tail"), kMaxEntryBytes));
      block.tail(tail);
      total += tail;
    }
  }
  // Entries are optional; without them the block has just its header, gap and tail.
  if (const Json* entries = member(d, "entries")) {
    if (!entries->is_array()) {
      fail("entries", "expected an array of entries");
    }
    for (size_t i = 0; i < entries->size(); ++i) {
      zelkformat::Entry entry = buildEntry((*entries)[i], jsonIndex("entries", i));
      total += entry.length();
      // Tested before the entry is added, so the block itself does not grow past the limit and the
      // message names the entry that crossed it.
      if (total > kMaxBlockBytes) {
        fail(jsonIndex("entries", i), fmt::format("the block would exceed {} bytes", kMaxBlockBytes));
      }
      block.add(std::move(entry));
    }
  }
  return block;
}

struct PackOptions {
  std::string description;
  std::string output;
};

void runPack(const PackOptions& o) {
  Bytes text = readInput(o.description);
  PackedBlock block = packDescription(text, o.description == "-" ? "standard input" : o.description);
  writeOutputFile(o.output, block.bytes);
  reportStream(o.output) << fmt::format("wrote {}: {} bytes, {} entries\n", shownPath(o.output), hex(block.bytes.size()),
                                        block.entries);
}

}  // namespace

PackedBlock packDescription(std::span<const uint8_t> text, const std::string& source) {
  // Outside the try because readJson already turns the library's exceptions into ToolError with
  // its own wording.
  Json d = readJson(text, source);
  zelkformat::Block block;
  try {
    block = buildBlock(d);
  } catch (const Json::exception& e) {
    // A value of a kind the reading above did not expect: still a bad description.
    std::string what = e.what();
    // Drops the library's leading "[json.exception...] " tag and keeps the readable part; a
    // message without one is used whole.
    size_t cut = what.find("] ");
    throw ToolError(kExitUsage, source + ": " + (cut == std::string::npos ? what : what.substr(cut + 2)));
  }
  return {block.bytes(), block.entryCount()};
}

void registerPackCommand(CLI::App& app) {
  // The options are filled during parsing, after this function has returned. add_option keeps
  // references to the two strings, and the callback's copy of the shared pointer keeps them alive
  // until then.
  auto o = std::make_shared<PackOptions>();
  CLI::App* cmd = app.add_subcommand(
      "pack",
      "Build an output block from a JSON description: header fields (signature, version, size,\n"
      "offsetOfFirstEntry, gap, tail), then entries by type name (GeneralRecord, SettingsRecord, ...) with\n"
      "their fields by name, or by raw group/dataType/instance, with raw bytes at offsets, a fill, and size\n"
      "and typeSize overrides (docs/zelk.md; examples/sample-block.json is the sample block). A bad\n"
      "description is named by its field, exits 2 and leaves no output file.");
  cmd->add_option("DESCRIPTION", o->description, "the description: a JSON file, or - for standard input")->required();
  cmd->add_option("-o,--output", o->output, "the block file to write (written whole or not at all; - for standard output)")
      ->required();
  cmd->callback([o] { runPack(*o); });
}

}  // namespace zelktool
