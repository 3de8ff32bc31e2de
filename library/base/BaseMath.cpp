#include "library/base/BaseLib.h"

// Written with 32-bit halves and compiler-expanded shifts and compares only,
// so that none of these routines calls a compiler helper routine.

extern "C" UINT64 MultU64x64(UINT64 Multiplicand, UINT64 Multiplier) { return Multiplicand * Multiplier; }

extern "C" UINT64 LShiftU64(UINT64 Operand, UINT32 Count) { return Count > 63 ? 0 : Operand << Count; }

extern "C" UINT64 RShiftU64(UINT64 Operand, UINT32 Count) { return Count > 63 ? 0 : Operand >> Count; }

extern "C" UINT64 LRotU64(UINT64 Operand, UINT32 Count) {
  Count &= 63;
  if (Count == 0) {
    return Operand;
  }
  return (Operand << Count) | (Operand >> (64 - Count));
}

extern "C" UINT64 DivU64x64Remainder(UINT64 Dividend, UINT64 Divisor, UINT64 *Remainder) {
  UINT64 Quotient = 0;
  UINT64 Rest = 0;
  if (Divisor == 0) {
    Quotient = ~0ULL;
    Rest = Dividend;
  } else if ((Divisor >> 32) == 0 && (Dividend >> 32) < Divisor) {
    // The common case of the clock arithmetic: a 32-bit divisor and a quotient
    // that fits 32 bits. Long division one bit at a time over the low half.
    UINT32 Low = static_cast<UINT32>(Dividend);
    Rest = Dividend >> 32;
    for (int Bit = 31; Bit >= 0; --Bit) {
      Rest = (Rest << 1) | ((Low >> Bit) & 1);
      if (Rest >= Divisor) {
        Rest -= Divisor;
        Quotient |= 1ULL << Bit;
      }
    }
  } else {
    for (int Bit = 63; Bit >= 0; --Bit) {
      BOOLEAN Carry = static_cast<BOOLEAN>(Rest >> 63);
      Rest = (Rest << 1) | ((Dividend >> Bit) & 1);
      if (Carry || Rest >= Divisor) {
        Rest -= Divisor;
        Quotient |= 1ULL << Bit;
      }
    }
  }
  if (Remainder != nullptr) {
    *Remainder = Rest;
  }
  return Quotient;
}
