// The routines that clang calls on its own for IA-32 code in MSVC style:
// 64-bit division and remainder, and memcpy/memset/memmove for structure
// copies and clears. The module links no library, so they live here.
#include "library/base/BaseLib.h"

namespace {

UINT64 Magnitude(INT64 Value) { return Value < 0 ? 0 - static_cast<UINT64>(Value) : static_cast<UINT64>(Value); }

}  // namespace

// Called by the assembly entry points below with the caller's four argument
// slots pushed again, cdecl.
extern "C" UINT64 ZelkHelperUDiv(UINT64 Dividend, UINT64 Divisor) {
  return DivU64x64Remainder(Dividend, Divisor, nullptr);
}

extern "C" UINT64 ZelkHelperURem(UINT64 Dividend, UINT64 Divisor) {
  UINT64 Rest;
  DivU64x64Remainder(Dividend, Divisor, &Rest);
  return Rest;
}

extern "C" INT64 ZelkHelperSDiv(INT64 Dividend, INT64 Divisor) {
  UINT64 Quotient = DivU64x64Remainder(Magnitude(Dividend), Magnitude(Divisor), nullptr);
  return ((Dividend < 0) != (Divisor < 0)) ? static_cast<INT64>(0 - Quotient) : static_cast<INT64>(Quotient);
}

extern "C" INT64 ZelkHelperSRem(INT64 Dividend, INT64 Divisor) {
  UINT64 Rest;
  DivU64x64Remainder(Magnitude(Dividend), Magnitude(Divisor), &Rest);
  return Dividend < 0 ? static_cast<INT64>(0 - Rest) : static_cast<INT64>(Rest);
}

// __aulldiv, __aullrem, __alldiv, __allrem: undecorated, dividend then divisor
// on the stack (low halves first), result in EDX:EAX, the callee removes its
// 16 bytes of arguments. Each pushes the four slots again (every push moves
// the next slot to the same displacement) and calls the C++ routine.
#define ZELK_HELPER(Name, Target)   \
  ".globl " Name "\n"               \
  Name ":\n"                        \
  "  pushl 16(%esp)\n"              \
  "  pushl 16(%esp)\n"              \
  "  pushl 16(%esp)\n"              \
  "  pushl 16(%esp)\n"              \
  "  calll " Target "\n"            \
  "  addl $16, %esp\n"              \
  "  retl $16\n"

__asm__(".text\n"
        ZELK_HELPER("__aulldiv", "_ZelkHelperUDiv")
        ZELK_HELPER("__aullrem", "_ZelkHelperURem")
        ZELK_HELPER("__alldiv", "_ZelkHelperSDiv")
        ZELK_HELPER("__allrem", "_ZelkHelperSRem"));

extern "C" VOID *memcpy(VOID *Destination, CONST VOID *Source, UINTN Length) {
  return CopyMem(Destination, Source, Length);
}

extern "C" VOID *memmove(VOID *Destination, CONST VOID *Source, UINTN Length) {
  return CopyMem(Destination, Source, Length);
}

extern "C" VOID *memset(VOID *Destination, int Value, UINTN Length) {
  UINT8 *To = static_cast<UINT8 *>(Destination);
  for (UINTN Index = 0; Index < Length; ++Index) {
    To[Index] = static_cast<UINT8>(Value);
  }
  return Destination;
}
