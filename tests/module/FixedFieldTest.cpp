// The fixed-field members (0 to 12, 14, 15 and 17 to 20) on the real image,
// called through the installed table by position as a consumer calls them.
#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/CaseName.h"
#include "tests/support/Harness.h"
#include "tests/support/SearchFailures.h"

namespace zelktest {
namespace {

using zelktest::PrintTo;  // cases print as their names
using zelkemu::PeiService;
using zelkformat::Block;
using zelkformat::Entry;

constexpr uint8_t kPreset = 0xAA;  // what every output holds before a call

uint32_t word(const Bytes& bytes, size_t at) {
  return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
         static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

uint64_t littleEndian(const Bytes& bytes, size_t at, uint32_t width) {
  uint64_t value = 0;
  for (uint32_t i = 0; i < width; ++i) {
    value |= static_cast<uint64_t>(bytes[at + i]) << (8 * i);
  }
  return value;
}

uint64_t readOut(const Machine& m, uint32_t address, uint32_t width) {
  return littleEndian(m.read(address, width), 0, width);
}

std::vector<Arg> argsOf(const std::vector<uint32_t>& values, std::initializer_list<uint32_t> outputs) {
  std::vector<Arg> args;
  for (uint32_t v : values) args.push_back(Arg::u32(v));
  for (uint32_t o : outputs) args.push_back(Arg::u32(o));
  return args;
}

// Module::member takes an initializer list; this forwards a built list.
CallResult callMember(Module& module, unsigned position, const std::vector<Arg>& args) {
  switch (args.size()) {
    case 0: return module.member(position, {});
    case 1: return module.member(position, {args[0]});
    case 2: return module.member(position, {args[0], args[1]});
    case 3: return module.member(position, {args[0], args[1], args[2]});
    case 4: return module.member(position, {args[0], args[1], args[2], args[3]});
    case 5: return module.member(position, {args[0], args[1], args[2], args[3], args[4]});
    case 6: return module.member(position, {args[0], args[1], args[2], args[3], args[4], args[5]});
  }
  ADD_FAILURE() << "no member takes " << args.size() << " arguments";
  return {};
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- flag getters (members 0 to 2) ---------------------------------------

struct FlagCase {
  const char* name;
  unsigned position;
  uint32_t offset;        // of the flag in GeneralRecord
  uint8_t expected;       // the byte the fixture stores there
  const char* before;     // traced before the search, or nullptr
  const char* failure;    // traced when the search fails
  const char* valueText;  // traced with the byte on success, or nullptr
};


const FlagCase kFlags[] = {
    {"TundInstance", kGetTundInstanceLum, 0x30, 0x03, "GetTundInstanceLum\n", "Fail to get ZelkTundInstance\n",
     nullptr},
    // Stored bytes pass unreduced into a BOOLEAN.
    {"TundRecoveryFlag", kGetTundRecoveryFlag, 0xF5, 0x81, nullptr, "Fail to get ZelkTundRecoveryFlag\n", nullptr},
    {"DimmCfgUpdatedFlag", kGetDimmCfgUpdatedFlag, 0xF4, 0x02, nullptr, "Fail to get DimmCfgUpdatedFlag\n",
     "DimmCfgUpdatedFlag 2\n"},
    // The byte is traced zero-extended: a sign-extending load would show ffffff80.
    {"DimmCfgUpdatedFlagTopBitSet", kGetDimmCfgUpdatedFlag, 0xF4, 0x80, nullptr, "Fail to get DimmCfgUpdatedFlag\n",
     "DimmCfgUpdatedFlag 80\n"},
};

// GeneralRecord of instance 0: 0x30 = 3, 0xF4 = 2, 0xF5 = 0x81, the bytes
// around them patterned.
Entry general(uint32_t instance = 0) {
  Entry e = patternedEntry(zelkformat::generalRecord(instance));
  e.u8(0x30, 0x03).u8(0xF4, 0x02).u8(0xF5, 0x81);
  return e;
}

std::vector<std::string> withBefore(const FlagCase& c, std::vector<std::string> texts) {
  if (c.before != nullptr) texts.insert(texts.begin(), c.before);
  return texts;
}

class FlagGetter : public testing::TestWithParam<FlagCase> {};

TEST_P(FlagGetter, CopiesTheStoredByteOfInstance0) {
  const FlagCase& c = GetParam();
  Module module;
  Block block;
  block.add(decoyOf(general(), 1)).add(general().u8(c.offset, c.expected));
  uint32_t base = module.useBlock(block);
  uint32_t decoy = base + block.offsetOf(0), entry = base + block.offsetOf(1);
  uint32_t out = module.out(1);

  CallResult r = module.member(c.position, {Arg::u32(out)});
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(module.machine().read8(out), c.expected);
  std::vector<std::string> texts = withBefore(c, searchTrace(module, 1, 0x10, 0, {decoy, entry}, entry));
  if (c.valueText != nullptr) texts.push_back(c.valueText);
  EXPECT_EQ(module.texts(), texts);
}

INSTANTIATE_TEST_SUITE_P(FixedField, FlagGetter, testing::ValuesIn(kFlags),
                         CaseName());

// The output is cleared before anything is traced and the flag stored after
// the last message: every message, "DimmCfgUpdatedFlag %x\n" included, sees
// the output 0. That message shows the block's byte.
class FlagGetterOrder : public testing::TestWithParam<FlagCase> {};

TEST_P(FlagGetterOrder, OutputIsZeroAtEveryMessage) {
  const FlagCase& c = GetParam();
  Module module;
  Block block;
  block.add(general().u8(c.offset, c.expected));
  module.useBlock(block);
  uint32_t out = module.out(1, kPreset);
  std::vector<uint8_t> seen;  // the output at each message
  module.machine().onTrace([&](const zelkemu::TraceLine&) { seen.push_back(module.machine().read8(out)); });

  CallResult r = module.member(c.position, {Arg::u32(out)});
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(module.machine().read8(out), c.expected);
  ASSERT_EQ(seen.size(), module.texts().size());
  EXPECT_EQ(seen, std::vector<uint8_t>(seen.size(), 0));
  if (c.valueText != nullptr) EXPECT_EQ(module.texts().back(), c.valueText);
}

INSTANTIATE_TEST_SUITE_P(FixedField, FlagGetterOrder, testing::ValuesIn(kFlags), CaseName());

// An output the module cannot write: the first thing each flag getter does
// is store 0 there, so the call faults at that store, before any message,
// service call or search.
class FlagGetterUnwritableOutput : public testing::TestWithParam<FlagCase> {};

TEST_P(FlagGetterUnwritableOutput, FaultsBeforeAnyMessage) {
  const FlagCase& c = GetParam();
  constexpr uint32_t kReadOnlyOutput = 0x00600000;  // no region of the layout lies here
  Module module;
  module.useBlock(Block().add(general()));
  module.machine().mapReadOnly(kReadOnlyOutput, Bytes{kPreset});

  CallResult r = module.member(c.position, {Arg::u32(kReadOnlyOutput)});
  EXPECT_EQ(r.outcome, Outcome::Fault);
  EXPECT_NE(r.fault.find("write to read-only memory at 0x00600000"), std::string::npos) << r.fault;
  EXPECT_TRUE(module.texts().empty());
  EXPECT_EQ(module.machine().serviceCalls(PeiService::LocatePpi), 0u);
  EXPECT_EQ(module.machine().serviceCalls(PeiService::GetHobList), 0u);
  EXPECT_EQ(module.machine().read8(kReadOnlyOutput), kPreset);
}

INSTANTIATE_TEST_SUITE_P(FixedField, FlagGetterUnwritableOutput, testing::ValuesIn(kFlags), CaseName());

class FlagGetterFailure : public testing::TestWithParam<std::tuple<FlagCase, FailureCase>> {};

// The output is cleared before the search and stays 0; every failure of the
// search, EFI_UNSUPPORTED included, is answered EFI_NOT_FOUND.
TEST_P(FlagGetterFailure, ClearsTheOutputAndAnswersNotFound) {
  const auto& [c, failure] = GetParam();
  Module module;
  // The only GeneralRecord that is not instance 0 is instance 1.
  FailureFixture f = failureFixture(failure.kind, general(), 1);
  std::vector<std::string> search = useFailure(module, failure.kind, f, 1, 0x10, 0);
  uint32_t out = module.out(1, kPreset);

  CallResult r = module.member(c.position, {Arg::u32(out)});
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.status, EFI_NOT_FOUND);
  EXPECT_EQ(module.machine().read8(out), 0);
  std::vector<std::string> texts = withBefore(c, search);
  texts.push_back(c.failure);
  EXPECT_EQ(module.texts(), texts);
  expectFailurePorts(module.machine(), failure.kind);
}

INSTANTIATE_TEST_SUITE_P(FixedField, FlagGetterFailure, testing::Combine(testing::ValuesIn(kFlags),
                                                                         testing::ValuesIn(kFailures)),
                         [](const testing::TestParamInfo<std::tuple<FlagCase, FailureCase>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// ---- plain accessors with one value output --------------------------------

Entry tiers(uint32_t instance) { return patternedEntry(zelkformat::tierTable(instance, 4)); }
Entry settings(uint32_t instance) {
  Entry e = patternedEntry(zelkformat::settingsRecord(instance));
  e.u8(0x34, 0x01).u8(0x35, 0x02).u8(0x36, 0x03).u8(0x37, 0x04);
  return e;
}
Entry blockRecord(uint32_t instance) { return patternedEntry(zelkformat::blockRecord(instance)); }
Entry keyedSet(uint32_t instance) { return patternedEntry(zelkformat::keyedRecordSet(instance, 0)); }
Entry list(uint32_t instance) { return patternedEntry(zelkformat::listRecord(instance)); }
Entry group7(uint32_t instance) { return patternedEntry(zelkformat::group7Record(instance)); }

struct FieldCase {
  const char* name;
  unsigned position;
  std::vector<uint32_t> args;  // before the output
  uint32_t instance;           // the instance the member must search
  uint32_t decoy;              // instance of an entry it must not read
  Entry (*entry)(uint32_t instance);
  uint32_t width;              // of the output
  uint64_t expected;
};


// Patterned entries: a byte read back is the low byte of its offset.
const FieldCase kFields[] = {
    {"Tier1Value_3", kGetTier1Value, {2, 3}, 2, 0, tiers, 1, 0xC9},
    {"Tier2Value_1_1", kGetTier2Value, {2, 1, 1}, 2, 0, tiers, 1, 0x7D},
    {"Tier3Value_2_1_7", kGetTier3Value, {2, 2, 1, 7}, 2, 0, tiers, 1, 0xC6},
    {"Tier4Value_0_0_0_0", kGetTier4Value, {2, 0, 0, 0, 0}, 2, 0, tiers, 1, 0x33},
    {"Tier4Value_0_1_7_1", kGetTier4Value, {2, 0, 1, 7, 1}, 2, 0, tiers, 1, 0x62},
    {"Tier4Value_1_1_7_1", kGetTier4Value, {2, 1, 1, 7, 1}, 2, 0, tiers, 1, 0x95},
    {"SettingsByte_0", kGetSettingsByte, {2, 0}, 2, 0, settings, 1, 0x38},
    {"SettingsByte_5", kGetSettingsByte, {2, 5}, 2, 0, settings, 1, 0x3D},
    {"BlockTrailerByte", kGetBlockTrailerByte, {2}, 2, 0, blockRecord, 1, 0xB0},
    {"KeyedSetByte0", kGetKeyedSetByte0, {2}, 2, 0, keyedSet, 1, 0x30},
    {"KeyedSetByte1", kGetKeyedSetByte1, {2}, 2, 0, keyedSet, 1, 0x31},
    {"SettingsWord0", kGetSettingsWord0, {2}, 2, 0, settings, 2, 0x0201},
    {"SettingsWord1", kGetSettingsWord1, {2}, 2, 0, settings, 2, 0x0403},
    // Members 17 and 19 search instance 0 whatever their first argument.
    {"ListHeaderDword", kGetListHeaderDword, {7}, 0, 7, list, 4, 0x33323130},
    {"Group7Word", kGetGroup7Word, {7}, 0, 7, group7, 2, 0x6766},
};

std::string fieldName(const FieldCase& c) { return c.name; }

class PlainAccessor : public testing::TestWithParam<FieldCase> {};

TEST_P(PlainAccessor, ReadsTheFieldOfTheSearchedInstance) {
  const FieldCase& c = GetParam();
  Module module;
  Entry entry = c.entry(c.instance);
  Block block;
  block.add(decoyOf(entry, c.decoy)).add(entry);
  uint32_t base = module.useBlock(block);
  uint32_t decoy = base + block.offsetOf(0), found = base + block.offsetOf(1);
  uint32_t out = module.out(c.width, kPreset);

  CallResult r = callMember(module, c.position, argsOf(c.args, {out}));
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(readOut(module.machine(), out, c.width), c.expected);
  EXPECT_EQ(module.texts(), searchTrace(module, word(entry.bytes(), 0), word(entry.bytes(), 4), c.instance,
                                        {decoy, found}, found));
}

INSTANTIATE_TEST_SUITE_P(FixedField, PlainAccessor, testing::ValuesIn(kFields),
                         [](const testing::TestParamInfo<FieldCase>& info) { return fieldName(info.param); });

class PlainAccessorFailure : public testing::TestWithParam<std::tuple<FieldCase, FailureCase>> {};

TEST_P(PlainAccessorFailure, PassesTheStatusOnAndLeavesTheOutput) {
  const auto& [c, failure] = GetParam();
  Module module;
  Entry entry = c.entry(c.instance);
  FailureFixture f = failureFixture(failure.kind, entry, c.decoy);
  std::vector<std::string> search =
      useFailure(module, failure.kind, f, word(entry.bytes(), 0), word(entry.bytes(), 4), c.instance);
  uint32_t out = module.out(c.width, kPreset);

  CallResult r = callMember(module, c.position, argsOf(c.args, {out}));
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.status, failure.searchStatus);
  EXPECT_EQ(module.machine().read(out, c.width), Bytes(c.width, kPreset));
  EXPECT_EQ(module.texts(), search);
  expectFailurePorts(module.machine(), failure.kind);
}

INSTANTIATE_TEST_SUITE_P(FixedField, PlainAccessorFailure,
                         testing::Combine(testing::ValuesIn(kFields), testing::ValuesIn(kFailures)),
                         [](const testing::TestParamInfo<std::tuple<FieldCase, FailureCase>>& info) {
                           return fieldName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

// ---- GetBlock (9) ---------------------------------------------------------

TEST(FixedField, GetBlockHandsOutTheBlockInPlaceAndTheTrailerFollowsIt) {
  Module module;
  Entry entry = blockRecord(2);
  Block block;
  block.add(decoyOf(entry, 0)).add(entry);
  uint32_t base = module.useBlock(block);
  uint32_t decoy = base + block.offsetOf(0), found = base + block.offsetOf(1);
  uint32_t blockOut = module.out(wordSize(), kPreset), sizeOut = module.out(4, kPreset);

  CallResult r = module.member(kGetBlock, {Arg::u32(2), Arg::u32(blockOut), Arg::u32(sizeOut)});
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.status, EFI_SUCCESS);
  uint64_t handedOut = module.machine().readWord(blockOut);
  EXPECT_EQ(handedOut, found + 0x30);
  EXPECT_EQ(module.machine().read32(sizeOut), 0x80u);
  EXPECT_EQ(module.texts(), searchTrace(module, 1, 0x0F, 2, {decoy, found}, found));

  uint32_t trailer = module.out(1, kPreset);
  r = module.member(kGetBlockTrailerByte, {Arg::u32(2), Arg::u32(trailer)});
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(module.machine().read8(trailer), 0xB0);
  EXPECT_EQ(module.machine().read8(trailer), module.machine().read8(handedOut + 128));
}

// ---- GetListRecord (18) ---------------------------------------------------

struct ListCase {
  const char* name;
  uint32_t index;
  uint32_t offset;  // of the record handed out
};


class GetListRecord : public testing::TestWithParam<ListCase> {};

TEST_P(GetListRecord, HandsOutTheRecordOfInstance0InPlace) {
  const ListCase& c = GetParam();
  Module module;
  Entry entry = list(0);
  Block block;
  block.add(decoyOf(entry, 7)).add(entry);
  uint32_t base = module.useBlock(block);
  uint32_t decoy = base + block.offsetOf(0), found = base + block.offsetOf(1);
  uint32_t out = module.out(wordSize(), kPreset);

  CallResult r = module.member(kGetListRecord, {Arg::u32(7), Arg::u32(c.index), Arg::u32(out)});
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(module.machine().readWord(out), found + c.offset);
  EXPECT_EQ(module.texts(), searchTrace(module, 3, 0x02, 0, {decoy, found}, found));
}

INSTANTIATE_TEST_SUITE_P(FixedField, GetListRecord,
                         testing::Values(ListCase{"Index0", 0, 0x34}, ListCase{"Index1", 1, 0x40},
                                         ListCase{"Index3", 3, 0x58}),
                         CaseName());

// ZelkAddr above 4 GiB: the X64 image uses it whole and hands out the block
// there; the IA-32 image forms its low 32 bits and finds the block at that
// address instead.
TEST(FixedField, GetBlockOfABlockAbove4GiB) {
  constexpr uint64_t kZelkAddr = 0x0000000123456000ULL;
  const uint64_t where = onX64() ? kZelkAddr : static_cast<uint32_t>(kZelkAddr);
  Module module;
  Block block;
  block.add(blockRecord(2));
  const Bytes bytes = block.bytes();
  module.machine().setBlock(bytes, where);
  module.useHobList(zelkformat::HobList()
                        .generic(EFI_HOB_TYPE_HANDOFF, 0x38)
                        .info(1, static_cast<uint32_t>(bytes.size()), kZelkAddr)
                        .end());
  uint32_t blockOut = module.out(wordSize(), kPreset), sizeOut = module.out(4, kPreset);
  CallResult r = module.member(kGetBlock, {Arg::u32(2), Arg::u32(blockOut), Arg::u32(sizeOut)});
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(module.machine().readWord(blockOut), where + block.offsetOf(0) + 0x30);
  EXPECT_EQ(module.machine().read32(sizeOut), 0x80u);
  const std::vector<std::string> texts = module.texts();
  ASSERT_GE(texts.size(), 5u);
  EXPECT_EQ(texts[2].substr(texts[2].find("ZelkAddr")), "ZelkAddr 123456000 ZelkSize " + hex(bytes.size()) + "\n");
  EXPECT_EQ(texts[4], "ZELK Addr " + hex(where) + "\n");
}

// The PEI Services table, the pointer to it and the IDT the pointer is found
// through, all above 4 GiB on X64 (near the top of the 32-bit space on
// IA-32): the entry installs the PPI through it, and a member's search and
// traces reach the HOB list and the debug-print PPI through it.
TEST(FixedField, PeiServicesHighInTheAddressSpace) {
  Module::Options options;
  options.layout.servicesBase = onX64() ? 0x0000000100010000ull : 0xFFFE0000ull;
  options.layout.idtBase = onX64() ? 0x0000000100021000ull : 0xFFFF1000ull;
  Module module(options);
  ASSERT_GE(module.machine().peiServices(), options.layout.servicesBase);  // the pointer cell lies in that page
  Block block;
  block.add(general());
  uint32_t entry = module.useBlock(block) + block.offsetOf(0);
  uint32_t out = module.out(1, kPreset);

  CallResult r = module.member(kGetTundInstanceLum, {Arg::u32(out)});
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(module.machine().read8(out), 0x03);
  EXPECT_EQ(module.texts(), concat({"GetTundInstanceLum\n"}, searchTrace(module, 1, 0x10, 0, {entry}, entry)));
  EXPECT_EQ(module.machine().serviceCalls(PeiService::GetHobList), 1u);
}

// Every parameter is read at its declared width: on X64 the upper half of
// each UINT32 argument's register or slot carries garbage, which changes
// nothing (on IA-32 the same call).
TEST(FixedField, UpperHalvesOfUint32ArgumentsAreNotRead) {
  Module module;
  Block block;
  block.add(patternedEntry(zelkformat::settingsRecord(5)));
  module.useBlock(block);
  uint32_t out = module.out(1, kPreset);
  CallResult r = module.member(kGetSettingsByte,
                               {Arg::u32(5, 0xDEADBEEF), Arg::u32(3, 0xFFFFFFFF), Arg::u32(out)});
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.status, EFI_SUCCESS);
  Machine& m = module.machine();
  const uint8_t clean = m.read8(out);
  m.write(out, Bytes{kPreset});
  r = module.member(kGetSettingsByte, {Arg::u32(5), Arg::u32(3), Arg::u32(out)});
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(m.read8(out), clean);
  EXPECT_NE(clean, kPreset);
}

// ---- the members that hand out an address (9, 18), when the search fails --

struct PartCase {
  const char* name;
  unsigned position;
  std::vector<uint32_t> args;  // before the outputs
  Entry (*entry)(uint32_t instance);
  uint32_t instance;  // the instance the member must search
  uint32_t decoy;     // instance of an entry it must not read
  bool sizeOutput;    // GetBlock's BlockSize, which is 0x80 whatever the search does
};


const PartCase kParts[] = {
    {"Block", kGetBlock, {2}, blockRecord, 2, 0, true},
    {"ListRecord_3", kGetListRecord, {7, 3}, list, 0, 7, false},
};

class PartAccessorFailure : public testing::TestWithParam<std::tuple<PartCase, FailureCase>> {};

TEST_P(PartAccessorFailure, PassesTheStatusOnAndLeavesTheAddress) {
  const auto& [c, failure] = GetParam();
  Module module;
  Entry entry = c.entry(c.instance);
  FailureFixture f = failureFixture(failure.kind, entry, c.decoy);
  std::vector<std::string> search =
      useFailure(module, failure.kind, f, word(entry.bytes(), 0), word(entry.bytes(), 4), c.instance);
  uint32_t out = module.out(wordSize(), kPreset), sizeOut = module.out(4, kPreset);
  std::vector<uint32_t> outputs = {out};
  if (c.sizeOutput) outputs.push_back(sizeOut);

  std::vector<Arg> args;
  for (uint32_t v : c.args) args.push_back(Arg::u32(v));
  for (uint32_t o : outputs) args.push_back(Arg::u32(o));
  CallResult r = callMember(module, c.position, args);
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.status, failure.searchStatus);
  EXPECT_EQ(module.machine().readWord(out), presetWord());
  EXPECT_EQ(module.machine().read32(sizeOut), c.sizeOutput ? 0x80u : 0xAAAAAAAAu);
  EXPECT_EQ(module.texts(), search);
  expectFailurePorts(module.machine(), failure.kind);
}

INSTANTIATE_TEST_SUITE_P(FixedField, PartAccessorFailure,
                         testing::Combine(testing::ValuesIn(kParts), testing::ValuesIn(kFailures)),
                         [](const testing::TestParamInfo<std::tuple<PartCase, FailureCase>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// ---- members that answer without a search ---------------------------------
//
// Members 11 and 20 never search; members 13 and 18 do not for an index past
// their range. The block holds an entry every search would find.

struct QuietCase {
  const char* name;
  unsigned position;
  std::vector<uint32_t> args;  // before the outputs
  std::vector<Bytes> outputs;  // each output as the call leaves it; presets are kPreset
  EFI_STATUS status;
};


const Bytes kUntouched4(4, kPreset);

const QuietCase kQuiet[] = {
    {"FixedValueIgnored0", kGetFixedValue, {0}, {{4}}, EFI_SUCCESS},
    {"FixedValueIgnored1", kGetFixedValue, {1}, {{4}}, EFI_SUCCESS},
    {"FixedValueIgnoredAllOnes", kGetFixedValue, {0xFFFFFFFF}, {{4}}, EFI_SUCCESS},
    {"UnsupportedService", kUnsupportedService, {}, {}, EFI_UNSUPPORTED},
    {"ListRecordIndex4", kGetListRecord, {0, 4}, {kUntouched4}, EFI_NOT_FOUND},
    {"ListRecordIndexAllOnes", kGetListRecord, {0, 0xFFFFFFFF}, {kUntouched4}, EFI_NOT_FOUND},
    {"KeyedRecordIndex9", kGetKeyedRecord, {0, 9}, {kUntouched4, kUntouched4}, EFI_NOT_FOUND},
    {"KeyedRecordIndexAllOnes", kGetKeyedRecord, {0, 0xFFFFFFFF}, {kUntouched4, kUntouched4}, EFI_NOT_FOUND},
};

class AnswersWithoutASearch : public testing::TestWithParam<QuietCase> {};

TEST_P(AnswersWithoutASearch, NeitherTracesNorAsksForTheHobList) {
  const QuietCase& c = GetParam();
  Module module;
  module.useBlock(zelkformat::sampleBlock());
  std::vector<Arg> args;
  for (uint32_t v : c.args) args.push_back(Arg::u32(v));
  std::vector<uint32_t> outputs;
  for (const Bytes& o : c.outputs) {
    outputs.push_back(module.out(static_cast<uint32_t>(o.size()), kPreset));
    args.push_back(Arg::u32(outputs.back()));
  }

  CallResult r = callMember(module, c.position, args);
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.status, c.status);
  for (size_t i = 0; i < outputs.size(); ++i) {
    EXPECT_EQ(module.machine().read(outputs[i], static_cast<uint32_t>(c.outputs[i].size())), c.outputs[i]) << i;
  }
  EXPECT_TRUE(module.machine().traces().empty());
  EXPECT_TRUE(module.machine().portWrites().empty());
  EXPECT_EQ(module.machine().serviceCalls(PeiService::GetHobList), 0u);
  EXPECT_EQ(module.machine().serviceCalls(PeiService::LocatePpi), 0u);
}

INSTANTIATE_TEST_SUITE_P(FixedField, AnswersWithoutASearch, testing::ValuesIn(kQuiet), CaseName());

// ---- nothing is read outside the entry's span -----------------------------
//
// The span of an entry is min(TypeSize, block end - entry). A field that does
// not lie wholly inside it is not found.

enum class Kind { Flag, Value, Pointer };

struct BoundCase {
  const char* name;
  unsigned position;
  std::vector<uint32_t> args;  // before the outputs
  uint32_t group, type, instance;
  uint32_t offset, width;  // the field read, or the part handed out
  Kind kind;
  const char* before = nullptr;   // flag getters: traced before the search
  const char* failure = nullptr;  // flag getters: traced on failure
};


const BoundCase kBounds[] = {
    {"TundInstance", kGetTundInstanceLum, {}, 1, 0x10, 0, 0x30, 1, Kind::Flag, "GetTundInstanceLum\n",
     "Fail to get ZelkTundInstance\n"},
    {"TundRecoveryFlag", kGetTundRecoveryFlag, {}, 1, 0x10, 0, 0xF5, 1, Kind::Flag, nullptr,
     "Fail to get ZelkTundRecoveryFlag\n"},
    {"DimmCfgUpdatedFlag", kGetDimmCfgUpdatedFlag, {}, 1, 0x10, 0, 0xF4, 1, Kind::Flag, nullptr,
     "Fail to get DimmCfgUpdatedFlag\n"},
    {"Tier1Value_3", kGetTier1Value, {2, 3}, 3, 0x03, 2, 0xC9, 1, Kind::Value},
    {"Tier2Value_1_1", kGetTier2Value, {2, 1, 1}, 3, 0x03, 2, 0x7D, 1, Kind::Value},
    {"Tier3Value_2_1_7", kGetTier3Value, {2, 2, 1, 7}, 3, 0x03, 2, 0xC6, 1, Kind::Value},
    {"Tier4Value_1_1_7_1", kGetTier4Value, {2, 1, 1, 7, 1}, 3, 0x03, 2, 0x95, 1, Kind::Value},
    {"SettingsByte_5", kGetSettingsByte, {2, 5}, 1, 0x02, 2, 0x3D, 1, Kind::Value},
    {"BlockTrailerByte", kGetBlockTrailerByte, {2}, 1, 0x0F, 2, 0xB0, 1, Kind::Value},
    {"Block", kGetBlock, {2}, 1, 0x0F, 2, 0x30, 0x80, Kind::Pointer},
    {"KeyedSetByte0", kGetKeyedSetByte0, {2}, 1, 0x11, 2, 0x30, 1, Kind::Value},
    {"KeyedSetByte1", kGetKeyedSetByte1, {2}, 1, 0x11, 2, 0x31, 1, Kind::Value},
    {"SettingsWord0", kGetSettingsWord0, {2}, 1, 0x02, 2, 0x34, 2, Kind::Value},
    {"SettingsWord1", kGetSettingsWord1, {2}, 1, 0x02, 2, 0x36, 2, Kind::Value},
    {"ListHeaderDword", kGetListHeaderDword, {7}, 3, 0x02, 0, 0x30, 4, Kind::Value},
    {"ListRecord_3", kGetListRecord, {7, 3}, 3, 0x02, 0, 0x58, 12, Kind::Pointer},
    {"Group7Word", kGetGroup7Word, {7}, 7, 0x03, 0, 0x66, 2, Kind::Value},
};

enum class Placement {
  Middle,        // TypeSize is the entry's length; another entry follows
  PastBlockEnd,  // the last entry, TypeSize past the block's Size, the block ending at a page
};

struct SpanCase {
  const char* name;
  Placement placement;
  bool fits;  // the span ends exactly at the field's end, else one byte short
};


const SpanCase kSpans[] = {
    {"ShortTypeSize", Placement::Middle, false},
    {"ExactTypeSize", Placement::Middle, true},
    {"ShortAtBlockEnd", Placement::PastBlockEnd, false},
    {"ExactAtBlockEnd", Placement::PastBlockEnd, true},
};

class EntrySpan : public testing::TestWithParam<std::tuple<BoundCase, SpanCase>> {};

TEST_P(EntrySpan, FieldMustLieWhollyInside) {
  const auto& [c, span] = GetParam();
  Module module;
  uint32_t length = c.offset + c.width - (span.fits ? 0 : 1);
  Entry entry = patternedEntry(Entry(c.group, c.type, c.instance, length));
  Block block;
  if (span.placement == Placement::Middle) {
    block.add(entry).add(fillerEntry(0x40));
  } else {
    block.add(fillerEntry(0x40)).add(Entry(entry).typeSize(c.offset + c.width + 0x40));
  }
  uint32_t base = span.placement == Placement::Middle ? module.useBlock(block) : module.useBlockEndingAtPage(block);
  uint32_t found = base + block.offsetOf(span.placement == Placement::Middle ? 0 : 1);
  uint32_t outWidth = c.kind == Kind::Pointer ? wordSize() : c.width;
  uint32_t out = module.out(outWidth, kPreset);
  uint32_t sizeOut = module.out(4, kPreset);  // GetBlock's BlockSize
  std::vector<Arg> args = argsOf(c.args, {out});
  if (c.position == kGetBlock) args.push_back(Arg::u32(sizeOut));

  CallResult r = callMember(module, c.position, args);
  ASSERT_TRUE(r.returned()) << r.fault;
  std::vector<std::string> texts = searchTrace(module, c.group, c.type, c.instance, {found}, found);
  if (c.before != nullptr) texts.insert(texts.begin(), c.before);
  if (span.fits) {
    EXPECT_EQ(r.status, EFI_SUCCESS);
    uint64_t expected = c.kind == Kind::Pointer ? found + c.offset : littleEndian(entry.bytes(), c.offset, c.width);
    EXPECT_EQ(readOut(module.machine(), out, outWidth), expected);
    if (c.position == kGetDimmCfgUpdatedFlag) texts.push_back("DimmCfgUpdatedFlag f4\n");
  } else {
    EXPECT_EQ(r.status, EFI_NOT_FOUND);
    EXPECT_EQ(module.machine().read(out, outWidth), c.kind == Kind::Flag ? Bytes(1, 0) : Bytes(outWidth, kPreset));
    if (c.failure != nullptr) texts.push_back(c.failure);
  }
  EXPECT_EQ(module.machine().read32(sizeOut), c.position == kGetBlock ? 0x80u : 0xAAAAAAAAu);
  EXPECT_EQ(module.texts(), texts);
}

INSTANTIATE_TEST_SUITE_P(FixedField, EntrySpan, testing::Combine(testing::ValuesIn(kBounds), testing::ValuesIn(kSpans)),
                         [](const testing::TestParamInfo<std::tuple<BoundCase, SpanCase>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// ---- indexes past their nominal range -------------------------------------
//
// Inside the entry the offsets are computed as they stand, in unsigned 32-bit
// arithmetic, and read the neighbouring record's byte; outside it nothing is
// read. The entry is the last of a block that ends at a page.

Entry tiers2(uint32_t instance) { return patternedEntry(zelkformat::tierTable(instance, 2)); }  // 0x96 bytes

struct RangeCase {
  const char* name;
  unsigned position;
  std::vector<uint32_t> args;
  Entry (*entry)(uint32_t instance);
  EFI_STATUS status;
  uint8_t value;  // on success: the offset read (patterned entry) or the byte stored there
};


const RangeCase kRanges[] = {
    // 0x31 + 25 × 2 = 0x63: the tier-1 value of record 1.
    {"Tier2Is2ReadsTier1ValueOfRecord1", kGetTier2Value, {2, 0, 2}, tiers2, EFI_SUCCESS, 0x63},
    // 0x32 + 3 × 8 = 0x4A: the tier-2 value of (0, 1).
    {"Tier3Is8ReadsTier2ValueOf0_1", kGetTier3Value, {2, 0, 0, 8}, tiers2, EFI_SUCCESS, 0x4A},
    // 0x33 + 2 = 0x35: the tier-3 value of (0, 0, 1).
    {"Tier4Is2ReadsTier3ValueOf0_0_1", kGetTier4Value, {2, 0, 0, 0, 2}, tiers2, EFI_SUCCESS, 0x35},
    // 0x33 + 0xFFFFFFFF wraps to 0x32: the tier-3 value of (0, 0, 0).
    {"Tier4AllOnesWrapsToTier3Value", kGetTier4Value, {2, 0, 0, 0, 0xFFFFFFFF}, tiers2, EFI_SUCCESS, 0x32},
    // The last byte of a two-record table is 0x95; 0x96 is outside.
    {"Tier4LastByteOfTheEntry", kGetTier4Value, {2, 1, 1, 7, 1}, tiers2, EFI_SUCCESS, 0x95},
    {"Tier4OnePastTheEntry", kGetTier4Value, {2, 1, 1, 7, 2}, tiers2, EFI_NOT_FOUND, 0},
    {"Tier1RecordNotInTheEntry", kGetTier1Value, {2, 2}, tiers2, EFI_NOT_FOUND, 0},
    // 0x30 + 51 × 0xFFFFFFFF wraps to 0xFFFFFFFD: not three bytes before the entry.
    {"Tier1AllOnesDoesNotReadBeforeTheEntry", kGetTier1Value, {2, 0xFFFFFFFF}, tiers2, EFI_NOT_FOUND, 0},
    // 0x38 + 0x214 = 0x24C: the first presence byte of the slot matrix.
    {"SettingsByteReachesTheMatrix", kGetSettingsByte, {2, 0x214}, settings, EFI_SUCCESS, 0x4C},
    {"SettingsByteLastOfTheEntry", kGetSettingsByte, {2, 0x24B}, settings, EFI_SUCCESS, 0x83},
    {"SettingsBytePastTheEntry", kGetSettingsByte, {2, 0x24C}, settings, EFI_NOT_FOUND, 0},
    // 0x38 + 0xFFFFFFFF wraps to 0x37: the high byte of settings word 1.
    {"SettingsByteAllOnesWrapsTo0x37", kGetSettingsByte, {2, 0xFFFFFFFF}, settings, EFI_SUCCESS, 0x04},
    // 0x38 + 0xFFFFFFC7 is offset 0xFFFFFFFF, whose end would wrap to 0.
    {"SettingsByteAtOffsetAllOnesIsOutside", kGetSettingsByte, {2, 0xFFFFFFC7}, settings, EFI_NOT_FOUND, 0},
};

class IndexRange : public testing::TestWithParam<RangeCase> {};

TEST_P(IndexRange, KeepsTheArithmeticInsideTheEntry) {
  const RangeCase& c = GetParam();
  Module module;
  Block block;
  block.add(fillerEntry(0x40)).add(c.entry(2));
  module.useBlockEndingAtPage(block);
  uint32_t out = module.out(1, kPreset);

  CallResult r = callMember(module, c.position, argsOf(c.args, {out}));
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(module.machine().read8(out), c.status == EFI_SUCCESS ? c.value : kPreset);
}

INSTANTIATE_TEST_SUITE_P(FixedField, IndexRange, testing::ValuesIn(kRanges),
                         CaseName());

}  // namespace
}  // namespace zelktest
