// The two numbers every HOB list the module reads rests on, pinned byte for
// byte: the name of the info HOB, {30B174F3-7712-4CCA-BD13-D0B8A8801997},
// whose 16 bytes in memory are F3 74 B1 30 12 77 CA 4C BD 13 D0 B8 A8 80 19 97,
// and the type of the end-of-list HOB, 0xFFFF. The module, the fixture
// builders, the tool and the producer PEIM all take them from the same
// headers; the lists here are written out by hand from the numbers, and
// neither those headers nor the builders are included, so that a wrong value
// there cannot agree with itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "host/emulator/Machine.h"
#include "tests/support/CaseName.h"
#include "tests/support/Images.h"

#if defined(ZELK_INFO_HOB_GUID_H_) || defined(ZELK_PI_HOB_H_)
#error "the numbers pinned here must not come from the headers that define them"
#endif

namespace zelktest {
namespace {

using zelktest::PrintTo;  // cases print as their names
using Bytes = std::vector<uint8_t>;

// A GUID extension HOB of 0x28 bytes named by the info HOB's GUID, holding
// an info record: Supported 1, ZelkSize 0x400, ZelkAddr 0x00200000.
const Bytes kInfoHob = {
    0x04, 0x00, 0x28, 0x00, 0x00, 0x00, 0x00, 0x00,                                  // type, length, reserved
    0xF3, 0x74, 0xB1, 0x30, 0x12, 0x77, 0xCA, 0x4C,                                  // Name
    0xBD, 0x13, 0xD0, 0xB8, 0xA8, 0x80, 0x19, 0x97,                                  //
    0x01, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00,                                  // Supported, ZelkSize
    0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00,                                  // ZelkAddr
};
const Bytes kEndOfList = {0xFF, 0xFF, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00};
// The type just below the end's: an unused HOB, which the walk steps over.
const Bytes kUnused = {0xFE, 0xFF, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00};

constexpr uint32_t kRecordInHob = 0x18;

struct PinCase {
  const char* name;
  std::vector<const Bytes*> hobs;
  std::optional<uint32_t> record;  // offset of the record handed out; none when the lookup fails
};


class HobNumbers : public testing::TestWithParam<PinCase> {};

TEST_P(HobNumbers, TheModuleFindsTheInfoHobAndStopsAtTheEnd) {
  const PinCase& c = GetParam();
  zelkemu::Machine m(moduleImage(), moduleMap());
  Bytes list;
  for (const Bytes* hob : c.hobs) list.insert(list.end(), hob->begin(), hob->end());
  const uint64_t at = m.setHobList(list);
  const uint64_t out = m.allocScratch(wordSize(), 0xAA);

  zelkemu::CallResult r = m.callSymbol("GetZelkInfo", {zelkemu::Arg::pointer(out)});
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.status, c.record ? EFI_SUCCESS : EFI_UNSUPPORTED);
  EXPECT_EQ(m.readWord(out), c.record ? at + *c.record : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    InfoLookup, HobNumbers,
    testing::Values(PinCase{"InfoHobThenTheEnd", {&kInfoHob, &kEndOfList}, kRecordInHob},
                    PinCase{"TheEndBeforeTheInfoHob", {&kEndOfList, &kInfoHob, &kEndOfList}, std::nullopt},
                    PinCase{"UnusedTypeIsNotTheEnd", {&kUnused, &kInfoHob, &kEndOfList}, 8 + kRecordInHob}),
    [](const testing::TestParamInfo<PinCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelktest
