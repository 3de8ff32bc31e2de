// Processor access: the few x86 instructions the module needs, one routine
// each, so that a host build can put a scripted processor in their place.
// CpuX86.cpp implements them for both processor modes; the image compiles it
// in one unit with their callers, so that each instruction is emitted where
// it is used rather than called.
#pragma once

#include "pei/pi/PiBase.h"

#pragma pack(push, 1)
// What SIDT stores: a 16-bit limit, then the base, 32 bits on IA-32 and 64
// on X64.
struct IA32_DESCRIPTOR {
  UINT16 Limit;
  UINTN Base;
};
#pragma pack(pop)
static_assert(sizeof(IA32_DESCRIPTOR) == 2 + sizeof(UINTN));

struct CPUID_REGISTERS {
  UINT32 Eax;
  UINT32 Ebx;
  UINT32 Ecx;
  UINT32 Edx;
};

extern "C" {
// SIDT: the Interrupt Descriptor Table register.
VOID CpuReadIdtr(IA32_DESCRIPTOR *Idtr);
VOID CpuIoWrite16(UINT16 Port, UINT16 Value);
VOID CpuIoWrite32(UINT16 Port, UINT32 Value);
VOID CpuCpuid(UINT32 Leaf, CPUID_REGISTERS *Registers);
// CPUID with EAX = Leaf, EBX = Ebx and SI cleared beforehand; answers SI as
// the instruction left it. EBX, ECX, EDX and ESI (on X64 the whole RBX, RCX,
// RDX and RSI) are restored afterwards.
UINT16 CpuCpuidSiProbe(UINT32 Leaf, UINT32 Ebx);
UINT64 CpuReadMsr(UINT32 Index);
UINT64 CpuReadTsc(VOID);
VOID CpuPause(VOID);
}
