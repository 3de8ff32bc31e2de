// The guest's memory map: named page-aligned regions backed by host memory
// and mapped into the engine, the pages that must stay unmapped, and host
// access to guest bytes.
#pragma once

#include <unicorn/unicorn.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "host/emulator/Mode.h"

namespace zelkemu {

inline constexpr uint32_t kPage = 0x1000;

inline uint64_t alignDown(uint64_t v) { return v & ~uint64_t{kPage - 1}; }
inline uint64_t alignUp(uint64_t v) { return (v + kPage - 1) & ~uint64_t{kPage - 1}; }

// "0x0000abcd": how every message of the emulator shows an address or value.
std::string hex32(uint64_t v);

// Throws std::runtime_error naming `what` when the engine refuses.
void check(uc_err err, const char* what);

class MemoryMap {
 public:
  struct Region {
    std::string name;
    uint64_t base;
    uint32_t size;
    uint32_t perms;  // UC_PROT_*
    std::unique_ptr<uint8_t[]> mem;
    bool contains(uint64_t a) const { return a >= base && a - base < size; }
    uint8_t* at(uint64_t address) const { return mem.get() + (address - base); }
  };

  // Called after every host write into a region, with the range written.
  using WriteHook = std::function<void(Region&, uint64_t address, size_t size)>;

  // The guest's address space is the mode's: a region lies wholly in one of
  // its ranges (on X64 an address between the canonical halves faults on
  // the processor).
  MemoryMap(uc_engine* uc, const Mode& mode) : uc_(uc), mode_(mode) {}
  // [base, base + size) lies in one range of the address space; size may be
  // 0 (an empty range at its base, which may be the end of the range).
  bool holds(uint64_t base, uint64_t size) const;

  void onHostWrite(WriteHook hook) { hostWrite_ = std::move(hook); }
  // A page that no region may cover; it keeps its own name in fault texts.
  void setGuardPage(uint64_t base) { guardPage_ = base; }
  // A range that no region may cover while it is set; {0, 0} clears it.
  void setKeptUnmapped(uint64_t base, uint64_t size) { keptUnmapped_ = {base, size}; }

  Region* regionAt(uint64_t address) const;
  // The region's name, "stack guard page", "page 0" or "unmapped".
  std::string describe(uint64_t address) const;

  // Throws std::invalid_argument when [base, base + size) may not be mapped:
  // unaligned, empty, outside the mode's address space, page 0, or over a region, the guard page or
  // the range kept unmapped.
  void checkFree(uint64_t base, uint64_t size, const std::string& name) const;
  Region* map(std::string name, uint64_t base, uint64_t size, uint32_t perms);
  void unmap(Region* r);
  // Maps read-only pages covering [address, address + bytes.size()) (at
  // least one page) holding the bytes at `address`, zero around them.
  Region* mapBytes(std::string name, uint64_t address, std::span<const uint8_t> bytes);

  // Copies guest bytes; false when some byte is unmapped.
  bool peek(uint64_t address, void* out, size_t size) const;
  // Host-privileged write into any mapped memory, read-only regions
  // included (an executable region's translations are dropped); false when
  // some byte is unmapped.
  bool poke(uint64_t address, const void* in, size_t size);
  // Writes `size` bytes where the guest itself may write: one writable
  // region holds them all.
  bool writableByGuest(uint64_t address, size_t size) const;

 private:
  uc_engine* uc_;
  const Mode& mode_;
  std::vector<std::unique_ptr<Region>> regions_;
  WriteHook hostWrite_;
  std::optional<uint64_t> guardPage_;
  std::pair<uint64_t, uint64_t> keptUnmapped_{0, 0};
};

}  // namespace zelkemu
