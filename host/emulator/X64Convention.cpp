// The Microsoft x64 convention: the first four arguments in RCX, RDX, R8 and
// R9 with 32 bytes of shadow space above the return address for them, the
// rest in 8-byte stack slots above it; the result in RAX; RBX, RBP, RDI,
// RSI, R12-R15 and XMM6-XMM15 preserved, the direction flag clear, RSP
// 16-byte aligned before each call.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "host/emulator/Convention.h"
#include "host/emulator/X64Convention.h"

namespace zelkemu {
namespace {

constexpr uint32_t kShadowSpace = 32;  // the callee's home for its four register arguments
constexpr unsigned kFirstCalleeSavedXmm = 6;
constexpr unsigned kXmmCount = 16;

// The general registers a callee must give back as it got them, in the
// order of calleeSavedSentinelX64.
constexpr int kCalleeSaved[] = {UC_X86_REG_RBX, UC_X86_REG_RBP, UC_X86_REG_RDI, UC_X86_REG_RSI,
                                UC_X86_REG_R12, UC_X86_REG_R13, UC_X86_REG_R14, UC_X86_REG_R15};
constexpr const char* kCalleeSavedNames[] = {"RBX", "RBP", "RDI", "RSI", "R12", "R13", "R14", "R15"};
constexpr uint64_t calleeSavedSentinel(size_t i) { return calleeSavedSentinelX64(static_cast<unsigned>(i)); }

// The volatile general registers and their poison, poisoned after every
// service and Print (RAX apart: it carries a service's status).
struct Volatile {
  int id;
  uint64_t RegisterPoisonX64::*poison;
};
constexpr Volatile kVolatile[] = {{UC_X86_REG_RCX, &RegisterPoisonX64::rcx}, {UC_X86_REG_RDX, &RegisterPoisonX64::rdx},
                                  {UC_X86_REG_R8, &RegisterPoisonX64::r8},   {UC_X86_REG_R9, &RegisterPoisonX64::r9},
                                  {UC_X86_REG_R10, &RegisterPoisonX64::r10}, {UC_X86_REG_R11, &RegisterPoisonX64::r11}};
// The argument registers in order.
constexpr int kArgRegs[] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9};

// A trap: the first four parameters in RCX, RDX, R8 and R9, the rest in the
// stack slots above the shadow space; every parameter, a UINT64 included,
// takes one of them.
struct RegisterCall : TrapCall {
  unsigned index = 0;
  explicit RegisterCall(Core& core) : TrapCall(core) {}
  bool nextWord(uint64_t& value, const char* what) override {
    if (index < std::size(kArgRegs)) {
      value = core.regById(kArgRegs[index++]);
      return true;
    }
    const uint64_t at = sp + 8 + kShadowSpace + 8 * (index - std::size(kArgRegs));
    if (core.memory().peek(at, &value, 8)) {
      ++index;
      return true;
    }
    fail(std::string(what) + ": cannot read 8 bytes at " + hex32(at) + " (" + core.memory().describe(at) + ")");
    return false;
  }
  bool next64(uint64_t& value, const char* what) override { return nextWord(value, what); }
};

class MicrosoftX64Convention : public Convention {
 public:
  // Shadow space for four, then one slot for each argument after the fourth.
  uint64_t frameBytes(std::span<const Arg> args) const override {
    for (const Arg& a : args) slotValue(a, 8);
    return 8 * std::max<uint64_t>(args.size(), std::size(kArgRegs));
  }

  // Every general register is set: the callee-saved ones to sentinels
  // checked after the return, the argument registers to the arguments (their
  // shadow slots left as they are), the rest to poison; XMM6-XMM15 to
  // sentinels, XMM0-XMM5 to poison.
  void enter(Core& core, uint8_t* frame, std::span<const Arg> args, uint64_t returnSlot) const override {
    uint64_t argRegs[std::size(kArgRegs)] = {kPoisonX64.rcx, kPoisonX64.rdx, kPoisonX64.r8, kPoisonX64.r9};
    for (size_t i = 0; i < args.size(); ++i) {
      const uint64_t v = slotValue(args[i], 8);
      if (i < std::size(kArgRegs)) argRegs[i] = v;
      else std::memcpy(frame + 8 * i, &v, 8);
    }
    static constexpr int ids[] = {UC_X86_REG_RAX, UC_X86_REG_R10, UC_X86_REG_R11, UC_X86_REG_RSP, UC_X86_REG_RFLAGS,
                                  UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8,  UC_X86_REG_R9};
    uint64_t values[] = {kPoisonX64.rax, kPoisonX64.r10, kPoisonX64.r11, returnSlot, 0x2,
                         argRegs[0],     argRegs[1],     argRegs[2],     argRegs[3]};
    void* ptrs[std::size(ids)];
    for (size_t i = 0; i < std::size(ids); ++i) ptrs[i] = &values[i];
    check(uc_reg_write_batch(core.engine(), const_cast<int*>(ids), ptrs, static_cast<int>(std::size(ids))),
          "registers");
    for (size_t i = 0; i < std::size(kCalleeSaved); ++i) core.setRegById(kCalleeSaved[i], calleeSavedSentinel(i));
    for (unsigned n = 0; n < kXmmCount; ++n) {
      core.setXmm(n, n < kFirstCalleeSavedXmm ? Xmm{kXmmPoisonX64, kXmmPoisonX64} : xmmSentinelX64(n));
    }
  }

  uint64_t result(const Core& core) const override { return core.reg(Register::Ax); }
  uint64_t status(uint64_t result) const override { return result; }

  // The first callee-saved register found changed, else the direction flag.
  std::string brokenOnReturn(const Core& core) const override {
    for (size_t i = 0; i < std::size(kCalleeSaved); ++i) {
      const uint64_t now = core.regById(kCalleeSaved[i]);
      if (now != calleeSavedSentinel(i)) {
        return std::string("callee-saved register ") + kCalleeSavedNames[i] + " is " + hex32(now) +
               " after return, was " + hex32(calleeSavedSentinel(i));
      }
    }
    for (unsigned n = kFirstCalleeSavedXmm; n < kXmmCount; ++n) {
      const Xmm now = core.xmm(n), was = xmmSentinelX64(n);
      if (now != was) {
        return "callee-saved register XMM" + std::to_string(n) + " is " + hex32(now.high) + ":" + hex32(now.low) +
               " after return, was " + hex32(was.high) + ":" + hex32(was.low);
      }
    }
    if (core.flags() & kDirectionFlag) {
      return std::string("direction flag set on return (") + core.pcName() + " " + hex32(core.pc()) + ")";
    }
    return "";
  }

  // A service or Print is entered with RSP 8 below a 16-byte boundary (the
  // caller aligned it before the call), answers in RAX and leaves RCX, RDX,
  // R8-R11, XMM0-XMM5 (and RAX after Print) as garbage and its shadow space
  // overwritten; it keeps RBX, RBP, RDI, RSI, R12-R15 and XMM6-XMM15, which
  // no handler writes.
  void serviceStub(Core& core, const std::string& callee, const Service& service) const override {
    if (!directionFlagClear(core, callee)) return;
    const uint64_t rsp = core.reg(Register::Sp);
    if ((rsp & 15) != 8) {
      core.fail("RSP " + hex32(rsp) + " at the call of " + callee +
                " is not 16-byte aligned below the return address (RSP mod 16 is " + std::to_string(rsp & 15) +
                ", the caller must make it 8)");
      return;
    }
    RegisterCall call(core);
    const auto result = service(call);
    if (!core.fault().empty()) return;
    core.setReg(Register::Ax, result ? *result : kPoisonX64.rax);
    for (const auto& v : kVolatile) core.setRegById(v.id, kPoisonX64.*v.poison);
    for (unsigned n = 0; n < kFirstCalleeSavedXmm; ++n) core.setXmm(n, {kXmmPoisonX64, kXmmPoisonX64});
    uint8_t shadow[kShadowSpace];
    std::memset(shadow, kShadowPoisonX64, sizeof shadow);
    if (core.memory().writableByGuest(rsp + 8, sizeof shadow)) core.memory().poke(rsp + 8, shadow, sizeof shadow);
  }
};

}  // namespace

std::unique_ptr<Convention> microsoftX64Convention() { return std::make_unique<MicrosoftX64Convention>(); }

}  // namespace zelkemu
