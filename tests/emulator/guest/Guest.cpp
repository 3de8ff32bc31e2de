// Guest routines the emulator tests run inside the machine.
//
// Routines whose instruction count, faulting address or stack use a test
// asserts exactly are naked assembly, so the compiler cannot reshape them;
// the byte offsets the tests rely on are noted beside the instructions.

#include "pei/pi/PiBase.h"
#include "pei/pi/PiPei.h"

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;
typedef EFI_STATUS Status;
typedef EFI_GUID Guid;
typedef EFI_PEI_PPI_DESCRIPTOR PpiDescriptor;
typedef CONST EFI_PEI_SERVICES **PeiServices;
typedef Status (*Service)(PeiServices);

static_assert(sizeof(void*) == 4);

struct DebugPrintPpi {
  void (*print)(u64 filter, const char* format, __builtin_va_list args);
};

constexpr u32 kPpiFlag = EFI_PEI_PPI_DESCRIPTOR_PPI;
constexpr u32 kTerminate = EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;

static const Guid kDebugPrintGuid = {0x8663E771, 0x52F6, 0x49FB, {0xB3, 0x45, 0xDB, 0x93, 0x96, 0x5E, 0x6C, 0xAB}};

// ---- the guest's own PPIs, installed by the entry point -----------------------

struct Entry {
  u32 key;
  u32 value;
};

constexpr u32 kWalkEntries = 256;

struct WalkTable {
  Entry e[kWalkEntries];
};

constexpr WalkTable makeWalkTable() {
  WalkTable t{};
  u32 x = 0x12345678;
  for (u32 i = 0; i < kWalkEntries; ++i) {
    x = x * 1664525u + 1013904223u;
    t.e[i] = {x, i * 3 + 1};
  }
  return t;
}

extern "C" const WalkTable GuestWalkTable = makeWalkTable();

extern "C" u32 GuestAdd(u32 a, u32 b) { return a + b; }

// Walks the first `count` entries of GuestWalkTable.
extern "C" u32 GuestWalk(u32 count) {
  u32 acc = 0;
  for (u32 i = 0; i < count; ++i) {
    const Entry& e = GuestWalkTable.e[i];
    acc = ((acc << 5) + acc) ^ (e.key + e.value);
  }
  return acc;
}

struct GuestPpiA {
  u32 (*add)(u32, u32);
  u32 (*walk)(u32);
};
struct GuestPpiB {
  u32 version;
};

extern "C" const Guid GuestGuidA = {0x1D3E5A7C, 0x2B4D, 0x4F6E, {0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7}};
extern "C" const Guid GuestGuidB = {0x9A8B7C6D, 0x5E4F, 0x4A3B, {0x91, 0x82, 0x73, 0x64, 0x55, 0x46, 0x37, 0x28}};
extern "C" const GuestPpiA GuestTableA = {GuestAdd, GuestWalk};
extern "C" const GuestPpiB GuestTableB = {0x00020001};
extern "C" const PpiDescriptor GuestPpiList[2] = {
    {kPpiFlag, &GuestGuidA, &GuestTableA},
    {kPpiFlag | kTerminate, &GuestGuidB, &GuestTableB},
};

extern "C" Status _ModuleEntryPoint(const void* fileHandle, PeiServices ps) {
  return (*ps)->InstallPpi(ps, GuestPpiList);
}

// ---- PEI services -------------------------------------------------------------

extern "C" Status GuestInstall(PeiServices ps, const PpiDescriptor* list) { return (*ps)->InstallPpi(ps, list); }

extern "C" Status GuestLocate(PeiServices ps, const Guid* guid, u32 instance, PpiDescriptor** descriptor,
                              void** ppi) {
  return (*ps)->LocatePpi(ps, guid, instance, descriptor, ppi);
}

extern "C" Status GuestHobList(PeiServices ps, void** out) { return (*ps)->GetHobList(ps, out); }

// Calls the service in table slot `index` with only the PeiServices argument.
extern "C" Status GuestCallService(PeiServices ps, u32 index) {
  const Service* slots = reinterpret_cast<const Service*>(reinterpret_cast<const char*>(*ps) + sizeof(EFI_TABLE_HEADER));
  return slots[index](ps);
}

struct __attribute__((packed)) Idtr {
  u16 limit;
  u32 base;
};

extern "C" u32 GuestIdtBase() {
  Idtr idtr;
  __asm__ volatile("sidt %0" : "=m"(idtr));
  return idtr.base;
}

// What a module does to find its PEI Services: the pointer below the IDT.
extern "C" PeiServices GuestServicesFromIdt() {
  Idtr idtr;
  __asm__ volatile("sidt %0" : "=m"(idtr));
  return *reinterpret_cast<PeiServices*>(idtr.base - 4);
}

// Locates the debug-print PPI and hands it the caller's format and VA_LIST.
extern "C" Status GuestPrintRaw(PeiServices ps, u32 filterLow, u32 filterHigh, const char* format, char* args) {
  void* ppi = nullptr;
  const Status s = (*ps)->LocatePpi(ps, &kDebugPrintGuid, 0, nullptr, &ppi);
  if (s != 0) return s;
  static_cast<const DebugPrintPpi*>(ppi)->print((u64(filterHigh) << 32) | filterLow, format, args);
  return 0;
}

static void trace(PeiServices ps, u64 filter, const char* format, ...) {
  void* ppi = nullptr;
  if ((*ps)->LocatePpi(ps, &kDebugPrintGuid, 0, nullptr, &ppi) != 0) return;
  __builtin_va_list args;
  __builtin_va_start(args, format);
  static_cast<const DebugPrintPpi*>(ppi)->print(filter, format, args);
  __builtin_va_end(args);
}

extern "C" const char GuestSampleFormat[] = "v=%x l=%lx d=%d %% end";

// One message through a real variadic call: %x, %lx (a UINT64 in two slots), %d.
extern "C" void GuestTraceSample(PeiServices ps) {
  trace(ps, 0x8000004000000040ull, GuestSampleFormat, 0xBEEFu, 0x1122334455667788ull, -42);
}

// ---- memory -----------------------------------------------------------------

extern "C" const u32 GuestRdataWord = 0x5EED1234;
extern "C" const u32* const GuestPointers[2] = {&GuestRdataWord, &GuestWalkTable.e[1].key};

extern "C" const u32* GuestRdataAddress() { return &GuestRdataWord; }

// A write into the image's own read-only data.
extern "C" void GuestPokeRdata() {
  u32* p = const_cast<u32*>(&GuestRdataWord);
  __asm__("" : "+r"(p));
  *static_cast<volatile u32*>(p) = 1;
}

// *p = v; the store is at +8.
extern "C" __attribute__((naked)) void GuestStore(u32* p, u32 v) {
  __asm__ volatile(
      "movl 4(%esp), %eax\n"  // +0
      "movl 8(%esp), %ecx\n"  // +4
      "movl %ecx, (%eax)\n"   // +8
      "ret\n");
}

// Returns *p; the load is at +4.
extern "C" __attribute__((naked)) u32 GuestLoad(const u32* p) {
  __asm__ volatile(
      "movl 4(%esp), %eax\n"  // +0
      "movl (%eax), %eax\n"   // +4
      "ret\n");
}

extern "C" __attribute__((naked)) u32 GuestLoad8(const u8* p) {
  __asm__ volatile(
      "movl 4(%esp), %eax\n"
      "movzbl (%eax), %eax\n"
      "ret\n");
}

// Jumps to `target`.
extern "C" __attribute__((naked)) void GuestJump(u32 target) { __asm__ volatile("jmp *4(%esp)\n"); }

// Writes one byte `bytes` below the return address slot: the stack depth.
extern "C" __attribute__((naked)) void GuestTouchStack(u32 bytes) {
  __asm__ volatile(
      "movl 4(%esp), %ecx\n"
      "movl %esp, %eax\n"
      "subl %ecx, %eax\n"
      "movb $0x5A, (%eax)\n"
      "ret\n");
}

// ---- control flow -------------------------------------------------------------

// 1 + 2 + ... + n for n >= 1 in exactly 3 + 3n instructions.
extern "C" __attribute__((naked)) u32 GuestSum(u32 n) {
  __asm__ volatile(
      "movl 4(%esp), %ecx\n"
      "xorl %eax, %eax\n"
      "1: addl %ecx, %eax\n"
      "decl %ecx\n"
      "jnz 1b\n"
      "ret\n");
}

extern "C" __attribute__((naked)) void GuestSpin() { __asm__ volatile("1: jmp 1b\n"); }

// Returns with the argument popped (ESP 4 above where the caller expects it).
extern "C" __attribute__((naked)) void GuestPopsArgument(u32) { __asm__ volatile("ret $4\n"); }

// Returns with one word left on the stack (ESP 4 below).
extern "C" __attribute__((naked)) void GuestLeavesWord() {
  __asm__ volatile(
      "pushl $1\n"
      "pushl 4(%esp)\n"
      "ret\n");
}

extern "C" __attribute__((naked)) void GuestInt3() { __asm__ volatile("int3\nret\n"); }
extern "C" __attribute__((naked)) void GuestUd2() { __asm__ volatile("ud2\nret\n"); }
extern "C" __attribute__((naked)) void GuestInt21() { __asm__ volatile("int $0x21\nret\n"); }
extern "C" __attribute__((naked)) void GuestDivideByZero() {
  __asm__ volatile(
      "xorl %ecx, %ecx\n"
      "xorl %edx, %edx\n"
      "movl $1, %eax\n"
      "divl %ecx\n"
      "ret\n");
}
// Loads a selector beyond the descriptor table into DS: #GP at +4.
extern "C" __attribute__((naked)) void GuestBadSelector() {
  __asm__ volatile(
      "movw $0x1234, %ax\n"  // +0
      "movw %ax, %ds\n"      // +4
      "ret\n");
}
// The halt a module ends in: the hlt is at +1.
extern "C" __attribute__((naked)) void GuestHalt() { __asm__ volatile("cli\nhlt\nret\n"); }

// ---- ports ---------------------------------------------------------------------

extern "C" __attribute__((naked)) void GuestOut(u32 v) {
  __asm__ volatile(
      "movl 4(%esp), %eax\n"
      "outb %al, $0xE0\n"
      "outw %ax, $0x80\n"
      "outl %eax, $0x80\n"
      "movw $0x402, %dx\n"
      "outb %al, %dx\n"
      "ret\n");
}

// Writes 0, 1, ..., n - 1 to port 0x80 (n >= 1); returns n.
extern "C" __attribute__((naked)) u32 GuestOutCount(u32 n) {
  __asm__ volatile(
      "movl 4(%esp), %ecx\n"
      "xorl %eax, %eax\n"
      "1: outb %al, $0x80\n"
      "incl %eax\n"
      "cmpl %ecx, %eax\n"
      "jb 1b\n"
      "ret\n");
}

// Two counter reads, each followed by a port write of its low byte.
extern "C" __attribute__((naked)) void GuestOutTimed() {
  __asm__ volatile(
      "rdtsc\n"
      "outb %al, $0x80\n"
      "rdtsc\n"
      "outb %al, $0x80\n"
      "ret\n");
}

extern "C" __attribute__((naked)) u32 GuestIn() { __asm__ volatile("inb $0x60, %al\nret\n"); }

// ---- processor -----------------------------------------------------------------

// CPUID(leaf, subleaf) into out[0..3] = EAX, EBX, ECX, EDX.
extern "C" __attribute__((naked)) void GuestCpuid(u32 leaf, u32 subleaf, u32* out) {
  __asm__ volatile(
      "pushl %ebx\n"
      "pushl %edi\n"
      "movl 12(%esp), %eax\n"
      "movl 16(%esp), %ecx\n"
      "movl 20(%esp), %edi\n"
      "cpuid\n"
      "movl %eax, (%edi)\n"
      "movl %ebx, 4(%edi)\n"
      "movl %ecx, 8(%edi)\n"
      "movl %edx, 12(%edi)\n"
      "popl %edi\n"
      "popl %ebx\n"
      "ret\n");
}

// The probe leaf with ESI = esi, EBX = ebx and ECX, EDX preset to garbage;
// stores EAX, EBX, ECX, EDX, ESI after CPUID to out[0..4] and returns ESI.
extern "C" __attribute__((naked)) u32 GuestProbe(u32 esi, u32 ebx, u32* out) {
  __asm__ volatile(
      "pushl %ebx\n"
      "pushl %esi\n"
      "pushl %edi\n"
      "movl 16(%esp), %esi\n"
      "movl 20(%esp), %ebx\n"
      "movl 24(%esp), %edi\n"
      "movl $0xBACCD00B, %eax\n"
      "movl $0x22222222, %ecx\n"
      "movl $0x33333333, %edx\n"
      "cpuid\n"
      "movl %eax, (%edi)\n"
      "movl %ebx, 4(%edi)\n"
      "movl %ecx, 8(%edi)\n"
      "movl %edx, 12(%edi)\n"
      "movl %esi, 16(%edi)\n"
      "movl %esi, %eax\n"
      "popl %edi\n"
      "popl %esi\n"
      "popl %ebx\n"
      "ret\n");
}

// RDMSR(index) in EDX:EAX; the rdmsr is at +4.
extern "C" __attribute__((naked)) u64 GuestRdmsr(u32 index) {
  __asm__ volatile(
      "movl 4(%esp), %ecx\n"  // +0
      "rdmsr\n"               // +4
      "ret\n");
}

// RDMSR(index) + 1 in EAX: the instruction after the emulated one runs once.
extern "C" __attribute__((naked)) u32 GuestRdmsrPlusOne(u32 index) {
  __asm__ volatile(
      "movl 4(%esp), %ecx\n"
      "rdmsr\n"
      "addl $1, %eax\n"
      "ret\n");
}

extern "C" __attribute__((naked)) void GuestWrmsr() {
  __asm__ volatile(
      "movl $0x1B, %ecx\n"
      "movl $0x12, %eax\n"
      "movl $0x34, %edx\n"
      "wrmsr\n"
      "ret\n");
}

// n counter reads (n >= 1) in 2 + 3n instructions; returns the last in EDX:EAX.
extern "C" __attribute__((naked)) u64 GuestRdtscLoop(u32 n) {
  __asm__ volatile(
      "movl 4(%esp), %ecx\n"
      "1: rdtsc\n"
      "decl %ecx\n"
      "jnz 1b\n"
      "ret\n");
}

// n pauses (n >= 1); returns 0x600D.
extern "C" __attribute__((naked)) u32 GuestPause(u32 n) {
  __asm__ volatile(
      "movl 4(%esp), %ecx\n"
      "1: pause\n"
      "decl %ecx\n"
      "jnz 1b\n"
      "movl $0x600D, %eax\n"
      "ret\n");
}

// Immediates that contain the byte pairs of RDTSC, PAUSE, RDMSR and WRMSR
// without any such instruction starting there; returns 0x90F3310F.
extern "C" __attribute__((naked)) u32 GuestEmbeddedPairs() {
  __asm__ volatile(
      ".byte 0xB9, 0x0F, 0x32, 0x0F, 0x30\n"  // movl $0x300F320F, %ecx
      ".byte 0xB8, 0x0F, 0x31, 0xF3, 0x90\n"  // movl $0x90F3310F, %eax
      "ret\n");
}

// flag == 0: runs `movl $0x9090310F, %eax` (5 instructions in all).
// flag != 0: jumps into that mov so that RDTSC, NOP, NOP start at its second
// byte (8 instructions in all).
extern "C" __attribute__((naked)) u32 GuestOverlap(u32 flag) {
  __asm__ volatile(
      "movl 4(%esp), %ecx\n"
      "testl %ecx, %ecx\n"
      "jnz 2f\n"
      ".Loverlap: .byte 0xB8, 0x0F, 0x31, 0x90, 0x90\n"
      "ret\n"
      "2: jmp .Loverlap + 1\n");
}

// EFLAGS at entry.
extern "C" __attribute__((naked)) u32 GuestFlags() {
  __asm__ volatile(
      "pushfl\n"
      "popl %eax\n"
      "ret\n");
}

// EBX, ECX, EDX, ESI, EDI, EBP at entry into out[0..5].
extern "C" __attribute__((naked)) void GuestRegisters(u32* out) {
  __asm__ volatile(
      "movl 4(%esp), %eax\n"
      "movl %ebx, (%eax)\n"
      "movl %ecx, 4(%eax)\n"
      "movl %edx, 8(%eax)\n"
      "movl %esi, 12(%eax)\n"
      "movl %edi, 16(%eax)\n"
      "movl %ebp, 20(%eax)\n"
      "ret\n");
}

// ---- the calling convention ------------------------------------------------------

// Each changes one register the caller owns, or leaves the direction flag
// set, and returns.
extern "C" __attribute__((naked)) void GuestClobbersEbx() { __asm__ volatile("movl $1, %ebx\nret\n"); }
extern "C" __attribute__((naked)) void GuestClobbersEsi() { __asm__ volatile("xorw %si, %si\nret\n"); }
extern "C" __attribute__((naked)) void GuestClobbersEdi() { __asm__ volatile("incl %edi\nret\n"); }
extern "C" __attribute__((naked)) void GuestClobbersEbp() { __asm__ volatile("movl %esp, %ebp\nret\n"); }
extern "C" __attribute__((naked)) void GuestLeavesDirectionSet() { __asm__ volatile("std\nret\n"); }
extern "C" __attribute__((naked)) void GuestClobbersEbxAndEdi() {
  __asm__ volatile("xorl %ebx, %ebx\nxorl %edi, %edi\nret\n");
}

// Uses every general register and gives back the caller's EBX, ESI, EDI and
// EBP; EAX, ECX and EDX are its own to leave changed.
extern "C" __attribute__((naked)) u32 GuestUsesAllRegisters() {
  __asm__ volatile(
      "pushl %ebp\n"
      "pushl %ebx\n"
      "pushl %esi\n"
      "pushl %edi\n"
      "movl $1, %ebx\n"
      "movl $2, %esi\n"
      "movl $3, %edi\n"
      "movl $4, %ebp\n"
      "movl $5, %ecx\n"
      "movl $6, %edx\n"
      "std\n"
      "cld\n"
      "leal (%ebx,%esi), %eax\n"
      "popl %edi\n"
      "popl %esi\n"
      "popl %ebx\n"
      "popl %ebp\n"
      "ret\n");
}

// Calls target(a0, ..., a4) and returns its EDX:EAX; the variants break
// the convention around the call.
#define GUEST_PUSH_FIVE_ARGUMENTS \
  "pushl 24(%esp)\n"             \
  "pushl 24(%esp)\n"             \
  "pushl 24(%esp)\n"             \
  "pushl 24(%esp)\n"             \
  "pushl 24(%esp)\n"

extern "C" __attribute__((naked)) u64 GuestCallFive(u32 target, u32 a0, u32 a1, u32 a2, u32 a3, u32 a4) {
  __asm__ volatile(GUEST_PUSH_FIVE_ARGUMENTS
                   "call *24(%esp)\n"
                   "addl $20, %esp\n"
                   "ret\n");
}

// With the direction flag set for the call, cleared after it.
extern "C" __attribute__((naked)) u64 GuestCallWithDirectionSet(u32 target, u32 a0, u32 a1, u32 a2, u32 a3, u32 a4) {
  __asm__ volatile(GUEST_PUSH_FIVE_ARGUMENTS
                   "std\n"
                   "call *24(%esp)\n"
                   "cld\n"
                   "addl $20, %esp\n"
                   "ret\n");
}

// With ECX = 0x0C0C0C0C and EDX = 0x0D0D0D0D before the call; returns the
// ECX and EDX found after it in EAX and EDX: a caller that wrongly keeps
// values there across a call.
extern "C" __attribute__((naked)) u64 GuestCallKeepingScratch(u32 target, u32 a0, u32 a1, u32 a2, u32 a3, u32 a4) {
  __asm__ volatile(GUEST_PUSH_FIVE_ARGUMENTS
                   "movl $0x0C0C0C0C, %ecx\n"
                   "movl $0x0D0D0D0D, %edx\n"
                   "call *24(%esp)\n"
                   "movl %ecx, %eax\n"
                   "addl $20, %esp\n"
                   "ret\n");
}
