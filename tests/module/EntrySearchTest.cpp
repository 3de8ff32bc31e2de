// The output-block search on the real image: WylKivGetZelkEntry and
// WylKivGetZelkEntryInstance called by their names, on blocks and HOB lists
// built by the fixture builders.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "host/format/Builders.h"
#include "ZelkDiagnostics.h"
#include "pei/pi/PiBase.h"
#include "pei/pi/PiHob.h"
#include "tests/support/CaseName.h"
#include "tests/support/Harness.h"

namespace zelktest {
namespace {

using zelktest::PrintTo;  // cases print as their names
using zelkemu::PeiService;
using zelkformat::Block;
using zelkformat::Entry;
using zelkformat::HobList;

constexpr uint32_t kGroup = ZELK_GENERAL_RECORD_GROUP;    // the group and data type searched for
constexpr uint32_t kType = ZELK_GENERAL_RECORD_DATA_TYPE;  // unless a case says otherwise
constexpr uint32_t kBlockBase = zelkemu::Layout{}.blockBase;
constexpr uint32_t kTop = 0xFFFFF000;       // the last page of the address space
constexpr uint64_t kTopX64 = 0xFFFFFFFFFFFFF000ull;  // the last page of the 64-bit space
constexpr uint32_t kUnmapped = 0x0DEAD000;  // no region of the layout lies here
constexpr uint32_t kGarbage = 0xAAAAAAAA;   // what Module::out presets outputs to
// An untouched pointer-sized output.
uint64_t garbageWord() { return onX64() ? 0xAAAAAAAAAAAAAAAAull : kGarbage; }
// Bytes of the view the instance search fills: an entry pointer and a UINT32
// span, padded to the pointer's alignment.
uint32_t viewBytes() { return 2 * wordSize(); }
// The caller's list: 256 pointers of the image's width.
uint32_t listBytes() { return wordSize() * ZELK_ENTRY_LIST_CAPACITY; }

constexpr const char* kInvalid = "ZELK data is invalid or not present\n";
constexpr const char* kVersion = "ZELK version is not supported\n";
constexpr const char* kNotFound = "ZelkEntry NOT found\n";
constexpr const char* kNoEntry = "No entry found\n";
constexpr const char* kListFull = "ZELK entry list full\n";
constexpr const char* kUnusable = "Error detected in the ZELK DATA\n";
constexpr const char* kNoInfo = "ZELKLIB Info data uninitialized\n";

std::string total(size_t n) { return "Total  " + std::to_string(n) + " entries found\n"; }

Entry general(uint32_t instance) { return zelkformat::generalRecord(instance); }
// An entry of any group and type that is just its type header and prefix.
Entry bare(uint32_t group, uint32_t type, uint32_t instance, uint32_t length = ZELK_PAYLOAD_OFFSET) {
  return Entry(group, type, instance, length);
}

// `n` entries of the searched group and type, instances 0 to n - 1, each
// no longer than its type header.
Block matches(uint32_t n) {
  Block b;
  for (uint32_t i = 0; i < n; ++i) b.add(bare(kGroup, kType, i, sizeof(ZelkTypeHeader)));
  return b;
}
// A 0x40-byte entry of a group no search asks for whose TypeSize is
// `typeSize` (1 to 15): the header the walk then reads, `typeSize` bytes in,
// has a TypeSize of 0x01000000 (its last byte, at entry offset typeSize + 15,
// is 1 and the bytes before it 0), which carries the walk past the end.
Entry shortSized(uint32_t typeSize) {
  return bare(0xA5, 0xA5, 0, 0x40).typeSize(typeSize).u8(typeSize + 15, 1);
}

std::vector<size_t> first(size_t n) {
  std::vector<size_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

// An entry mapped on its own outside the block, where a cursor that wrapped
// around 4 GiB would land.
struct Decoy {
  uint32_t address;
  Entry entry;
};

// The block and the HOB list around it: a handoff HOB, the info HOB, the end.
struct Fixture {
  Block block;
  std::optional<uint64_t> address = std::nullopt;  // the layout's block base otherwise
  uint8_t supported = 1;
  std::optional<uint64_t> zelkAddr = std::nullopt;  // the block's address otherwise
  std::optional<uint32_t> zelkSize = std::nullopt;  // the block's length otherwise
  bool infoHob = true;
  std::optional<uint32_t> getHobList = std::nullopt;  // status of the GetHobList service
  std::vector<Decoy> decoys = {};
};

Fixture at(const Block& block, uint64_t address) { return Fixture{.block = block, .address = address}; }

// A block header `from` bytes into the last page `top` below 4 GiB (or below
// 2^64): as many of Signature, Version and Size as fit before its end are
// written.
Fixture headerInTheLastPage(uint32_t from, uint32_t signature, uint32_t version, uint32_t size,
                            uint64_t top = kTop) {
  constexpr uint32_t kPage = 0x1000;
  Entry filler = bare(0xA5, 0xA5, 0, kPage - static_cast<uint32_t>(sizeof(ZelkHeader)));
  const uint32_t fields[] = {signature, version, size};
  for (uint32_t i = 0; i < 3 && from + 4 * i + 4 <= kPage; ++i) {
    filler.u32(from + 4 * i - static_cast<uint32_t>(sizeof(ZelkHeader)), fields[i]);
  }
  Fixture f = at(Block().add(filler), top);
  f.zelkAddr = top + from;
  return f;
}

struct Installed {
  uint64_t block;
  uint32_t info;
  uint64_t zelkAddr;
  uint32_t zelkSize;
};

Installed install(Module& module, const Fixture& f) {
  Bytes bytes = f.block.bytes();
  Installed in{};
  in.block = module.useBlockBytes(bytes, f.address);
  in.zelkAddr = f.zelkAddr.value_or(in.block);
  in.zelkSize = f.zelkSize.value_or(static_cast<uint32_t>(bytes.size()));
  std::optional<zelkemu::InfoRecord> info;
  if (f.infoHob) info = zelkemu::InfoRecord{f.supported, in.zelkSize, in.zelkAddr};
  in.info = static_cast<uint32_t>(module.useHobList(zelkemu::infoHobList(info)) + zelkemu::kInfoRecordOffset);
  if (f.getHobList) module.machine().setServiceStatus(PeiService::GetHobList, *f.getHobList);
  for (const Decoy& d : f.decoys) module.machine().mapReadOnly(d.address, d.entry.bytes());
  return in;
}

// What the collecting search traces up to its header tests.
std::vector<std::string> collectLines(const Fixture& f, const Installed& in, uint32_t group, uint32_t type) {
  const std::string call = "WylKivGetZelkEntry " + hex(group) + " " + hex(type) + "\n";
  if (!f.infoHob || f.getHobList || f.supported == 0) return {call};
  return {call,
          "ZelkInfoPtr " + hex(in.info) + " Supported " + hex(f.supported) + " ZelkAddr " + hex(in.zelkAddr) +
              " ZelkSize " + hex(in.zelkSize) + "\n",
          // IA-32 forms the low 32 bits of ZelkAddr; X64 uses it whole.
          call, "ZELK Addr " + hex(onX64() ? in.zelkAddr : static_cast<uint32_t>(in.zelkAddr)) + "\n"};
}

uint64_t entryAt(const Fixture& f, const Installed& in, size_t index) {
  return in.block + f.block.offsetOf(index);
}

void append(std::vector<std::string>& lines, const Fixture& f, const Installed& in, const std::vector<size_t>& traced,
            const std::vector<std::string>& tail) {
  for (size_t i : traced) lines.push_back("Type found @0x" + hex(entryAt(f, in, i)) + "\n");
  lines.insert(lines.end(), tail.begin(), tail.end());
}

// Each report that returned: 0xDEAD on port 0xE0, then the code on port 0x80.
void expectReports(const Machine& m, const std::vector<uint32_t>& codes) {
  const auto& ports = m.portWrites();
  ASSERT_EQ(ports.size(), 2 * codes.size());
  for (size_t i = 0; i < codes.size(); ++i) {
    EXPECT_EQ(ports[2 * i].port, 0xE0) << i;
    EXPECT_EQ(ports[2 * i].width, 2u) << i;
    EXPECT_EQ(ports[2 * i].value, 0xDEADu) << i;
    EXPECT_EQ(ports[2 * i + 1].port, 0x80) << i;
    EXPECT_EQ(ports[2 * i + 1].width, 4u) << i;
    EXPECT_EQ(ports[2 * i + 1].value, codes[i]) << i;
  }
}

void expectDefaultFilter(const Machine& m) {
  for (const zelkemu::TraceLine& line : m.traces()) EXPECT_EQ(line.filter, ZELK_TRACE_DEFAULT) << line.text;
}

// The X64 answer of a row whose IA-32 answer comes from the end of the
// 32-bit address space or from using only the low 32 bits of ZelkAddr. On
// X64, 4 GiB bounds nothing and ZelkAddr is used whole: the header and the
// walk are judged against 2^64, so none of these rows finds the block
// invalid there.
struct X64Answer {
  std::optional<EFI_STATUS> status;  // nullopt: the run does not return
  bool readsAbove4GiB = false;       // the run stops at unmapped memory above 4 GiB
};
constexpr X64Answer kX64ReadsAbove4GiB{std::nullopt, true};
constexpr X64Answer kX64DoesNotReturn{std::nullopt};

void expectX64Answer(const X64Answer& answer, const Module& module, const CallResult& r) {
  if (answer.readsAbove4GiB) {
    EXPECT_TRUE(readPast4GiB(r)) << r.fault;
  } else if (answer.status) {
    ASSERT_TRUE(r.returned()) << r.fault;
    EXPECT_EQ(r.status, *answer.status);
  } else {
    EXPECT_FALSE(r.returned());
  }
  for (const std::string& text : module.texts()) EXPECT_NE(text, kInvalid);
}

// ---- the collecting search ----------------------------------------------

struct CollectCase {
  const char* name;
  Fixture (*make)();
  std::vector<size_t> traced;     // entries traced "Type found @0x%x\n", in order
  std::vector<std::string> tail;  // the messages after them
  EFI_STATUS status;
  std::optional<X64Answer> x64 = std::nullopt;  // the X64 answer where it differs
  std::vector<uint32_t> reports = {};  // fatal codes reported (the probe lets them return)
  uint32_t group = kGroup;
  uint32_t type = kType;
};

void expectCollect(const CollectCase& c) {
  if (onX64() && c.x64) {
    Module module;
    install(module, c.make());
    CallResult r = module.routine("WylKivGetZelkEntry", {Arg::u32(c.group), Arg::u32(c.type),
                                                         Arg::u32(module.out(4)), Arg::u32(module.out(listBytes())),
                                                         Arg::u32(module.out(wordSize()))},
                                  Budget{.instructions = 2'000'000});
    expectX64Answer(*c.x64, module, r);
    return;
  }
  Module module;
  module.machine().setProbeAnswer(1);  // any report returns and shows on the ports
  Fixture f = c.make();
  Installed in = install(module, f);
  uint32_t count = module.out(4), list = module.out(listBytes()), block = module.out(wordSize());

  CallResult r = module.routine("WylKivGetZelkEntry", {Arg::u32(c.group), Arg::u32(c.type), Arg::u32(count),
                                                       Arg::u32(list), Arg::u32(block)});
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.status, c.status);
  std::vector<std::string> expected = collectLines(f, in, c.group, c.type);
  append(expected, f, in, c.traced, c.tail);
  EXPECT_EQ(module.texts(), expected);
  expectDefaultFilter(module.machine());
  expectReports(module.machine(), c.reports);

  Machine& m = module.machine();
  if (c.status == EFI_SUCCESS) {
    EXPECT_EQ(m.read32(count), c.traced.size());
    for (uint32_t i = 0; i < ZELK_ENTRY_LIST_CAPACITY; ++i) {
      EXPECT_EQ(m.readWord(list + wordSize() * i), i < c.traced.size() ? entryAt(f, in, c.traced[i]) : garbageWord())
          << i;
    }
    EXPECT_EQ(m.readWord(block), in.block);
  } else {
    EXPECT_EQ(m.read32(count), 0u);
    EXPECT_EQ(m.readWord(list), 0u);
    EXPECT_EQ(m.readWord(block), 0u);
  }
}

class Collect : public testing::TestWithParam<CollectCase> {};

TEST_P(Collect, ListsTheEntriesOfGroupAndType) { expectCollect(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    EntrySearchInfo, Collect,
    testing::Values(
        // The block is not read: its address is not even mapped.
        CollectCase{"Supported0BlockNotRead",
                    [] { return Fixture{.block = Block().add(general(0)), .supported = 0, .zelkAddr = kUnmapped}; },
                    {}, {kUnusable}, EFI_UNSUPPORTED},
        CollectCase{"Supported0", [] { return Fixture{.block = Block().add(general(0)), .supported = 0}; }, {},
                    {kUnusable}, EFI_UNSUPPORTED},
        CollectCase{"NoInfoHob", [] { return Fixture{.block = Block().add(general(0)), .infoHob = false}; }, {},
                    {kNoInfo}, EFI_UNSUPPORTED},
        CollectCase{"GetHobListFails",
                    [] { return Fixture{.block = Block().add(general(0)), .getHobList = 0x80000006u}; }, {},
                    {kNoInfo}, EFI_UNSUPPORTED},
        CollectCase{"SupportedShownWidenedUnsigned",
                    [] { return Fixture{.block = Block().add(general(0)), .supported = 0xFF}; }, {0}, {total(1)},
                    EFI_SUCCESS},
        CollectCase{"HighBitsOfZelkAddrShownNotUsed",
                    [] {
                      return Fixture{.block = Block().add(general(0)), .zelkAddr = 0xA5A5A5A500000000ULL | kBlockBase};
                    },
                    {0}, {total(1)}, EFI_SUCCESS, kX64ReadsAbove4GiB},
        // ZelkSize is shown only; the header's Size bounds the walk.
        CollectCase{"ZelkSizeIsNotTheBound",
                    [] {
                      return Fixture{.block = Block().add(general(0)).add(general(1)), .zelkSize = 0x10};
                    },
                    {0, 1}, {total(2)}, EFI_SUCCESS}),
    CaseName());

INSTANTIATE_TEST_SUITE_P(
    EntrySearchHeader, Collect,
    testing::Values(
        CollectCase{"BadSignature", [] { return Fixture{Block().signature(0x4B4C455B).add(general(0))}; }, {},
                    {kInvalid}, EFI_NOT_FOUND},
        CollectCase{"ReversedSignatureBytes", [] { return Fixture{Block().signature(0x5A454C4B).add(general(0))}; },
                    {}, {kInvalid}, EFI_NOT_FOUND},
        CollectCase{"BadSignatureVersion4",
                    [] { return Fixture{Block().signature(0x5A454C4B).version(4).add(general(0))}; }, {}, {kInvalid},
                    EFI_NOT_FOUND},
        CollectCase{"Size0", [] { return Fixture{Block().size(0).add(general(0))}; }, {}, {kInvalid}, EFI_NOT_FOUND},
        CollectCase{"Size0Version4", [] { return Fixture{Block().size(0).version(4).add(general(0))}; }, {},
                    {kInvalid}, EFI_NOT_FOUND},
        CollectCase{"SizeAllOnes", [] { return Fixture{Block().size(0xFFFFFFFF).add(general(0))}; }, {}, {kInvalid},
                    EFI_NOT_FOUND},
        CollectCase{"SizeAllOnesVersion4", [] { return Fixture{Block().size(0xFFFFFFFF).version(4).add(general(0))}; },
                    {}, {kInvalid}, EFI_NOT_FOUND},
        CollectCase{"SizeShorterThanTheHeader", [] { return Fixture{Block().size(0x0F).add(general(0))}; }, {},
                    {kInvalid}, EFI_NOT_FOUND},
        CollectCase{"SizeOfTheHeaderOnly", [] { return Fixture{Block().size(0x10).add(general(0))}; }, {},
                    {total(0), kNotFound}, EFI_NOT_FOUND},
        CollectCase{"SizePast4GiB", [] { return at(Block().size(0x1001).add(general(0)), kTop); }, {}, {kInvalid},
                    EFI_NOT_FOUND,
                    // X64: the header holds, and the walk meets the zero fill behind the entry,
                    // a TypeSize of 0 (the fatal halt).
                    kX64DoesNotReturn},
        // A header whose Size and OffsetOfFirstEntry would lie past 4 GiB is
        // not read: here its Signature and Version are the last 8 bytes below.
        CollectCase{"HeaderPast4GiBIsNotRead",
                    [] {
                      Entry e = bare(0xA5, 0xA5, 0, 0x1000 - 0x10);
                      e.u32(0xFF8 - 0x10, ZELK_SIGNATURE).u32(0xFFC - 0x10, ZELK_MIN_VERSION);
                      Fixture f = at(Block().add(e), kTop);
                      f.zelkAddr = kTop + 0xFF8;
                      return f;
                    },
                    {}, {kInvalid}, EFI_NOT_FOUND,
                    // X64 reads the header, up to the unmapped page above.
                    kX64ReadsAbove4GiB},
        // Signature, Version and Size are judged wherever they fit below the
        // end of the address space, although OffsetOfFirstEntry does not.
        CollectCase{"Version4HeaderFieldsEndingBelow4GiB",
                    [] { return headerInTheLastPage(0xFF1, ZELK_SIGNATURE, 4, 0x0F); }, {}, {kVersion},
                    EFI_UNSUPPORTED, std::nullopt, {ZELK_FATAL_VERSION_UNSUPPORTED}},
        CollectCase{"Version4HeaderFieldsEndingAt4GiB",
                    [] { return headerInTheLastPage(0xFF4, ZELK_SIGNATURE, 4, 0x0C); }, {}, {kVersion},
                    EFI_UNSUPPORTED, std::nullopt, {ZELK_FATAL_VERSION_UNSUPPORTED}},
        CollectCase{"Version4SizePast4GiBIsNotRead",
                    [] { return headerInTheLastPage(0xFF5, ZELK_SIGNATURE, 4, 0); }, {}, {kInvalid}, EFI_NOT_FOUND,
                    kX64ReadsAbove4GiB},
        CollectCase{"BadSignatureVersion4HeaderFieldsEndingAt4GiB",
                    [] { return headerInTheLastPage(0xFF4, 0x4B4C455B, 4, 0x0C); }, {}, {kInvalid}, EFI_NOT_FOUND},
        // After the version test a Size that cannot hold the header, or a block
        // that would pass the end, is refused: OffsetOfFirstEntry is never read.
        CollectCase{"Version5HeaderFieldsEndingAt4GiB",
                    [] { return headerInTheLastPage(0xFF4, ZELK_SIGNATURE, 5, 0x0C); }, {}, {kInvalid},
                    EFI_NOT_FOUND},
        CollectCase{"Version5HeaderPassing4GiB",
                    [] { return headerInTheLastPage(0xFF1, ZELK_SIGNATURE, 5, 0x10); }, {}, {kInvalid},
                    EFI_NOT_FOUND,
                    // X64: the block holds its header; the walk reads OffsetOfFirstEntry above 4 GiB.
                    kX64ReadsAbove4GiB},
        CollectCase{"SizeEndingAt4GiB",
                    [] { return at(Block().size(0x1000).add(general(0).typeSize(0x1000 - 0x10)), kTop); }, {0},
                    {total(1)}, EFI_SUCCESS},
        CollectCase{"Version4", [] { return Fixture{Block().version(4).add(general(0))}; }, {}, {kVersion},
                    EFI_UNSUPPORTED, std::nullopt, {ZELK_FATAL_VERSION_UNSUPPORTED}},
        // The version is judged before the extra refusals of a Size that
        // cannot hold the header or that would carry the block past 4 GiB.
        CollectCase{"Version4SizeShorterThanTheHeader", [] { return Fixture{Block().version(4).size(8).add(general(0))}; },
                    {}, {kVersion}, EFI_UNSUPPORTED, std::nullopt, {ZELK_FATAL_VERSION_UNSUPPORTED}},
        CollectCase{"Version0SizeShorterThanTheHeader",
                    [] { return Fixture{Block().version(0).size(0x0F).add(general(0))}; }, {}, {kVersion},
                    EFI_UNSUPPORTED, std::nullopt, {ZELK_FATAL_VERSION_UNSUPPORTED}},
        CollectCase{"Version4SizePast4GiB", [] { return at(Block().version(4).size(0x1001).add(general(0)), kTop); },
                    {}, {kVersion}, EFI_UNSUPPORTED, std::nullopt, {ZELK_FATAL_VERSION_UNSUPPORTED}},
        CollectCase{"Version0", [] { return Fixture{Block().version(0).add(general(0))}; }, {}, {kVersion},
                    EFI_UNSUPPORTED, std::nullopt, {ZELK_FATAL_VERSION_UNSUPPORTED}},
        CollectCase{"Version5", [] { return Fixture{Block().version(5).add(general(0))}; }, {0}, {total(1)},
                    EFI_SUCCESS},
        CollectCase{"Version6", [] { return Fixture{Block().version(6).add(general(0))}; }, {0}, {total(1)},
                    EFI_SUCCESS},
        CollectCase{"VersionTopBitSet", [] { return Fixture{Block().version(0x80000000).add(general(0))}; }, {0},
                    {total(1)}, EFI_SUCCESS},
        CollectCase{"VersionAllOnes", [] { return Fixture{Block().version(0xFFFFFFFF).add(general(0))}; }, {0},
                    {total(1)}, EFI_SUCCESS}),
    CaseName());

// The header tests where X64 meets the end of its address space: a block in
// the last page below 2^64, judged as the IA-32 rows above are at 4 GiB. The
// IA-32 machine forms no such address.
class CollectAtTheEndOf64Bits : public testing::TestWithParam<CollectCase> {};

TEST_P(CollectAtTheEndOf64Bits, JudgesTheHeaderAgainst2To64) {
  if (!onX64()) GTEST_SKIP() << "the IA-32 machine has no address above 4 GiB";
  expectCollect(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    EntrySearchHeader, CollectAtTheEndOf64Bits,
    testing::Values(
        CollectCase{"SizeEndingAt2To64",
                    [] { return at(Block().size(0x1000).add(general(0).typeSize(0x1000 - 0x10)), kTopX64); }, {0},
                    {total(1)}, EFI_SUCCESS},
        CollectCase{"SizePast2To64", [] { return at(Block().size(0x1001).add(general(0)), kTopX64); }, {},
                    {kInvalid}, EFI_NOT_FOUND},
        CollectCase{"Version4SizePast2To64",
                    [] { return at(Block().version(4).size(0x1001).add(general(0)), kTopX64); }, {}, {kVersion},
                    EFI_UNSUPPORTED, std::nullopt, {ZELK_FATAL_VERSION_UNSUPPORTED}},
        CollectCase{"HeaderPast2To64IsNotRead",
                    [] { return headerInTheLastPage(0xFF8, ZELK_SIGNATURE, ZELK_MIN_VERSION, 0x08, kTopX64); }, {},
                    {kInvalid}, EFI_NOT_FOUND},
        CollectCase{"Version4HeaderFieldsEndingBelow2To64",
                    [] { return headerInTheLastPage(0xFF1, ZELK_SIGNATURE, 4, 0x0F, kTopX64); }, {}, {kVersion},
                    EFI_UNSUPPORTED, std::nullopt, {ZELK_FATAL_VERSION_UNSUPPORTED}},
        CollectCase{"Version4HeaderFieldsEndingAt2To64",
                    [] { return headerInTheLastPage(0xFF4, ZELK_SIGNATURE, 4, 0x0C, kTopX64); }, {}, {kVersion},
                    EFI_UNSUPPORTED, std::nullopt, {ZELK_FATAL_VERSION_UNSUPPORTED}},
        CollectCase{"Version4SizePast2To64IsNotRead",
                    [] { return headerInTheLastPage(0xFF5, ZELK_SIGNATURE, 4, 0, kTopX64); }, {}, {kInvalid},
                    EFI_NOT_FOUND},
        CollectCase{"BadSignatureVersion4HeaderFieldsEndingAt2To64",
                    [] { return headerInTheLastPage(0xFF4, 0x4B4C455B, 4, 0x0C, kTopX64); }, {}, {kInvalid},
                    EFI_NOT_FOUND},
        CollectCase{"Version5HeaderFieldsEndingAt2To64",
                    [] { return headerInTheLastPage(0xFF4, ZELK_SIGNATURE, 5, 0x0C, kTopX64); }, {}, {kInvalid},
                    EFI_NOT_FOUND},
        CollectCase{"Version5HeaderPassing2To64",
                    [] { return headerInTheLastPage(0xFF1, ZELK_SIGNATURE, 5, 0x10, kTopX64); }, {}, {kInvalid},
                    EFI_NOT_FOUND}),
    CaseName());

INSTANTIATE_TEST_SUITE_P(
    EntrySearchWalk, Collect,
    testing::Values(
        CollectCase{"InterleavedGroupsCollectedInBlockOrder",
                    [] {
                      return Fixture{Block()
                                         .add(general(0))
                                         .add(zelkformat::listRecord(0))
                                         .add(general(1))
                                         .add(zelkformat::settingsRecord(0))};
                    },
                    {0, 2}, {total(2)}, EFI_SUCCESS},
        CollectCase{"OtherDataTypeOrOtherGroupNotCollected",
                    [] {
                      return Fixture{Block()
                                         .add(bare(kGroup, kType + 1, 0))
                                         .add(bare(kGroup + 1, kType, 0))
                                         .add(bare(kType, kGroup, 0))  // the two numbers crossed
                                         .add(general(5))
                                         .add(zelkformat::settingsRecord(0))};
                    },
                    {3}, {total(1)}, EFI_SUCCESS},
        CollectCase{"OtherGroupAndTypeSearched",
                    [] {
                      return Fixture{Block()
                                         .add(general(0))
                                         .add(zelkformat::listRecord(0))
                                         .add(zelkformat::tierTable(0, 2))
                                         .add(zelkformat::listRecord(1))};
                    },
                    {1, 3}, {total(2)}, EFI_SUCCESS, std::nullopt, {}, ZELK_LIST_RECORD_GROUP,
                    ZELK_LIST_RECORD_DATA_TYPE},
        CollectCase{"NoEntryOfGroupAndType",
                    [] { return Fixture{Block().add(zelkformat::listRecord(0)).add(zelkformat::settingsRecord(0))}; }, {},
                    {total(0), kNotFound}, EFI_NOT_FOUND},
        // The entries lie in the bytes, but the block says they start at its end.
        CollectCase{"FirstEntryAtSizeMeansNoEntries",
                    [] {
                      Block b;
                      b.add(general(0)).add(general(1));
                      return Fixture{b.firstEntry(static_cast<uint32_t>(b.bytes().size()))};
                    },
                    {}, {total(0), kNotFound}, EFI_NOT_FOUND},
        CollectCase{"FirstEntryBeyondSizeMeansNoEntries",
                    [] { return Fixture{Block().add(general(0)).firstEntry(0x4000)}; }, {}, {total(0), kNotFound},
                    EFI_NOT_FOUND},
        CollectCase{"FirstEntryOffsetIsHonoured",
                    [] {
                      Block b;
                      b.add(general(0)).add(general(1));
                      return Fixture{b.firstEntry(b.offsetOf(1))};
                    },
                    {1}, {total(1)}, EFI_SUCCESS},
        // Zero bytes between header and first entry would read as an entry of size 0.
        CollectCase{"GapBeforeTheFirstEntry", [] { return Fixture{Block().gap(0x20).add(general(0))}; }, {0},
                    {total(1)}, EFI_SUCCESS},
        CollectCase{"TypeSizeMovesTheCursor",
                    [] {
                      Entry wide = general(0);
                      wide.typeSize(2 * sizeof(GeneralRecord));  // covers the entry after it
                      return Fixture{Block().add(wide).add(general(1)).add(general(2))};
                    },
                    {0, 2}, {total(2)}, EFI_SUCCESS},
        // Size ends exactly where the second entry begins: the walk ends after the first.
        CollectCase{"EntryEndingExactlyAtSizeEndsTheWalk",
                    [] {
                      Block b;
                      b.add(general(0)).add(general(1));
                      return Fixture{b.size(b.offsetOf(1))};
                    },
                    {0}, {total(1)}, EFI_SUCCESS},
        // The first entry is a bare type header whose last byte is the block's.
        CollectCase{"BareHeaderEndingExactlyAtSize",
                    [] { return Fixture{Block().add(bare(kGroup, kType, 0, sizeof(ZelkTypeHeader)))}; }, {0},
                    {total(1)}, EFI_SUCCESS},
        CollectCase{"LastEntryEndingExactlyAtSize",
                    [] { return Fixture{Block().add(zelkformat::listRecord(0)).add(general(0))}; }, {1}, {total(1)},
                    EFI_SUCCESS},
        // The second entry's header lies inside the block, its TypeSize reaches past the end.
        CollectCase{"EntryReachingPastTheEndStillCounts",
                    [] {
                      Block b;
                      b.add(general(0)).add(general(1)).add(general(2));
                      return Fixture{b.size(b.offsetOf(1) + sizeof(ZelkTypeHeader))};
                    },
                    {0, 1}, {total(2)}, EFI_SUCCESS},
        CollectCase{"TypeSizeCarryingPastTheEndEndsTheWalk",
                    [] {
                      Entry wide = general(0);
                      wide.typeSize(0x10000);
                      return Fixture{Block().add(wide).add(general(1))};
                    },
                    {0}, {total(1)}, EFI_SUCCESS},
        // Only a TypeSize of 0 is reported: one of 1 to 15 moves the cursor
        // into the entry's own header, without a report.
        CollectCase{"TypeSize1IsNotReported", [] { return Fixture{Block().add(general(0)).add(shortSized(1))}; },
                    {0}, {total(1)}, EFI_SUCCESS},
        CollectCase{"TypeSize8IsNotReported", [] { return Fixture{Block().add(general(0)).add(shortSized(8))}; },
                    {0}, {total(1)}, EFI_SUCCESS},
        CollectCase{"TypeSize15IsNotReported", [] { return Fixture{Block().add(general(0)).add(shortSized(15))}; },
                    {0}, {total(1)}, EFI_SUCCESS}),
    CaseName());

INSTANTIATE_TEST_SUITE_P(
    EntrySearchBounds, Collect,
    testing::Values(
        // Fifteen bytes of the next entry's header lie inside the block.
        CollectCase{"HeaderReachingPastTheEnd",
                    [] {
                      Block b;
                      b.add(general(0)).add(general(1));
                      return Fixture{b.size(b.offsetOf(1) + sizeof(ZelkTypeHeader) - 1)};
                    },
                    {0}, {kInvalid}, EFI_VOLUME_CORRUPTED},
        CollectCase{"HeaderReachingPastTheEndAtTheTop",
                    [] {
                      Block b;
                      b.add(general(0).typeSize(0x1000 - 0x10 - 8));
                      return at(b.size(0x1000), kTop);
                    },
                    {0}, {kInvalid}, EFI_VOLUME_CORRUPTED},
        CollectCase{"ZeroSizeMatchCollectedOnceThenTheWalkEnds",
                    [] { return Fixture{Block().add(general(0).typeSize(0)).add(general(1))}; }, {0}, {kInvalid},
                    EFI_VOLUME_CORRUPTED, std::nullopt, {ZELK_FATAL_ZERO_SIZE_ENTRY}},
        CollectCase{"ZeroSizeOtherEntryEndsTheWalk",
                    [] {
                      return Fixture{
                          Block().add(general(0)).add(zelkformat::listRecord(0).typeSize(0)).add(general(1))};
                    },
                    {0}, {kInvalid}, EFI_VOLUME_CORRUPTED, std::nullopt, {ZELK_FATAL_ZERO_SIZE_ENTRY}},
        CollectCase{"Matches256", [] { return Fixture{matches(256)}; }, first(256), {total(256)}, EFI_SUCCESS},
        CollectCase{"Matches256AmongOthers",
                    [] { return Fixture{matches(256).add(zelkformat::listRecord(0)).add(bare(kGroup, kType + 1, 0))}; },
                    first(256), {total(256)}, EFI_SUCCESS},
        CollectCase{"Matches257", [] { return Fixture{matches(257)}; }, first(256), {kListFull},
                    EFI_BUFFER_TOO_SMALL},
        // Block in the last page: the cursor must not wrap around 4 GiB.
        CollectCase{"EntryEndingAt4GiBCounts",
                    [] {
                      return at(Block()
                                    .add(bare(kGroup, kType, 0, 0x40))
                                    .add(bare(kGroup, kType, 1, 0x40).typeSize(0x1000 - 0x50)),
                                kTop);
                    },
                    {0, 1}, {total(2)}, EFI_SUCCESS},
        CollectCase{"TypeSizeCarryingPast4GiB",
                    [] {
                      return at(Block()
                                    .add(bare(kGroup, kType, 0, 0x40))
                                    .add(bare(kGroup, kType, 1, 0x40).typeSize(0x1000 - 0x50 + 1)),
                                kTop);
                    },
                    {0, 1}, {kInvalid}, EFI_VOLUME_CORRUPTED,
                    // X64: an entry reaching past 4 GiB is the block's last.
                    X64Answer{EFI_SUCCESS}},
        // A TypeSize that wraps the cursor back onto the first entry.
        CollectCase{"TypeSizeWrappingOntoAnEarlierEntry",
                    [] {
                      return Fixture{Block()
                                         .add(bare(kGroup, kType, 0, 0x40))
                                         .add(bare(kGroup, kType, 1, 0x40).typeSize(0u - 0x40u))};
                    },
                    {0, 1}, {kInvalid}, EFI_VOLUME_CORRUPTED, X64Answer{EFI_SUCCESS}},
        CollectCase{"TypeSizeWrappingAtTheTop",
                    [] {
                      return at(Block()
                                    .add(bare(kGroup, kType, 0, 0x40))
                                    .add(bare(kGroup, kType, 1, 0x40).typeSize(0u - 0x40u)),
                                kTop);
                    },
                    {0, 1}, {kInvalid}, EFI_VOLUME_CORRUPTED, X64Answer{EFI_SUCCESS}},
        CollectCase{"FirstEntryJustBelow4GiB",
                    [] { return at(Block().add(general(0)).firstEntry(0xFFF), kTop); }, {}, {total(0), kNotFound},
                    EFI_NOT_FOUND},
        // Nothing to walk in a block ending exactly at 4 GiB: no entries, although
        // the first entry's address would be 4 GiB.
        CollectCase{"EmptyWalkEndingAt4GiB",
                    [] { return at(Block().add(general(0)).size(0x1000).firstEntry(0x1000), kTop); }, {},
                    {total(0), kNotFound}, EFI_NOT_FOUND},
        // An OffsetOfFirstEntry beyond Size leaves nothing to walk, wherever
        // the sum with the block's address would land.
        CollectCase{"FirstEntryAt4GiB", [] { return at(Block().add(general(0)).firstEntry(0x1000), kTop); }, {},
                    {total(0), kNotFound}, EFI_NOT_FOUND, X64Answer{EFI_NOT_FOUND}},
        // B + OffsetOfFirstEntry taken modulo 2^32 would land on a matching entry.
        CollectCase{"FirstEntryWrappingOntoMappedMemory",
                    [] {
                      Fixture f = at(Block().add(general(0)).firstEntry(0x00501000), kTop);
                      f.decoys.push_back({0x00500000, general(7)});
                      return f;
                    },
                    {}, {total(0), kNotFound}, EFI_NOT_FOUND, X64Answer{EFI_NOT_FOUND}}),
    CaseName());

TEST(EntrySearch, BlockOutputIsOptional) {
  Module module;
  Fixture f{Block().add(zelkformat::settingsRecord(0)).add(general(3))};
  Installed in = install(module, f);
  uint32_t count = module.out(4), list = module.out(listBytes());
  CallResult r = module.routine("WylKivGetZelkEntry",
                                {Arg::u32(kGroup), Arg::u32(kType), Arg::u32(count), Arg::u32(list), Arg::u32(0)});
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(module.machine().read32(count), 1u);
  EXPECT_EQ(module.machine().readWord(list), entryAt(f, in, 1));
  EXPECT_EQ(module.machine().readWord(list + wordSize()), garbageWord());
}

// A report that returns may find the entry changed: TypeSize is read again,
// and a valid one lets the walk go on to the next match.
TEST(EntrySearch, ZeroTypeSizeIsReadAgainAfterTheReportReturns) {
  Module module;
  Machine& m = module.machine();
  m.setProbeAnswer(1);
  Fixture f{Block().add(general(0).typeSize(0)).add(general(1))};
  Installed in = install(module, f);
  const uint64_t typeSize = entryAt(f, in, 0) + offsetof(ZelkTypeHeader, TypeSize);
  m.onPortWrite([&](const zelkemu::PortWrite& w) {
    if (w.port == ZELK_FATAL_CODE_PORT && w.value == ZELK_FATAL_ZERO_SIZE_ENTRY) {
      m.write32(typeSize, sizeof(GeneralRecord));
    }
  });
  uint32_t count = module.out(4), list = module.out(listBytes()), block = module.out(wordSize());
  // Called on the machine itself: the harness's check that the block is as
  // installed does not hold once the hook has written into it.
  m.clearLogs();
  CallResult r = m.callSymbol("WylKivGetZelkEntry", {Arg::u32(kGroup), Arg::u32(kType), Arg::u32(count),
                                                     Arg::u32(list), Arg::u32(block)},
                              Budget{});
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.status, EFI_SUCCESS);
  std::vector<std::string> expected = collectLines(f, in, kGroup, kType);
  append(expected, f, in, {0, 1}, {total(2)});
  EXPECT_EQ(module.texts(), expected);
  expectReports(m, {ZELK_FATAL_ZERO_SIZE_ENTRY});
  EXPECT_EQ(m.read32(count), 2u);
  EXPECT_EQ(m.readWord(list), entryAt(f, in, 0));
  EXPECT_EQ(m.readWord(list + wordSize()), entryAt(f, in, 1));
  EXPECT_EQ(m.readWord(list + 2 * wordSize()), garbageWord());
}

// ---- the instance search -------------------------------------------------

struct InstanceCase {
  const char* name;
  Fixture (*make)();
  uint32_t instance;
  std::vector<size_t> traced;
  std::vector<std::string> tail;  // up to, not including, "Instance found @0x%x\n"
  EFI_STATUS status;
  std::optional<size_t> found = std::nullopt;
  uint32_t span = 0;
  std::vector<uint32_t> reports = {};
  bool noHalt = false;
  std::optional<X64Answer> x64 = std::nullopt;  // the X64 answer where it differs
};

class Instance : public testing::TestWithParam<InstanceCase> {};

TEST_P(Instance, SelectsTheOneEntryOfTheInstance) {
  const InstanceCase& c = GetParam();
  if (onX64() && c.x64) {
    Module module;
    install(module, c.make());
    CallResult r = module.routine("WylKivGetZelkEntryInstance", {Arg::u32(kGroup), Arg::u32(kType),
                                                                 Arg::u32(c.instance), Arg::u32(module.out(16))},
                                  Budget{.instructions = 2'000'000});
    expectX64Answer(*c.x64, module, r);
    return;
  }
  Module::Options options;
  options.noHalt = c.noHalt;
  Module module(options);
  module.machine().setProbeAnswer(1);
  Fixture f = c.make();
  Installed in = install(module, f);
  // The view the search fills: the entry's address, then its span.
  uint32_t entry = module.out(viewBytes()), span = entry + wordSize();

  CallResult r = module.routine("WylKivGetZelkEntryInstance", {Arg::u32(kGroup), Arg::u32(kType),
                                                               Arg::u32(c.instance), Arg::u32(entry)});
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.status, c.status);
  std::vector<std::string> expected = {"WylKivGetZelkEntryInstance " + hex(kGroup) + " " + hex(kType) + " " +
                                       hex(c.instance) + "\n"};
  std::vector<std::string> collect = collectLines(f, in, kGroup, kType);
  expected.insert(expected.end(), collect.begin(), collect.end());
  append(expected, f, in, c.traced, c.tail);
  if (c.found) expected.push_back("Instance found @0x" + hex(entryAt(f, in, *c.found)) + "\n");
  EXPECT_EQ(module.texts(), expected);
  expectDefaultFilter(module.machine());
  expectReports(module.machine(), c.reports);
  EXPECT_EQ(module.machine().readWord(entry), c.found ? entryAt(f, in, *c.found) : 0u);
  EXPECT_EQ(module.machine().read32(span), c.span);
  if (onX64()) EXPECT_EQ(module.machine().read32(span + 4), kGarbage) << "the view's padding is not written";
}


Fixture twoInstances() {
  return Fixture{Block().add(general(0)).add(zelkformat::settingsRecord(0)).add(general(1))};
}
Fixture duplicated() { return Fixture{Block().add(general(0)).add(general(1)).add(general(1))}; }
// 256 matches whose last one repeats the instance of the first.
Fixture duplicateAmong256() {
  Block b = matches(255);
  b.add(bare(kGroup, kType, 0, sizeof(ZelkTypeHeader)));
  return Fixture{b};
}

INSTANTIATE_TEST_SUITE_P(
    EntrySearchInstance, Instance,
    testing::Values(
        InstanceCase{"SecondOfTwoInstances", twoInstances, 1, {0, 2}, {total(2)}, EFI_SUCCESS, 2,
                     sizeof(GeneralRecord)},
        InstanceCase{"FirstOfTwoInstances", twoInstances, 0, {0, 2}, {total(2)}, EFI_SUCCESS, 0,
                     sizeof(GeneralRecord)},
        // Entries of the group and type, none of the instance: no message of its own.
        InstanceCase{"NoneOfTheInstance", twoInstances, 2, {0, 2}, {total(2)}, EFI_NOT_FOUND},
        InstanceCase{"NoEntryOfGroupAndType", [] { return Fixture{Block().add(zelkformat::settingsRecord(1))}; }, 1, {},
                     {total(0), kNotFound, kNoEntry}, EFI_NOT_FOUND},
        InstanceCase{"Duplicate", duplicated, 1, {0, 1, 2}, {total(3)}, EFI_UNSUPPORTED, std::nullopt, 0,
                     {ZELK_FATAL_DUPLICATE_INSTANCE}},
        InstanceCase{"DuplicateWithTheHaltBuiltOut", duplicated, 1, {0, 1, 2}, {total(3)}, EFI_UNSUPPORTED,
                     std::nullopt, 0, {}, true},
        // Only duplicates of the requested instance count.
        InstanceCase{"OtherInstanceDuplicated", duplicated, 0, {0, 1, 2}, {total(3)}, EFI_SUCCESS, 0,
                     sizeof(GeneralRecord)},
        InstanceCase{"LastOf256", [] { return Fixture{matches(256)}; }, 255, first(256), {total(256)}, EFI_SUCCESS,
                     255, sizeof(ZelkTypeHeader)},
        InstanceCase{"DuplicateAmong256", duplicateAmong256, 0, first(256), {total(256)}, EFI_UNSUPPORTED,
                     std::nullopt, 0, {ZELK_FATAL_DUPLICATE_INSTANCE}},
        InstanceCase{"Matches257", [] { return Fixture{matches(257)}; }, 3, first(256), {kListFull, kNoEntry},
                     EFI_NOT_FOUND},
        InstanceCase{"InvalidHeader", [] { return Fixture{Block().size(0).add(general(0))}; }, 0, {},
                     {kInvalid, kNoEntry}, EFI_NOT_FOUND},
        InstanceCase{"Version4", [] { return Fixture{Block().version(4).add(general(0))}; }, 0, {},
                     {kVersion, kNoEntry}, EFI_NOT_FOUND, std::nullopt, 0, {ZELK_FATAL_VERSION_UNSUPPORTED}},
        InstanceCase{"Version4WithTheHaltBuiltOut", [] { return Fixture{Block().version(4).add(general(0))}; }, 0, {},
                     {kVersion, kNoEntry}, EFI_NOT_FOUND, std::nullopt, 0, {}, true},
        InstanceCase{"Supported0", [] { return Fixture{.block = Block().add(general(0)), .supported = 0}; }, 0, {},
                     {kUnusable, kNoEntry}, EFI_NOT_FOUND},
        InstanceCase{"NoInfoHob", [] { return Fixture{.block = Block().add(general(0)), .infoHob = false}; }, 0, {},
                     {kNoInfo, kNoEntry}, EFI_NOT_FOUND},
        InstanceCase{"ZeroSizeEntry", [] { return Fixture{Block().add(general(0).typeSize(0))}; }, 0, {0},
                     {kInvalid, kNoEntry}, EFI_NOT_FOUND, std::nullopt, 0, {ZELK_FATAL_ZERO_SIZE_ENTRY}},
        InstanceCase{"ZeroSizeEntryWithTheHaltBuiltOut", [] { return Fixture{Block().add(general(0).typeSize(0))}; },
                     0, {0}, {kInvalid, kNoEntry}, EFI_NOT_FOUND, std::nullopt, 0, {}, true},
        InstanceCase{"CursorPast4GiB",
                     [] {
                       return at(Block().add(bare(kGroup, kType, 0, 0x40).typeSize(0x1000 - 0x10 + 1)), kTop);
                     },
                     0, {0}, {kInvalid, kNoEntry}, EFI_NOT_FOUND, std::nullopt, 0, {}, false,
                     X64Answer{EFI_SUCCESS}},
        // The span counts only the bytes of the entry inside the block.
        InstanceCase{"SpanCutAtTheBlockEnd",
                     [] {
                       Block b;
                       b.add(general(0)).add(general(1));
                       return Fixture{b.size(b.offsetOf(1) + 0x20)};
                     },
                     1, {0, 1}, {total(2)}, EFI_SUCCESS, 1, 0x20},
        InstanceCase{"SpanOfALargeTypeSize", [] { return Fixture{Block().add(general(0).typeSize(0x10000))}; }, 0,
                     {0}, {total(1)}, EFI_SUCCESS, 0, sizeof(GeneralRecord)},
        InstanceCase{"SpanOfAnEntryEndingAt4GiB",
                     [] {
                       return at(Block()
                                     .add(bare(kGroup, kType, 0, 0x40))
                                     .add(bare(kGroup, kType, 1, 0x40).typeSize(0x1000 - 0x50))
                                     .size(0x1000),
                                 kTop);
                     },
                     1, {0, 1}, {total(2)}, EFI_SUCCESS, 1, 0x1000 - 0x50}),
    CaseName());

// The whole sequence of one successful search, format strings included.
TEST(EntrySearch, OneSuccessfulSearchTracesTheWholeSequence) {
  Module module;
  Fixture f{Block().add(general(0)).add(zelkformat::listRecord(0)).add(zelkformat::settingsRecord(0))};
  Installed in = install(module, f);
  uint32_t entry = module.out(viewBytes());
  const uint32_t group = ZELK_SETTINGS_RECORD_GROUP, type = ZELK_SETTINGS_RECORD_DATA_TYPE;
  CallResult r = module.routine("WylKivGetZelkEntryInstance", {Arg::u32(group), Arg::u32(type), Arg::u32(0), Arg::u32(entry)});
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.status, EFI_SUCCESS);
  const uint32_t settings = entryAt(f, in, 2);
  EXPECT_EQ(module.machine().readWord(entry), settings);
  EXPECT_EQ(module.texts(), searchTrace(module, group, type, 0, {settings}, settings));
  // The messages that show an address print it with "%x" on IA-32 and with
  // "%lx" on X64, where "%x" would show only its low half.
  const std::string address = onX64() ? "%lx" : "%x";
  const std::vector<std::string> formats = {
      "WylKivGetZelkEntryInstance %x %x %x\n",
      "WylKivGetZelkEntry %x %x\n",
      "ZelkInfoPtr " + address + " Supported %x ZelkAddr %lx ZelkSize %x\n",
      "WylKivGetZelkEntry %x %x\n",
      "ZELK Addr " + address + "\n",
      "Type found @0x" + address + "\n",
      "Total  %d entries found\n",
      "Instance found @0x" + address + "\n",
  };
  const auto& traces = module.machine().traces();
  ASSERT_EQ(traces.size(), formats.size());
  for (size_t i = 0; i < formats.size(); ++i) {
    EXPECT_EQ(traces[i].format, formats[i]) << i;
    EXPECT_EQ(traces[i].filter, ZELK_TRACE_DEFAULT) << i;
  }
  EXPECT_TRUE(module.machine().portWrites().empty());
}

// Nothing is kept between calls: each one finds the block afresh.
TEST(EntrySearch, EveryCallRunsTheWholeSearchAgain) {
  Module module;
  Fixture f{Block().add(general(0)).add(general(1))};
  Installed in = install(module, f);
  uint32_t entry = module.out(viewBytes());
  const std::vector<std::string> expected =
      searchTrace(module, kGroup, kType, 1, {entryAt(f, in, 0), entryAt(f, in, 1)}, entryAt(f, in, 1));
  for (int call = 0; call < 2; ++call) {
    CallResult r = module.routine("WylKivGetZelkEntryInstance", {Arg::u32(kGroup), Arg::u32(kType), Arg::u32(1), Arg::u32(entry)});
    ASSERT_TRUE(r.returned()) << r.fault;
    EXPECT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(module.texts(), expected) << "call " << call;
    EXPECT_EQ(module.machine().serviceCalls(PeiService::GetHobList), 1u) << "call " << call;
  }

  Fixture moved{.block = Block().add(zelkformat::listRecord(0)).add(general(1)), .address = kBlockBase + 0x8000};
  Installed there = install(module, moved);
  CallResult r = module.routine("WylKivGetZelkEntryInstance", {Arg::u32(kGroup), Arg::u32(kType), Arg::u32(1), Arg::u32(entry)});
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(module.machine().readWord(entry), entryAt(moved, there, 1));
  EXPECT_EQ(module.texts(), searchTrace(module, kGroup, kType, 1, {entryAt(moved, there, 1)}, entryAt(moved, there, 1)));
}

// ---- fatal conditions with the probe at 0: the halt does not return -------

struct HaltCase {
  const char* name;
  Fixture (*make)();
  bool instanceSearch;            // WylKivGetZelkEntryInstance, or WylKivGetZelkEntry
  std::vector<size_t> traced;
  std::vector<std::string> tail;  // the last messages before the halt
  uint32_t code;
  std::array<uint32_t, 6> scroll;  // one pass of the display on port 0x80
};

class Halts : public testing::TestWithParam<HaltCase> {};

TEST_P(Halts, ShowsTheCodeAndScrolls) {
  const HaltCase& c = GetParam();
  Module module;  // the probe answers 0
  Fixture f = c.make();
  Installed in = install(module, f);
  Budget budget;
  budget.portWrites = 2 + 2 * c.scroll.size();
  CallResult r;
  std::vector<std::string> expected;
  if (c.instanceSearch) {
    r = module.routine("WylKivGetZelkEntryInstance",
                       {Arg::u32(kGroup), Arg::u32(kType), Arg::u32(1), Arg::u32(module.out(viewBytes()))}, budget);
    expected.push_back("WylKivGetZelkEntryInstance " + hex(kGroup) + " " + hex(kType) + " 1\n");
  } else {
    r = module.routine("WylKivGetZelkEntry", {Arg::u32(kGroup), Arg::u32(kType), Arg::u32(module.out(4)),
                                              Arg::u32(module.out(listBytes())), Arg::u32(module.out(wordSize()))},
                       budget);
  }
  EXPECT_EQ(r.outcome, Outcome::PortWriteBudget) << r.fault;
  std::vector<std::string> collect = collectLines(f, in, kGroup, kType);
  expected.insert(expected.end(), collect.begin(), collect.end());
  append(expected, f, in, c.traced, c.tail);
  EXPECT_EQ(module.texts(), expected);

  const auto& ports = module.machine().portWrites();
  ASSERT_EQ(ports.size(), budget.portWrites);
  EXPECT_EQ(ports[0].port, 0xE0);
  EXPECT_EQ(ports[0].width, 2u);
  EXPECT_EQ(ports[0].value, 0xDEADu);
  EXPECT_EQ(ports[1].port, 0x80);
  EXPECT_EQ(ports[1].width, 4u);
  EXPECT_EQ(ports[1].value, c.code);
  for (size_t i = 2; i < ports.size(); ++i) {
    EXPECT_EQ(ports[i].port, 0x80) << i;
    EXPECT_EQ(ports[i].width, 4u) << i;
    EXPECT_EQ(ports[i].value, c.scroll[(i - 2) % 6]) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    EntrySearchFatal, Halts,
    testing::Values(
        HaltCase{"DuplicateInstance", duplicated, true, {0, 1, 2}, {total(3)}, ZELK_FATAL_DUPLICATE_INSTANCE,
                 {0x410000DE, 0x0000DEAD, 0x00DEAD20, 0xDEAD2032, 0xAD203202, 0x20320241}},
        HaltCase{"VersionUnsupported", [] { return Fixture{Block().version(4).add(general(0))}; }, false, {},
                 {kVersion}, ZELK_FATAL_VERSION_UNSUPPORTED,
                 {0x610000DE, 0x0000DEAD, 0x00DEAD20, 0xDEAD2032, 0xAD203201, 0x20320161}},
        HaltCase{"ZeroSizeEntry", [] { return Fixture{Block().add(general(0).typeSize(0)).add(general(1))}; }, false,
                 {0}, {}, ZELK_FATAL_ZERO_SIZE_ENTRY,
                 {0x770000DE, 0x0000DEAD, 0x00DEAD20, 0xDEAD2032, 0xAD203201, 0x20320177}}),
    CaseName());

}  // namespace
}  // namespace zelktest
