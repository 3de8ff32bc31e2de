// An emulated PEI phase around one real module image, in the image's mode
// (Mode.h: IA-32 or X64).
//
// The machine loads the PE32 image (IA-32, run in flat protected mode) or the
// PE32+ image (X64, run in 64-bit mode with the Microsoft x64 convention),
// prepares it for an execute-in-place address (base relocations applied),
// maps it read + execute only and plays
// what a PEI Foundation and the platform give a module: the PEI Services
// table found through IDTR, a PPI database, the HOB list, an optional
// debug-print PPI, diagnostic ports, CPUID, model-specific registers and a
// time-stamp counter. Every run fails loudly on a write into read-only memory,
// an access to unmapped memory or an unscripted instruction fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "host/format/LinkerMap.h"
#include "host/emulator/Mode.h"
#include "host/emulator/Types.h"
#include "host/format/PeImage.h"

namespace zelkemu {

// A new machine has an empty PPI database (the debug-print PPI is not
// installed), no HOB list, no block, no scripted CPUID leaves or MSRs and a
// counter at 0 stepping by 1.
class Machine {
 public:
  // Loads `image` relocated to `layout.imageBase`; `map` gives names of the
  // image's routines for callSymbol() and symbol(). Throws
  // std::invalid_argument for an image of no mode (modeOf), one that imports
  // or does not fit the layout, and for a layout whose regions are unaligned
  // or overlap; std::runtime_error when the engine refuses.
  Machine(const zelkformat::PeImage& image, std::optional<zelkformat::LinkerMap> map = std::nullopt, Layout layout = {});
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  const Layout& layout() const;
  // The image's mode; its word is the size of pointers, UINTN and slots.
  const Mode& mode() const;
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
  // kPoison (Ia32Convention.h), EFLAGS at 0x2. The IA-32 calling convention is checked in full:
  // the run fails when the routine returns with EBX, ESI, EDI or EBP changed
  // or the direction flag set, and when it calls a PEI service or Print with
  // the direction flag set; every service and Print returns with the caller-
  // saved registers it does not answer in (ECX, EDX; EAX after Print) set to
  // kPoison. On X64 the Microsoft x64 convention is checked the same way:
  // RBX, RBP, RDI, RSI, R12-R15 and XMM6-XMM15 start as the sentinels of
  // X64Convention.h and must come back so, the direction flag clear; RAX, R10, R11 and the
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
  CallResult callMember(const GuidBytes& guid, unsigned position, std::span<const Arg> args, Budget budget = {});
  CallResult callMember(const GuidBytes& guid, unsigned position, std::initializer_list<Arg> args,
                        Budget budget = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelkemu
