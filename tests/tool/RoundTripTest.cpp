// The example description packed, inspected and called: the block equals the
// fixture's sample block, inspect reads every field the members read, and the
// real image answers through the tool as the members are meant to answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/tool/ToolRunner.h"

#include "host/format/Builders.h"

namespace zelktooltest {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;

// Each test gets a fresh fixture, so it packs the example into a directory of its own and may add
// files there without disturbing another test.
class RoundTrip : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp keeps the test body from running, so no test goes on to read a
  // block that pack failed to write.
  void SetUp() override {
    block_ = dir_.file("sample.bin");
    RunResult packed = runZelk({"pack", sourceDir() + "/examples/sample-block.json", "-o", block_});
    ASSERT_EQ(packed.status, 0) << packed.err;
  }

  // The call's line for `label`, e.g. "Value     0x03" -> "0x03".
  static std::string line(const RunResult& r, const std::string& label) {
    // The newline ties the label to the start of a line and the space ends it, so asking for
    // "Value" does not stop at "ValueSize". The very first line of the output has no newline
    // before it and is not found.
    size_t at = r.out.find("\n" + label + " ");
    if (at == std::string::npos) {
      return "";
    }
    // The search starts at the space just after the label, so the padding is skipped whatever its
    // width. The text then runs to the end of the line; on a last line without a newline the count
    // becomes huge and substr cuts it at the end of the output.
    size_t start = r.out.find_first_not_of(' ', at + 1 + label.size());
    return r.out.substr(start, r.out.find('\n', start) - start);
  }

  // Its destructor removes block_ and whatever a test writes beside it, so paths from it must not
  // be used after the fixture is gone.
  TempDir dir_;
  std::string block_;
};

TEST_F(RoundTrip, ExampleDescriptionPacksToTheSampleBlock) {
  // The other tests take their expected offsets and sizes from sampleBlock() but run the tool on
  // block_. That is sound only while the two are equal byte for byte, so when this test fails,
  // look here first.
  EXPECT_EQ(readFile(block_), zelkformat::sampleBlock().bytes());
}

// The forms a description may give bytes and the signature in, each packed
// alone: a string in a bytes array is hex bytes like a whole bytes string,
// a "0x" byte is one byte, a four-character signature is its characters.
TEST(PackForms, StringsAreReadOneWayWhereverTheyStand) {
  // The expected bytes are compared only over their own length from `at`. A 0x00 at the end of a
  // row therefore checks that the data stopped there: "DE AD 01" must leave the fourth byte zero.
  struct Case {
    const char* what;
    std::string json;
    size_t at;  // block offset of the bytes to compare
    std::vector<uint8_t> expected;
  };
  // Wraps one JSON value, given as raw text with its own quotes or brackets, as the data of a
  // 32-byte entry. The data goes at entry offset 16, directly behind the type header, and has 16
  // bytes of room.
  auto data = [](const std::string& bytes) {
    return R"({"entries": [{"group": 9, "dataType": 1, "size": 32, "bytes": [{"offset": 16, "data": )" + bytes +
           "}]}]}";
  };
  const size_t dataAt = 16 + 16;  // after the block header and the entry's type header
  // The signature rows show number and text meeting in the same bytes: 1263289690 is 0x4B4C455A,
  // stored low byte first as 5A 45 4C 4B, which reads "ZELK". "1234" has four characters and so
  // becomes 31 32 33 34, while "0x12", also four characters long, is taken as a number and fills
  // the dword as 12 00 00 00.
  const std::vector<Case> cases = {
      {"a hex string", data(R"("DE AD 01")"), dataAt, {0xDE, 0xAD, 0x01, 0x00}},
      {"\"10\" in an array is hex", data(R"(["10"])"), dataAt, {0x10, 0x00}},
      {"hex strings in an array join", data(R"(["10 11 FF", "03 04"])"), dataAt, {0x10, 0x11, 0xFF, 0x03, 0x04, 0x00}},
      {"a 0x byte in an array", data(R"(["0x0C", "0xd"])"), dataAt, {0x0C, 0x0D, 0x00}},
      {"numbers in an array are bytes", data(R"([12, 255, "0C"])"), dataAt, {0x0C, 0xFF, 0x0C, 0x00}},
      {"a 0x byte in a whole string", data(R"("0x0C 0D")"), dataAt, {0x0C, 0x0D, 0x00}},
      {"a fill", data(R"({"fill": "0x70", "count": 2})"), dataAt, {0x70, 0x70, 0x00}},
      {"signature of four characters", R"({"header": {"signature": "ZELK"}})", 0, {0x5A, 0x45, 0x4C, 0x4B}},
      {"signature \"1234\" is four characters", R"({"header": {"signature": "1234"}})", 0, {0x31, 0x32, 0x33, 0x34}},
      {"signature as a JSON number", R"({"header": {"signature": 1263289690}})", 0, {0x5A, 0x45, 0x4C, 0x4B}},
      {"signature as a 0x string", R"({"header": {"signature": "0x4B4C455A"}})", 0, {0x5A, 0x45, 0x4C, 0x4B}},
      {"signature \"0x12\" is a number", R"({"header": {"signature": "0x12"}})", 0, {0x12, 0x00, 0x00, 0x00}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = dir.file("b.bin");
    RunResult r = runZelk({"pack", dir.write("d.json", c.json), "-o", out});
    EXPECT_EQ(r.status, 0) << r.err;
    // Every row writes to the same path, so after a failed pack the file could still be the block
    // of an earlier row, or be absent and make readFile throw. An empty vector leads to the size
    // check below instead.
    std::vector<uint8_t> block = r.status == 0 ? readFile(out) : std::vector<uint8_t>{};
    // Without this check the iterators below could run past the end of the block. The failure is
    // not fatal, so the remaining rows still run.
    if (block.size() < c.at + c.expected.size()) {
      ADD_FAILURE() << "no block of " << c.at + c.expected.size() << " bytes";
      continue;
    }
    EXPECT_EQ(std::vector<uint8_t>(block.begin() + c.at, block.begin() + c.at + c.expected.size()), c.expected);
  }
}

// Checks inspect in two layers: "fields" holds what lies in an entry, "module" what the members
// would answer from it, which can differ from a plain reading.
TEST_F(RoundTrip, InspectFindsEveryEntryAndFieldOfTheSample) {
  RunResult r = runZelk({"inspect", "--json", block_});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Json j = Json::parse(r.out);
  EXPECT_TRUE(j["usable"].get<bool>());
  EXPECT_TRUE(j["problems"].empty()) << j["problems"].dump(2);

  zelkformat::Block sample = zelkformat::sampleBlock();
  // The order matters: index i here is also the index given to sample.offsetOf(i) and the position
  // in the "entries" array. An entry added to the sample needs its name at the same place in this
  // list.
  const std::vector<std::string> types = {"GeneralRecord", "SettingsRecord", "BlockRecord", "KeyedRecordSet",
                                          "SlotRecordSet", "ListRecord",     "TierTable",   "Group7Record"};
  // A fatal check, because the loop and the reads of entries 0 to 7 below depend on the array
  // being this long.
  ASSERT_EQ(j["entries"].size(), types.size());
  for (size_t i = 0; i < types.size(); ++i) {
    EXPECT_EQ(j["entries"][i]["type"], types[i]);
    EXPECT_EQ(j["entries"][i]["offset"], sample.offsetOf(i));
    EXPECT_EQ(j["entries"][i]["instance"], 0);
  }
  const Json& general = j["entries"][0]["fields"];
  EXPECT_EQ(general["ZelkTundInstance"], 3);
  EXPECT_EQ(general["DimmCfgUpdatedFlag"], 1);
  EXPECT_EQ(general["ZelkTundRecoveryFlag"], 0);

  const Json& settings = j["entries"][1];
  // The two words have four different bytes, so a mix-up shows: swapped bytes would give 0x0102,
  // swapped words 0x0403.
  EXPECT_EQ(settings["fields"]["SettingsWord0"], 0x0201);
  EXPECT_EQ(settings["fields"]["SettingsWord1"], 0x0403);
  EXPECT_EQ(settings["module"]["matrixSlot"], 1);
  // Rows 7 and 8 are answered crossed; ID 11 is the dword at 0x27C, zero-extended;
  // ID 13 copies all 32 bits of its dword but says size 1.
  const Json& ids = settings["module"]["valuesById"];
  // The rows are indexed by ID, so 14 of them stand for IDs 0 to 13. The check is fatal because ID
  // 13 is read below.
  ASSERT_EQ(ids.size(), 14u);
  EXPECT_EQ(ids[7]["value"], 0xA8);
  EXPECT_EQ(ids[8]["value"], 0xA7);
  // The top bit of this dword is set, so a sign-extended copy would come out as 0xFFFFFFFF80000011
  // and fail here.
  EXPECT_EQ(ids[11]["value"], 0x80000011u);
  EXPECT_EQ(ids[11]["size"], 4);
  EXPECT_EQ(ids[12]["value"], 0x12121212u);
  // 0x1FF needs nine bits, so a value cut to the reported size of one byte would read 0xFF.
  EXPECT_EQ(ids[13]["value"], 0x1FF);
  EXPECT_EQ(ids[13]["size"], 1);

  EXPECT_EQ(j["entries"][2]["fields"]["TrailerByte"], 0xEE);
  EXPECT_EQ(j["entries"][3]["module"]["records"], 3);
  // Record 2 is the last of the three, and its keys are the ones a CopyKeyedRecordData call
  // further down searches for.
  EXPECT_EQ(j["entries"][3]["fields"]["Records"][2]["Keys"], Json::array({0x0A, 0x0B, 0x0C}));
  EXPECT_EQ(j["entries"][4]["module"]["slot"], 1);
  EXPECT_EQ(j["entries"][5]["fields"]["ListHeaderDword"], 0xC0FFEE04u);
  EXPECT_EQ(j["entries"][6]["module"]["tier1Records"], 3);
  EXPECT_EQ(j["entries"][7]["fields"]["Group7Word"], 0x0707);
}

// One call and what it must print. Outputs left out of a row are not checked, and an empty list
// checks the status alone.
struct Expected {
  std::vector<std::string> args;  // member and inputs
  std::string status;
  std::vector<std::pair<std::string, std::string>> outputs;  // label, value line
};

// Runs the tool once per row, as a process of its own, so no row can depend on what an earlier
// call left behind.
TEST_F(RoundTrip, EveryMemberAnswersThroughTheRealImage) {
  zelkformat::Block sample = zelkformat::sampleBlock();
  // Gives the entry offset as the tool prints it, for pointer outputs such as "(ListRecord@" +
  // offset + "+0x58)".
  auto entry = [&](size_t i) { return hexText(sample.offsetOf(i)); };
  // InstanceId is 0 unless --instance or an extra first argument gives it: "7" asks for ID 7 of
  // instance 0, and "0", "13" for ID 13 of instance 0. A member can also be called by its number,
  // as "20" is. Keyed record 2 lies at 0x34 + 2 x 0x40C = 0x84C. The copy rows show the length as
  // the smaller of buffer size and 0x400: 0x1000 yields 0x400 bytes, 0x10 yields 0x10, and 0
  // succeeds without touching the buffer.
  const std::vector<Expected> cases = {
      {{"GetTundInstanceLum"}, "EFI_SUCCESS (0x00000000)", {{"TundInstance", "0x03"}}},
      {{"GetDimmCfgUpdatedFlag"}, "EFI_SUCCESS (0x00000000)", {{"DimmCfgUpdatedFlag", "0x01"}}},
      {{"GetTundRecoveryFlag"}, "EFI_SUCCESS (0x00000000)", {{"TundRecoveryFlag", "0x00"}}},
      // Tier values at 0x30 + 51 T1 (+ 25 T2 (+ 3 T3 (+ T4))).
      {{"GetTier1Value", "2"}, "EFI_SUCCESS (0x00000000)", {{"Value", "0x12"}}},
      {{"GetTier4Value", "1", "1", "7", "1"}, "EFI_SUCCESS (0x00000000)", {{"Value", "0xBF"}}},
      // Three tier-1 records: record 3 would start at 0xC9, the entry's end.
      {{"GetTier1Value", "3"}, "EFI_NOT_FOUND (0x8000000E)", {{"Value", "untouched"}}},
      {{"GetSettingsByte", "5"}, "EFI_SUCCESS (0x00000000)", {{"Value", "0x15"}}},
      {{"GetSettingsWord0"}, "EFI_SUCCESS (0x00000000)", {{"Value", "0x0201"}}},
      {{"GetSettingsWord0", "--instance", "1"}, "EFI_NOT_FOUND (0x8000000E)", {{"Value", "untouched"}}},
      {{"GetBlock"}, "EFI_SUCCESS (0x00000000)",
       {{"Block", "(BlockRecord@" + entry(2) + "+0x30)"}, {"BlockSize", "0x00000080"}}},
      {{"GetBlockTrailerByte"}, "EFI_SUCCESS (0x00000000)", {{"Value", "0xEE"}}},
      {{"GetKeyedSetByte0"}, "EFI_SUCCESS (0x00000000)", {{"Value", "0x5A"}}},
      {{"GetKeyedSetByte1"}, "EFI_SUCCESS (0x00000000)", {{"Value", "0xA5"}}},
      {{"GetFixedValue", "--instance", "7"}, "EFI_SUCCESS (0x00000000)", {{"Value", "0x04"}}},
      // Record i at 0x34 + i x 0x40C; the sample holds three.
      {{"GetKeyedRecord", "0"}, "EFI_SUCCESS (0x00000000)",
       {{"Record", "(KeyedRecordSet@" + entry(3) + "+0x34)"}, {"RecordSize", "0x0000040C"}}},
      {{"GetKeyedRecord", "2"}, "EFI_SUCCESS (0x00000000)", {{"Record", "(KeyedRecordSet@" + entry(3) + "+0x84C)"}}},
      {{"GetKeyedRecord", "8"}, "EFI_NOT_FOUND (0x8000000E)", {{"Record", "untouched"}}},
      {{"GetValueById", "7"}, "EFI_SUCCESS (0x00000000)", {{"ValueSize", "0x0001"}, {"Value", "0x00000000000000A8"}}},
      {{"GetValueById", "8"}, "EFI_SUCCESS (0x00000000)", {{"Value", "0x00000000000000A7"}}},
      {{"GetValueById", "11"}, "EFI_SUCCESS (0x00000000)", {{"ValueSize", "0x0004"}, {"Value", "0x0000000080000011"}}},
      {{"GetValueById", "0", "13"}, "EFI_SUCCESS (0x00000000)", {{"ValueSize", "0x0001"}, {"Value", "0x00000000000001FF"}}},
      // Slot 1 of SlotRecordSet: ID 20 is its byte 7, ID 43 its byte 28.
      {{"GetValueById", "20"}, "EFI_SUCCESS (0x00000000)", {{"ValueSize", "0x0001"}, {"Value", "0x0000000000000047"}}},
      {{"GetValueById", "43"}, "EFI_SUCCESS (0x00000000)", {{"Value", "0x000000000000005C"}}},
      {{"GetValueById", "36"}, "EFI_NOT_FOUND (0x8000000E)", {{"Value", "untouched"}}},
      {{"GetValueById", "44"}, "EFI_NOT_FOUND (0x8000000E)", {{"ValueSize", "untouched"}}},
      {{"GetListHeaderDword"}, "EFI_SUCCESS (0x00000000)", {{"Value", "0xC0FFEE04"}}},
      {{"GetListRecord", "3"}, "EFI_SUCCESS (0x00000000)", {{"Record", "(ListRecord@" + entry(5) + "+0x58)"}}},
      {{"GetListRecord", "4"}, "EFI_NOT_FOUND (0x8000000E)", {{"Record", "untouched"}}},
      {{"GetGroup7Word"}, "EFI_SUCCESS (0x00000000)", {{"Value", "0x0707"}}},
      {{"20"}, "EFI_UNSUPPORTED (0x80000003)", {}},
      // Record 1 carries the same keys as record 0 but is not present.
      {{"CopyKeyedRecordData", "1", "2", "3", "0x1000"}, "EFI_SUCCESS (0x00000000)",
       {{"Buffer", "0x400 bytes written: C0 C0"}}},
      {{"CopyKeyedRecordData", "0x0A", "0x0B", "0x0C", "0x10"}, "EFI_SUCCESS (0x00000000)",
       {{"Buffer", "0x10 bytes written: C2 C2"}}},
      {{"CopyKeyedRecordData", "1", "2", "4", "0x400"}, "EFI_NOT_FOUND (0x8000000E)", {{"Buffer", "untouched"}}},
      {{"CopyKeyedRecordData", "1", "2", "3", "0"}, "EFI_SUCCESS (0x00000000)", {{"Buffer", "untouched"}}},
  };
  for (const Expected& c : cases) {
    std::vector<std::string> args = {"call", block_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = runZelk(args);
    std::string what = ::testing::PrintToString(c.args);
    // The exit status tells whether the call could be made, not what the member answered: rows
    // that expect EFI_NOT_FOUND still need 0 here.
    ASSERT_EQ(r.status, 0) << what << "\n" << r.out << r.err;
    EXPECT_EQ(line(r, "status"), c.status) << what << "\n" << r.out;
    for (const auto& [label, value] : c.outputs) {
      // A substring match, because a line may say more than the row does, as the Buffer line does
      // after its first bytes. A label that is absent gives "" and fails.
      EXPECT_THAT(line(r, label), HasSubstr(value)) << what << " " << label << "\n" << r.out;
    }
  }
}

// Keys 1, 2, 3 stand in records 0 and 1, so the line has to name the record the bytes came from.
// With a buffer of 0x1000 and 0x400 bytes copied, 0x1000 - 0x400 = 0xC00 stay untouched.
TEST_F(RoundTrip, CopiedDataNamesTheRecordItCameFrom) {
  RunResult r = runZelk({"call", block_, "CopyKeyedRecordData", "1", "2", "3", "0x1000"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(line(r, "Buffer"), HasSubstr("= Data of KeyedRecords[0]"));
  EXPECT_THAT(line(r, "Buffer"), HasSubstr("the 0xC00 bytes after them untouched"));
}

// Follows one member call from its entry to the found instance by the messages the image prints.
// Other messages may come between the expected ones, but the order must hold.
TEST_F(RoundTrip, TraceShowsTheWholeSearch) {
  RunResult r = runZelk({"call", block_, "GetTundInstanceLum", "--trace"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The block lies at 0x200000 and its GeneralRecord at offset 0x10.
  const std::vector<std::string> expected = {
      "[DEFAULT] GetTundInstanceLum\n",
      "[DEFAULT] WylKivGetZelkEntryInstance 1 10 0\n",
      "[DEFAULT] WylKivGetZelkEntry 1 10\n",
      "[DEFAULT] ZelkInfoPtr ",
      "[DEFAULT] WylKivGetZelkEntry 1 10\n",
      "[DEFAULT] ZELK Addr 200000\n",
      "[DEFAULT] Type found @0x200010\n",
      "[DEFAULT] Total  1 entries found\n",
      "[DEFAULT] Instance found @0x200010\n",
  };
  // Starting at the trace heading keeps the status and output lines above it from matching.
  size_t at = r.out.find("trace ");
  ASSERT_NE(at, std::string::npos) << r.out;
  for (const std::string& e : expected) {
    size_t next = r.out.find(e, at);
    ASSERT_NE(next, std::string::npos) << "missing or out of order: " << e << "\n" << r.out;
    // The next search starts on the last character of this match, so one message cannot serve two
    // rows. The list holds "WylKivGetZelkEntry 1 10" twice, and the output must show it twice.
    at = next + e.size() - 1;
  }
  // The info HOB records the dump's length as ZelkSize; the trace prints it with %x.
  std::string size = hexText(zelkformat::sampleBlock().bytes().size()).substr(2);
  // hexText writes upper-case digits and %x lower-case ones. The cast to unsigned char is needed
  // because tolower is undefined for a negative char.
  for (char& c : size) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // The newline after the size keeps a longer number with the same first digits from matching.
  EXPECT_THAT(r.out, HasSubstr("ZelkAddr 200000 ZelkSize " + size + "\n"));
}

// The status at the image's width, and --base at any address its mode forms:
// on X64 a block above 4 GiB, found there by the member's search.
TEST_F(RoundTrip, CallShowsTheStatusAndTakesTheBaseOfTheImagesMode) {
  const std::string x64 = std::filesystem::path(zelkPath()).parent_path().string() + "/ZelkLumPeiX64.efi";
  // Entry 5 is the ListRecord; added to the base, this is the address the search must report.
  const uint64_t listRecord = zelkformat::sampleBlock().offsetOf(5);
  struct Case {
    const char* what;
    std::vector<std::string> args;  // after "call BLOCK"
    std::string status;
    uint64_t base;  // where the block lies
    bool searches;  // the instance search finds the ListRecord
  };
  // An EFI error carries its flag in the top bit of the status, so EFI_NOT_FOUND is 0x8000000E on
  // IA-32 and 0x800000000000000E on X64. `searches` is false where the member answers without a
  // search: index 4 is beyond the last list record, and member 20 is unsupported. The base
  // 0x7FFF00000000 lies just below 0x800000000000, which is refused further down.
  const Case cases[] = {
      {"IA32", {"GetListRecord", "4"}, "EFI_NOT_FOUND (0x8000000E)", 0x200000, false},
      {"X64", {"GetListRecord", "4", "--image", x64}, "EFI_NOT_FOUND (0x800000000000000E)", 0x200000, false},
      {"X64Success", {"GetListRecord", "3", "--image", x64}, "EFI_SUCCESS (0x0000000000000000)", 0x200000, true},
      {"X64Unsupported", {"20", "--image", x64}, "EFI_UNSUPPORTED (0x8000000000000003)", 0x200000, false},
      {"X64BlockAbove4GiB", {"GetListRecord", "3", "--image", x64, "--base", "0x100000000"},
       "EFI_SUCCESS (0x0000000000000000)", 0x100000000, true},
      {"X64BlockAtTheEngineTop", {"GetListRecord", "3", "--image", x64, "--base", "0x7FFF00000000"},
       "EFI_SUCCESS (0x0000000000000000)", 0x7FFF00000000, true},
      {"IA32BlockBelow4GiB", {"GetListRecord", "3", "--base", "0xFFFF0000"}, "EFI_SUCCESS (0x00000000)", 0xFFFF0000,
       true},
  };
  auto lower = [](std::string text) {
    for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"call", block_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Added to every row, since the addresses checked below appear only in the trace messages.
    args.push_back("--trace");
    RunResult r = runZelk(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(line(r, "status"), c.status) << r.out;
    std::string digits = hexText(c.base).substr(2);
    // The block line shows at least eight digits: 200000 becomes 00200000, while the nine digits
    // of 100000000 stay as they are.
    if (digits.size() < 8) digits.insert(0, 8 - digits.size(), '0');
    EXPECT_THAT(line(r, "block"), HasSubstr(" bytes at 0x" + digits)) << r.out;
    if (c.searches) {
      // The module's messages show the addresses whole.
      EXPECT_THAT(r.out, HasSubstr("] ZELK Addr " + lower(hexText(c.base).substr(2)) + "\n")) << r.out;
      // For the base 0x100000000 an address cut to 32 bits would print as the bare entry offset,
      // so this line proves that the search worked above 4 GiB.
      EXPECT_THAT(r.out, HasSubstr("] Instance found @0x" + lower(hexText(c.base + listRecord).substr(2)) + "\n"))
          << r.out;
    }
  }
  // IA-32 forms no address above 4 GiB.
  RunResult high = runZelk({"call", block_, "GetListRecord", "3", "--base", "0x100000000"});
  EXPECT_EQ(high.status, 2) << high.out;
  EXPECT_EQ(high.err, "zelk: --base: expected an address 0..0xFFFFFFFF for the IA-32 image, got \"0x100000000\"\n");
  // Past what the engine maps on X64: refused with the reason, no run.
  RunResult past = runZelk({"call", block_, "GetListRecord", "3", "--image", x64, "--base", "0x800000000000"});
  EXPECT_EQ(past.status, 2) << past.out;
  EXPECT_THAT(past.err, HasSubstr("cannot place a block of "));
  // Empty output shows that the refusal came before any part of a result was printed.
  EXPECT_EQ(past.out, "");
}

// 0xFFFFFFFF is the largest 32-bit index, and scaling it to an offset would wrap around. The empty
// trace shows that the index is turned down before the entry is looked for.
TEST_F(RoundTrip, ListRecordBeyondIndexThreeIsRefusedWithoutASearch) {
  RunResult r = runZelk({"call", block_, "GetListRecord", "0xFFFFFFFF", "--trace"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(line(r, "status"), "EFI_NOT_FOUND (0x8000000E)");
  EXPECT_EQ(line(r, "trace"), "(no trace message)");
}

// The comparison covers the whole file, so a byte that inspect leaves out of "fields", and that
// pack does not fill in by itself, shows up as a difference.
TEST_F(RoundTrip, InspectJsonFieldsPackBackToTheSameBlock) {
  RunResult r = runZelk({"inspect", "--json", block_});
  ASSERT_EQ(r.status, 0) << r.err;
  Json j = Json::parse(r.out);
  // The key changes case on the way: inspect reports "Version", but a description takes "version"
  // and refuses the other spelling. The signature is written out here, not taken from the inspect
  // output.
  Json description = {{"header", {{"signature", "ZELK"}, {"version", j["header"]["Version"]}}}, {"entries", Json::array()}};
  for (const Json& e : j["entries"]) {
    // The entry's length is reported as "typeSize" and given back as "size". Group and data type
    // are left out because the type fixes them, and offsets are not passed on, so they must come
    // out right from the order and sizes of the entries.
    Json d = {{"type", e["type"]}, {"instance", e["instance"]}, {"size", e["typeSize"]}, {"fields", e["fields"]}};
    description["entries"].push_back(d);
  }
  std::string again = dir_.file("again.bin");
  RunResult packed = runZelk({"pack", dir_.write("again.json", description.dump()), "-o", again});
  ASSERT_EQ(packed.status, 0) << packed.err;
  EXPECT_EQ(readFile(again), readFile(block_));
}

TEST_F(RoundTrip, InspectReadsStandardInput) {
  std::vector<uint8_t> bytes = readFile(block_);
  // The string is built from an iterator range, so zero bytes in the block do not end it early.
  RunResult r = runZelk({"inspect", "-"}, std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("block     standard input: " + hexText(bytes.size()) + " bytes"));
}

}  // namespace
}  // namespace zelktooltest
