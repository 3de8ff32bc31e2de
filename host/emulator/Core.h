// The register and memory core of the emulated processor: the engine in the
// image's mode (flat protected mode for IA-32, 64-bit mode for X64), its
// memory map, the registers by role at the mode's width, and the state of
// one run: the instructions counted against the budget, why the engine
// stopped, and the run's first failure. Memory faults and interrupts fail
// the run here.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <memory>
#include <string>

#include "host/emulator/Machine.h"
#include "host/emulator/MemoryMap.h"

namespace zelkemu {

inline constexpr uint32_t kDirectionFlag = 0x400;

class Core {
 public:
  enum class Stop { None, Instructions, PortWrites, Trap };

  // Opens the engine in the mode of the image (64-bit for X64) with an empty
  // memory map up to the end of that mode's address space; std::runtime_error
  // when the engine refuses.
  explicit Core(bool x64);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  bool x64() const { return x64_; }
  // Bytes of a pointer, a UINTN and a stack slot.
  unsigned wordSize() const { return x64_ ? 8 : 4; }
  uc_engine* engine() const { return uc_; }
  MemoryMap& memory() { return *memory_; }
  const MemoryMap& memory() const { return *memory_; }

  // The register of a role at the mode's width (EAX on IA-32, RAX on X64).
  uint64_t reg(Register r) const;
  // Writes it whole: on X64 a 32-bit value clears the upper half, as an
  // instruction's 32-bit result does.
  void setReg(Register r, uint64_t value);
  // A register by the engine's id, at that register's own width.
  uint64_t regById(int id) const;
  void setRegById(int id, uint64_t value);
  uint64_t flags() const;
  // Both halves of XMM0-XMM15 (X64).
  Xmm xmm(unsigned n) const;
  void setXmm(unsigned n, Xmm value);
  uint64_t pc() const;
  void setPc(uint64_t value);
  const char* pcName() const { return x64_ ? "RIP" : "EIP"; }
  const char* spName() const { return x64_ ? "RSP" : "ESP"; }

  // ---- one run ----------------------------------------------------------------
  // Clears the run state for a run of at most `instructions` instructions
  // starting at `address`.
  void startRun(uint64_t address, uint64_t instructions);
  // Counts the instruction at `address`; false (and the engine stopped) when
  // the budget is used up.
  bool count(uint64_t address);
  void stop(Stop why);
  Stop stopped() const { return stop_; }
  uint64_t executed() const { return executed_; }
  uint64_t lastPc() const { return lastPc_; }
  // Records `what` with the instruction pointer as the run's failure (the
  // first one wins) and stops the engine.
  void fail(std::string what);
  const std::string& fault() const { return fault_; }

 private:
  static bool onBadMemory(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t value, void* user);
  static void onInterrupt(uc_engine*, uint32_t vector, void* user);

  bool x64_;
  uc_engine* uc_ = nullptr;
  std::unique_ptr<MemoryMap> memory_;
  uint64_t executed_ = 0;
  uint64_t budget_ = 0;
  uint64_t lastPc_ = 0;
  Stop stop_ = Stop::None;
  std::string fault_;
};

}  // namespace zelkemu
