// X64 guest routines for the emulator's checks of the Microsoft x64
// convention that the IA-32 guest cannot reach: XMM6-XMM15 given back, the
// volatile registers and the shadow space a PEI service or Print leaves as
// garbage, and RSP aligned at the call. Each is naked assembly so that the
// compiler cannot reshape what the test relies on.

typedef unsigned long long u64;

static_assert(sizeof(void*) == 8);

extern "C" {

// Each leaves one callee-saved XMM register changed and returns: all of
// XMM6, the upper half of XMM15 only (the lower half stays the caller's).
__attribute__((naked)) void GuestX64ClobbersXmm6() { __asm__ volatile("pxor %xmm6, %xmm6\nret\n"); }
__attribute__((naked)) void GuestX64ClobbersXmm15High() { __asm__ volatile("movlhps %xmm0, %xmm15\nret\n"); }

// Uses XMM6, XMM11 and the volatile XMM0-XMM5, and gives back XMM6 and
// XMM11 as it found them.
__attribute__((naked)) void GuestX64SavesXmm() {
  __asm__ volatile(
      "subq $40, %rsp\n"
      "movdqu %xmm6, (%rsp)\n"
      "movdqu %xmm11, 16(%rsp)\n"
      "pxor %xmm6, %xmm6\n"
      "pcmpeqd %xmm11, %xmm11\n"
      "pxor %xmm0, %xmm0\n"
      "movdqa %xmm11, %xmm5\n"
      "movdqu 16(%rsp), %xmm11\n"
      "movdqu (%rsp), %xmm6\n"
      "addq $40, %rsp\n"
      "ret\n");
}

// What the volatile registers hold at entry: out (in RCX) gets RAX, RDX, R8,
// R9, R10, R11 and both halves of XMM0 and XMM5.
__attribute__((naked)) void GuestX64Volatiles(u64* out) {
  __asm__ volatile(
      "movq %rax, 0(%rcx)\n"
      "movq %rdx, 8(%rcx)\n"
      "movq %r8, 16(%rcx)\n"
      "movq %r9, 24(%rcx)\n"
      "movq %r10, 32(%rcx)\n"
      "movq %r11, 40(%rcx)\n"
      "movdqu %xmm0, 48(%rcx)\n"
      "movdqu %xmm5, 64(%rcx)\n"
      "ret\n");
}

// Calls target(a0, a1, a2) the way a module calls a service or Print, after
// putting values in the registers a careless caller would keep across the
// call: R9 = 0x0909..., R10 = 0x1010..., R11 = 0x1111..., XMM5 = 0x0505...
// in both halves, and 0x5757... in the first slot of the callee's shadow
// space. out (the fifth argument) then gets, in this order, RAX, RCX, RDX,
// R8, R9, R10, R11, XMM5's lower half and that shadow slot as found after
// the call. RBX is saved and restored; RBP, RDI, RSI, R12-R15 and
// XMM6-XMM15 are left alone, so the return passes only if the callee gave
// them back.
__attribute__((naked)) void GuestX64CallKeepingVolatiles(u64 target, u64 a0, u64 a1, u64 a2, u64* out) {
  __asm__ volatile(
      "pushq %rbx\n"               // RSP: 0 mod 16
      "subq $48, %rsp\n"           // shadow space and one spare slot pair
      "movq 96(%rsp), %rbx\n"      // out: 40 above the entry RSP
      "movq %rcx, %rax\n"
      "movq %rdx, %rcx\n"
      "movq %r8, %rdx\n"
      "movq %r9, %r8\n"
      "movabsq $0x0909090909090909, %r9\n"
      "movabsq $0x1010101010101010, %r10\n"
      "movabsq $0x0505050505050505, %r11\n"
      "movq %r11, %xmm5\n"
      "movlhps %xmm5, %xmm5\n"
      "movabsq $0x5757575757575757, %r11\n"
      "movq %r11, (%rsp)\n"
      "movabsq $0x1111111111111111, %r11\n"
      "callq *%rax\n"
      "movq %rax, 0(%rbx)\n"
      "movq %rcx, 8(%rbx)\n"
      "movq %rdx, 16(%rbx)\n"
      "movq %r8, 24(%rbx)\n"
      "movq %r9, 32(%rbx)\n"
      "movq %r10, 40(%rbx)\n"
      "movq %r11, 48(%rbx)\n"
      "movq %xmm5, 56(%rbx)\n"
      "movq (%rsp), %rax\n"
      "movq %rax, 64(%rbx)\n"
      "addq $48, %rsp\n"
      "popq %rbx\n"
      "ret\n");
}

// Calls target(a0, a1, a2) with the 32 bytes of shadow space reserved but
// RSP left 8 off the 16-byte boundary the call needs.
__attribute__((naked)) void GuestX64CallMisaligned(u64 target, u64 a0, u64 a1, u64 a2) {
  __asm__ volatile(
      "subq $32, %rsp\n"  // RSP: 8 mod 16 before the call, 0 after it
      "movq %rcx, %rax\n"
      "movq %rdx, %rcx\n"
      "movq %r8, %rdx\n"
      "movq %r9, %r8\n"
      "callq *%rax\n"
      "addq $32, %rsp\n"
      "ret\n");
}

// Calls target(a0, a1, a2) correctly (the pattern the two above break).
__attribute__((naked)) u64 GuestX64Call(u64 target, u64 a0, u64 a1, u64 a2) {
  __asm__ volatile(
      "subq $40, %rsp\n"
      "movq %rcx, %rax\n"
      "movq %rdx, %rcx\n"
      "movq %r8, %rdx\n"
      "movq %r9, %r8\n"
      "callq *%rax\n"
      "addq $40, %rsp\n"
      "ret\n");
}

// Returns with the direction flag set.
__attribute__((naked)) void GuestX64LeavesDirectionSet() { __asm__ volatile("std\nret\n"); }

// Calls target(a0, a1, a2) with the direction flag set, clearing it after.
__attribute__((naked)) void GuestX64CallWithDirectionSet(u64 target, u64 a0, u64 a1, u64 a2) {
  __asm__ volatile(
      "subq $40, %rsp\n"
      "movq %rcx, %rax\n"
      "movq %rdx, %rcx\n"
      "movq %r8, %rdx\n"
      "movq %r9, %r8\n"
      "std\n"
      "callq *%rax\n"
      "cld\n"
      "addq $40, %rsp\n"
      "ret\n");
}

// Returns the 8 bytes at p (in RCX).
__attribute__((naked)) u64 GuestX64Load(const u64* p) { __asm__ volatile("movq (%rcx), %rax\nret\n"); }

// Referenced by the entry point so that the linker keeps the routines and
// the image carries base relocations, as every firmware image here must.
const void* const GuestX64Routines[] = {
    reinterpret_cast<const void*>(&GuestX64ClobbersXmm6),         reinterpret_cast<const void*>(&GuestX64ClobbersXmm15High),
    reinterpret_cast<const void*>(&GuestX64SavesXmm),             reinterpret_cast<const void*>(&GuestX64Volatiles),
    reinterpret_cast<const void*>(&GuestX64CallKeepingVolatiles), reinterpret_cast<const void*>(&GuestX64CallMisaligned),
    reinterpret_cast<const void*>(&GuestX64Call),                 reinterpret_cast<const void*>(&GuestX64LeavesDirectionSet),
    reinterpret_cast<const void*>(&GuestX64CallWithDirectionSet), reinterpret_cast<const void*>(&GuestX64Load)};

const void* const* _ModuleEntryPoint(void*, void*) { return GuestX64Routines; }
}
