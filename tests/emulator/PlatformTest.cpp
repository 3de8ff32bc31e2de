// The emulated platform beyond a bare machine: output variables between
// guards, and a layout with the PEI Services table above 4 GiB, which the X64
// module must reach through its whole 64-bit pointer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/emulator/Machine.h"
#include "host/emulator/Platform.h"
#include "host/format/Builders.h"
#include "host/format/MemberCatalogue.h"
#include "host/format/PeImage.h"
#include "Ppi/ZelkService.h"
#include "pei/pi/PiBase.h"
#include "tests/emulator/GuestFixture.h"

namespace zelkemu {
namespace {

// ---- guarded outputs ------------------------------------------------------------

class GuardedOutputsTest : public GuestFixture<Ia32Guest> {};

// GuestStore writes 4 bytes; where they land relative to a 4-byte output
// decides whether a guard shows it.
struct StoreCase {
  const char* name;
  int64_t offset;  // from the output's first byte
  bool intact;
};

TEST_F(GuardedOutputsTest, AWriteBeyondAnOutputShowsInItsGuards) {
  const StoreCase cases[] = {
      {"IntoTheOutput", 0, true},
      {"OneByteBefore", -1, false},
      {"WholeGuardBefore", -4, false},
      {"OneByteAfter", 1, false},
      {"FirstGuardByteAfter", 4, false},
      {"LastGuardByteAfter", GuardedOutputs::kGuardSize + 4 - 4, false},
  };
  for (const StoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    GuardedOutputs outputs(m);
    outputs.reset();
    const uint64_t first = outputs.add(4);
    const uint64_t second = outputs.add(4, 0x11);
    EXPECT_EQ(m.read(first, 4), std::vector<uint8_t>(4, GuardedOutputs::kPreset));
    EXPECT_EQ(m.read(second, 4), std::vector<uint8_t>(4, 0x11));
    EXPECT_EQ(m.read(first - GuardedOutputs::kGuardSize, GuardedOutputs::kGuardSize),
              std::vector<uint8_t>(GuardedOutputs::kGuardSize, GuardedOutputs::kGuard));
    const CallResult r = m.callSymbol("GuestStore", {Arg::pointer(first + c.offset), Arg::u32(0x01020304)});
    ASSERT_TRUE(r.returned()) << r.fault;
    EXPECT_EQ(outputs.guardsIntact(0), c.intact);
    EXPECT_TRUE(outputs.guardsIntact(1));  // the other output's guards are its own
  }
}

TEST_F(GuardedOutputsTest, ResetFreesTheScratchRegion) {
  GuardedOutputs outputs(m);
  outputs.reset();
  const uint64_t first = outputs.add(0x100);
  outputs.reset();
  EXPECT_TRUE(outputs.outputs().empty());
  EXPECT_EQ(outputs.add(0x100), first);
}

// ---- a layout above 4 GiB -------------------------------------------------------

// The services page (table, pointer cell, stubs, the trap every call returns
// to) and the IDT above 4 GiB.
Layout servicesAbove4GiB() {
  Layout layout;
  layout.servicesBase = 0x1'2345'0000;
  layout.idtBase = 0x1'2346'1000;
  return layout;
}

TEST(HighLayout, Ia32RefusesAddressesPast4GiB) {
  const auto image = zelkformat::PeImage::fromFile(ZELKEMU_GUEST_IMAGE);
  EXPECT_THROW(Machine(image, std::nullopt, servicesAbove4GiB()), std::invalid_argument);
  Machine m(image);
  EXPECT_THROW(m.call(m.imageBase(), {Arg::pointer(uint64_t{1} << 32)}), std::invalid_argument);
}

// The module's inputs 0 and its outputs as guarded variables: the call a
// consumer makes without knowing the block.
struct MemberRun {
  CallResult result;
  std::vector<std::vector<uint8_t>> outputs;
  std::vector<std::string> traces;
  unsigned hobListCalls;
};

MemberRun callMember(Machine& m, const zelkformat::Member& member) {
  GuardedOutputs outputs(m);
  outputs.reset();
  std::vector<Arg> args;
  for (const zelkformat::Param& p : member.params()) {
    if (p.isInput()) {
      args.push_back(Arg::u32(p.kind == zelkformat::ParamKind::BufferSize ? 0x40 : 0));
    } else {
      args.push_back(Arg::pointer(outputs.add(p.kind == zelkformat::ParamKind::Buffer ? 0x40 : p.outputSize(8))));
    }
  }
  m.clearLogs();
  MemberRun run;
  run.result = m.call(m.readWord(m.findPpi(zelkformat::toBytes(ZelkServicePpiGuid))->ppi + 8 * member.position),
                      std::span<const Arg>(args));
  for (size_t i = 0; i < outputs.outputs().size(); ++i) {
    EXPECT_TRUE(outputs.guardsIntact(i)) << member.name << " output " << i;
    run.outputs.push_back(m.read(outputs.outputs()[i].address, outputs.outputs()[i].size));
  }
  for (const TraceLine& t : m.traces()) run.traces.push_back(t.text);
  run.hobListCalls = m.serviceCalls(PeiService::GetHobList);
  return run;
}

// Every member finds the PEI Services through the pointer below the IDT and
// calls GetHobList through the table: with both above 4 GiB, a module that
// kept only the low 32 bits of either would read unmapped memory. Each
// member answers as it does with the services below 4 GiB.
TEST(HighLayout, X64ModuleReachesPeiServicesAbove4GiB) {
  const auto image = zelkformat::PeImage::fromFile(ZELKEMU_X64_IMAGE);
  Machine low(image), high(image, std::nullopt, servicesAbove4GiB());
  ASSERT_GT(high.peiServices(), UINT32_MAX);
  ASSERT_GT(high.read64(high.layout().idtBase - 8), UINT32_MAX);
  const auto block = zelkformat::sampleBlock().bytes();
  for (Machine* m : {&low, &high}) {
    m->setDebugPrint(true);
    useTestProcessor(*m);
    const CallResult entry = m->callEntry();
    ASSERT_TRUE(entry.returned()) << entry.fault;
    ASSERT_EQ(entry.status, EFI_SUCCESS);
    const uint64_t at = m->setBlock(block, m->layout().blockBase);
    m->setHobList(infoHobList(at, static_cast<uint32_t>(block.size())).bytes());
  }
  for (const zelkformat::Member& member : zelkformat::kMembers) {
    SCOPED_TRACE(member.name);
    const MemberRun want = callMember(low, member), got = callMember(high, member);
    ASSERT_TRUE(got.result.returned()) << got.result.fault;
    EXPECT_EQ(got.result.status, want.result.status);
    EXPECT_EQ(got.outputs, want.outputs);
    EXPECT_EQ(got.traces, want.traces);
    EXPECT_EQ(got.hobListCalls, want.hobListCalls);
    if (member.position == zelkformat::positionOf("GetTundInstanceLum")) {
      // The sample block answers it, through a search of the HOB list.
      EXPECT_EQ(got.result.status, EFI_SUCCESS);
      EXPECT_GT(got.hobListCalls, 0u);
    }
  }
}

}  // namespace
}  // namespace zelkemu
