// The fatal-code halt, its clock and wait, and the trace channel, called by
// their names in the real image (ReportFatalCode, which the module image
// folds into the places that report, in the runtime image).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "ZelkDiagnostics.h"
#include "tests/module/RuntimeImage.h"
#include "tests/support/CaseName.h"
#include "host/emulator/Ia32Convention.h"
#include "tests/support/Harness.h"

namespace zelktest {
namespace {

using zelktest::PrintTo;  // cases print as their names

constexpr uint32_t kPStateStatus = 0xC0010063;
constexpr uint32_t kPStateDefinition0 = 0xC0010064;

uint64_t result64(const CallResult& r) { return r.value; }

uint64_t ratio(uint32_t fid, uint32_t did) { return fid | (static_cast<uint64_t>(did) << 8); }

struct ClockCase {
  const char* name;
  uint32_t signature;  // CPUID 0x80000001 EAX
  uint32_t status;     // low half of the P-state status register
  uint64_t definition; // P-state definition register of the current P-state
  uint64_t hz;
};

class CoreClock : public testing::TestWithParam<ClockCase> {};

TEST_P(CoreClock, FromSignatureAndPStateDefinition) {
  const ClockCase& c = GetParam();
  Module module;
  Machine& m = module.machine();
  m.setCpuid(0x80000001, {c.signature, 0, 0, 0});
  m.setMsr(kPStateStatus, c.status);
  uint32_t pstate = c.status & 7;
  for (uint32_t n = 0; n < 8; ++n) {
    // Only the current P-state's definition holds the case's value.
    m.setMsr(kPStateDefinition0 + n, n == pstate ? c.definition : 0xFFF);
  }
  CallResult r = module.routine("GetCoreClockHz", {});
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(result64(r), c.hz);
}

INSTANTIATE_TEST_SUITE_P(
    FatalHalt, CoreClock,
    testing::Values(ClockCase{"Direct", 0x00B00F00, 0, 0x258, 3'000'000'000ULL},
                    ClockCase{"DirectUsesBits11To0Only", 0x00B00F00, 0, 0xFFFFFFFF00000258ULL, 3'000'000'000ULL},
                    ClockCase{"DirectHigherExtendedFamily", 0x0FF00F00, 0, 0x001, 5'000'000ULL},
                    ClockCase{"CurrentPStateSelectsTheRegister", 0x00B00F00, 0xFFFFFFF3, 0x190, 2'000'000'000ULL},
                    // P-state 6: all three bits of the status select the register.
                    ClockCase{"CurrentPState6", 0x00B00F00, 0xFFFFFFF6, 0x190, 2'000'000'000ULL},
                    ClockCase{"RatioDid8", 0x00AF0F00, 0, ratio(0x78, 8), 3'000'000'000ULL},
                    ClockCase{"RatioDid7", 0x00AF0F00, 0, ratio(0x78, 7), 3'000'000'000ULL},
                    ClockCase{"RatioDid61", 0x00AF0F00, 0, ratio(0x78, 61), 3'000'000'000ULL},
                    ClockCase{"RatioDid60Truncates", 0x00AF0F00, 0, ratio(100, 60), 333'000'000ULL},
                    ClockCase{"RatioDid0", 0x00AF0F00, 0, ratio(0x78, 0), 0},
                    ClockCase{"RatioDidTakesSixBits", 0x00AF0F00, 0, ratio(0x78, 8) | 0xC000, 3'000'000'000ULL},
                    // FID 0xC8: all eight bits count (0x48 would give 1.8 GHz).
                    ClockCase{"RatioFidTakesEightBits", 0x00AF0F00, 0, ratio(0xC8, 8), 5'000'000'000ULL},
                    // Base family 0xE: the same register read as a ratio, not
                    // as 0x878 × 5 MHz.
                    ClockCase{"BaseFamilyESelectsRatio", 0x00B00E00, 0, ratio(0x78, 8), 3'000'000'000ULL},
                    ClockCase{"ExtendedFamilyASelectsRatio", 0x00AF0F00, 0, 0x258, 88 * 25 * 1'000'000ULL}),
    CaseName());

struct WaitCase {
  const char* name;
  uint64_t start, step, ticks;
  uint64_t pauses;      // readings at or below the end
  uint64_t counterAfter;
};

class WaitTsc : public testing::TestWithParam<WaitCase> {};

TEST_P(WaitTsc, ReturnsAtTheFirstReadingStrictlyAboveTheEnd) {
  const WaitCase& c = GetParam();
  Module module;
  module.machine().setTsc(c.start, c.step);
  CallResult r = module.routine("WaitTscTicks", {Arg::u64(c.ticks)});
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(module.machine().pauseCount(), c.pauses);
  EXPECT_EQ(module.machine().tsc(), c.counterAfter);
}

INSTANTIATE_TEST_SUITE_P(
    FatalHalt, WaitTsc,
    testing::Values(
        // End = 105: readings 101 to 105 pause, 106 returns.
        WaitCase{"CountsUp", 100, 1, 5, 5, 107},
        // A reading equal to the end does not end the wait.
        WaitCase{"EqualIsNotEnough", 100, 5, 5, 1, 115},
        // Ticks 0 still waits for the counter to move past the start.
        WaitCase{"ZeroTicks", 100, 1, 0, 0, 102},
        WaitCase{"ZeroTicksEqualReading", 100, 0x100000000ULL, 0, 0, 100 + 2 * 0x100000000ULL},
        WaitCase{"LongWaitAcrossThe32BitBoundary", 0xFFFFFFF0ULL, 0x40000000ULL, 7'500'000'000ULL, 6,
                 0xFFFFFFF0ULL + 8 * 0x40000000ULL}),
    CaseName());

struct HaltCase {
  const char* name;
  uint32_t code;
  uint32_t pass[6];
};

class Halt : public testing::TestWithParam<HaltCase> {};

TEST_P(Halt, AnnouncesThenScrollsWithoutEnd) {
  const HaltCase& c = GetParam();
  Module module;
  Budget budget;
  budget.portWrites = 2 + 18;
  CallResult r = module.routine("HaltWithCode", {Arg::u32(c.code)}, budget);
  EXPECT_EQ(r.outcome, Outcome::PortWriteBudget) << r.fault;
  const auto& ports = module.machine().portWrites();
  ASSERT_EQ(ports.size(), 20u);
  EXPECT_EQ(ports[0].port, 0xE0);
  EXPECT_EQ(ports[0].width, 2u);
  EXPECT_EQ(ports[0].value, 0xDEADu);
  EXPECT_EQ(ports[1].port, 0x80);
  EXPECT_EQ(ports[1].value, c.code);
  for (size_t i = 0; i < 18; ++i) {
    EXPECT_EQ(ports[2 + i].port, 0x80) << i;
    EXPECT_EQ(ports[2 + i].width, 4u) << i;
    EXPECT_EQ(ports[2 + i].value, c.pass[i % 6]) << "step " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    FatalHalt, Halt,
    testing::Values(
        HaltCase{"VersionUnsupported",
                 0x20320161,
                 {0x610000DE, 0x0000DEAD, 0x00DEAD20, 0xDEAD2032, 0xAD203201, 0x20320161}},
        HaltCase{"InstallFailed", 0x20710094, {0x940000DE, 0x0000DEAD, 0x00DEAD20, 0xDEAD2071, 0xAD207100, 0x20710094}},
        HaltCase{"ZeroSizeEntry", 0x20320177, {0x770000DE, 0x0000DEAD, 0x00DEAD20, 0xDEAD2032, 0xAD203201, 0x20320177}},
        HaltCase{"DuplicateInstance",
                 0x20320241,
                 {0x410000DE, 0x0000DEAD, 0x00DEAD20, 0xDEAD2032, 0xAD203202, 0x20320241}}),
    CaseName());

TEST(FatalHalt, DivisorIdZeroScrollsWithoutPause) {
  Module module;
  module.machine().setCpuid(0x80000001, {0x00AF0F00, 0, 0, 0});
  module.machine().setMsr(kPStateDefinition0, ratio(0x78, 0));
  module.machine().setTsc(0, 1);
  Budget budget;
  budget.portWrites = 2 + 6;
  CallResult r = module.routine("HaltWithCode", {Arg::u32(0x20320161)}, budget);
  EXPECT_EQ(r.outcome, Outcome::PortWriteBudget) << r.fault;
  ASSERT_EQ(module.machine().portWrites().size(), 8u);
  // 0 Hz gives 0 ticks: every wait ends at the first reading above its start.
  EXPECT_EQ(module.machine().pauseCount(), 0u);
  EXPECT_EQ(module.machine().portWrites()[7].value, 0x20320161u);
}

TEST(FatalHalt, ProbeAnsweringNonZeroReturnsAfterTheAnnouncement) {
  Module module;
  module.machine().setProbeAnswer(0x0001);
  CallResult halt = module.routine("HaltWithCode", {Arg::u32(0x20320177)});
  ASSERT_TRUE(halt.returned()) << halt.fault;
  EXPECT_EQ(halt.value32() & 0xFF, FALSE);
  const auto& ports = module.machine().portWrites();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0].port, 0xE0);
  EXPECT_EQ(ports[0].value, 0xDEADu);
  EXPECT_EQ(ports[1].port, 0x80);
  EXPECT_EQ(ports[1].value, 0x20320177u);

  // The module image folds ReportFatalCode into the places that report; the
  // routine itself is called in the runtime image.
  Module runtime = runtimeModule();
  runtime.machine().setProbeAnswer(0x0001);
  CallResult report = runtime.routine("ReportFatalCode", {Arg::u32(0x20320241)});
  ASSERT_TRUE(report.returned()) << report.fault;
  ASSERT_EQ(runtime.machine().portWrites().size(), 2u);
  EXPECT_EQ(runtime.machine().portWrites()[0].value, 0xDEADu);
  EXPECT_EQ(runtime.machine().portWrites()[1].value, 0x20320241u);
}

TEST(FatalHalt, EnvironmentProbeAnswersSi) {
  for (uint16_t answer : {uint16_t{0}, uint16_t{1}, uint16_t{0x8001}}) {
    Module module;
    module.machine().setProbeAnswer(answer);
    CallResult r = module.routine("EnvironmentProbe", {});
    ASSERT_TRUE(r.returned()) << r.fault;
    EXPECT_EQ(r.value32() & 0xFFFF, answer);
  }
}

// The probe hands the processor leaf 0xBACCD00B with EBX = 2 and SI = 0
// (the emulator fails the run otherwise) and gives back EBX, ECX, EDX and
// ESI as they were before it, though the instruction changes all four. EBX
// and ESI are checked on every return; ECX and EDX are the caller's to lose
// across a call, so they are held only around the instruction sequence
// itself: EnvironmentProbe's own argument clean-up pops into them.
TEST(FatalHalt, EnvironmentProbeRestoresWhatTheInstructionChanges) {
  struct Case {
    const char* routine;
    std::vector<Arg> args;
    bool keepsEcxEdx;
  };
  const Case cases[] = {{"EnvironmentProbe", {}, false},
                        {"CpuCpuidSiProbe", {Arg::u32(ZELK_ENVIRONMENT_PROBE_LEAF), Arg::u32(2)}, true}};
  for (const Case& c : cases) {
    for (uint16_t answer : {uint16_t{0}, uint16_t{0x00C3}}) {
      SCOPED_TRACE(std::string(c.routine) + " answering " + std::to_string(answer));
      Module module;
      Machine& m = module.machine();
      m.setCpuid(ZELK_ENVIRONMENT_PROBE_LEAF, {0x0A0A0A0A, 0x0B0B0B0B, 0x0C0C0C0C, 0x0D0D0D0D});
      m.setProbeAnswer(answer);
      CallResult r = m.call(m.symbol(c.routine), std::span<const Arg>(c.args));
      ASSERT_TRUE(r.returned()) << r.fault;
      EXPECT_EQ(r.value32() & 0xFFFF, answer);
      if (c.keepsEcxEdx) {
        // As the caller left them: on IA-32 the poison of every call, on X64
        // the two arguments, which came in RCX and RDX.
        EXPECT_EQ(m.reg(zelkemu::Register::Cx), onX64() ? ZELK_ENVIRONMENT_PROBE_LEAF : zelkemu::kPoison.ecx);
        EXPECT_EQ(m.reg(zelkemu::Register::Dx), onX64() ? 2u : zelkemu::kPoison.edx);
      }
    }
  }
}

// The clock is read again before every wait of the scroll: a P-state
// definition changed after each scroll write sets the length of the wait
// that follows it. With the counter stepping by S = 12,500,000 (one 5 MHz
// unit waited for 2.5 s), a definition D waits D × S ticks, which takes D + 2
// counter reads (the start, D readings at or below the end, one above it),
// so the write after it comes (D + 2) × S later. The first scroll write comes
// before any wait, at the counter value of the announcement.
TEST(FatalHalt, ScrollReadsTheClockAgainBeforeEveryWait) {
  constexpr uint64_t kStep = 12'500'000;
  constexpr uint64_t kStart = 0x100000000ULL;
  // The definition for the wait after scroll write k (two passes).
  constexpr uint64_t kDefinitions[12] = {0x258, 0x001, 0x0C8, 0x000, 0x3E8, 0x010,
                                         0x002, 0x0FF, 0x007, 0x100, 0x003, 0x020};
  Module module;
  Machine& m = module.machine();
  m.setTsc(kStart, kStep);
  std::vector<uint64_t> pausesAtWrite;
  m.onPortWrite([&](const zelkemu::PortWrite&) {
    pausesAtWrite.push_back(m.pauseCount());
    const size_t written = m.portWrites().size();  // scroll write k is write 2 + k
    if (written >= 3 && written - 3 < 12) m.setMsr(kPStateDefinition0, kDefinitions[written - 3]);
  });
  Budget budget;
  budget.portWrites = 2 + 13;
  CallResult r = module.routine("HaltWithCode", {Arg::u32(0x20320161)}, budget);
  EXPECT_EQ(r.outcome, Outcome::PortWriteBudget) << r.fault;
  const auto& ports = m.portWrites();
  ASSERT_EQ(ports.size(), 15u);
  EXPECT_EQ(ports[0].tsc, kStart);
  EXPECT_EQ(ports[1].tsc, kStart);
  EXPECT_EQ(ports[2].tsc, kStart);
  EXPECT_EQ(pausesAtWrite[2], 0u);
  EXPECT_EQ(ports[2].value, 0x610000DEu);
  for (size_t k = 0; k < 12; ++k) {
    EXPECT_EQ(ports[3 + k].tsc - ports[2 + k].tsc, (kDefinitions[k] + 2) * kStep) << "wait after scroll write " << k;
    EXPECT_EQ(pausesAtWrite[3 + k] - pausesAtWrite[2 + k], kDefinitions[k]) << "wait after scroll write " << k;
  }
}

TEST(DebugTrace, PassesFilterFormatAndArgumentsToPrint) {
  Module module;
  Machine& m = module.machine();
  const char format[] = "%x %lx %d\n";
  uint32_t text = m.allocScratch(sizeof format);
  m.write(text, std::span(reinterpret_cast<const uint8_t*>(format), sizeof format));
  CallResult r = module.routine(
      "DebugTrace", {Arg::u64(ZELK_TRACE_RECORD_SCAN), Arg::u32(text), Arg::u32(0xAB), Arg::u64(0x1122334455667788ULL),
                     Arg::u32(static_cast<uint32_t>(-5))});
  ASSERT_TRUE(r.returned()) << r.fault;
  ASSERT_EQ(m.traces().size(), 1u);
  EXPECT_EQ(static_cast<uint32_t>(m.traces()[0].filter), 0u);
  EXPECT_EQ(static_cast<uint32_t>(m.traces()[0].filter >> 32), 0x00040000u);
  EXPECT_EQ(m.traces()[0].format, format);
  EXPECT_EQ(m.traces()[0].text, "ab 1122334455667788 -5\n");
}

TEST(DebugTrace, WithoutThePpiReturnsAtOnce) {
  Module::Options options;
  options.debugPrint = false;
  Module module(options);
  Machine& m = module.machine();
  uint32_t text = m.allocScratch(4);
  m.write(text, std::span(reinterpret_cast<const uint8_t*>("x\n"), 3));
  CallResult r = module.routine("DebugTrace", {Arg::u64(ZELK_TRACE_DEFAULT), Arg::u32(text)});
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_TRUE(m.traces().empty());
  // A debug-print PPI installed later serves the next message.
  m.setDebugPrint(true);
  r = module.routine("DebugTrace", {Arg::u64(ZELK_TRACE_DEFAULT), Arg::u32(text)});
  ASSERT_TRUE(r.returned()) << r.fault;
  ASSERT_EQ(m.traces().size(), 1u);
  EXPECT_EQ(m.traces()[0].text, "x\n");
}

}  // namespace
}  // namespace zelktest
