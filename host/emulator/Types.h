// The emulator's shared vocabulary: what the machine, its parts and its
// users all speak of (guest GUIDs, arguments and results of a call, budgets,
// registers by role, PEI services by place, the PPI database's records, the
// guest memory layout). The parts of the emulator include this header, never
// the machine's.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/emulator/PeiServiceList.h"
#include "pei/pi/PiBase.h"
#include "pei/pi/PiPei.h"
#include "Ppi/DebugPrint.h"

namespace zelkemu {

// The guest's 16-byte GUID, in its in-memory byte order.
using GuidBytes = std::array<uint8_t, 16>;

// The debug-print PPI the emulator offers, in the guest's byte order.
inline constexpr GuidBytes kDebugPrintPpiGuid = std::bit_cast<GuidBytes>(ZelkDebugPrintPpiGuid);

// Descriptor flags of a PPI descriptor.
inline constexpr uint32_t kPpiFlagPpi = EFI_PEI_PPI_DESCRIPTOR_PPI;
inline constexpr uint32_t kPpiFlagTerminateList = EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;

struct PortWrite {
  uint16_t port;
  unsigned width;  // bytes: 1, 2 or 4
  uint32_t value;
  uint64_t tsc;    // the virtual time-stamp counter when the write happened
  bool operator==(const PortWrite&) const = default;
};

// One message as the debug-print PPI received it.
struct TraceLine {
  uint64_t filter;
  std::string format;  // the format string read from the image
  std::string text;    // the message formatted from the VA_LIST
};

// One argument of a call: one value of its declared width. The calling
// convention places it: on IA-32 in one 4-byte stack slot (two for a UINT64,
// low half first), on X64 in one 8-byte register or slot. The bytes of its
// slot above the declared width hold `upper`, which the callee must not look
// at, so that a test can fill them with garbage.
struct Arg {
  uint64_t value = 0;
  unsigned width = 4;  // bytes: 1, 2, 4 or 8; 0 for a pointer or UINTN (the image's word)
  uint64_t upper = 0;  // the slot's bits above `width` (only those are used)
  static Arg u32(uint32_t v) { return Arg{v, 4, 0}; }
  // A UINT32 whose X64 slot carries `high` in its upper half (on IA-32 the
  // same as u32(v): the slot has no upper half).
  static Arg u32(uint32_t v, uint32_t high) { return Arg{v, 4, uint64_t{high} << 32}; }
  static Arg u64(uint64_t v) { return Arg{v, 8, 0}; }
  // A UINT8 whose slot carries the upper three bytes of `upper` above it on
  // IA-32, and `upper` again in the upper half of the X64 slot.
  static Arg u8(uint8_t v, uint32_t upper = 0) {
    return Arg{v, 1, (uint64_t{upper} << 32) | (upper & 0xFFFFFF00u)};
  }
  // A pointer or UINTN: as wide as the image's pointers. A call fails with
  // std::invalid_argument when the value does not fit them.
  static Arg pointer(uint64_t address) { return Arg{address, 0, 0}; }
};

enum class Outcome {
  Returned,             // the routine returned to the trap address with the stack pointer balanced
  InstructionBudget,    // not returned within the instruction budget, or halted by HLT
                        // (nothing ever wakes the processor; `fault` then says where)
  PortWriteBudget,      // stopped after the port-write budget was used up
  Fault,                // unmapped access, write to read-only memory, unscripted instruction,
                        // a broken calling convention (see Machine::call) or a wrong probe
  StackUnbalanced,      // returned, but the stack pointer is not where the caller left it
};

struct Budget {
  uint64_t instructions = 50'000'000;
  size_t portWrites = SIZE_MAX;  // stop the run once this many port writes were recorded
  // Bytes of arguments the callee removes itself (the compiler's 64-bit
  // helpers remove 16); the stack pointer must come back that much above the
  // first slot.
  uint32_t calleePops = 0;
};

struct CallResult {
  Outcome outcome = Outcome::Fault;
  // The routine's result as its convention returns it: EDX:EAX on IA-32, RAX
  // on X64. A result narrower than 64 bits is its low bytes (value32()); the
  // bytes above it are whatever the routine left there.
  uint64_t value = 0;
  // The result read as the routine's EFI_STATUS and widened to 64 bits: an
  // IA-32 status with bit 31 set has bit 63 set instead, so that it equals the
  // host's EFI_NOT_FOUND and its like.
  uint64_t status = 0;
  uint64_t instructions = 0;  // instructions executed during the call, service stubs included
  uint32_t stackDepth = 0;    // deepest bytes of stack the callee used below its return address
  std::string fault;          // what failed, with the faulting address and the instruction pointer
  bool returned() const { return outcome == Outcome::Returned; }
  // A UINT32, BOOLEAN or 32-bit pointer result.
  uint32_t value32() const { return static_cast<uint32_t>(value); }
  // A result as wide as the image's word (a UINTN, a pointer or the image's
  // own EFI_STATUS): the low `wordSize` bytes of `value`.
  uint64_t word(unsigned wordSize) const { return wordSize >= 8 ? value : value & ((uint64_t{1} << (8 * wordSize)) - 1); }
};

// Both 64-bit halves of an XMM register.
struct Xmm {
  uint64_t low = 0, high = 0;
  bool operator==(const Xmm&) const = default;
};

// The general registers by their role, at the mode's width (EAX or RAX).
enum class Register { Ax, Bx, Cx, Dx, Si, Di, Bp, Sp };

// PEI services by their place after the table header.
enum class PeiService : unsigned {
#define ZELKEMU_ENUMERATOR(name, handler) name,
  ZELKEMU_PEI_SERVICES(ZELKEMU_ENUMERATOR)
#undef ZELKEMU_ENUMERATOR
  Count
};

// "InstallPpi", "LocatePpi", ...; "Print" for PeiService::Count (the debug-print stub).
std::string_view serviceName(PeiService service);

// Whether a service given a failure status still does its work.
enum class ServiceWork { UnlessFailing, Always };

struct InstalledPpi {
  uint64_t descriptor;  // guest address of the descriptor
  uint32_t flags;
  uint64_t guid;        // guest address of the GUID
  GuidBytes guidBytes;  // the GUID as read at install time
  uint64_t ppi;         // guest address of the interface
};

struct Cpuid {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// Guest memory map. Every region is page aligned; page 0 is never mapped.
// idtBase may have any alignment: the page holding the pointer slot below it
// is mapped read-only unless the services page holds it; no other region
// may. Every region lies in one range of the mode's address space (Mode):
// on IA-32 below 4 GiB; on X64 in either canonical half, below 2^47 or in
// the top 2^47 bytes up to 2^64.
struct Layout {
  uint64_t imageBase = 0x00800000;
  uint64_t servicesBase = 0x00010000;  // services table, trap stubs, emulator's PPIs
  uint64_t idtBase = 0x00021000;       // the PEI Services pointer sits in the word below it
  uint64_t hobBase = 0x00100000;
  uint64_t blockBase = 0x00200000;
  uint64_t stackBase = 0x00300000;     // lowest mapped stack byte; the page below is a guard
  uint32_t stackSize = 0x00010000;
  uint64_t scratchBase = 0x00400000;   // caller-owned read/write memory
  uint32_t scratchSize = 0x00100000;
};

}  // namespace zelkemu
