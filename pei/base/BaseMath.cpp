#include "pei/base/BaseLib.h"

// On IA-32 written with 32-bit halves and compiler-expanded shifts and
// compares only, so that none of these routines calls a compiler helper
// routine. On X64 the processor does 64-bit arithmetic itself: the rotate and
// the division are the plain operations there.

namespace {
constexpr bool NATIVE_64 = sizeof(UINTN) == sizeof(UINT64);
}

extern "C" UINT64 MultU64x64(UINT64 Multiplicand, UINT64 Multiplier) { return Multiplicand * Multiplier; }

extern "C" UINT64 LShiftU64(UINT64 Operand, UINT32 Count) { return Count > 63 ? 0 : Operand << Count; }

extern "C" UINT64 RShiftU64(UINT64 Operand, UINT32 Count) { return Count > 63 ? 0 : Operand >> Count; }

// On the 32-bit halves: a turn by 32 or more swaps them first.
extern "C" UINT64 LRotU64(UINT64 Operand, UINT32 Count) {
  if constexpr (NATIVE_64) {
    return __builtin_rotateleft64(Operand, Count & 63);
  }
  UINT32 Low = static_cast<UINT32>(Operand);
  UINT32 High = static_cast<UINT32>(Operand >> 32);
  if ((Count & 32) != 0) {
    UINT32 Swap = Low;
    Low = High;
    High = Swap;
  }
  Count &= 31;
  if (Count != 0) {
    UINT32 Carry = High >> (32 - Count);
    High = High << Count | Low >> (32 - Count);
    Low = Low << Count | Carry;
  }
  return static_cast<UINT64>(High) << 32 | Low;
}

// Long division one bit at a time, the dividend shifting out at the top as
// the quotient shifts in at the bottom; the divisor is subtracted wherever
// that does not borrow. Before the shift of step k (0 to 63) the running
// remainder is at most the number the k dividend bits taken so far form,
// below 2^63, so the shift never loses a bit. A divisor of 0 is "subtracted"
// at every step: the quotient comes out all ones and the remainder equal to
// the dividend.
extern "C" UINT64 DivU64x64Remainder(UINT64 Dividend, UINT64 Divisor, UINT64 *Remainder) {
  if constexpr (NATIVE_64) {
    // The same answers for a divisor of 0 as the long division gives.
    UINT64 Quotient = Divisor == 0 ? ~static_cast<UINT64>(0) : Dividend / Divisor;
    if (Remainder != nullptr) {
      *Remainder = Divisor == 0 ? Dividend : Dividend % Divisor;
    }
    return Quotient;
  }
  UINT64 Rest = 0;
  for (int Bit = 0; Bit < 64; ++Bit) {
    Rest = (Rest << 1) | (Dividend >> 63);
    Dividend <<= 1;
    UINT64 Less;
    if (!__builtin_sub_overflow(Rest, Divisor, &Less)) {
      Rest = Less;
      Dividend |= 1;
    }
  }
  if (Remainder != nullptr) {
    *Remainder = Rest;
  }
  return Dividend;
}
