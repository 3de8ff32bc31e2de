// The processor-access routines on a real IA-32 processor.
#include "pei/cpu/Cpu.h"

extern "C" {

VOID CpuReadIdtr(IA32_DESCRIPTOR *Idtr) { __asm__ volatile("sidt %0" : "=m"(*Idtr)); }

VOID CpuIoWrite16(UINT16 Port, UINT16 Value) { __asm__ volatile("outw %w0, %w1" : : "a"(Value), "Nd"(Port)); }

VOID CpuIoWrite32(UINT16 Port, UINT32 Value) { __asm__ volatile("outl %0, %w1" : : "a"(Value), "Nd"(Port)); }

VOID CpuCpuid(UINT32 Leaf, CPUID_REGISTERS *Registers) {
  UINT32 Eax, Ebx, Ecx, Edx;
  __asm__ volatile("cpuid" : "=a"(Eax), "=b"(Ebx), "=c"(Ecx), "=d"(Edx) : "a"(Leaf), "c"(0));
  Registers->Eax = Eax;
  Registers->Ebx = Ebx;
  Registers->Ecx = Ecx;
  Registers->Edx = Edx;
}

// Written out in full so that EBX, ECX, EDX and ESI are restored exactly as
// they were, whatever the instruction leaves in them.
__asm__(".text\n"
        ".globl _CpuCpuidSiProbe\n"
        "_CpuCpuidSiProbe:\n"
        "  pushl %ebx\n"
        "  pushl %ecx\n"
        "  pushl %edx\n"
        "  pushl %esi\n"
        "  movl 20(%esp), %eax\n"  // Leaf
        "  movl 24(%esp), %ebx\n"  // Ebx
        "  xorw %si, %si\n"
        "  cpuid\n"
        "  movzwl %si, %eax\n"
        "  popl %esi\n"
        "  popl %edx\n"
        "  popl %ecx\n"
        "  popl %ebx\n"
        "  retl\n");

UINT64 CpuReadMsr(UINT32 Index) {
  UINT32 Low, High;
  __asm__ volatile("rdmsr" : "=a"(Low), "=d"(High) : "c"(Index));
  return (static_cast<UINT64>(High) << 32) | Low;
}

UINT64 CpuReadTsc(VOID) {
  UINT32 Low, High;
  __asm__ volatile("rdtsc" : "=a"(Low), "=d"(High));
  return (static_cast<UINT64>(High) << 32) | Low;
}

VOID CpuPause(VOID) { __asm__ volatile("pause"); }
}
