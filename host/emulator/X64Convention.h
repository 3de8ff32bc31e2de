// What the Microsoft x64 convention (X64Convention.cpp) starts a call with,
// checks on return and leaves behind, for the tests that look at it: the
// poison of the volatile registers, the shadow space's fill and the
// sentinels of the callee-saved registers.
#pragma once

#include <cstdint>
#include <memory>

#include "host/emulator/Types.h"

namespace zelkemu {

class Convention;
std::unique_ptr<Convention> microsoftX64Convention();

// What the volatile general registers hold when a call starts (RCX, RDX, R8
// and R9 unless they carry an argument) and after every return from a PEI
// service or Print (RAX only after Print, which answers nothing in it).
// XMM0-XMM5 hold kXmmPoisonX64 at the same times. A module that keeps a
// value in one of them across a call gets these back.
struct RegisterPoisonX64 {
  uint64_t rax = 0xA5A5A5A5A5A50EAAull;
  uint64_t rcx = 0xA5A5A5A5A5A50ECCull;
  uint64_t rdx = 0xA5A5A5A5A5A50EDDull;
  uint64_t r8 = 0xA5A5A5A5A5A5EE08ull;
  uint64_t r9 = 0xA5A5A5A5A5A5EE09ull;
  uint64_t r10 = 0xA5A5A5A5A5A5EE10ull;
  uint64_t r11 = 0xA5A5A5A5A5A5EE11ull;
};
inline constexpr RegisterPoisonX64 kPoisonX64{};
// Both halves of every volatile XMM register after a service or Print.
inline constexpr uint64_t kXmmPoisonX64 = 0xA5A5A5A5A5A5E0E0ull;
// The byte a PEI service or Print leaves in the 32 bytes of shadow space
// above its return address, which are the callee's to use.
inline constexpr uint8_t kShadowPoisonX64 = 0x5C;
// The values every call starts the callee-saved registers with, checked on
// return: RBX, RBP, RDI, RSI, R12-R15 (index 0-7), and both 64-bit halves of
// XMM6-XMM15.
inline constexpr uint64_t calleeSavedSentinelX64(unsigned i) {
  return 0x5AFE000000000000ull | (0x1111111111ull * (i + 1));
}
inline constexpr Xmm xmmSentinelX64(unsigned n) {  // n = 6 ... 15
  return {0x5AFE5AFE00000000ull | (uint64_t{n} << 8) | n, 0xC5C5000000000000ull | (uint64_t{n} * 0x0101010101ull)};
}

}  // namespace zelkemu
