// Bad descriptions, unreadable files and wrong command lines: exit status 2,
// one line on stderr naming what is wrong, and no output file left behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tool/ToolRunner.h"

namespace zelktooltest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The message is compared in full, with "zelk: " before it and a newline after it, so any
// rewording in the tool needs the same change here.
struct BadDescription {
  std::string json;
  std::string message;  // the whole stderr line after "zelk: "
};

// Each row is a complete description with a single mistake, so the message shows which check
// caught it. Paths count from 0: entries[2] is the third entry.
TEST(UsageErrors, BadDescriptionsNameTheFieldAndWriteNothing) {
  // The offset rows walk over the end of a 32-byte entry. At offset 30 two bytes are left, so
  // three are too many; offset 32 is still a valid place but has room for none; 33 (0x21) is
  // refused even for empty data. Offset 4294967295 would wrap to 0 in 32 bits once a length of 1
  // is added, and must be refused as well. 1e400 exceeds the largest double, about 1.8e308. A
  // repeated key is an error, not a silent choice of one of the two values.
  const std::vector<BadDescription> cases = {
      {R"({"entries": [{"type": "GeneralRecord"}, {"type": "BlockRecord"},
                       {"type": "SettingsRecord", "fields": {"SettingsWord0": 70000}}]})",
       "entries[2].fields.SettingsWord0: expected an integer 0..65535"},
      {R"({"entries": [{"type": "SettingsRecord", "fields": {"SettingsWord1": -1}}]})",
       "entries[0].fields.SettingsWord1: expected an integer 0..65535"},
      {R"({"entries": [{"type": "GeneralRecord", "fields": {"ZelkTundInstance": "three"}}]})",
       "entries[0].fields.ZelkTundInstance: expected an integer 0..255"},
      {R"({"entries": [{"type": "GeneralRecrod"}]})",
       "entries[0].type: expected one of GeneralRecord, SettingsRecord, BlockRecord, KeyedRecordSet, SlotRecordSet, "
       "ListRecord, TierTable, Group7Record"},
      {R"({"entries": [{"type": "GeneralRecord", "fields": {"TundInstance": 1}}]})",
       "entries[0].fields.TundInstance: unknown key; expected one of: ZelkTundInstance, DimmCfgUpdatedFlag, "
       "ZelkTundRecoveryFlag"},
      {R"({"entries": [{"type": "GeneralRecord", "size": 64, "fields": {"DimmCfgUpdatedFlag": 1}}]})",
       "entries[0].fields.DimmCfgUpdatedFlag: 0x1 bytes at offset 0xF4 lie outside the entry's 0x40 bytes"},
      {R"({"entries": [{"group": 9, "dataType": 1}]})", "entries[0].size: required for an entry that no member reads"},
      {R"({"entries": [{"dataType": 1, "size": 16}]})", "entries[0].group: required for an entry without a type"},
      {R"({"entries": [{"type": "TierTable", "group": 3}]})",
       "entries[0].group: not with type: the type fixes the group and the data type"},
      {R"({"entries": [{"group": 9, "dataType": 1, "size": 8}]})",
       "entries[0].size: at least 16: an entry holds its type header"},
      {R"({"entries": [{"group": 9, "dataType": 1, "size": 32, "fields": {"x": 1}}]})",
       "entries[0].fields: only for the entry types the members read (GeneralRecord, SettingsRecord, BlockRecord, "
       "KeyedRecordSet, SlotRecordSet, ListRecord, TierTable, Group7Record); use bytes"},
      {R"({"entries": [{"group": 9, "dataType": 1, "size": 32, "bytes": [{"offset": 16, "data": "DE AD ZZ"}]}]})",
       "entries[0].bytes[0].data: expected hexadecimal bytes, found 'Z'"},
      {R"({"entries": [{"group": 9, "dataType": 1, "size": 32, "bytes": [{"offset": 30, "data": "01 02 03"}]}]})",
       "entries[0].bytes[0].data: 0x3 bytes, more than the 0x2 of the field"},
      {R"({"entries": [{"group": 9, "dataType": 1, "size": 32, "bytes": [{"offset": 32, "data": "01"}]}]})",
       "entries[0].bytes[0].data: 0x1 bytes, more than the 0x0 of the field"},
      {R"({"entries": [{"group": 9, "dataType": 1, "size": 32, "bytes": [{"offset": 33, "data": ""}]}]})",
       "entries[0].bytes[0].offset: 0x21 lies past the end of the entry's 0x20 bytes"},
      {R"({"entries": [{"group": 9, "dataType": 1, "size": 32, "bytes": [{"offset": 4294967295, "data": "01"}]}]})",
       "entries[0].bytes[0].offset: 0xFFFFFFFF lies past the end of the entry's 0x20 bytes"},
      {R"({"entries": [{"type": "KeyedRecordSet", "records": 1, "fields": {"Records": [{"Present": 1}, {"Present": 1}]}}]})",
       "entries[0].fields.Records[1]: at most 1 KeyedRecords (the entry's size holds no more)"},
      {R"({"entries": [{"type": "BlockRecord", "fields": {"Block": {"fill": 1, "count": 129}}}]})",
       "entries[0].fields.Block.count: expected an integer 0..128"},
      {R"({"entries": [{"type": "SlotRecordSet", "fields": {"Slots": [{}, {}, {}, {}, {}]}}]})",
       "entries[0].fields.Slots[4]: at most 4 slots"},
      {R"({"entries": [{"type": "GeneralRecord", "records": 2}]})", "entries[0].records: only for a KeyedRecordSet"},
      {R"({"header": {"version": 5.5}})", "header.version: expected an integer 0..4294967295"},
      {R"({"header": {"signature": "ZEL"}})",
       "header.signature: expected four characters (\"ZELK\"), or an integer 0..4294967295 as a JSON number or a 0x "
       "string"},
      {R"({"header": {"signature": "1263289690"}})",
       "header.signature: expected four characters (\"ZELK\"), or an integer 0..4294967295 as a JSON number or a 0x "
       "string"},
      {R"({"header": {"version": 1e400}})", "header.version: the number 1e400 is beyond what a JSON number holds"},
      {R"({"entries": [{"type": "BlockRecord"}, {"group": 9, "dataType": 1, "size": 32, "bytes": [{"offset": 16, "data": [-1e999]}]}]})",
       "entries[1].bytes[0].data[0]: the number -1e999 is beyond what a JSON number holds"},
      {R"({"header": {"version": 5, "version": 6}})", "header.version: given twice"},
      {R"({"entries": [{"type": "GeneralRecord", "fields": {"ZelkTundInstance": 1, "ZelkTundInstance": 2}}]})",
       "entries[0].fields.ZelkTundInstance: given twice"},
      {R"({"entries": [], "header": {}, "entries": []})", "entries: given twice"},
      {R"({"entries": [{"group": 9, "dataType": 1, "size": 32, "bytes": [{"offset": 16, "data": ["0x100"]}]}]})",
       "entries[0].bytes[0].data[0]: expected hexadecimal bytes; a 0x byte has one or two digits"},
      {R"({"entries": [{"group": 9, "dataType": 1, "size": 32, "bytes": [{"offset": 16, "data": ["123"]}]}]})",
       "entries[0].bytes[0].data[0]: expected hexadecimal bytes in pairs of digits, e.g. \"DE AD 01\""},
      {R"({"header": {"Version": 5}})",
       "header.Version: unknown key; expected one of: signature, version, size, offsetOfFirstEntry, gap, tail"},
      {R"({"entrys": []})", "entrys: unknown key; expected one of: header, entries"},
      {R"([1, 2])", "the description: expected a JSON object with header and entries"},
  };
  TempDir dir;
  for (const BadDescription& c : cases) {
    SCOPED_TRACE(c.json);
    // No row may create this file, so the same path serves them all. Should one row write it, the
    // rows after it fail too, and the first failure is the one to look at.
    std::string out = dir.file("block.bin");
    RunResult r = runZelk({"pack", dir.write("bad.json", c.json), "-o", out});
    EXPECT_EQ(r.status, 2);
    // Equality covers the whole of stderr, so a second line or an extra hint would also fail.
    EXPECT_EQ(r.err, "zelk: " + c.message + "\n");
    EXPECT_FALSE(exists(out));
    // bad.json is rewritten for each row and must stay the only name in the directory. This
    // catches a half-written file under any other name, which the check on `out` would miss.
    EXPECT_THAT(dir.names(), ElementsAre("bad.json")) << "no temporary file is left behind";
  }
}

// In the second line of the text, two spaces, the brace, the quoted key, the colon and a space
// fill columns 1 to 11, so the brace that stands where a value should be is at column 12. The
// parser's message must also stay on one line.
TEST(UsageErrors, TextThatIsNotJsonSaysWhere) {
  TempDir dir;
  RunResult r = runZelk({"pack", dir.write("bad.json", "{\"entries\": [\n  {\"type\": }\n]}"), "-o", dir.file("b")});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, StartsWith("zelk: " + dir.file("bad.json") + ": not JSON: parse error at line 2, column 12"));
  EXPECT_EQ(countLines(r.err), 1u);
  EXPECT_FALSE(exists(dir.file("b")));
}

// The output file exists before the run. If pack opened it for writing before it had checked the
// description, the old content would be lost by the time the error is found.
TEST(UsageErrors, AFailedPackLeavesAnEarlierBlockAsItWas) {
  TempDir dir;
  std::string out = dir.write("block.bin", std::string("earlier block"));
  RunResult r = runZelk({"pack", dir.write("bad.json", R"({"header": {"size": "big"}})"), "-o", out});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "zelk: header.size: expected an integer 0..4294967295\n");
  std::vector<uint8_t> kept = readFile(out);
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "earlier block");
}

// The description is the good example, so the write is the only step that can fail. The message
// ends with the system's reason for it.
TEST(UsageErrors, PackIntoAMissingDirectoryFailsCleanly) {
  TempDir dir;
  RunResult r = runZelk({"pack", sourceDir() + "/examples/sample-block.json", "-o", dir.file("no/such/dir/b.bin")});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "zelk: cannot write " + dir.file("no/such/dir/b.bin") + ": No such file or directory\n");
}

// The message has to be the start of stderr, not the whole line, so a row may stop where the text
// begins to vary, such as after the path of an image that cannot be loaded.
struct BadCommand {
  std::vector<std::string> args;
  std::string message;  // expected within the one stderr line
};

TEST(UsageErrors, UnreadableFilesAndWrongCommandLines) {
  TempDir dir;
  std::string block = dir.file("sample.bin");
  ASSERT_EQ(runZelk({"pack", sourceDir() + "/examples/sample-block.json", "-o", block}).status, 0);
  std::string missing = dir.file("missing.bin");
  const std::vector<BadCommand> cases = {
      {{"inspect", missing}, "zelk: cannot read " + missing + ": No such file or directory"},
      {{"inspect", dir.path()}, "zelk: cannot read " + dir.path() + ": it is a directory"},
      {{"inspect", block, "--base", "0x1FFFFFFFF"}, "zelk: --base: expected an address 0..0xFFFFFFFF, got \"0x1FFFFFFFF\""},
      {{"pack", missing, "-o", dir.file("x.bin")}, "zelk: cannot read " + missing + ": No such file or directory"},
      {{"call", missing, "GetValueById", "3"}, "zelk: cannot read " + missing + ": No such file or directory"},
      {{"call", block, "GetValue", "3"}, "zelk: MEMBER: no member \"GetValue\""},
      {{"call", block, "22"}, "zelk: MEMBER: no member \"22\""},
      {{"call", block, "GetTier2Value", "1"},
       "zelk: GetTier2Value takes Tier1 Tier2 (and InstanceId from --instance, default 0, or as the first argument); "
       "got 1 argument"},
      {{"call", block, "GetTier1Value", "0", "1", "--instance", "0"},
       "zelk: GetTier1Value: InstanceId given twice, as the first argument and as --instance"},
      {{"call", block, "CopyKeyedRecordData", "1", "2", "256", "16"},
       "zelk: Key2: expected an integer 0..255, got \"256\""},
      {{"call", block, "GetValueById", "3", "--probe", "-1"}, "zelk: --probe: expected an integer 0..65535, got \"-1\""},
      {{"call", block, "GetValueById", "3", "--image", missing},
       "zelk: cannot load the module image " + missing + ": "},
      {{"call", block, "GetValueById", "3", "--base", "0"}, "zelk: cannot place a block of " + hexText(readFile(block).size()) + " bytes at 0x00000000: "},
      {{"code"}, "zelk: VALUE is required"},
      {{"code", "0x2032016G"}, "zelk: VALUE: expected up to eight hexadecimal digits, got \"0x2032016G\""},
      {{"code", "120320161"}, "zelk: VALUE: expected up to eight hexadecimal digits"},
      {{"frobnicate", "x.bin"}, "zelk: no command \"frobnicate\"; the commands are demo, inspect, call, pack, code"},
      {{"--image", "demo", "frobnicate"}, "zelk: no command \"frobnicate\""},
      {{"--image", "demo"}, "zelk: A subcommand is required"},
      {{}, "zelk: A subcommand is required"},
      {{"fv", "insert", block, block, "-o", dir.file("o.fd"), "--volume", "-1"},
       "zelk: --volume: expected a volume's index as fv list shows it (0, 1, ...), got \"-1\"\n"},
  };
  for (const BadCommand& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = runZelk(c.args);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_THAT(r.err, StartsWith(c.message));
    EXPECT_EQ(countLines(r.err), 1u) << r.err;
  }
}

TEST(UsageErrors, ValuesFromTheCommandLineAreShownCutShort) {
  TempDir dir;
  const std::string block = dir.file("sample.bin");
  ASSERT_EQ(runZelk({"pack", sourceDir() + "/examples/sample-block.json", "-o", block}).status, 0);
  const std::string image = builtFile("ZelkLumPei.efi");
  const std::string value(100000, 'A');
  const std::string shown = std::string(64, 'A') + "... (100000 bytes)";
  struct Case {
    std::vector<std::string> args;
    std::string line;  // the whole stderr line after "zelk: ", % standing for the value as shown
  };
  const std::vector<Case> cases = {
      {{"ffs", image, "-o", dir.file("o.ffs"), "--guid", value},
       "--guid: \"%\" is not a GUID (XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX)"},
      {{"ffs", image, "-o", dir.file("o.ffs"), "--depex-ppi", value},
       "--depex-ppi: \"%\" is not a GUID (XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX)"},
      {{"call", block, "GetValueById", value}, "ValueId: expected an integer 0..4294967295, got \"%\""},
      {{"call", block, "GetValueById", "1", "--instance", value},
       "InstanceId: expected an integer 0..4294967295, got \"%\""},
      {{"call", block, value},
       "MEMBER: no member \"%\"; give a name (GetValueById, ...) or a position 0 to 21; zelk call --help lists them"},
      {{"call", block, "GetValueById", "1", "--probe", value}, "--probe: expected an integer 0..65535, got \"%\""},
      {{"call", block, "GetValueById", "1", "--base", value}, "--base: expected an address, got \"%\""},
      {{"inspect", block, "--base", value}, "--base: expected an address 0..0xFFFFFFFF, got \"%\""},
      {{"code", value}, "VALUE: expected up to eight hexadecimal digits, got \"%\""},
      {{"fv", "insert", block, block, "-o", dir.file("o.fd"), "--volume", value},
       "--volume: expected a volume's index as fv list shows it (0, 1, ...), got \"%\""},
      // What the command-line library says about a value it was given.
      {{"code", "1", value}, "The following argument was not expected: % (see zelk --help)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    RunResult r = runZelk(c.args);
    EXPECT_EQ(r.status, 2);
    std::string line = c.line;
    line.replace(line.find('%'), 1, shown);
    EXPECT_EQ(r.err, "zelk: " + line + "\n");
  }
  RunResult word = runZelk({value});
  EXPECT_EQ(word.status, 2);
  EXPECT_THAT(word.err, StartsWith("zelk: no command \"" + shown + "\"; the commands are demo, "));
  EXPECT_EQ(countLines(word.err), 1u);
}

TEST(UsageErrors, HelpNamesEveryCommandAndEveryMember) {
  RunResult r = runZelk({"--help"});
  EXPECT_EQ(r.status, 0);
  // The newline and two spaces demand the name at the start of an indented line, so a mention of a
  // command inside a sentence does not count.
  for (const char* command : {"demo", "inspect", "call", "pack", "code", "ffs", "fv"}) {
    EXPECT_THAT(r.out, HasSubstr(std::string("\n  ") + command)) << r.out;
  }
  // One line a command: no line of the command list continues a paragraph.
  size_t list = r.out.find("\nSubcommands:\n");
  ASSERT_NE(list, std::string::npos) << r.out;
  // 14 is the length of the heading searched for above, with both of its newlines, and must change
  // with that text.
  std::istringstream lines(r.out.substr(list + 14));
  // The command list ends at the first empty line; what follows it is not held to the pattern.
  for (std::string line; std::getline(lines, line) && !line.empty();) {
    // A command line is two spaces, a lower-case name, and a description starting with a capital.
    // A wrapped description would begin with deeper indentation or a word in the name's place and
    // fail to match.
    EXPECT_THAT(line, ::testing::MatchesRegex("  [a-z]+ +[A-Z].*")) << "a continued description in\n" << r.out;
  }
  // The paragraph stays with the command.
  RunResult pack = runZelk({"pack", "--help"});
  EXPECT_EQ(pack.status, 0);
  // The newline inside the expected text fixes where the help wraps, so a change to the paragraph
  // or to the line width shows up here.
  EXPECT_THAT(pack.out, HasSubstr("A bad\ndescription is named by its field, exits 2 and leaves no output file."));
  RunResult call = runZelk({"call", "--help"});
  EXPECT_EQ(call.status, 0);
  // The number before a member is the one `call` accepts in place of its name, and also its place
  // in the member table that the version test alters.
  EXPECT_THAT(call.out, HasSubstr("16  GetValueById(InstanceId, ValueId, OUT ValueSize, OUT Value)"));
  EXPECT_THAT(call.out, HasSubstr("21  CopyKeyedRecordData(InstanceId, Key0, Key1, Key2, BufferSize, OUT Buffer)"));
}

// The CRC-32 of zip and PNG, computed here on its own.
uint32_t crc32(const std::vector<uint8_t>& bytes) {
  uint32_t crc = 0xFFFFFFFF;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

// Where the entry point of a PE32 or PE32+ image lies: AddressOfEntryPoint
// from its optional header, and the VirtualAddress of its first (here its
// only code) section, from the section table after that header.
struct EntryPlace {
  uint32_t rva, sectionRva;
};
EntryPlace entryPlace(const std::vector<uint8_t>& pe) {
  auto le = [&pe](size_t at, unsigned bytes) {
    uint32_t v = 0;
    for (unsigned i = 0; i < bytes; ++i) v |= uint32_t{pe.at(at + i)} << (8 * i);
    return v;
  };
  const uint32_t coff = le(0x3C, 4) + 4;
  return {le(coff + 20 + 16, 4), le(coff + 20 + le(coff + 16, 2) + 12, 4)};
}

TEST(UsageErrors, VersionNamesTheToolAndTheBuildOfTheImage) {
  TempDir dir;
  const std::string built = zelkPath().substr(0, zelkPath().rfind('/'));  // beside the tool
  const std::string image = built + "/ZelkLumPei.efi", map = built + "/ZelkLumPei.map";
  std::vector<uint8_t> bytes = readFile(image);
  char crcText[16];
  std::snprintf(crcText, sizeof crcText, "0x%08X", crc32(bytes));
  // The same image with the pointer of member 21 one byte off: the map's
  // "_ZelkServicePpi" line gives the table's address (the image is based at 0,
  // and its file is its memory).
  const std::vector<uint8_t> mapBytes = readFile(map);
  std::istringstream mapText(std::string(mapBytes.begin(), mapBytes.end()));
  uint64_t table = 0;
  for (std::string line; std::getline(mapText, line);) {
    std::istringstream words(line);
    std::string place, name, address;
    if (words >> place >> name >> address && name == "_ZelkServicePpi") table = std::stoull(address, nullptr, 16);
  }
  ASSERT_GT(table, 0u);
  ASSERT_LT(table + 22 * 4, bytes.size());
  std::vector<uint8_t> moved = bytes;
  moved[table + 21 * 4] ^= 1;
  std::string other = dir.write("Other.efi", moved);
  std::string notAMap = dir.write("notes.map", std::string("no link here\n"));
  // The IA-32 map beside the X64 image: its entry point, an offset in the
  // code section, placed in the X64 image's code section, is not the X64
  // image's entry point.
  const std::string x64 = built + "/ZelkLumPeiX64.efi";
  const EntryPlace ia32Entry = entryPlace(bytes), x64Entry = entryPlace(readFile(x64));
  char entries[96];
  std::snprintf(entries, sizeof entries, "entry point 0x%08X in the map, the image's 0x%08X)",
                ia32Entry.rva - ia32Entry.sectionRva + x64Entry.sectionRva, x64Entry.rva);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;  // each found in the output
  };
  const std::vector<Case> cases = {
      {{"--version"},
       {"image   " + image + ": " + std::to_string(bytes.size()) + " bytes, CRC-32 " + crcText + "\n",
        map + ": describes this image (its base, entry point and member table)\n"}},
      {{"--image", other, "--map", map, "--version"},
       {"image   " + other, map + ": describes another image (CopyKeyedRecordData at "}},
      {{"--image", x64, "--map", map, "--version"}, {map + ": describes another image (" + entries}},
      {{"--map", notAMap, "--version"}, {notAMap + ": not a linker map ("}},
      {{"--image", dir.file("missing.efi"), "--version"}, {"image   cannot read " + dir.file("missing.efi")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = runZelk(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, ::testing::StartsWith("zelk " ZELK_RELEASE_VERSION "\n"));
    for (const std::string& line : c.lines) EXPECT_THAT(r.out, HasSubstr(line));
  }
}

}  // namespace
}  // namespace zelktooltest
