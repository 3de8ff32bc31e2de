// GetKeyedRecord (member 13) and CopyKeyedRecordData (member 21) on the real
// image, and the memory move the copy relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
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

constexpr uint32_t kInstance = 5;
constexpr uint32_t kGroup = 1, kType = 0x11;
constexpr uint32_t kRecordSize = 0x40C;
constexpr uint32_t kRecords = 0x34;  // entry offset of record 0
constexpr uint32_t kData = 0x400;
constexpr uint8_t kPreset = 0xAA;
constexpr uint32_t kGarbage = 0xDEADBE00;  // upper bytes of every UINT8 key slot
constexpr uint64_t kRecordScan = 0x0004000000000000ULL;
constexpr uint64_t kDefault = 0x0000000080000000ULL;
constexpr uint32_t kBufferCapacity = 0x1000;

// The data of a record: byte i holds seed + i, so a copy that starts one
// byte off, or from another record, does not match.
Bytes recordData(uint8_t seed) {
  Bytes data(kData);
  for (uint32_t i = 0; i < kData; ++i) data[i] = static_cast<uint8_t>(seed + i);
  return data;
}

struct RecordLayout {
  uint32_t index;
  uint8_t present, key0, key1, key2;
  uint8_t seed;
};

// Lays out record `r.index` as `r` describes it. Its uninterpreted bytes are
// non-zero, so that a Present or key byte read from the wrong place shows.
void putRecord(Entry& set, const RecordLayout& r) {
  zelkformat::setKeyedRecord(set, r.index, r.present, r.key0, r.key1, r.key2, 0);
  uint32_t at = kRecords + r.index * kRecordSize;
  set.u8(at + 0, 0xEE).fill(at + 2, 6, 0xEE).u8(at + 11, 0xEE);
  set.put(at + 0x0C, recordData(r.seed));
}

Entry keyedSet(uint32_t records, const std::vector<RecordLayout>& layouts, uint32_t instance = kInstance) {
  Entry set = zelkformat::keyedRecordSet(instance, records);
  for (const RecordLayout& r : layouts) putRecord(set, r);
  return set;
}

struct Copy {
  CallResult call;
  uint32_t buffer;
};

Copy copyData(Module& module, std::array<uint8_t, 3> keys, uint32_t bufferSize) {
  uint32_t buffer = module.out(kBufferCapacity, kPreset);
  CallResult r = module.member(kCopyKeyedRecordData,
                               {Arg::u32(kInstance), Arg::u8(keys[0], kGarbage), Arg::u8(keys[1], kGarbage),
                                Arg::u8(keys[2], kGarbage), Arg::u32(bufferSize), Arg::u32(buffer)});
  return {r, buffer};
}

// The buffer holds `written` bytes of the record data of `seed`, and the
// preset after them.
void expectBuffer(const Machine& m, uint32_t buffer, uint8_t seed, uint32_t written) {
  Bytes expected(kBufferCapacity, kPreset);
  Bytes data = recordData(seed);
  std::copy(data.begin(), data.begin() + written, expected.begin());
  Bytes actual = m.read(buffer, kBufferCapacity);
  EXPECT_EQ(actual, expected) << "first difference at "
                              << (std::mismatch(actual.begin(), actual.end(), expected.begin()).first - actual.begin());
}

void expectUntouched(const Machine& m, uint32_t buffer) {
  EXPECT_EQ(m.read(buffer, kBufferCapacity), Bytes(kBufferCapacity, kPreset));
}

// The search's texts, then the record-scan line with its own filter.
void expectScanTrace(const Module& module, uint32_t entry, const std::string& scan) {
  std::vector<std::string> texts = searchTrace(module, kGroup, kType, kInstance, {entry}, entry);
  texts.push_back(scan);
  EXPECT_EQ(module.texts(), texts);
  const auto& traces = module.machine().traces();
  ASSERT_FALSE(traces.empty());
  for (size_t i = 0; i + 1 < traces.size(); ++i) EXPECT_EQ(traces[i].filter, kDefault) << traces[i].text;
  EXPECT_EQ(traces.back().filter, kRecordScan);
  EXPECT_EQ(traces.back().format, "%x %x %x\n");
}

// ---- GetKeyedRecord --------------------------------------------------------

struct IndexCase {
  const char* name;
  uint32_t index;
  uint32_t offset;  // of the record from the entry
};


class GetKeyedRecord : public testing::TestWithParam<IndexCase> {};

TEST_P(GetKeyedRecord, HandsOutTheRecordInPlace) {
  const IndexCase& c = GetParam();
  Module module;
  Block block;
  block.add(keyedSet(1, {}, 0)).add(keyedSet(9, {}));  // instance 0 first, then the one asked for
  uint32_t base = module.useBlock(block);
  uint32_t other = base + block.offsetOf(0), entry = base + block.offsetOf(1);
  uint32_t record = module.out(wordSize(), kPreset), size = module.out(4, kPreset);

  CallResult r = module.member(kGetKeyedRecord,
                               {Arg::u32(kInstance), Arg::u32(c.index), Arg::u32(record), Arg::u32(size)});
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(module.machine().readWord(record), entry + c.offset);
  EXPECT_EQ(module.machine().read32(size), kRecordSize);
  EXPECT_EQ(module.texts(), searchTrace(module, kGroup, kType, kInstance, {other, entry}, entry));
}

INSTANTIATE_TEST_SUITE_P(KeyedRecord, GetKeyedRecord,
                         testing::Values(IndexCase{"Index0", 0, 0x34}, IndexCase{"Index4", 4, 0x1064},
                                         IndexCase{"Index8", 8, 0x2094}),
                         CaseName());

// A record is handed out only when the entry's span (min(TypeSize, block end
// - entry)) holds all of it.
struct RecordSpanCase {
  const char* name;
  uint32_t length;    // bytes of the entry in the block
  uint32_t typeSize;  // its header's TypeSize
  bool last;          // the last entry of a block that ends at a page
  uint32_t index;
  EFI_STATUS status;
};


const RecordSpanCase kRecordSpans[] = {
    {"ThreeRecordsIndex2", 0xC58, 0xC58, false, 2, EFI_SUCCESS},
    {"ThreeRecordsIndex3", 0xC58, 0xC58, false, 3, EFI_NOT_FOUND},
    {"OneByteShortIndex1", 0xC57, 0xC57, false, 1, EFI_SUCCESS},
    {"OneByteShortIndex2", 0xC57, 0xC57, false, 2, EFI_NOT_FOUND},
    {"NoRecordIndex0", 0x34, 0x34, false, 0, EFI_NOT_FOUND},
    // TypeSize claims nine records; the block ends after three.
    {"PastBlockEndIndex2", 0xC58, 0x24A0, true, 2, EFI_SUCCESS},
    {"PastBlockEndIndex3", 0xC58, 0x24A0, true, 3, EFI_NOT_FOUND},
    {"PastBlockEndIndex8", 0xC58, 0x24A0, true, 8, EFI_NOT_FOUND},
};

class GetKeyedRecordSpan : public testing::TestWithParam<RecordSpanCase> {};

TEST_P(GetKeyedRecordSpan, RecordMustLieWhollyInside) {
  const RecordSpanCase& c = GetParam();
  Module module;
  Entry set = truncatedEntry(keyedSet(3, {}), c.length).typeSize(c.typeSize);
  Block block;
  uint32_t base;
  size_t at;
  if (c.last) {
    block.add(fillerEntry(0x40)).add(set);
    base = module.useBlockEndingAtPage(block);
    at = 1;
  } else {
    block.add(set).add(fillerEntry(0x2000));  // bytes a record past the span would cover
    base = module.useBlock(block);
    at = 0;
  }
  uint32_t entry = base + block.offsetOf(at);
  uint32_t record = module.out(wordSize(), kPreset), size = module.out(4, kPreset);

  CallResult r = module.member(kGetKeyedRecord,
                               {Arg::u32(kInstance), Arg::u32(c.index), Arg::u32(record), Arg::u32(size)});
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.status, c.status);
  if (c.status == EFI_SUCCESS) {
    EXPECT_EQ(module.machine().readWord(record), entry + kRecords + c.index * kRecordSize);
    EXPECT_EQ(module.machine().read32(size), kRecordSize);
  } else {
    EXPECT_EQ(module.machine().readWord(record), presetWord());
    EXPECT_EQ(module.machine().read32(size), 0xAAAAAAAAu);
  }
  EXPECT_EQ(module.texts(), searchTrace(module, kGroup, kType, kInstance, {entry}, entry));
}

INSTANTIATE_TEST_SUITE_P(KeyedRecord, GetKeyedRecordSpan, testing::ValuesIn(kRecordSpans),
                         CaseName());

// ---- CopyKeyedRecordData: matching and the buffer --------------------------

struct CopyCase {
  const char* name;
  uint32_t records;
  std::vector<RecordLayout> layouts;
  std::array<uint8_t, 3> keys;
  uint32_t bufferSize;
  EFI_STATUS status;
  uint8_t seed;      // of the data expected in the buffer
  uint32_t written;  // bytes of it
};


const CopyCase kCopies[] = {
    {"ThreeKeysMatch", 3, {{1, 1, 0x11, 0x22, 0x33, 0x40}}, {0x11, 0x22, 0x33}, 0x400, EFI_SUCCESS, 0x40, 0x400},
    {"KeysOfZero", 2, {{1, 1, 0x00, 0x00, 0x00, 0x40}}, {0x00, 0x00, 0x00}, 0x400, EFI_SUCCESS, 0x40, 0x400},
    {"TwoOfThreeKeysDoNotMatch",
     4,
     {{0, 1, 0x11, 0x22, 0x34, 0x40}, {1, 1, 0x11, 0x23, 0x33, 0x41}, {2, 1, 0x12, 0x22, 0x33, 0x42},
      {3, 1, 0x33, 0x22, 0x11, 0x43}},
     {0x11, 0x22, 0x33},
     0x400,
     EFI_NOT_FOUND,
     0,
     0},
    {"AbsentRecordPassedOver", 2, {{0, 0, 0x11, 0x22, 0x33, 0x40}}, {0x11, 0x22, 0x33}, 0x400, EFI_NOT_FOUND, 0, 0},
    {"AbsentRecordDoesNotReplaceAMatch",
     3,
     {{0, 1, 0x11, 0x22, 0x33, 0x40}, {2, 0, 0x11, 0x22, 0x33, 0x60}},
     {0x11, 0x22, 0x33},
     0x400,
     EFI_SUCCESS,
     0x40,
     0x400},
    {"AnyNonZeroPresentByte", 1, {{0, 0x80, 0x11, 0x22, 0x33, 0x50}}, {0x11, 0x22, 0x33}, 0x400, EFI_SUCCESS, 0x50,
     0x400},
    {"HighestOfRecords1And4Wins",
     6,
     {{1, 1, 0x11, 0x22, 0x33, 0x41}, {2, 1, 0x11, 0x22, 0x34, 0x42}, {4, 1, 0x11, 0x22, 0x33, 0x44},
      {5, 1, 0x11, 0x22, 0x32, 0x45}},
     {0x11, 0x22, 0x33},
     0x400,
     EFI_SUCCESS,
     0x44,
     0x400},
    {"BufferSize1000WritesExactly400", 2, {{1, 1, 0x11, 0x22, 0x33, 0x40}}, {0x11, 0x22, 0x33}, 0x1000, EFI_SUCCESS,
     0x40, 0x400},
    {"BufferSize401WritesExactly400", 2, {{1, 1, 0x11, 0x22, 0x33, 0x40}}, {0x11, 0x22, 0x33}, 0x401, EFI_SUCCESS,
     0x40, 0x400},
    {"BufferSize3FFWrites3FF", 2, {{1, 1, 0x11, 0x22, 0x33, 0x40}}, {0x11, 0x22, 0x33}, 0x3FF, EFI_SUCCESS, 0x40,
     0x3FF},
    {"BufferSize10Writes16", 2, {{1, 1, 0x11, 0x22, 0x33, 0x40}}, {0x11, 0x22, 0x33}, 0x10, EFI_SUCCESS, 0x40, 0x10},
    {"BufferSize0WritesNothingYetSucceeds", 2, {{1, 1, 0x11, 0x22, 0x33, 0x40}}, {0x11, 0x22, 0x33}, 0, EFI_SUCCESS,
     0x40, 0},
    {"BufferSizeAllOnesWritesExactly400", 2, {{1, 1, 0x11, 0x22, 0x33, 0x40}}, {0x11, 0x22, 0x33}, 0xFFFFFFFF,
     EFI_SUCCESS, 0x40, 0x400},
};

class CopyKeyedRecordData : public testing::TestWithParam<CopyCase> {};

TEST_P(CopyKeyedRecordData, CopiesTheDataOfTheLastPresentMatch) {
  const CopyCase& c = GetParam();
  Module module;
  Block block;
  block.add(keyedSet(c.records, c.layouts));
  uint32_t entry = module.useBlock(block) + block.offsetOf(0);

  Copy copy = copyData(module, c.keys, c.bufferSize);
  ASSERT_TRUE(copy.call.returned()) << copy.call.fault;
  EXPECT_EQ(copy.call.status, c.status);
  expectBuffer(module.machine(), copy.buffer, c.seed, c.written);
  expectScanTrace(module, entry, hex(kRecords + c.records * kRecordSize) + " 34 40c\n");
}

INSTANTIATE_TEST_SUITE_P(KeyedRecord, CopyKeyedRecordData, testing::ValuesIn(kCopies),
                         CaseName());

// ---- CopyKeyedRecordData: how many records the entry holds ------------------

struct CountCase {
  const char* name;
  uint32_t length;    // bytes of the entry in the block
  uint32_t typeSize;  // its header's TypeSize
  bool last;          // the last entry of a block that ends at a page
  std::vector<RecordLayout> layouts;  // laid out in a two-record set, then cut to `length`
  const char* scan;
  EFI_STATUS status;
  uint8_t seed;
};


constexpr RecordLayout kMatch0 = {0, 1, 0x11, 0x22, 0x33, 0x40};
constexpr RecordLayout kMatch1 = {1, 1, 0x11, 0x22, 0x33, 0x41};
constexpr RecordLayout kMiss0 = {0, 1, 0x11, 0x22, 0x30, 0x40};

const CountCase kCounts[] = {
    {"TypeSize30HoldsNoRecord", 0x30, 0x30, false, {}, "30 34 40c\n", EFI_NOT_FOUND, 0},
    {"TypeSize34HoldsNoRecord", 0x34, 0x34, false, {}, "34 34 40c\n", EFI_NOT_FOUND, 0},
    // Present and keys of record 0 lie inside; its data lacks one byte.
    {"TypeSize43FOneByteShort", 0x43F, 0x43F, false, {kMatch0}, "43f 34 40c\n", EFI_NOT_FOUND, 0},
    {"TypeSize440OneRecord", 0x440, 0x440, false, {kMatch0}, "440 34 40c\n", EFI_SUCCESS, 0x40},
    {"TypeSize84BCountsOneRecord", 0x84B, 0x84B, false, {kMiss0, kMatch1}, "84b 34 40c\n", EFI_NOT_FOUND, 0},
    {"TypeSize84CCountsTwoRecords", 0x84C, 0x84C, false, {kMiss0, kMatch1}, "84c 34 40c\n", EFI_SUCCESS, 0x41},
    // TypeSize claims two records; the block ends inside the second, whose
    // Present and keys it still holds.
    {"PastBlockEndCountsOnlyWholeRecords", 0x440 + 0x20, 0x84C, true, {kMatch0, kMatch1}, "84c 34 40c\n",
     EFI_SUCCESS, 0x40},
    {"PastBlockEndWholeRecordAtTheEnd", 0x84C, 0x2000, true, {kMiss0, kMatch1}, "2000 34 40c\n", EFI_SUCCESS, 0x41},
};

class RecordCount : public testing::TestWithParam<CountCase> {};

TEST_P(RecordCount, OnlyWholeRecordsInsideTheSpanAreExamined) {
  const CountCase& c = GetParam();
  Module module;
  Entry set = truncatedEntry(keyedSet(2, c.layouts), c.length).typeSize(c.typeSize);
  Block block;
  uint32_t base;
  size_t at;
  if (c.last) {
    block.add(fillerEntry(0x40)).add(set);
    base = module.useBlockEndingAtPage(block);
    at = 1;
  } else {
    block.add(set).add(fillerEntry(0x1000));  // readable bytes where a record past the span would lie
    base = module.useBlock(block);
    at = 0;
  }
  uint32_t entry = base + block.offsetOf(at);

  Copy copy = copyData(module, {0x11, 0x22, 0x33}, 0x400);
  ASSERT_TRUE(copy.call.returned()) << copy.call.fault;
  EXPECT_EQ(copy.call.status, c.status);
  if (c.status == EFI_SUCCESS) {
    expectBuffer(module.machine(), copy.buffer, c.seed, 0x400);
  } else {
    expectUntouched(module.machine(), copy.buffer);
  }
  expectScanTrace(module, entry, c.scan);
}

INSTANTIATE_TEST_SUITE_P(KeyedRecord, RecordCount, testing::ValuesIn(kCounts),
                         CaseName());

TEST(KeyedRecord, ThreeHundredRecordsOnlyTheLastMatches) {
  Module module;
  std::vector<RecordLayout> layouts;
  for (uint32_t i = 0; i < 299; ++i) {
    layouts.push_back({i, 1, 0x11, 0x22, 0x34, static_cast<uint8_t>(i % 0x80)});  // one key byte off
  }
  layouts.push_back({299, 1, 0x11, 0x22, 0x33, 0x99});
  Block block;
  block.add(keyedSet(300, layouts));
  // Record 299 ends at the block's last byte.
  uint32_t entry = module.useBlockEndingAtPage(block) + block.offsetOf(0);

  Copy copy = copyData(module, {0x11, 0x22, 0x33}, 0x400);
  ASSERT_TRUE(copy.call.returned()) << copy.call.fault;
  EXPECT_EQ(copy.call.status, EFI_SUCCESS);
  expectBuffer(module.machine(), copy.buffer, 0x99, 0x400);
  expectScanTrace(module, entry, "4be44 34 40c\n");
}

// ---- both members when the search fails ------------------------------------

struct KeyedFailureCase {
  const char* name;
  unsigned position;
  uint32_t index;  // GetKeyedRecord's Index
};


const KeyedFailureCase kKeyedMembers[] = {
    {"GetKeyedRecordIndex0", kGetKeyedRecord, 0},
    {"GetKeyedRecordIndex8", kGetKeyedRecord, 8},
    {"CopyKeyedRecordData", kCopyKeyedRecordData, 0},
};

class KeyedMemberFailure : public testing::TestWithParam<std::tuple<KeyedFailureCase, FailureCase>> {};

// The status is passed on, no output is written and the copy traces no scan.
TEST_P(KeyedMemberFailure, PassesTheStatusOnAndLeavesTheOutputs) {
  const auto& [c, failure] = GetParam();
  Module module;
  // A set whose record 0 carries the keys the copy asks for.
  FailureFixture f = failureFixture(failure.kind, keyedSet(1, {{0, 1, 1, 2, 3, 0x10}}), kInstance + 1);
  std::vector<std::string> search = useFailure(module, failure.kind, f, kGroup, kType, kInstance);
  CallResult r;
  if (c.position == kCopyKeyedRecordData) {
    Copy copy = copyData(module, {1, 2, 3}, 0x400);
    r = copy.call;
    expectUntouched(module.machine(), copy.buffer);
  } else {
    uint32_t record = module.out(wordSize(), kPreset), size = module.out(4, kPreset);
    r = module.member(kGetKeyedRecord, {Arg::u32(kInstance), Arg::u32(c.index), Arg::u32(record), Arg::u32(size)});
    EXPECT_EQ(module.machine().readWord(record), presetWord());
    EXPECT_EQ(module.machine().read32(size), 0xAAAAAAAAu);
  }
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.status, failure.searchStatus);
  EXPECT_EQ(module.texts(), search);
  expectFailurePorts(module.machine(), failure.kind);
}

INSTANTIATE_TEST_SUITE_P(KeyedRecord, KeyedMemberFailure,
                         testing::Combine(testing::ValuesIn(kKeyedMembers), testing::ValuesIn(kFailures)),
                         [](const testing::TestParamInfo<std::tuple<KeyedFailureCase, FailureCase>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// ---- a buffer that is the matching record's own data -----------------------
//
// The block is mapped read-only: any write into it, even of a byte onto
// itself, fails the run. The copy is skipped, whatever BufferSize says.

struct OwnDataCase {
  const char* name;
  uint32_t bufferSize;
};


class CopyOntoTheRecordsOwnData : public testing::TestWithParam<OwnDataCase> {};

TEST_P(CopyOntoTheRecordsOwnData, WritesNothingIntoTheBlock) {
  const OwnDataCase& c = GetParam();
  Module module;
  Block block;
  block.add(keyedSet(1, {{0, 1, 0x01, 0x02, 0x03, 0x40}}));
  uint32_t entry = module.useBlock(block) + block.offsetOf(0);
  uint32_t data = entry + kRecords + 0x0C;

  CallResult r = module.member(kCopyKeyedRecordData,
                               {Arg::u32(kInstance), Arg::u8(0x01, kGarbage), Arg::u8(0x02, kGarbage),
                                Arg::u8(0x03, kGarbage), Arg::u32(c.bufferSize), Arg::u32(data)});
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(module.machine().read(data, kData), recordData(0x40));
  expectScanTrace(module, entry, hex(kRecords + kRecordSize) + " 34 40c\n");
}

INSTANTIATE_TEST_SUITE_P(KeyedRecord, CopyOntoTheRecordsOwnData,
                         testing::Values(OwnDataCase{"BufferSize400", 0x400}, OwnDataCase{"BufferSize1", 1},
                                         OwnDataCase{"BufferSize10", 0x10}, OwnDataCase{"BufferSize0", 0},
                                         OwnDataCase{"BufferSizeAllOnes", 0xFFFFFFFF}),
                         CaseName());

// ---- the memory move under the copy ----------------------------------------
//
// The image's CopyMem called by name on a zone of 0x80 bytes: in scratch
// memory between guards, or for a destination that is the source itself, in
// read-only memory, where a single byte written onto itself fails the run.
// Upwards it moves a word (4 bytes on IA-32, 8 on X64) at a time and then
// the bytes left: the lengths below take whole words, a word and a tail,
// less than a word, at unaligned addresses and up to the zone's last byte.

struct MoveCase {
  const char* name;
  uint32_t destination, source;  // offsets in the zone
  uint32_t length;
  bool readOnly = false;
};


const MoveCase kMoves[] = {
    {"OverlapDestinationAbove", 0x13, 0x10, 0x20},
    {"OverlapDestinationOneAbove", 0x11, 0x10, 0x40},
    {"OverlapDestinationBelow", 0x10, 0x13, 0x20},
    {"OverlapDestinationOneBelow", 0x10, 0x11, 0x40},
    {"Disjoint", 0x40, 0x00, 0x20},
    {"DisjointUnalignedWithATail", 0x41, 0x03, 0x1D},
    {"SevenBytes", 0x30, 0x05, 7},
    {"ThreeBytes", 0x30, 0x05, 3},
    {"EndingAtTheZonesLastByte", 0x80 - 0x1D, 0x00, 0x1D},
    {"OverlapDestinationBelowByLessThanAWordWithATail", 0x10, 0x12, 0x2F},
    {"OverlapDestinationAboveByLessThanAWordWithATail", 0x12, 0x10, 0x2F},
    {"SameAddress", 0x10, 0x10, 0x20},
    {"ZeroLength", 0x20, 0x10, 0},
    // Nothing is written, and nothing read, at every length: one byte, the
    // whole zone, and a length that would run far past the mapped page.
    {"SameAddressOneByteReadOnly", 0x10, 0x10, 1, true},
    {"SameAddressWholeZoneReadOnly", 0x00, 0x00, 0x80, true},
    {"SameAddressAllOnesLengthReadOnly", 0x40, 0x40, 0xFFFFFFFF, true},
};

class CopyMem : public testing::TestWithParam<MoveCase> {};

TEST_P(CopyMem, DestinationReceivesTheBytesAsTheyWereBefore) {
  const MoveCase& c = GetParam();
  Module module;
  constexpr uint32_t kZone = 0x80;
  Bytes before(kZone);
  for (uint32_t i = 0; i < kZone; ++i) before[i] = static_cast<uint8_t>(0x81 + 3 * i);
  // The read-only zone is mapped as the block, which the harness checks
  // after the call.
  uint32_t zone = c.readOnly ? static_cast<uint32_t>(module.useBlockBytes(before)) : module.out(kZone, 0);
  if (!c.readOnly) module.machine().write(zone, before);

  CallResult r = module.routine("CopyMem", {Arg::pointer(zone + c.destination), Arg::pointer(zone + c.source),
                                            Arg::pointer(c.length)});
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.value32(), zone + c.destination);
  Bytes expected = before;
  if (c.destination != c.source) {
    std::memmove(expected.data() + c.destination, before.data() + c.source, c.length);
  }
  EXPECT_EQ(module.machine().read(zone, kZone), expected);
}

INSTANTIATE_TEST_SUITE_P(KeyedRecord, CopyMem, testing::ValuesIn(kMoves),
                         CaseName());

}  // namespace
}  // namespace zelktest
