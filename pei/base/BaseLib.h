// Memory move and 64-bit arithmetic for code that has no C library.
#pragma once

#include "pei/pi/PiBase.h"

extern "C" {
// Copies Length bytes from Source to Destination as a memory move: when the
// ranges overlap, Destination receives the bytes as they were before the
// copy. When Destination is Source nothing is read or written, whatever
// Length. Returns Destination.
VOID *CopyMem(VOID *Destination, CONST VOID *Source, UINTN Length);

// The low 64 bits of Multiplicand × Multiplier.
UINT64 MultU64x64(UINT64 Multiplicand, UINT64 Multiplier);
// Operand shifted left by Count (0 to 63) bits; larger counts give 0.
UINT64 LShiftU64(UINT64 Operand, UINT32 Count);
// Operand shifted right by Count (0 to 63) bits; larger counts give 0.
UINT64 RShiftU64(UINT64 Operand, UINT32 Count);
// Operand rotated left by Count modulo 64 bits.
UINT64 LRotU64(UINT64 Operand, UINT32 Count);
// Dividend / Divisor, truncated; the remainder goes to *Remainder when that
// is not NULL. A Divisor of 0 gives a quotient of all ones and a remainder
// equal to the dividend, as the hardware never would: callers never divide by 0.
UINT64 DivU64x64Remainder(UINT64 Dividend, UINT64 Divisor, UINT64 *Remainder);
}

// Unaligned little-endian reads of the block's fields.
#pragma pack(push, 1)
struct UnalignedU16 { UINT16 Value; };
struct UnalignedU32 { UINT32 Value; };
struct UnalignedU64 { UINT64 Value; };
#pragma pack(pop)

inline UINT8 ReadU8(CONST VOID *Address) { return *static_cast<CONST UINT8 *>(Address); }
inline UINT16 ReadU16(CONST VOID *Address) { return static_cast<CONST UnalignedU16 *>(Address)->Value; }
inline UINT32 ReadU32(CONST VOID *Address) { return static_cast<CONST UnalignedU32 *>(Address)->Value; }
inline UINT64 ReadU64(CONST VOID *Address) { return static_cast<CONST UnalignedU64 *>(Address)->Value; }
inline UINTN ReadUintn(CONST VOID *Address) {
  if constexpr (sizeof(UINTN) == sizeof(UINT32)) {
    return ReadU32(Address);
  } else {
    return ReadU64(Address);
  }
}
