// The emulator's checks of the Microsoft x64 convention that only the 64-bit
// mode has, against the X64 guest routines (tests/emulator/guest/GuestX64.cpp):
// XMM6-XMM15 given back, the volatile registers poisoned when a call starts
// and after every PEI service and Print, the callee's shadow space
// overwritten, RSP aligned at a call and the direction flag. The general
// callee-saved registers are checked on the module image (tests/module).
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "host/emulator/Machine.h"
#include "host/emulator/X64Convention.h"
#include "tests/emulator/GuestFixture.h"
#include "tests/support/CaseName.h"

namespace zelkemu {
namespace {

using zelktest::PrintTo;  // cases print as their names

class MachineX64Test : public GuestFixture<X64Guest> {
 protected:
  CallResult run(const char* name, std::initializer_list<Arg> args = {}) { return m.callSymbol(name, args); }
  static Arg word(uint64_t v) { return Arg::u64(v); }

  // The address a module calls for `service`, or Print's when nullopt.
  uint64_t stubOf(std::optional<PeiService> service) {
    if (!service) return m.read64(m.findPpi(kDebugPrintPpiGuid)->ppi);
    return m.read64(m.read64(m.peiServices()) + 24 + 8 * static_cast<unsigned>(*service));
  }

  std::vector<uint64_t> words(uint64_t at, size_t n) {
    std::vector<uint64_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = m.read64(at + 8 * i);
    return out;
  }

};

void expectFault(const CallResult& r, const std::vector<std::string>& needles) {
  EXPECT_EQ(r.outcome, Outcome::Fault) << r.fault;
  for (const auto& p : needles) EXPECT_NE(r.fault.find(p), std::string::npos) << "'" << p << "' not in: " << r.fault;
}

TEST_F(MachineX64Test, GuestIsAnX64Image) {
  EXPECT_STREQ(m.mode().name, "X64");
  EXPECT_EQ(m.wordSize(), 8u);
}

// ---- on return ---------------------------------------------------------------

struct OnReturn {
  const char* routine;
  std::vector<std::string> needles;  // empty: the routine returns
  friend void PrintTo(const OnReturn& c, std::ostream* os) { *os << '"' << c.routine << '"'; }
};

class MachineX64Return : public MachineX64Test, public ::testing::WithParamInterface<OnReturn> {};

TEST_P(MachineX64Return, CalleeSavedXmmAndDirectionFlag) {
  const auto r = run(GetParam().routine);
  if (GetParam().needles.empty()) {
    EXPECT_TRUE(r.returned()) << r.fault;
    return;
  }
  std::vector<std::string> needles = GetParam().needles;
  expectFault(r, needles);
}

INSTANTIATE_TEST_SUITE_P(
    Routines, MachineX64Return,
    ::testing::Values(
        OnReturn{"GuestX64ClobbersXmm6",
                 {"callee-saved register XMM6 is 0x00000000:0x00000000 after return, was " +
                  hex(xmmSentinelX64(6).high) + ":" + hex(xmmSentinelX64(6).low)}},
        // Only the upper half differs: XMM0's poison moved there.
        OnReturn{"GuestX64ClobbersXmm15High",
                 {"callee-saved register XMM15 is " + hex(kXmmPoisonX64) + ":" + hex(xmmSentinelX64(15).low) +
                  " after return"}},
        OnReturn{"GuestX64SavesXmm", {}},
        OnReturn{"GuestX64LeavesDirectionSet", {"direction flag set on return"}}),
    [](const auto& info) { return std::string(info.param.routine); });

// ---- the address space --------------------------------------------------------

// A block in either canonical half, up to the last byte below 2^64, reads
// back; a load from the last 4 bytes runs past 2^64 and faults.
TEST_F(MachineX64Test, BlockInEitherCanonicalHalf) {
  struct Case {
    uint64_t address;
    size_t size;
  };
  for (const Case c : {Case{0x00007FFFFFFFF000, 0x1000}, Case{0xFFFF800000000000, 16},
                       Case{0xFFFFFFFFFFFFFFF0, 16}, Case{0xFFFFFFFFFFFFE008, 0x1FF8}}) {
    SCOPED_TRACE(hex(c.address));
    std::vector<uint8_t> bytes(c.size);
    for (size_t i = 0; i < c.size; ++i) bytes[i] = static_cast<uint8_t>(0x41 + 7 * i);
    EXPECT_EQ(m.setBlock(bytes, c.address), c.address);
    const auto r = run("GuestX64Load", {word(c.address + c.size - 8)});
    ASSERT_TRUE(r.returned()) << r.fault;
    uint64_t expected = 0;
    for (int i = 7; i >= 0; --i) expected = expected << 8 | bytes[c.size - 8 + i];
    EXPECT_EQ(r.value, expected);
    EXPECT_EQ(m.read8(c.address), bytes[0]);
  }
  expectFault(run("GuestX64Load", {word(0xFFFFFFFFFFFFFFFC)}), {"read of unmapped memory"});
}

TEST_F(MachineX64Test, BlockOutsideTheCanonicalHalvesIsRefused) {
  const std::vector<uint8_t> bytes(16, 0x5A);
  for (const uint64_t address : {uint64_t{0x00007FFFFFFFFFF8}, uint64_t{0x0000800000000000},
                                 uint64_t{0xFFFF7FFFFFFFFFF8}}) {
    SCOPED_TRACE(hex(address));
    EXPECT_THROW(m.setBlock(bytes, address), std::invalid_argument);
  }
}

// Every volatile register a call does not fill starts as poison, not as the
// zero a careless routine might count on.
TEST_F(MachineX64Test, CallStartsWithVolatilesPoisoned) {
  const uint32_t out = m.allocScratch(80, 0xEE);
  const auto r = run("GuestX64Volatiles", {word(out)});
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(words(out, 10),
            (std::vector<uint64_t>{kPoisonX64.rax, kPoisonX64.rdx, kPoisonX64.r8, kPoisonX64.r9, kPoisonX64.r10,
                                   kPoisonX64.r11, kXmmPoisonX64, kXmmPoisonX64, kXmmPoisonX64, kXmmPoisonX64}));
}

// ---- calls out of the guest --------------------------------------------------

struct OutCall {
  const char* name;
  std::optional<PeiService> service;  // nullopt: Print
  const char* callee;                 // as a fault names it
};

class MachineX64OutCall : public MachineX64Test, public ::testing::WithParamInterface<OutCall> {
 protected:
  // The callee's three arguments: GetHobList(PeiServices, &hobOut) or
  // Print(filter, "ok", NULL).
  std::vector<Arg> calleeArgs() {
    m.setDebugPrint(true);
    m.setHobList(std::vector<uint8_t>(16, 0x11));
    hobOut = m.allocScratch(8, 0xEE);
    if (GetParam().service) return {word(m.peiServices()), word(hobOut), word(0)};
    const uint32_t text = m.allocScratch(3);
    m.write(text, std::vector<uint8_t>{'o', 'k', 0});
    return {word(0x40), word(text), word(0)};
  }
  CallResult callThrough(const char* routine, std::optional<uint64_t> out = std::nullopt) {
    const std::vector<Arg> callee = calleeArgs();
    std::vector<Arg> args = {word(stubOf(GetParam().service))};
    args.insert(args.end(), callee.begin(), callee.end());
    if (out) args.push_back(word(*out));
    return m.call(m.symbol(routine), std::span<const Arg>(args));
  }
  size_t callsSeen() const {
    return GetParam().service ? m.serviceCalls(*GetParam().service) : m.traces().size();
  }
  uint32_t hobOut = 0;
};

// What a caller that keeps values in volatile registers or in the callee's
// shadow space finds after the call: poison. The return itself passes, so
// the callee kept RBX, RBP, RDI, RSI, R12-R15 and XMM6-XMM15.
TEST_P(MachineX64OutCall, ReturnsWithVolatilesAndShadowSpacePoisoned) {
  const uint32_t out = m.allocScratch(72, 0xEE);
  const auto r = callThrough("GuestX64CallKeepingVolatiles", out);
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(callsSeen(), 1u);
  const uint64_t rax = GetParam().service ? EFI_SUCCESS : kPoisonX64.rax;
  EXPECT_EQ(words(out, 9), (std::vector<uint64_t>{rax, kPoisonX64.rcx, kPoisonX64.rdx, kPoisonX64.r8, kPoisonX64.r9,
                                                  kPoisonX64.r10, kPoisonX64.r11, kXmmPoisonX64,
                                                  0x0101010101010101ull * kShadowPoisonX64}));
  if (GetParam().service) EXPECT_EQ(m.read64(hobOut), m.layout().hobBase);
}

TEST_P(MachineX64OutCall, WithRspMisalignedFailsTheRun) {
  const auto r = callThrough("GuestX64CallMisaligned");
  expectFault(r, {std::string("at the call of ") + GetParam().callee + " is not 16-byte aligned", "RSP mod 16 is 0"});
  EXPECT_EQ(callsSeen(), 0u);
  // The same call with RSP aligned passes.
  const auto ok = callThrough("GuestX64Call");
  ASSERT_TRUE(ok.returned()) << ok.fault;
  EXPECT_EQ(callsSeen(), 1u);
}

TEST_P(MachineX64OutCall, WithTheDirectionFlagSetFailsTheRun) {
  const auto r = callThrough("GuestX64CallWithDirectionSet");
  expectFault(r, {std::string("direction flag set at the call of ") + GetParam().callee});
  EXPECT_EQ(callsSeen(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Callees, MachineX64OutCall,
                         ::testing::Values(OutCall{"GetHobList", PeiService::GetHobList, "PEI service GetHobList"},
                                           OutCall{"Print", std::nullopt, "the debug-print PPI's Print"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelkemu
