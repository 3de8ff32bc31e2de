// The routines that clang calls on its own for code in MSVC style: on IA-32
// 64-bit division and remainder, on both memcpy/memset/memmove for structure
// copies and clears. The module links no library, so they live here. X64
// divides 64-bit values with its own instructions: no division helper is
// built for it.
#include "pei/base/BaseLib.h"

#if defined(__i386__) || defined(_M_IX86)

// __aulldiv, __aullrem, __alldiv, __allrem: undecorated, dividend then divisor
// on the stack (low halves first), result in EDX:EAX, the callee removes its
// 16 bytes of arguments. All four share one body around DivU64x64Remainder;
// CL selects: bit 0 the remainder instead of the quotient, bit 1 signed.
// Signed, the magnitudes are divided; the quotient is negated when the signs
// differ and the remainder takes the sign of the dividend. Each entry and the
// body lie in sections of their own, so that an image whose code divides no
// 64-bit values holds none of them.
#define ZELK_DIVISION_ENTRY(Name, Selector)     \
  ".section .text,\"xr\",discard," Name "\n" \
  ".globl " Name "\n"                         \
  Name ":\n"                                  \
  "  movb $" Selector ", %cl\n"               \
  "  jmp ZelkDivisionBody\n"
__asm__(ZELK_DIVISION_ENTRY("__aulldiv", "0")
        ZELK_DIVISION_ENTRY("__aullrem", "1")
        ZELK_DIVISION_ENTRY("__alldiv", "2")
        ZELK_DIVISION_ENTRY("__allrem", "3")
        ".section .text,\"xr\",discard,ZelkDivisionBody\n"
        ".globl ZelkDivisionBody\n"
        "ZelkDivisionBody:\n"
        "  pushl %ebx\n"
        "  pushl %esi\n"
        "  pushl %edi\n"
        "  movl 16(%esp), %eax\n"  // dividend
        "  movl 20(%esp), %edx\n"
        "  movl 24(%esp), %esi\n"  // divisor
        "  movl 28(%esp), %edi\n"
        "  xorl %ebx, %ebx\n"      // BL bit 0: negate the result
        "  movb %cl, %bh\n"
        "  testb $2, %cl\n"
        "  jz 3f\n"
        "  testl %edx, %edx\n"
        "  jns 2f\n"
        "  negl %eax\n"
        "  adcl $0, %edx\n"
        "  negl %edx\n"
        "  incl %ebx\n"
        "2:\n"
        "  testl %edi, %edi\n"
        "  jns 3f\n"
        "  negl %esi\n"
        "  adcl $0, %edi\n"
        "  negl %edi\n"
        "  testb $1, %cl\n"
        "  jnz 3f\n"
        "  xorb $1, %bl\n"
        "3:\n"
        "  subl $8, %esp\n"        // the remainder
        "  pushl %esp\n"
        "  pushl %edi\n"
        "  pushl %esi\n"
        "  pushl %edx\n"
        "  pushl %eax\n"
        "  calll _DivU64x64Remainder\n"
        "  addl $20, %esp\n"
        "  testb $1, %bh\n"
        "  jz 4f\n"
        "  movl (%esp), %eax\n"
        "  movl 4(%esp), %edx\n"
        "4:\n"
        "  addl $8, %esp\n"
        "  testb $1, %bl\n"
        "  jz 5f\n"
        "  negl %eax\n"
        "  adcl $0, %edx\n"
        "  negl %edx\n"
        "5:\n"
        "  popl %edi\n"
        "  popl %esi\n"
        "  popl %ebx\n"
        "  retl $16\n");
#endif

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
