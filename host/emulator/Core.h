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

#include "host/emulator/MemoryMap.h"
#include "host/emulator/Mode.h"
#include "host/emulator/Types.h"

namespace zelkemu {

inline constexpr uint32_t kDirectionFlag = 0x400;

class Core {
 public:
  enum class Stop { None, Instructions, PortWrites, Trap };

  // Opens the engine in `mode` with an empty memory map over that mode's
  // address space; std::runtime_error when the engine refuses.
  explicit Core(const Mode& mode);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  const Mode& mode() const { return mode_; }
  // Bytes of a pointer, a UINTN and a stack slot.
  unsigned wordSize() const { return mode_.wordSize; }
  uc_engine* engine() const { return uc_; }
  MemoryMap& memory() { return *memory_; }
  const MemoryMap& memory() const { return *memory_; }

  // The register of a role at the mode's width (EAX on IA-32, RAX on X64).
  uint64_t reg(Register r) const;
  // Writes it whole: in a mode wider than 32 bits a 32-bit value clears the
  // upper half, as an instruction's 32-bit result does.
  void setReg(Register r, uint64_t value);
  // A register by the engine's id, at that register's own width (a value
  // wider than the register is cut to it).
  uint64_t regById(int id) const;
  void setRegById(int id, uint64_t value);
  uint64_t flags() const;
  // Both halves of XMM0-XMM15 (of the modes that have them).
  Xmm xmm(unsigned n) const;
  void setXmm(unsigned n, Xmm value);
  uint64_t pc() const;
  void setPc(uint64_t value);
  const char* pcName() const { return mode_.pcName; }
  const char* spName() const { return mode_.spName; }

  // ---- one run ----------------------------------------------------------------
  // Clears the run state for a run of at most `instructions` instructions
  // starting at `address`.
  void startRun(uint64_t address, uint64_t instructions);
  // Counts the instruction at `address`; false (and the engine stopped) when
  // the budget is used up. Runs for every instruction: kept inline.
  bool count(uint64_t address) {
    if (executed_ == budget_) {
      stop(Stop::Instructions);
      return false;
    }
    ++executed_;
    lastPc_ = address;
    return true;
  }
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

  const Mode& mode_;
  uc_engine* uc_ = nullptr;
  std::unique_ptr<MemoryMap> memory_;
  uint64_t executed_ = 0;
  uint64_t budget_ = 0;
  uint64_t lastPc_ = 0;
  Stop stop_ = Stop::None;
  std::string fault_;
};

}  // namespace zelkemu
