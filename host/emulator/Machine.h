// An emulated PEI phase, IA-32 or X64, around one real module image.
//
// The machine loads the PE32 image (IA-32, run in flat protected mode) or the
// PE32+ image (X64, run in 64-bit mode with the Microsoft x64 convention), prepares it for an execute-in-place
// address (base relocations applied), maps it read + execute only and plays
// what a PEI Foundation and the platform give a module: the PEI Services
// table found through IDTR, a PPI database, the HOB list, an optional
// debug-print PPI, diagnostic ports, CPUID, model-specific registers and a
// time-stamp counter. Every run fails loudly on a write into read-only memory,
// an access to unmapped memory or an unscripted instruction fault.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/format/LinkerMap.h"
#include "host/emulator/PeiServiceList.h"
#include "host/format/PeImage.h"
#include "pei/pi/PiBase.h"
#include "pei/pi/PiPei.h"
#include "Ppi/DebugPrint.h"

namespace zelkemu {

// The guest's 16-byte GUID, in its in-memory byte order.
using GuidBytes = std::array<uint8_t, 16>;

// The debug-print PPI the emulator offers, in the guest's byte order.
inline constexpr GuidBytes kDebugPrintPpiGuid = std::bit_cast<GuidBytes>(ZelkDebugPrintPpiGuid);

// EFI_STATUS values as IA-32 sees them in EAX (UINTN, top bit = error),
// narrowed from the host's 64-bit PI values.
namespace status {
inline constexpr uint32_t ia32(uint64_t s) {
  return static_cast<uint32_t>(s & 0x7FFFFFFFu) | (s >> 63 ? 0x80000000u : 0u);
}
inline constexpr uint32_t Success = ia32(EFI_SUCCESS);
inline constexpr uint32_t InvalidParameter = ia32(EFI_INVALID_PARAMETER);
inline constexpr uint32_t Unsupported = ia32(EFI_UNSUPPORTED);
inline constexpr uint32_t NotAvailableYet = ia32(EFI_NOT_AVAILABLE_YET);
inline constexpr uint32_t OutOfResources = 0x80000009;  // EFI_OUT_OF_RESOURCES: the module never returns it
inline constexpr uint32_t NotFound = ia32(EFI_NOT_FOUND);
inline constexpr bool isError(uint32_t s) { return (s & 0x80000000u) != 0; }
}  // namespace status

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

// What every general register but ESP holds when a call starts, and what
// EAX (after Print), ECX and EDX hold after every return from a PEI service
// or Print: values no correct routine relies on. A call whose EBX, ESI, EDI
// or EBP differ from these on return fails.
struct RegisterPoison {
  uint32_t eax = 0xA5A50EAA;
  uint32_t ebx = 0xA5A50EBB;
  uint32_t ecx = 0xA5A50ECC;
  uint32_t edx = 0xA5A50EDD;
  uint32_t esi = 0xA5A5E551;
  uint32_t edi = 0xA5A5ED11;
  uint32_t ebp = 0xA5A5EB99;
};
inline constexpr RegisterPoison kPoison{};

// X64: what the volatile general registers hold when a call starts (RCX,
// RDX, R8 and R9 unless they carry an argument) and after every return from
// a PEI service or Print (RAX only after Print, which answers nothing in
// it). XMM0-XMM5 hold kXmmPoisonX64 at the same times. A module that keeps a
// value in one of them across a call gets these back.
struct RegisterPoisonX64 {
  uint64_t rax = 0xA5A5A5A5A5A50EAAull;
  uint64_t rcx = 0xA5A5A5A5A5A50ECCull;
  uint64_t rdx = 0xA5A5A5A5A5A50EDDull;
  uint64_t r8 = 0xA5A5A5A5A5A5EE08ull;
  uint64_t r9 = 0xA5A5A5A5A5A5EE09ull;
  uint64_t r10 = 0xA5A5A5A5A5A5EE10ull;
  uint64_t r11 = 0xA5A5A5A5A5A5EE11ull;
};
inline constexpr RegisterPoisonX64 kPoisonX64{};
// Both halves of every volatile XMM register after a service or Print.
inline constexpr uint64_t kXmmPoisonX64 = 0xA5A5A5A5A5A5E0E0ull;
// X64: the byte a PEI service or Print leaves in the 32 bytes of shadow
// space above its return address, which are the callee's to use.
inline constexpr uint8_t kShadowPoisonX64 = 0x5C;
// X64: the values every call starts the callee-saved registers with, checked
// on return: RBX, RBP, RDI, RSI, R12-R15 (index 0-7), and both 64-bit
// halves of XMM6-XMM15.
inline constexpr uint64_t calleeSavedSentinelX64(unsigned i) {
  return 0x5AFE000000000000ull | (0x1111111111ull * (i + 1));
}
struct Xmm {
  uint64_t low = 0, high = 0;
  bool operator==(const Xmm&) const = default;
};
inline constexpr Xmm xmmSentinelX64(unsigned n) {  // n = 6 ... 15
  return {0x5AFE5AFE00000000ull | (uint64_t{n} << 8) | n, 0xC5C5000000000000ull | (uint64_t{n} * 0x0101010101ull)};
}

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
// may. On IA-32 every region lies below 4 GiB; on X64 in either canonical
// half, below 2^47 or in the top 2^47 bytes up to 2^64.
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

// A new machine has an empty PPI database (the debug-print PPI is not
// installed), no HOB list, no block, no scripted CPUID leaves or MSRs and a
// counter at 0 stepping by 1.
class Machine {
 public:
  // Loads `image` relocated to `layout.imageBase`; `map` gives names of the
  // image's routines for callSymbol() and symbol(). Throws std::invalid_argument
  // for an image that is neither IA-32 PE32 nor X64 PE32+, imports, or does not fit the layout, and for
  // a layout whose regions are unaligned or overlap; std::runtime_error when
  // the engine refuses.
  Machine(const zelkformat::PeImage& image, std::optional<zelkformat::LinkerMap> map = std::nullopt,
          Layout layout = {});
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  const Layout& layout() const;
  // An X64 image in 64-bit mode; then pointers, UINTN and slots are 8 bytes.
  bool x64() const;
  unsigned wordSize() const;
  uint64_t imageBase() const;
  uint32_t imageSize() const;
  // Guest address of a symbol of the linker map (with or without its leading
  // underscore); throws std::out_of_range when the map has no such symbol.
  uint64_t symbol(std::string_view name) const;
  // Guest address of the image's section with this name, and its virtual
  // size; throws std::out_of_range when the image has no such section.
  std::pair<uint64_t, uint32_t> section(std::string_view name) const;

  // ---- memory the module reads -------------------------------------------
  // Maps the HOB list read-only at `address`, by default layout().hobBase
  // (any alignment, as a block: the pages around it are mapped, bytes
  // outside the list are zero), replacing an earlier one; GetHobList hands
  // out that address. Returns it. The region-mapping calls below throw
  // std::invalid_argument when the pages would touch page 0, wrap pass the
  // end of the mode's address space or overlap another region (or the
  // stack's guard page).
  uint64_t setHobList(std::span<const uint8_t> bytes, std::optional<uint64_t> address = std::nullopt);
  // Maps a block read-only at `address` (any alignment: the pages around it
  // are mapped, bytes outside the block are zero). Replaces an earlier block.
  uint64_t setBlock(std::span<const uint8_t> bytes, uint64_t address);
  // Maps a block read-only so that its last byte is the last byte of a mapped
  // page and the page after it is unmapped: a one-byte over-read faults.
  uint64_t setBlockEndingAtPage(std::span<const uint8_t> bytes);
  // Maps an extra read-only region (page-rounded) at `address`.
  void mapReadOnly(uint64_t address, std::span<const uint8_t> bytes);

  // ---- caller-owned memory -----------------------------------------------
  // A fresh zone of `size` bytes in the scratch region, 16-byte aligned,
  // filled with `fill`; throws std::length_error when the region is used up.
  uint64_t allocScratch(uint32_t size, uint8_t fill = 0);
  void resetScratch();
  // Host access to any mapped guest memory, read-only regions included
  // (writes into code drop the engine's translations of it); throws
  // std::out_of_range when a byte is unmapped.
  void write(uint64_t address, std::span<const uint8_t> bytes);
  void write32(uint64_t address, uint32_t value);
  std::vector<uint8_t> read(uint64_t address, size_t size) const;
  uint8_t read8(uint64_t address) const;
  uint16_t read16(uint64_t address) const;
  uint32_t read32(uint64_t address) const;
  uint64_t read64(uint64_t address) const;
  // A pointer or UINTN of the guest: 4 bytes on IA-32, 8 on X64.
  uint64_t readWord(uint64_t address) const;

  // ---- PEI services and PPIs ---------------------------------------------
  // Guest address of the EFI_PEI_SERVICES pointer (the value below the IDT).
  uint64_t peiServices() const;
  // The service returns `status`; a failure status (top bit set) makes it do
  // nothing (unless `work` is ServiceWork::Always: then it does its work, its
  // outputs written, and still returns the failure), a success or warning
  // status lets it do its work (and when that work fails, its own failure
  // status is returned instead). A failure status that skips the work also
  // lets the module call a service the emulator does not play.
  // The status is given as the module's own width or as a 64-bit status.
  void setServiceStatus(PeiService service, uint64_t status, ServiceWork work = ServiceWork::UnlessFailing);
  void clearServiceStatus(PeiService service);
  // Installs (or removes) the emulator's debug-print PPI in the database.
  void setDebugPrint(bool installed);
  const std::vector<InstalledPpi>& ppis() const;
  std::optional<InstalledPpi> findPpi(const GuidBytes& guid, unsigned instance = 0) const;
  // Number of calls of a service since the last clearLogs().
  unsigned serviceCalls(PeiService service) const;

  // ---- processor ---------------------------------------------------------
  // CPUID answers by leaf (EAX; ECX is not looked at); an unscripted leaf,
  // an unscripted RDMSR, any WRMSR and any IN fail the run.
  void setCpuid(uint32_t leaf, Cpuid answer);
  // The environment probe, CPUID leaf 0xBACCD00B, must come with EBX = 2 and
  // SI = 0, or the run fails. It leaves EAX, EBX, ECX and EDX 0 (or the
  // scripted answer of that leaf) and SI = `si`; 0 leaves SI as it was.
  void setProbeAnswer(uint16_t si);
  void setMsr(uint32_t index, uint64_t value);
  // The virtual counter starts at `start` and advances by `step` after every read.
  void setTsc(uint64_t start, uint64_t step);
  uint64_t tsc() const;
  uint64_t pauseCount() const;

  // ---- what the module did -----------------------------------------------
  const std::vector<PortWrite>& portWrites() const;
  // Called during the run after every recorded port write; it may script
  // the processor (setCpuid, setMsr, setTsc, setProbeAnswer) for what the
  // routine does next. An empty function removes it.
  void onPortWrite(std::function<void(const PortWrite&)> hook);
  const std::vector<TraceLine>& traces() const;
  // Called during the run after every message Print records, before Print
  // returns to the module; it may read and write guest memory, to see what
  // the module had done by then. An empty function removes it.
  void onTrace(std::function<void(const TraceLine&)> hook);
  void clearLogs();  // port writes, traces, pause and service counts

  // ---- calls -------------------------------------------------------------
  // Calls the routine at `address` with IA-32 stack arguments (the caller
  // removes them) and a return address that traps. EAX to EBP start as
  // kPoison, EFLAGS at 0x2. The IA-32 calling convention is checked in full:
  // the run fails when the routine returns with EBX, ESI, EDI or EBP changed
  // or the direction flag set, and when it calls a PEI service or Print with
  // the direction flag set; every service and Print returns with the caller-
  // saved registers it does not answer in (ECX, EDX; EAX after Print) set to
  // kPoison. On X64 the Microsoft x64 convention is checked the same way:
  // RBX, RBP, RDI, RSI, R12-R15 and XMM6-XMM15 start as the sentinels above
  // and must come back so, the direction flag clear; RAX, R10, R11 and the
  // argument registers no argument fills start as kPoisonX64; a PEI service or
  // Print must be called with the direction flag clear and RSP 16-byte
  // aligned below the return address (8 mod 16 at the trap), and returns
  // with RAX (after Print), RCX, RDX, R8-R11 and XMM0-XMM5 poisoned and its
  // shadow space filled with kShadowPoisonX64. Every failure of the run is
  // reported in the result, never thrown; std::runtime_error only when the
  // engine itself refuses.
  CallResult call(uint64_t address, std::span<const Arg> args, Budget budget = {});
  CallResult call(uint64_t address, std::initializer_list<Arg> args, Budget budget = {});
  // Throws std::out_of_range like symbol().
  CallResult callSymbol(std::string_view name, std::initializer_list<Arg> args, Budget budget = {});
  // The image's entry point with (FileHandle, PeiServices); PeiServices
  // defaults to the emulator's table.
  CallResult callEntry(uint64_t fileHandle = 0, std::optional<uint64_t> peiServices = std::nullopt,
                       Budget budget = {});
  // A general register as the last call left it, at the mode's width.
  uint64_t reg(Register r) const;
  // Member `position` of the installed table of the PPI `guid`; throws
  // std::out_of_range when that PPI is not installed.
  CallResult callMember(const GuidBytes& guid, unsigned position, std::initializer_list<Arg> args,
                        Budget budget = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelkemu
