// The calling convention of the image's mode (its Mode row names it), one
// object per mode: the IA-32 stack convention (cdecl: every argument on the
// stack, the caller removes them, EBX, ESI, EDI and EBP preserved) and the
// Microsoft x64 convention
// (RCX, RDX, R8, R9, 32 bytes of shadow space, the rest on the stack; RBX,
// RBP, RDI, RSI, R12-R15 and XMM6-XMM15 preserved). Each owns where a call's
// arguments go, what the caller's registers hold when it starts, where the
// result comes back, what the callee must give back on return (callee-saved
// registers, the direction flag clear), and what a PEI service or Print
// checks on entry and leaves poisoned when it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "host/emulator/Core.h"
#include "host/emulator/PeiServices.h"
#include "host/emulator/Types.h"

namespace zelkemu {

class Convention {
 public:
  virtual ~Convention() = default;

  // Bytes above the return address that the call's arguments take (on X64
  // the shadow space at least). Throws std::invalid_argument for an argument
  // of no width the convention knows or a pointer the mode cannot form.
  virtual uint64_t frameBytes(std::span<const Arg> args) const = 0;
  // Writes the arguments into `frame` (the frameBytes() bytes above the
  // return address at `returnSlot`) and starts every register as the
  // convention's caller leaves it, the stack pointer at `returnSlot`.
  virtual void enter(Core& core, uint8_t* frame, std::span<const Arg> args, uint64_t returnSlot) const = 0;
  // The result register(s) after the return: EDX:EAX, RAX.
  virtual uint64_t result(const Core& core) const = 0;
  // A result read as the mode's EFI_STATUS, widened to 64 bits.
  virtual uint64_t status(uint64_t result) const = 0;
  // What the callee broke by the time it returned with the stack balanced:
  // a callee-saved register changed or the direction flag left set. Empty
  // when nothing is.
  virtual std::string brokenOnReturn(const Core& core) const = 0;

  // The stub of a PEI service or of Print named `callee` is reached: the
  // run fails when the call breaks the convention's entry rules; otherwise
  // `service` is played with the parameters where the convention passes
  // them, and the stub returns as a callee of the convention may, with the
  // status `service` gives (nullopt: none, as from Print) and the registers
  // it may lose poisoned.
  using Service = std::function<std::optional<uint64_t>(ServiceCall&)>;
  virtual void serviceStub(Core& core, const std::string& callee, const Service& service) const = 0;

 protected:
  // The direction flag is clear at a service's entry; fails the run if not.
  static bool directionFlagClear(Core& core, const std::string& callee);
  // The bytes of an argument's slot: its value at its declared width, the
  // slot's other bytes from `upper`.
  static uint64_t slotValue(const Arg& a, unsigned wordSize);
};

// A trap into a stub, its return address on top of the stack: what both
// conventions' parameter readers share.
struct TrapCall : ServiceCall {
  Core& core;
  uint64_t sp;  // at the trap: the return address's slot
  explicit TrapCall(Core& core) : core(core), sp(core.reg(Register::Sp)) {}
  uint64_t returnAddress() override {
    uint64_t caller = 0;
    core.memory().peek(sp, &caller, core.wordSize());
    return caller;
  }
  void fail(std::string what) override { core.fail(std::move(what)); }
};

}  // namespace zelkemu
