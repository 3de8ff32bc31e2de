// Every problem inspect reports, on a block built with the fixture builders,
// and what the real image then does with the same block through call: the
// prediction and the module have to agree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "tests/tool/ToolRunner.h"

#include "host/format/Builders.h"

namespace zelktooltest {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;
using zelkformat::Block;
using zelkformat::Bytes;
using zelkformat::Entry;

// One problem as the tests compare it. The rows of cases() list the expected ones and reported()
// builds the actual ones from the JSON report; a match needs both strings equal, so a kind whose
// severity changes from error to warning fails its row.
struct Kind {
  std::string kind;
  std::string severity;
};

// One row of the table that the first test walks. The block is held as a function, so its bytes
// are built when the row runs rather than when the table is set up.
struct ProblemCase {
  std::string name;
  std::function<Bytes()> block;
  // Both commands must get the same options, because the prediction depends on the address: with
  // --base 0xFFFFF000, a Size of 0x1001 ends at 0x100000001, past 4 GiB.
  std::vector<std::string> options;  // for inspect and call alike, e.g. --base
  // The list has to be complete and without repeats, since the test also compares its length with
  // the number of problems reported.
  std::vector<Kind> kinds;           // every problem inspect must report
  // 1 as soon as one kind is an error, 0 when there are only warnings; the report's "usable" flag
  // is checked against it too.
  int inspectStatus;
  std::vector<std::string> call;     // member, inputs and options; empty: no call
  std::string callStatus;            // the start of the call's status line
  // Compared with the whole text after the bracketed tag of a trace line, so a partial message
  // does not match.
  std::string callTrace;             // a trace message the call must show ("": none asked)
};

// A fixture entry of no type the members read.
Entry other(uint32_t instance, uint32_t length) { return Entry(9, 1, instance, length); }

// The GeneralRecord of instance 0 that most rows place first. Where the block sits at 0x200000 it
// follows the 16-byte header, hence the 0x200010 in the expected traces.
Entry general() {
  Entry e = zelkformat::generalRecord(0);
  e.u8(0x30, 3);
  return e;
}

// Builds the block once to learn its length, then declares a Size that is `less` bytes lower, so
// the end of the last entry falls outside the block. With less = 1 only the final byte is cut off.
// `less` must not exceed the length, or the unsigned subtraction wraps.
Bytes sized(Block block, uint32_t less) {
  uint32_t real = static_cast<uint32_t>(block.bytes().size());
  return block.size(real - less).bytes();
}

const std::string kInvalid = "ZELK data is invalid or not present";

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. Several blocks appear twice: once where the fatal report halts the member, and once
// with --probe 1, where the report returns and the member goes on to give a status.
const std::vector<ProblemCase>& cases() {
  static const std::vector<ProblemCase> kCases = {
      {"reversed signature", [] { return Block().signature(0x5A454C4B).add(general()).bytes(); }, {},
       {{"bad-signature", "error"}}, 1, {"GetTundInstanceLum"}, "EFI_NOT_FOUND", kInvalid},
      {"Size 0", [] { return Block().size(0).add(general()).bytes(); }, {}, {{"size-zero", "error"}}, 1,
       {"GetTundInstanceLum"}, "EFI_NOT_FOUND", kInvalid},
      {"Size all ones", [] { return Block().size(0xFFFFFFFF).add(general()).bytes(); }, {},
       {{"size-all-ones", "error"}}, 1, {"GetTundInstanceLum"}, "EFI_NOT_FOUND", kInvalid},
      {"Size below the header", [] { return Block().size(15).add(general()).bytes(); }, {},
       {{"size-below-header", "error"}}, 1, {"GetTundInstanceLum"}, "EFI_NOT_FOUND", kInvalid},
      // Only the dump's bytes can be placed below 4 GiB; Size claims more.
      {"block + Size past 4 GiB", [] { return Block().size(0x1001).add(general()).bytes(); }, {"--base", "0xFFFFF000"},
       {{"size-past-4gib", "error"}, {"dump-shorter-than-size", "error"}}, 1, {"GetTundInstanceLum"}, "EFI_NOT_FOUND",
       kInvalid},
      {"Version 4", [] { return Block().version(4).add(general()).bytes(); }, {},
       {{"version-unsupported", "error"}}, 1, {"GetTundInstanceLum"},
       "halted with fatal code 0x20320161 FATAL_VERSION_UNSUPPORTED", "ZELK version is not supported"},
      // Version is judged before a Size below the header is refused.
      {"Version 4 with Size below the header", [] { return Block().version(4).size(8).add(general()).bytes(); }, {},
       {{"size-below-header", "error"}, {"version-unsupported", "error"}}, 1, {"GetTundInstanceLum"},
       "halted with fatal code 0x20320161 FATAL_VERSION_UNSUPPORTED", "ZELK version is not supported"},
      {"Version 4, the report returning", [] { return Block().version(4).add(general()).bytes(); }, {},
       {{"version-unsupported", "error"}}, 1, {"GetTundInstanceLum", "--probe", "1"}, "EFI_NOT_FOUND",
       "Fail to get ZelkTundInstance"},
      {"an entry of size 0",
       [] { return Block().add(general()).add(other(0, 0x20).typeSize(0)).add(zelkformat::group7Record(0)).bytes(); }, {},
       {{"zero-size-entry", "error"}}, 1, {"GetTundInstanceLum"},
       "halted with fatal code 0x20320177 FATAL_ZERO_SIZE_ENTRY", "Type found @0x200010"},
      // The GeneralRecord before the zero-size entry was found, yet the search fails.
      {"an entry of size 0, the report returning",
       [] { return Block().add(general()).add(other(0, 0x20).typeSize(0)).bytes(); }, {},
       {{"zero-size-entry", "error"}}, 1, {"GetTundInstanceLum", "--probe", "1"}, "EFI_NOT_FOUND", kInvalid},
      {"an entry header past the block's end", [] { return Block().add(general()).tail(8).bytes(); }, {},
       {{"entry-header-past-block", "error"}}, 1, {"GetTundInstanceLum"}, "EFI_NOT_FOUND", kInvalid},
      // Beyond Size: nothing to walk, wherever block + OffsetOfFirstEntry would land.
      {"OffsetOfFirstEntry past 4 GiB", [] { return Block().firstEntry(0xFFF00000).add(general()).bytes(); }, {},
       {{"no-entries", "warning"}}, 0, {"GetTundInstanceLum"}, "EFI_NOT_FOUND", "ZelkEntry NOT found"},
      {"a TypeSize carrying the cursor past 4 GiB",
       [] { return Block().add(general().typeSize(0xFFFFFFF0)).bytes(); }, {"--base", "0xFFFF0000"},
       {{"cursor-past-4gib", "error"}}, 1, {"GetTundInstanceLum"}, "EFI_NOT_FOUND", kInvalid},
      {"an unread entry running past the block",
       [] { return sized(Block().add(general()).add(other(0, 0x40)), 0x10); }, {}, {{"entry-past-block", "warning"}}, 0,
       {"GetTundInstanceLum"}, "EFI_SUCCESS", "Instance found @0x200010"},
      {"a Group7Record cut by the block's end",
       [] { return sized(Block().add(zelkformat::group7Record(0).u16(0x66, 0x0707)), 1); }, {},
       {{"entry-past-block", "warning"}, {"entry-too-short", "error"}}, 1, {"GetGroup7Word"}, "EFI_NOT_FOUND",
       "Instance found @0x200010"},
      {"a duplicated instance",
       [] { return Block().add(zelkformat::tierTable(0, 1)).add(other(0, 0x20)).add(zelkformat::tierTable(0, 1)).bytes(); }, {},
       {{"duplicate-instance", "error"}}, 1, {"GetTier1Value", "0"},
       "halted with fatal code 0x20320241 FATAL_DUPLICATE_INSTANCE", "Total  2 entries found"},
      {"a duplicated instance, the report returning",
       [] { return Block().add(zelkformat::tierTable(0, 1)).add(zelkformat::tierTable(0, 1)).bytes(); }, {},
       {{"duplicate-instance", "error"}}, 1, {"GetTier1Value", "0", "--probe", "1"}, "EFI_UNSUPPORTED", ""},
      {"257 entries of one type",
       [] {
         Block b;
         // One entry more than the 256 that a later test shows to fit. Each gets its own instance
         // number, otherwise duplicate-instance would be reported as well.
         for (uint32_t i = 0; i < 257; ++i) {
           b.add(zelkformat::group7Record(i));
         }
         return b.bytes();
       },
       {}, {{"entry-list-full", "error"}}, 1, {"GetGroup7Word"}, "EFI_NOT_FOUND", "ZELK entry list full"},
      {"a dump shorter than Size", [] {
         Bytes b = zelkformat::sampleBlock().bytes();
         // The header still declares the full Size; only the bytes after 0x800 are gone.
         b.resize(0x800);
         return b;
       }, {}, {{"dump-shorter-than-size", "error"}}, 1, {}, "", ""},
      {"a dump shorter than the header", [] { return Bytes{'Z', 'E', 'L', 'K', 5, 0, 0, 0}; }, {},
       {{"dump-shorter-than-header", "error"}}, 1, {}, "", ""},
      {"no entries", [] { return Block().bytes(); }, {}, {{"no-entries", "warning"}}, 0, {"GetTundInstanceLum"},
       "EFI_NOT_FOUND", "ZelkEntry NOT found"},
  };
  return kCases;
}

// Keeps repeats and the report's order, so the caller's count notices a problem reported twice.
// The "problems" key must exist, because operator[] on a const Json does not handle a missing one.
std::vector<Kind> reported(const Json& j) {
  std::vector<Kind> out;
  for (const Json& p : j["problems"]) {
    out.push_back({p["kind"], p["severity"]});
  }
  return out;
}

// For each row, inspect runs in its JSON and text forms, then call runs a member on the same file.
// A change to the checks in inspect that the module does not share, or the reverse, shows up as a
// row where the two disagree.
TEST(InspectProblems, EachProblemIsReportedAndTheModuleAgrees) {
  TempDir dir;
  for (const ProblemCase& c : cases()) {
    SCOPED_TRACE(c.name);
    std::string file = dir.write("block.bin", c.block());

    std::vector<std::string> args = {"inspect", "--json", file};
    args.insert(args.end(), c.options.begin(), c.options.end());
    RunResult r = runZelk(args);
    EXPECT_EQ(r.status, c.inspectStatus) << r.out << r.err;
    Json j = Json::parse(r.out);
    std::vector<Kind> got = reported(j);
    // Together with the size comparison below, this makes the two lists equal regardless of order:
    // the loop finds a missing kind, the count an unexpected one.
    for (const Kind& k : c.kinds) {
      bool found = false;
      for (const Kind& g : got) {
        found = found || (g.kind == k.kind && g.severity == k.severity);
      }
      EXPECT_TRUE(found) << "no " << k.severity << " " << k.kind << " in " << j["problems"].dump(2);
    }
    EXPECT_EQ(got.size(), c.kinds.size()) << j["problems"].dump(2);
    EXPECT_EQ(j["usable"].get<bool>(), c.inspectStatus == 0);

    std::vector<std::string> textArgs = {"inspect", file};
    textArgs.insert(textArgs.end(), c.options.begin(), c.options.end());
    RunResult text = runZelk(textArgs);
    EXPECT_EQ(text.status, c.inspectStatus);
    for (const Kind& k : c.kinds) {
      EXPECT_THAT(text.out, HasSubstr(k.kind)) << "the text form names every problem too";
    }

    // The two rows with a dump too short are only inspected.
    if (c.call.empty()) {
      continue;
    }
    std::vector<std::string> call = {"call", file};
    call.insert(call.end(), c.call.begin(), c.call.end());
    call.insert(call.end(), c.options.begin(), c.options.end());
    // Without the trace, the output would lack the messages that callTrace looks for.
    call.push_back("--trace");
    RunResult m = runZelk(call);
    // The leading newline ties the match to the start of the status line, while its end stays
    // open. The exit status is not compared here, as it differs between members that halt and
    // members that return.
    EXPECT_THAT(m.out, HasSubstr("\nstatus    " + c.callStatus)) << m.out << m.err;
    if (!c.callTrace.empty()) {
      EXPECT_THAT(m.out, HasSubstr("] " + c.callTrace + "\n")) << m.out;
    }
  }
}

// After the code, each port 0x80 value is a four-byte window on the repeating bytes 00 00 DE AD 20
// 32 01 61, moving on by one byte. A pass runs from 0x610000DE to 0x20320161, six values, and the
// next starts at 0x610000DE again, leaving out 0x32016100 and 0x01610000.
TEST(InspectProblems, HaltShowsTheMarkerTheCodeAndTheScroll) {
  TempDir dir;
  std::string file = dir.write("v4.bin", Block().version(4).add(general()).bytes());
  RunResult r = runZelk({"call", file, "GetTundInstanceLum"});
  EXPECT_EQ(r.status, 1) << "a member that halts did not return";
  // The marker, the code, then the display values of two passes.
  EXPECT_THAT(r.out, HasSubstr("ports     0xE0<-0xDEAD 0x80<-0x20320161 0x80<-0x610000DE 0x80<-0x0000DEAD "
                               "0x80<-0x00DEAD20 0x80<-0xDEAD2032 0x80<-0xAD203201 0x80<-0x20320161 0x80<-0x610000DE"));
  RunResult returned = runZelk({"call", file, "GetTundInstanceLum", "--probe", "1"});
  // The exit status tells whether the member returned, not what it returned: the same call gives
  // EFI_NOT_FOUND in the table above.
  EXPECT_EQ(returned.status, 0);
  // The newline right after the code proves that no scroll follows when the report returns.
  EXPECT_THAT(returned.out, HasSubstr("ports     0xE0<-0xDEAD 0x80<-0x20320161\n"));
  EXPECT_THAT(returned.out, HasSubstr("fatal     0x20320161 FATAL_VERSION_UNSUPPORTED reported"));
  // The flag getter clears its output before the search.
  EXPECT_THAT(returned.out, HasSubstr("\nTundInstance 0x00\n"));
}

TEST(InspectProblems, TwoHundredFiftySixEntriesOfOneTypeStillFit) {
  Block b;
  for (uint32_t i = 0; i < 256; ++i) {
    // Each word names its instance, from 0x7000 to 0x70FF, so the value read back shows which
    // entry answered: 0x7000 for instance 0, where instance 255 would give 0x70FF.
    b.add(zelkformat::group7Record(i).u16(0x66, static_cast<uint16_t>(0x7000 + i)));
  }
  TempDir dir;
  std::string file = dir.write("full.bin", b.bytes());
  RunResult r = runZelk({"inspect", "--json", file});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Json::parse(r.out)["problems"].empty());
  RunResult m = runZelk({"call", file, "GetGroup7Word", "--instance", "255"});
  EXPECT_THAT(m.out, HasSubstr("\nstatus    EFI_SUCCESS"));
  // Members 17 to 19 always search instance 0, whatever they are given.
  EXPECT_THAT(m.out, HasSubstr("\nValue     0x7000\n"));
}

// One byte short of what a type's members read, and exactly long enough.
struct ShortCase {
  const char* type;
  uint32_t group, dataType;
  // Also looked for in the problem's message, so it must equal the number inspect prints. It
  // belongs to the member called, not to the type alone: SettingsRecord has one row for 0x38 and
  // one for 0x284.
  uint32_t minimum;  // the entry length the members need
  std::vector<std::string> call;
};

TEST(InspectProblems, EntriesTooShortForTheirMembers) {
  const std::vector<ShortCase> cases = {
      {"GeneralRecord", 1, 0x10, 0xF6, {"GetTundRecoveryFlag"}},
      {"SettingsRecord", 1, 0x02, 0x38, {"GetSettingsWord1"}},
      {"SettingsRecord", 1, 0x02, 0x284, {"GetValueById", "0"}},
      {"BlockRecord", 1, 0x0F, 0xB1, {"GetBlockTrailerByte"}},
      {"KeyedRecordSet", 1, 0x11, 0x32, {"GetKeyedSetByte1"}},
      {"SlotRecordSet", 1, 0x19, 0xA4, {"GetValueById", "14"}},
      {"ListRecord", 3, 0x02, 0x64, {"GetListRecord", "3"}},
      {"TierTable", 3, 0x03, 0x63, {"GetTier4Value", "0", "1", "7", "1"}},
      {"Group7Record", 7, 0x03, 0x68, {"GetGroup7Word"}},
  };
  TempDir dir;
  for (const ShortCase& c : cases) {
    // Both sides of the limit, for example 0x67 and 0x68 bytes for Group7Record.
    for (uint32_t length : {c.minimum - 1, c.minimum}) {
      SCOPED_TRACE(std::string(c.type) + " of " + hexText(length) + " bytes");
      Entry e(c.group, c.dataType, 0, length);
      // SettingsRecord: a present matrix slot, so that ID 0 comes from the matrix.
      if (c.dataType == 0x02 && c.group == 1 && length > 0x24C) {
        // The group is checked as well because ListRecord shares data type 0x02. The length check
        // keeps the write inside the entry: of the SettingsRecord lengths, 0x283 and 0x284 reach
        // this byte, 0x37 and 0x38 do not.
        e.u8(0x24C, 0x11);
      }
      // SlotRecordSet: slot 0 present.
      if (c.dataType == 0x19) {
        e.u8(0x30, 1);
      }
      std::string file = dir.write("short.bin", Block().add(e).bytes());
      RunResult r = runZelk({"inspect", "--json", file});
      Json j = Json::parse(r.out);
      bool tooShort = false;
      for (const Json& p : j["problems"]) {
        // The number has to match too, as a SettingsRecord can be long enough for one member and
        // too short for another. The space after it keeps 0x38 from matching a longer number such
        // as 0x384.
        tooShort = tooShort || (p["kind"] == "entry-too-short" && p["severity"] == "error" &&
                                p["message"].get<std::string>().find("fewer than the " + hexText(c.minimum) + " ") !=
                                    std::string::npos);
      }
      bool isShort = length < c.minimum;
      EXPECT_EQ(tooShort, isShort) << j["problems"].dump(2);
      // Nothing is asserted about the exit status at the exact minimum, since a record that
      // satisfies this member may still be too short for another.
      if (isShort) {
        EXPECT_EQ(r.status, 1);
      }

      std::vector<std::string> call = {"call", file};
      call.insert(call.end(), c.call.begin(), c.call.end());
      RunResult m = runZelk(call);
      // The module must draw the line at the same byte: one byte fewer and the member does not
      // find the entry, at the minimum it succeeds.
      EXPECT_THAT(m.out, HasSubstr(isShort ? "\nstatus    EFI_NOT_FOUND" : "\nstatus    EFI_SUCCESS")) << m.out;
    }
  }
}

}  // namespace
}  // namespace zelktooltest
