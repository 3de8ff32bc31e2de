// The processor-access routines on a real x86 processor, IA-32 or 64-bit
// mode. Each is one instruction with its operands, which the compiler fits
// to the target (SIDT stores a 6-byte descriptor on IA-32, a 10-byte one in
// 64-bit mode); only the environment probe, which must restore registers of
// the mode's width, is written for each mode.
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

#if defined(__x86_64__)
// Microsoft x64 convention: Leaf in ECX, Ebx in EDX, the result in AX. Written
// out in full so that RBX, RCX, RDX and RSI come back exactly as they were,
// whatever the instruction leaves in them. The four pushes keep the stack
// aligned as it was at the call.
__asm__(".text\n"
        ".globl CpuCpuidSiProbe\n"
        "CpuCpuidSiProbe:\n"
        "  pushq %rbx\n"
        "  pushq %rcx\n"
        "  pushq %rdx\n"
        "  pushq %rsi\n"
        "  movl %ecx, %eax\n"  // Leaf
        "  movl %edx, %ebx\n"  // Ebx
        "  xorw %si, %si\n"
        "  cpuid\n"
        "  movzwl %si, %eax\n"
        "  popq %rsi\n"
        "  popq %rdx\n"
        "  popq %rcx\n"
        "  popq %rbx\n"
        "  retq\n");
#else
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
#endif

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
