// The runtime support of pei/base/, called by name: in the module image the
// routines the module's code calls, in the runtime image (the same sources
// with every routine kept) those that the module image leaves out because
// nothing in it calls them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "tests/support/Harness.h"

namespace zelktest {
namespace {

uint64_t result64(const CallResult& r) { return r.value; }

// The runtime image of the architecture under test, in a machine of its own.
Machine& runtime() {
  static const zelkformat::PeImage image =
      zelkformat::PeImage::fromFile(onX64() ? ZELK_RUNTIME_X64_IMAGE_PATH : ZELK_RUNTIME_IMAGE_PATH);
  static Machine machine(image, zelkformat::LinkerMap::fromFile(onX64() ? ZELK_RUNTIME_X64_MAP_PATH
                                                                     : ZELK_RUNTIME_MAP_PATH));
  return machine;
}

// A routine of the runtime image; the compiler's division helpers remove
// their own 16 bytes of arguments.
CallResult callRuntime(std::string_view name, std::initializer_list<Arg> args, uint32_t calleePops = 0) {
  zelkemu::Budget budget;
  budget.calleePops = calleePops;
  return runtime().callSymbol(name, args, budget);
}

struct ArithmeticCase {
  const char* routine;
  uint64_t a;
  uint64_t b;  // passed as UINT64 for multiply and divide, UINT32 for shifts
  bool wideB;
  uint64_t expected;
};

void expectArithmetic(const ArithmeticCase& c, const CallResult& r) {
  ASSERT_TRUE(r.returned()) << c.routine << ": " << r.fault;
  EXPECT_EQ(result64(r), c.expected) << c.routine << " " << hex(c.a) << " " << hex(c.b);
}

// Called by the fatal halt: in the module image.
TEST(BaseLib, SixtyFourBitArithmetic) {
  const ArithmeticCase cases[] = {
      {"MultU64x64", 3'000'000'000ULL, 2'500'000ULL, true, 7'500'000'000'000'000ULL},
      {"MultU64x64", 0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFFFFFFFFFFULL, true, 1},
      {"LRotU64", 0xDEAD203201610000ULL, 8, false, 0xAD203201610000DEULL},
      {"LRotU64", 0xDEAD203201610000ULL, 16, false, 0x203201610000DEADULL},
      {"LRotU64", 0xDEAD203201610000ULL, 40, false, 0x610000DEAD203201ULL},
      {"LRotU64", 0xDEAD203201610000ULL, 64, false, 0xDEAD203201610000ULL},
  };
  Module module;
  for (const ArithmeticCase& c : cases) {
    CallResult r = c.wideB ? module.routine(c.routine, {Arg::u64(c.a), Arg::u64(c.b)})
                           : module.routine(c.routine, {Arg::u64(c.a), Arg::u32(static_cast<uint32_t>(c.b))});
    expectArithmetic(c, r);
  }
}

// No code of the module shifts through these: in the runtime image. Counts
// of 63 move the last bit; from 64 on the answer is 0.
TEST(BaseLib, ShiftsOfTheRuntimeImage) {
  const ArithmeticCase cases[] = {
      {"LShiftU64", 0xDEAD, 48, false, 0xDEAD000000000000ULL},
      {"LShiftU64", 0x20320161, 16, false, 0x0000203201610000ULL},
      {"LShiftU64", 0x123456789ABCDEF0ULL, 0, false, 0x123456789ABCDEF0ULL},
      {"LShiftU64", 3, 63, false, 0x8000000000000000ULL},
      {"LShiftU64", 1, 64, false, 0},
      {"LShiftU64", 0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFF, false, 0},
      {"RShiftU64", 0x3C64, 8, false, 0x3C},
      {"RShiftU64", 0x123456789ABCDEF0ULL, 32, false, 0x12345678},
      {"RShiftU64", 0x123456789ABCDEF0ULL, 0, false, 0x123456789ABCDEF0ULL},
      {"RShiftU64", 0xC000000000000000ULL, 63, false, 1},
      {"RShiftU64", 0xFFFFFFFFFFFFFFFFULL, 64, false, 0},
      {"RShiftU64", 0xFFFFFFFFFFFFFFFFULL, 0x80000000, false, 0},
  };
  for (const ArithmeticCase& c : cases) {
    expectArithmetic(c, callRuntime(c.routine, {Arg::u64(c.a), Arg::u32(static_cast<uint32_t>(c.b))}));
  }
}

// DivU64x64Remainder in the module image (the halt's tick count); the
// compiler's helpers, which nothing in the module calls, in the IA-32
// runtime image. The signed cases take every pair of signs.
TEST(BaseLib, DivisionAndCompilerHelpers) {
  struct Case {
    uint64_t dividend, divisor;
  };
  const Case cases[] = {
      {7'500'000'000'000'000ULL, 1'000'000},  // a 2.5 s wait at 3 GHz
      {20000, 60},
      {0xFFFFFFFFFFFFFFFFULL, 1},
      {0xFFFFFFFFFFFFFFFFULL, 0x100000001ULL},
      {0x123456789ABCDEF0ULL, 0xFEDCBA98ULL},
      {0x8000000000000000ULL, 0xFFFFFFFFFFFFFFFFULL},
      {0xFFFFFFFFFFFFFFFFULL, 0x8000000000000000ULL},
      {0x8000000000000000ULL, 1},
      {5, 7},
      {static_cast<uint64_t>(-7), 2},
      {7, static_cast<uint64_t>(-2)},
      {static_cast<uint64_t>(-7), static_cast<uint64_t>(-2)},
      {0x123456789ABCDEF0ULL, static_cast<uint64_t>(-0x12345678LL)},
  };
  Module module;
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.dividend) + " / " + hex(c.divisor));
    const uint64_t quotient = c.dividend / c.divisor, remainder = c.dividend % c.divisor;
    uint32_t rest = module.out(8);
    CallResult r = module.routine("DivU64x64Remainder", {Arg::u64(c.dividend), Arg::u64(c.divisor), Arg::u32(rest)});
    ASSERT_TRUE(r.returned()) << r.fault;
    EXPECT_EQ(result64(r), quotient);
    EXPECT_EQ(module.machine().read64(rest), remainder);
    if (onX64()) continue;  // X64 divides by itself: no helper is built for it
    CallResult q = callRuntime("__aulldiv", {Arg::u64(c.dividend), Arg::u64(c.divisor)}, 16);
    CallResult m = callRuntime("__aullrem", {Arg::u64(c.dividend), Arg::u64(c.divisor)}, 16);
    ASSERT_TRUE(q.returned() && m.returned()) << q.fault << m.fault;
    EXPECT_EQ(result64(q), quotient);
    EXPECT_EQ(result64(m), remainder);
    const int64_t a = static_cast<int64_t>(c.dividend), b = static_cast<int64_t>(c.divisor);
    if (b != 0 && !(a == INT64_MIN && b == -1)) {
      CallResult sq = callRuntime("__alldiv", {Arg::u64(c.dividend), Arg::u64(c.divisor)}, 16);
      CallResult sm = callRuntime("__allrem", {Arg::u64(c.dividend), Arg::u64(c.divisor)}, 16);
      ASSERT_TRUE(sq.returned() && sm.returned()) << sq.fault << sm.fault;
      EXPECT_EQ(static_cast<int64_t>(result64(sq)), a / b);
      EXPECT_EQ(static_cast<int64_t>(result64(sm)), a % b);
    }
  }
}

// A divisor of 0 gives a quotient of all ones and the dividend as the
// remainder, on both machines: IA-32 by its long division, X64 by the test
// before its divide instruction, which would otherwise raise #DE.
TEST(BaseLib, DivisionByZero) {
  struct Case {
    uint64_t dividend;
  };
  const Case cases[] = {{0}, {1}, {7'500'000'000'000'000ULL}, {0xFFFFFFFFFFFFFFFFULL}, {0x8000000000000001ULL}};
  Module module;
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.dividend));
    uint32_t rest = module.out(8);
    CallResult r = module.routine("DivU64x64Remainder", {Arg::u64(c.dividend), Arg::u64(0), Arg::u32(rest)});
    ASSERT_TRUE(r.returned()) << r.fault;
    EXPECT_EQ(result64(r), 0xFFFFFFFFFFFFFFFFULL);
    EXPECT_EQ(module.machine().read64(rest), c.dividend);
    // Without a remainder output only the quotient comes back.
    r = module.routine("DivU64x64Remainder", {Arg::u64(c.dividend), Arg::u64(0), Arg::pointer(0)});
    ASSERT_TRUE(r.returned()) << r.fault;
    EXPECT_EQ(result64(r), 0xFFFFFFFFFFFFFFFFULL);
  }
}

// memcpy, memmove and memset on a zone with sentinel bytes around the bytes
// they are to write; each answers its destination.
TEST(BaseLib, MemoryRoutinesOfTheRuntimeImage) {
  struct Case {
    const char* routine;
    uint32_t destination, source, length;  // offsets in a 0x40-byte zone; memset: source is the value
  };
  const Case cases[] = {
      {"memcpy", 0x20, 0x00, 0x13},  {"memcpy", 0x08, 0x30, 0},     {"memmove", 0x05, 0x00, 0x17},
      {"memmove", 0x00, 0x05, 0x17}, {"memset", 0x03, 0x1A5, 0x11}, {"memset", 0x10, 0x00, 0},
  };
  constexpr uint32_t kZone = 0x40;
  Machine& m = runtime();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.routine) + " " + hex(c.destination) + " " + hex(c.source) + " " + hex(c.length));
    uint32_t zone = m.allocScratch(kZone);
    Bytes before(kZone);
    for (uint32_t i = 0; i < kZone; ++i) before[i] = static_cast<uint8_t>(0x81 + 5 * i);
    m.write(zone, before);
    const bool set = std::string_view(c.routine) == "memset";
    CallResult r = callRuntime(c.routine, {Arg::u32(zone + c.destination), Arg::u32(set ? c.source : zone + c.source),
                                           Arg::u32(c.length)});
    ASSERT_TRUE(r.returned()) << r.fault;
    EXPECT_EQ(onX64() ? r.value : r.value32(), zone + c.destination);  // the destination, returned
    Bytes expected = before;
    if (set) {
      std::memset(expected.data() + c.destination, static_cast<uint8_t>(c.source), c.length);
    } else {
      std::memmove(expected.data() + c.destination, before.data() + c.source, c.length);
    }
    EXPECT_EQ(m.read(zone, kZone), expected);
  }
}

// What no code of the module calls is not in the module image; the runtime
// image holds it (the division helpers on IA-32 only).
TEST(BaseLib, UncalledRoutinesLeaveTheModuleImage) {
  Module module;
  for (const char* routine : {"LShiftU64", "RShiftU64", "memcpy", "memmove", "memset", "__aulldiv", "__aullrem",
                              "__alldiv", "__allrem"}) {
    SCOPED_TRACE(routine);
    EXPECT_THROW(module.machine().symbol(routine), std::out_of_range);
    if (onX64() && routine[0] == '_') {
      EXPECT_THROW(runtime().symbol(routine), std::out_of_range);
    } else {
      EXPECT_NO_THROW(runtime().symbol(routine));
    }
  }
}

}  // namespace
}  // namespace zelktest
