// The output of the block analysis: its JSON form and its text for people.
#include <fmt/format.h>

#include <ostream>

#include "host/zelk/BlockAnalysis.h"
#include "host/zelk/BlockDecoders.h"
#include "host/zelk/ToolSupport.h"

namespace zelktool {

namespace {

const char* severityName(Severity s) { return s == Severity::Error ? "error" : "warning"; }

}  // namespace

// The JSON type keeps keys in the order they are inserted, so the order of these statements is the
// order of the output. The text items of the entries are not included; the same findings are
// carried by fields, module and unreadable.
Json toJson(const Analysis& a, const std::string& source) {
  Json out;
  out["source"] = source;
  out["dumpSize"] = a.dumpSize;
  out["base"] = a.base;
  Json header = Json::object();
  // A header field the dump does not hold becomes null, so the key is present either way and a
  // reader can tell missing from 0.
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
    // These four keys appear only for an entry with a type. For the others "type" is null, and a
    // consumer should test it before looking for them.
    if (e.type != nullptr) {
      j["members"] = zelkformat::readersOf(*e.type);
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
  // usable is worked out from the problems at this point, whereas the verdict is text stored
  // earlier in the analysis.
  out["usable"] = a.usable();
  out["verdict"] = a.verdict;
  return out;
}

// Prints top to bottom in one pass. The column widths are minimums, so a longer label shifts the
// rest of its line and is not cut.
void printAnalysis(std::ostream& out, const Analysis& a, const std::string& source) {
  out << fmt::format("block     {}: {} bytes, at {}\n", source, hex(a.dumpSize), hex(a.base, 8));
  auto field = [](const std::optional<uint32_t>& v, bool asHex) {
    return v ? (asHex ? hex(*v) : std::to_string(*v)) : std::string("(not in the dump)");
  };
  out << fmt::format("header    Signature {}{}, Version {}, Size {}, OffsetOfFirstEntry {}{}\n",
                     a.signature ? hex(*a.signature, 8) : std::string("(not in the dump)"),
                     a.signature ? " \"" + signatureText(*a.signature) + "\"" : std::string(), field(a.version, false),
                     field(a.size, true), field(a.firstEntry, true), a.headerValid ? "" : "  (invalid)");
  // Keeps a block that could not be walked apart from one that was walked and has no entries,
  // which prints a count of 0.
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
      // Summary items without an offset leave the first column blank, which keeps their labels in
      // line with the others.
      for (const DecodedItem& item : e.items) {
        out << fmt::format("      {:<7} {:<22} {}\n", item.offset ? "@" + hex(*item.offset) : std::string(), item.label,
                           item.text);
      }
    }
  }
  // Counted in a separate pass because the totals are printed above the list. One error and two
  // warnings give "1 error, 2 warnings".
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
      // A problem that concerns no single place in the block shows "-" for its offset.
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
