// The info record lookup on the real image: LocateHobList, FindGuidExtensionHob,
// FindGuidHob and GetZelkInfo called by their names, on HOB lists built by
// the fixture builders. FindGuidExtensionHob, which shares the one HOB walk
// with FindGuidHob but which no code of the module calls, is called in the
// runtime image.
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "host/format/Builders.h"
#include "pei/pi/PiBase.h"
#include "pei/pi/PiHob.h"
#include "tests/module/RuntimeImage.h"
#include "tests/support/CaseName.h"
#include "tests/support/Harness.h"

namespace zelktest {
namespace {

using zelktest::PrintTo;  // cases print as their names
using zelkemu::PeiService;
using zelkformat::HobList;

constexpr uint32_t kGuidHobData = 0x18;    // the data of a GUID extension HOB starts here

// A GUID equal to the info HOB's name but for one byte.
EFI_GUID nearMiss(unsigned byte) {
  EFI_GUID g = ZelkInfoHobGuid;
  reinterpret_cast<uint8_t*>(&g)[byte] ^= 0x01;
  return g;
}

constexpr EFI_GUID kForeignGuid = {0x0C6D1F2E, 0x93AB, 0x4D17, {0x8E, 0x55, 0x21, 0x7A, 0xC4, 0x0B, 0x3F, 0x60}};

// A HOB list and where in it the record lies that GetZelkInfo must hand out
// (its offset from the start of the list), or nothing when the lookup fails.
struct HobFixture {
  Bytes bytes;
  std::optional<uint32_t> record;
};

HobFixture found(const HobList& hobs, size_t hob) { return {hobs.bytes(), hobs.offsetOf(hob) + kGuidHobData}; }
HobFixture refused(const HobList& hobs) { return {hobs.bytes(), std::nullopt}; }

// The X64 answer of a row bounded by the end of the 32-bit address space.
// On X64, 4 GiB bounds nothing: the walk reads the next header above it (the
// run stops at the unmapped byte there), or hands out the record that starts
// at 4 GiB.
struct X64Lookup {
  std::optional<uint64_t> record;  // nullopt: the walk reads on above 4 GiB
};
constexpr X64Lookup kX64ReadsAbove4GiB{std::nullopt};

struct LookupCase {
  const char* name;
  HobFixture (*make)();
  EFI_STATUS status;
  std::optional<uint32_t> hobBase = std::nullopt;   // where the list is mapped; the layout's default otherwise
  std::optional<uint32_t> getHobList = std::nullopt;  // status the GetHobList service answers with
  std::optional<X64Lookup> x64 = std::nullopt;        // the X64 answer where it differs
  // Whether GetHobList, answering a failure, still stores the list.
  zelkemu::ServiceWork getHobListWork = zelkemu::ServiceWork::UnlessFailing;
};

class GetZelkInfoLookup : public testing::TestWithParam<LookupCase> {};

TEST_P(GetZelkInfoLookup, HandsOutTheRecordOfTheFirstNamedHob) {
  const LookupCase& c = GetParam();
  if (onX64() && c.x64) {
    Module::Options options;
    options.layout.hobBase = c.hobBase.value_or(options.layout.hobBase);
    Module module(options);
    module.useHobListBytes(c.make().bytes);
    uint32_t out = module.out(wordSize());
    CallResult r = module.routine("GetZelkInfo", {Arg::u32(out)});
    if (c.x64->record) {
      ASSERT_TRUE(r.returned()) << r.fault;
      EXPECT_EQ(r.status, EFI_SUCCESS);
      EXPECT_EQ(module.machine().readWord(out), *c.x64->record);
    } else {
      EXPECT_TRUE(readPast4GiB(r)) << r.fault;
    }
    return;
  }
  Module::Options options;
  if (c.hobBase) options.layout.hobBase = *c.hobBase;
  Module module(options);
  HobFixture fixture = c.make();
  uint32_t hobs = module.useHobListBytes(fixture.bytes);
  if (c.getHobList) module.machine().setServiceStatus(PeiService::GetHobList, *c.getHobList, c.getHobListWork);

  uint32_t out = module.out(wordSize());
  CallResult r = module.routine("GetZelkInfo", {Arg::u32(out)});
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(module.machine().readWord(out), fixture.record ? hobs + *fixture.record : 0u);
  // The lookup neither traces nor reports.
  EXPECT_TRUE(module.texts().empty());
  EXPECT_TRUE(module.machine().portWrites().empty());
  EXPECT_EQ(module.machine().serviceCalls(PeiService::GetHobList), 1u);
}

// HOB types of the PI specification above the GUID extension HOB's 0x0004.
constexpr uint16_t kHobTypeFv = 0x0005;
constexpr uint16_t kHobTypeCpu = 0x0006;
constexpr uint16_t kHobTypeMemoryPool = 0x0007;
constexpr uint16_t kHobTypeUnused = 0xFFFE;

// Two info HOBs, the first retyped to `Type`: it holds the info GUID where a
// GUID extension HOB has its Name, but only the second is a GUID extension HOB.
template <uint16_t Type>
HobFixture infoGuidInAHobOfType() {
  HobList hobs;
  hobs.info(1, 0x400, 0x00200000).info(1, 0x800, 0x00300000).end();
  Bytes bytes = hobs.bytes();
  zelkformat::putLe(bytes, hobs.offsetOf(0) + offsetof(EFI_HOB_GENERIC_HEADER, HobType), Type, 2);
  return HobFixture{bytes, hobs.offsetOf(1) + kGuidHobData};
}

HobList standardList() {
  HobList h;
  h.generic(EFI_HOB_TYPE_HANDOFF, 0x38).info(1, 0x400, 0x00200000).end();
  return h;
}

// A list filling 0xFFFF0000 up to 4 GiB: a handoff HOB, then a foreign GUID
// HOB whose HobLength is `declared` (shorter than its bytes). Where that length
// points, the bytes hold a GUID HOB header of length 0x18, as far as it fits
// below 4 GiB.
HobList topList(uint16_t declared) {
  constexpr uint32_t kFirst = 0x10;
  Bytes data(0x10000 - kFirst - sizeof(EFI_HOB_GUID_TYPE), 0);
  const size_t at = declared - sizeof(EFI_HOB_GUID_TYPE);
  const uint8_t header[] = {EFI_HOB_TYPE_GUID_EXTENSION & 0xFF, EFI_HOB_TYPE_GUID_EXTENSION >> 8,
                            sizeof(EFI_HOB_GUID_TYPE), 0};
  for (size_t i = 0; i < sizeof header && at + i < data.size(); ++i) data[at + i] = header[i];
  HobList hobs;
  hobs.generic(EFI_HOB_TYPE_HANDOFF, kFirst).guid(kForeignGuid, data, declared);
  EXPECT_EQ(hobs.bytes().size(), 0x10000u);
  return hobs;
}

INSTANTIATE_TEST_SUITE_P(
    InfoLookup, GetZelkInfoLookup,
    testing::Values(
        LookupCase{"EndOfListFirst", [] { return refused(HobList().end().info(1, 0x400, 0x00200000)); },
                   EFI_UNSUPPORTED},
        LookupCase{"RecordIsAtHobPlus0x18", [] { return found(standardList(), 1); }, EFI_SUCCESS},
        LookupCase{"InfoHobFirst", [] { return found(HobList().info(1, 0x400, 0x00200000).end(), 0); }, EFI_SUCCESS},
        // Lengths that no fixed HOB size would reach: only HobLength moves the walk.
        LookupCase{"OtherTypesSteppedOverByHobLength",
                   [] {
                     return found(HobList()
                                      .generic(EFI_HOB_TYPE_HANDOFF, 0x38)
                                      .generic(EFI_HOB_TYPE_MEMORY_ALLOCATION, 0x0C)
                                      .generic(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 0x1235)
                                      .generic(0x0006, 0x08)
                                      .info(1, 0x400, 0x00200000)
                                      .end(),
                                  4);
                   },
                   EFI_SUCCESS},
        LookupCase{"NameDifferingInTheLastByteIsPassedOver",
                   [] {
                     Bytes record = zelkformat::zelkInfo(1, 0x111, 0x00300000);
                     return found(HobList().guid(nearMiss(15), record).info(1, 0x400, 0x00200000).end(), 1);
                   },
                   EFI_SUCCESS},
        // Byte 6 is the low byte of Data3, byte 10 one of Data4's in the third word.
        LookupCase{"NameDifferingInData3IsPassedOver",
                   [] {
                     Bytes record = zelkformat::zelkInfo(1, 0x111, 0x00300000);
                     return found(HobList().guid(nearMiss(6), record).info(1, 0x400, 0x00200000).end(), 1);
                   },
                   EFI_SUCCESS},
        LookupCase{"NameDifferingInByte10IsPassedOver",
                   [] {
                     Bytes record = zelkformat::zelkInfo(1, 0x111, 0x00300000);
                     return found(HobList().guid(nearMiss(10), record).info(1, 0x400, 0x00200000).end(), 1);
                   },
                   EFI_SUCCESS},
        LookupCase{"NameDifferingInTheFirstByteIsPassedOver",
                   [] {
                     Bytes record = zelkformat::zelkInfo(1, 0x111, 0x00300000);
                     return found(HobList().guid(nearMiss(0), record).info(1, 0x400, 0x00200000).end(), 1);
                   },
                   EFI_SUCCESS},
        LookupCase{"ForeignGuidHobsPassedOver",
                   [] {
                     Bytes data(0x20, 0x11);
                     return found(HobList()
                                      .guid(kForeignGuid, data)
                                      .generic(EFI_HOB_TYPE_HANDOFF, 0x38)
                                      .guid(kForeignGuid, data)
                                      .info(1, 0x400, 0x00200000)
                                      .end(),
                                  3);
                   },
                   EFI_SUCCESS},
        LookupCase{"NamedHobOnlyAfterTheEndIsNotFound",
                   [] { return refused(HobList().generic(EFI_HOB_TYPE_HANDOFF, 0x38).end().info(1, 0x400, 0)); },
                   EFI_UNSUPPORTED},
        LookupCase{"NoNamedHob", [] { return refused(HobList().generic(EFI_HOB_TYPE_HANDOFF, 0x38).end()); },
                   EFI_UNSUPPORTED},
        LookupCase{"TwoNamedHobsGiveTheFirst",
                   [] {
                     return found(HobList()
                                      .generic(EFI_HOB_TYPE_HANDOFF, 0x38)
                                      .info(1, 0x400, 0x00200000)
                                      .info(1, 0x800, 0x00300000)
                                      .end(),
                                  1);
                   },
                   EFI_SUCCESS},
        // The lookup does not judge the record.
        LookupCase{"SupportedZeroIsStillHandedOut",
                   [] { return found(HobList().generic(EFI_HOB_TYPE_HANDOFF, 0x38).info(0, 0, 0).end(), 1); },
                   EFI_SUCCESS},
        // A HOB of another type, below or above 0x0004, holding the info GUID
        // where a GUID HOB has its Name is not a GUID extension HOB.
        LookupCase{"InfoGuidInAHobOfAnotherType", infoGuidInAHobOfType<EFI_HOB_TYPE_MEMORY_ALLOCATION>, EFI_SUCCESS},
        LookupCase{"InfoGuidInAFvHob", infoGuidInAHobOfType<kHobTypeFv>, EFI_SUCCESS},
        LookupCase{"InfoGuidInACpuHob", infoGuidInAHobOfType<kHobTypeCpu>, EFI_SUCCESS},
        LookupCase{"InfoGuidInAMemoryPoolHob", infoGuidInAHobOfType<kHobTypeMemoryPool>, EFI_SUCCESS},
        LookupCase{"InfoGuidInAnUnusedHob", infoGuidInAHobOfType<kHobTypeUnused>, EFI_SUCCESS},
        LookupCase{"GetHobListFails", [] { return refused(standardList()); }, EFI_UNSUPPORTED, std::nullopt,
                   0x80000006u},
        // A failing GetHobList is not trusted, even when it has stored a list.
        LookupCase{"GetHobListFailsAfterStoringTheList", [] { return refused(standardList()); }, EFI_UNSUPPORTED,
                   std::nullopt, 0x80000006u, std::nullopt, zelkemu::ServiceWork::Always},

        // ---- HOBs that would stop or derail the walk ----
        LookupCase{"HobLength0EndsTheWalk",
                   [] { return refused(HobList().header(EFI_HOB_TYPE_HANDOFF, 0).info(1, 0x400, 0x00200000).end()); },
                   EFI_UNSUPPORTED},
        LookupCase{"HobLength4EndsTheWalk",
                   [] { return refused(HobList().header(EFI_HOB_TYPE_HANDOFF, 4).info(1, 0x400, 0x00200000).end()); },
                   EFI_UNSUPPORTED},
        LookupCase{"HobLength7EndsTheWalk",
                   [] { return refused(HobList().header(EFI_HOB_TYPE_HANDOFF, 7).info(1, 0x400, 0x00200000).end()); },
                   EFI_UNSUPPORTED},
        LookupCase{"GuidHobLength0EndsTheWalk",
                   [] {
                     return refused(
                         HobList().header(EFI_HOB_TYPE_GUID_EXTENSION, 0).info(1, 0x400, 0x00200000).end());
                   },
                   EFI_UNSUPPORTED},
        LookupCase{"GuidHobLength4EndsTheWalk",
                   [] {
                     return refused(
                         HobList().header(EFI_HOB_TYPE_GUID_EXTENSION, 4).info(1, 0x400, 0x00200000).end());
                   },
                   EFI_UNSUPPORTED},
        LookupCase{"HobLength8IsAWholeHob",
                   [] { return found(HobList().header(EFI_HOB_TYPE_HANDOFF, 8).info(1, 0x400, 0x00200000).end(), 1); },
                   EFI_SUCCESS},
        // A GUID HOB of HobLength 0x10 whose bytes go on with the info GUID: its
        // Name does not lie inside it, so it is not the info HOB. The walk goes
        // on at +0x10, where the last eight bytes of that GUID read as a HOB
        // header (type 0x13BD, length 0xB8D0); a filler HOB makes the list meet
        // that header's successor, the real info HOB.
        LookupCase{"GuidHobShorterThanItsNameIsSteppedOverUnmatched",
                   [] {
                     const uint16_t hop =
                         static_cast<uint16_t>(ZelkInfoHobGuid.Data4[2] | ZelkInfoHobGuid.Data4[3] << 8);
                     Bytes record = zelkformat::zelkInfo(1, 0x111, 0x00300000);
                     HobList hobs;
                     hobs.guid(ZelkInfoHobGuid, record, 0x10);
                     const uint32_t firstHob = 0x10 + hop;
                     hobs.generic(EFI_HOB_TYPE_MEMORY_ALLOCATION,
                                  static_cast<uint16_t>(firstHob - hobs.bytes().size()));
                     hobs.info(1, 0x400, 0x00200000).end();
                     EXPECT_EQ(hobs.offsetOf(2), firstHob);
                     return found(hobs, 2);
                   },
                   EFI_SUCCESS},
        // The first named HOB decides, even when it is too short for the record.
        LookupCase{"FirstNamedHobTooShortForTheRecord",
                   [] {
                     Bytes part(15, 0x01);
                     return refused(HobList()
                                        .generic(EFI_HOB_TYPE_HANDOFF, 0x38)
                                        .guid(ZelkInfoHobGuid, part)
                                        .info(1, 0x400, 0x00200000)
                                        .end());
                   },
                   EFI_UNSUPPORTED},
        LookupCase{"NamedHobWithoutData",
                   [] {
                     return refused(
                         HobList().guid(ZelkInfoHobGuid, Bytes{}).info(1, 0x400, 0x00200000).end());
                   },
                   EFI_UNSUPPORTED},
        LookupCase{"NamedHobJustLongEnough",
                   [] {
                     Bytes record = zelkformat::zelkInfo(1, 0x400, 0x00200000);
                     return found(HobList().guid(ZelkInfoHobGuid, record, 0x28).end(), 0);
                   },
                   EFI_SUCCESS},

        // ---- a list reaching the top of the address space ----
        LookupCase{"InfoHobEndingAt4GiB",
                   [] {
                     HobList hobs;
                     hobs.generic(EFI_HOB_TYPE_HANDOFF, 0x10000 - 0x28).info(1, 0x400, 0x00200000);
                     EXPECT_EQ(hobs.bytes().size(), 0x10000u);
                     return found(hobs, 1);
                   },
                   EFI_SUCCESS, 0xFFFF0000u},
        // The successor the second HOB's HobLength points at would begin in the
        // last bytes below 4 GiB, where they read as a GUID HOB header.
        LookupCase{"SuccessorHeaderWouldPass4GiB", [] { return refused(topList(0xFFEC)); }, EFI_UNSUPPORTED,
                   0xFFFF0000u, std::nullopt, kX64ReadsAbove4GiB},
        LookupCase{"SuccessorHeaderOneBytePast4GiB", [] { return refused(topList(0xFFE9)); }, EFI_UNSUPPORTED,
                   0xFFFF0000u, std::nullopt, kX64ReadsAbove4GiB},
        // A GUID HOB whose header ends at 4 GiB: its Name would lie beyond.
        LookupCase{"GuidHobHeaderEndingAt4GiB",
                   [] {
                     return refused(
                         HobList().generic(EFI_HOB_TYPE_HANDOFF, 0xFFF8).header(EFI_HOB_TYPE_GUID_EXTENSION, 8));
                   },
                   EFI_UNSUPPORTED, 0xFFFF0000u, std::nullopt, kX64ReadsAbove4GiB},
        // A GUID HOB whose header ends at 4 GiB and whose HobLength claims a Name beyond.
        LookupCase{"GuidHobNamePast4GiB",
                   [] {
                     return refused(HobList()
                                        .generic(EFI_HOB_TYPE_HANDOFF, 0xFFF8)
                                        .header(EFI_HOB_TYPE_GUID_EXTENSION, sizeof(EFI_HOB_GUID_TYPE)));
                   },
                   EFI_UNSUPPORTED, 0xFFFF0000u, std::nullopt, kX64ReadsAbove4GiB},
        // A named HOB whose Name ends at 4 GiB: the record it claims would lie beyond.
        LookupCase{"InfoRecordPast4GiB",
                   [] {
                     Bytes record = zelkformat::zelkInfo(1, 0x400, 0x00200000);
                     HobList hobs;
                     hobs.generic(EFI_HOB_TYPE_HANDOFF, 0x10000 - sizeof(EFI_HOB_GUID_TYPE))
                         .guid(ZelkInfoHobGuid, {}, static_cast<uint16_t>(sizeof(EFI_HOB_GUID_TYPE) + record.size()));
                     return refused(hobs);
                   },
                   EFI_UNSUPPORTED, 0xFFFF0000u, std::nullopt, X64Lookup{uint64_t{1} << 32}}),
    CaseName());

TEST(InfoLookup, PointerIsClearedEvenWhenPresetToGarbage) {
  Module module;
  module.useHobList(HobList().generic(EFI_HOB_TYPE_HANDOFF, 0x38).end());
  for (uint8_t preset : {uint8_t{0xAA}, uint8_t{0xFF}, uint8_t{0x01}}) {
    uint32_t out = module.out(wordSize(), preset);
    CallResult r = module.routine("GetZelkInfo", {Arg::u32(out)});
    ASSERT_TRUE(r.returned()) << r.fault;
    EXPECT_EQ(r.status, EFI_UNSUPPORTED);
    EXPECT_EQ(module.machine().readWord(out), 0u) << "preset " << int(preset);
  }
}

TEST(InfoLookup, NothingIsCachedBetweenCalls) {
  Module module;
  uint32_t hobs = module.useHobList(standardList());
  uint32_t out = module.out(wordSize());
  ASSERT_TRUE(module.routine("GetZelkInfo", {Arg::u32(out)}).returned());
  EXPECT_EQ(module.machine().readWord(out), hobs + 0x38 + kGuidHobData);

  // A new list with the record elsewhere is read at the next call.
  HobList moved;
  moved.generic(EFI_HOB_TYPE_HANDOFF, 0x38).generic(EFI_HOB_TYPE_MEMORY_ALLOCATION, 0x30).info(1, 0x400, 0).end();
  module.useHobList(moved);
  CallResult r = module.routine("GetZelkInfo", {Arg::u32(out)});
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(module.machine().readWord(out), hobs + moved.offsetOf(2) + kGuidHobData);
  EXPECT_EQ(module.machine().serviceCalls(PeiService::GetHobList), 1u);

  module.useHobList(HobList().end());
  r = module.routine("GetZelkInfo", {Arg::u32(out)});
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.status, EFI_UNSUPPORTED);
  EXPECT_EQ(module.machine().readWord(out), 0u);
}

TEST(InfoLookup, LocateHobListAnswersTheServicesList) {
  Module module;
  uint32_t hobs = module.useHobList(standardList());
  CallResult r = module.routine("LocateHobList", {});
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.value32(), hobs);
  EXPECT_EQ(module.machine().serviceCalls(PeiService::GetHobList), 1u);

  // A failure gives no list, whether or not the service stored one.
  for (zelkemu::ServiceWork work : {zelkemu::ServiceWork::UnlessFailing, zelkemu::ServiceWork::Always}) {
    module.machine().setServiceStatus(PeiService::GetHobList, 0x80000006u, work);
    r = module.routine("LocateHobList", {});
    ASSERT_TRUE(r.returned()) << r.fault;
    EXPECT_EQ(r.value32(), 0u);
    EXPECT_EQ(module.machine().serviceCalls(PeiService::GetHobList), 1u);
  }
}

// The walk routines from a given HOB of one list.
HobList mixedList() {
  Bytes data(0x10, 0x33);
  HobList h;
  h.generic(EFI_HOB_TYPE_HANDOFF, 0x38)             // 0
      .generic(EFI_HOB_TYPE_MEMORY_ALLOCATION, 0x30)  // 1
      .guid(kForeignGuid, data)                       // 2
      .info(1, 0x400, 0x00200000)                     // 3
      .generic(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 0x30)  // 4
      .info(0, 0x800, 0x00300000)                     // 5
      .end();                                         // 6
  return h;
}

// A HOB of exactly its 8-byte header before the GUID HOBs.
HobList eightByteHobFirst() {
  HobList h;
  h.header(EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_GENERIC_HEADER)).info(1, 0x400, 0x00200000).end();
  return h;
}

struct WalkCase {
  const char* name;
  bool byName;           // FindGuidHob (with `guid`) or FindGuidExtensionHob
  const EFI_GUID* guid;  // the name looked for
  size_t start;          // HOB the walk starts at
  std::optional<size_t> result;
  HobList (*list)() = mixedList;
};

// The image that holds a walk: the named search is the module's own, the
// search for any GUID extension HOB is in the runtime image.
Module imageOf(bool byName) { return byName ? Module() : runtimeModule(); }

class HobWalk : public testing::TestWithParam<WalkCase> {};

TEST_P(HobWalk, FindsFromTheStartHob) {
  const WalkCase& c = GetParam();
  Module module = imageOf(c.byName);
  HobList hobs = c.list();
  uint32_t list = module.useHobList(hobs);
  uint32_t start = list + hobs.offsetOf(c.start);
  CallResult r;
  if (c.byName) {
    uint32_t guid = module.out(sizeof(EFI_GUID));
    zelkformat::GuidBytes name = zelkformat::toBytes(*c.guid);
    module.machine().write(guid, name);
    r = module.routine("FindGuidHob", {Arg::u32(guid), Arg::u32(start)});
  } else {
    r = module.routine("FindGuidExtensionHob", {Arg::u32(start)});
  }
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.value32(), c.result ? list + hobs.offsetOf(*c.result) : 0u);
  EXPECT_TRUE(module.texts().empty());
}

INSTANTIATE_TEST_SUITE_P(
    InfoLookup, HobWalk,
    testing::Values(WalkCase{"AnyGuidHobFromTheStart", false, nullptr, 0, 2},
                    WalkCase{"AnyGuidHobIsTheStartItself", false, nullptr, 3, 3},
                    WalkCase{"AnyGuidHobAfterANonGuidStart", false, nullptr, 4, 5},
                    WalkCase{"AnyGuidHobAtTheEnd", false, nullptr, 6, std::nullopt},
                    WalkCase{"AnyGuidHobAfterAnEightByteHob", false, nullptr, 0, 1, eightByteHobFirst},
                    WalkCase{"NamedInfoFromTheStart", true, &ZelkInfoHobGuid, 0, 3},
                    WalkCase{"NamedInfoAfterTheFirstOne", true, &ZelkInfoHobGuid, 4, 5},
                    WalkCase{"NamedForeignGuid", true, &kForeignGuid, 0, 2},
                    WalkCase{"NamedForeignGuidAfterItsHob", true, &kForeignGuid, 3, std::nullopt},
                    WalkCase{"NamedAtTheEnd", true, &ZelkInfoHobGuid, 6, std::nullopt}),
    CaseName());

// A HOB of type HANDOFF whose HobLength (1 to 7) is shorter than its header,
// and a GUID extension HOB header where a walk that stepped over it by that
// length would land: at +length for 4 to 7; for 1 to 3 the bytes there read
// as a header of length 0x100, which leads to +length + 0x100.
Bytes shortHobBeforeAGuidHeader(uint16_t length) {
  Bytes bytes = HobList().header(EFI_HOB_TYPE_HANDOFF, length).bytes();
  bytes.resize(0x120, 0);
  uint32_t landing = length;
  if (length < 4) {
    zelkformat::putLe(bytes, length + 2, 0x100, 2);
    landing += 0x100;
  }
  zelkformat::putLe(bytes, landing, EFI_HOB_TYPE_GUID_EXTENSION, 2);
  return bytes;
}

TEST(InfoLookup, AnyTypeWalkEndsAtAHobLengthShorterThanAHeader) {
  for (uint16_t length : {1, 4, 7}) {
    SCOPED_TRACE(length);
    Module module = runtimeModule();
    uint32_t list = module.useHobListBytes(shortHobBeforeAGuidHeader(length));
    CallResult r = module.routine("FindGuidExtensionHob", {Arg::u32(list)});
    ASSERT_TRUE(r.returned()) << r.fault;
    EXPECT_EQ(r.value32(), 0u);
  }
}

// The walks at the top of the address space: 4 GiB on IA-32, 2^64 on X64.
// A HOB whose header passes the top has no successor, but is still a GUID
// extension HOB when its type says so; a successor whose header would pass
// the top is not read, one whose header ends exactly there is. The name test
// reads no HobLength that would lie past the top. Each row starts its walk
// `below` bytes below the top, on the list it lays out from there up to the
// top (zero where it says nothing).
enum class Walker {
  AnyType,  // FindGuidExtensionHob from the first HOB (in the runtime image)
  ByName,   // FindGuidHob for the info HOB's name from the first HOB
  Lookup,   // GetZelkInfo, with GetHobList handing out the first HOB
};

struct TopCase {
  const char* name;
  Walker walker;
  uint32_t below;  // where the first HOB lies: this many bytes below the top
  uint16_t type;   // of the first HOB
  // Where the first HOB's HobLength leads, in bytes below the top: a GUID
  // extension HOB header (length 0x18) lies there, as far as it fits. Nothing
  // (HobLength 0 where it fits) when nullopt.
  std::optional<uint32_t> successor;
  std::optional<uint32_t> found;  // the HOB found, in bytes below the top; nothing found when nullopt
};


uint64_t belowTheTop(uint32_t bytes) { return onX64() ? 0 - uint64_t{bytes} : (uint64_t{1} << 32) - bytes; }

Bytes topOfTheAddressSpace(const TopCase& c) {
  Bytes bytes(c.below, 0);
  zelkformat::putLe(bytes, 0, c.type, 2);  // the type always fits
  if (c.successor) {
    zelkformat::putLe(bytes, offsetof(EFI_HOB_GENERIC_HEADER, HobLength), c.below - *c.successor, 2);
    const uint8_t header[] = {EFI_HOB_TYPE_GUID_EXTENSION & 0xFF, EFI_HOB_TYPE_GUID_EXTENSION >> 8,
                              sizeof(EFI_HOB_GUID_TYPE), 0};
    for (size_t i = 0; i < sizeof header && i < *c.successor; ++i) bytes[c.below - *c.successor + i] = header[i];
  }
  return bytes;
}

class HobAtTheTop : public testing::TestWithParam<TopCase> {};

TEST_P(HobAtTheTop, NoWalkReadsPastTheTop) {
  const TopCase& c = GetParam();
  Module module = imageOf(c.walker != Walker::AnyType);
  const uint64_t first = module.useHobListBytes(topOfTheAddressSpace(c), belowTheTop(c.below));
  ASSERT_EQ(first, belowTheTop(c.below));
  const uint64_t found = c.found ? belowTheTop(*c.found) : 0;
  CallResult r;
  switch (c.walker) {
    case Walker::AnyType:
      r = module.routine("FindGuidExtensionHob", {Arg::pointer(first)});
      break;
    case Walker::ByName: {
      uint32_t guid = module.out(sizeof(EFI_GUID));
      module.machine().write(guid, zelkformat::toBytes(ZelkInfoHobGuid));
      r = module.routine("FindGuidHob", {Arg::pointer(guid), Arg::pointer(first)});
      break;
    }
    case Walker::Lookup: {
      uint32_t out = module.out(wordSize());
      r = module.routine("GetZelkInfo", {Arg::u32(out)});
      ASSERT_TRUE(r.returned()) << r.fault;
      EXPECT_EQ(r.status, c.found ? EFI_SUCCESS : EFI_UNSUPPORTED);
      EXPECT_EQ(module.machine().readWord(out), c.found ? found + 0x18 : 0u);
      return;
    }
  }
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(onX64() ? r.value : r.value32(), found);
}

INSTANTIATE_TEST_SUITE_P(
    InfoLookup, HobAtTheTop,
    testing::Values(
        TopCase{"HeaderEndingAtTheTop", Walker::AnyType, 8, EFI_HOB_TYPE_GUID_EXTENSION, std::nullopt, 8},
        TopCase{"HeaderOneBytePastTheTop", Walker::AnyType, 7, EFI_HOB_TYPE_GUID_EXTENSION, std::nullopt, 7},
        TopCase{"SixBytesBelowTheTop", Walker::AnyType, 6, EFI_HOB_TYPE_GUID_EXTENSION, std::nullopt, 6},
        TopCase{"TypeInTheLastTwoBytes", Walker::AnyType, 2, EFI_HOB_TYPE_GUID_EXTENSION, std::nullopt, 2},
        TopCase{"OtherTypeSixBytesBelowTheTop", Walker::AnyType, 6, EFI_HOB_TYPE_HANDOFF, std::nullopt, std::nullopt},
        TopCase{"EndOfListOneBytePastTheTop", Walker::AnyType, 7, EFI_HOB_TYPE_END_OF_HOB_LIST, std::nullopt,
                std::nullopt},
        // A successor whose header is the last 8 bytes is reached; one that
        // begins 7, 4 or 1 bytes below the top is not read at all.
        TopCase{"SuccessorHeaderEndingAtTheTop", Walker::AnyType, 0x1000, EFI_HOB_TYPE_HANDOFF, 8, 8},
        TopCase{"SuccessorHeaderOneBytePastTheTop", Walker::AnyType, 0x1000, EFI_HOB_TYPE_HANDOFF, 7, std::nullopt},
        TopCase{"SuccessorHeaderFourBytesPastTheTop", Walker::AnyType, 0x1000, EFI_HOB_TYPE_HANDOFF, 4,
                std::nullopt},
        TopCase{"SuccessorHeaderSevenBytesPastTheTop", Walker::AnyType, 0x1000, EFI_HOB_TYPE_HANDOFF, 1,
                std::nullopt},
        TopCase{"GuidHobSuccessorSevenBytesPastTheTop", Walker::ByName, 0x1000, EFI_HOB_TYPE_GUID_EXTENSION, 1,
                std::nullopt},
        // A GUID extension HOB in the last 2 or 3 bytes: its HobLength would
        // lie past the top, so its name is not looked at.
        TopCase{"NamedWalkFromTheLastTwoBytes", Walker::ByName, 2, EFI_HOB_TYPE_GUID_EXTENSION, std::nullopt,
                std::nullopt},
        TopCase{"NamedWalkFromTheLastThreeBytes", Walker::ByName, 3, EFI_HOB_TYPE_GUID_EXTENSION, std::nullopt,
                std::nullopt},
        TopCase{"LookupOfAListInTheLastTwoBytes", Walker::Lookup, 2, EFI_HOB_TYPE_GUID_EXTENSION, std::nullopt,
                std::nullopt},
        TopCase{"LookupOfAListInTheLastThreeBytes", Walker::Lookup, 3, EFI_HOB_TYPE_GUID_EXTENSION, std::nullopt,
                std::nullopt}),
    CaseName());

}  // namespace
}  // namespace zelktest
