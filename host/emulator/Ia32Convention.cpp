// The IA-32 stack convention: every argument in 4-byte stack slots above the
// return address (a UINT64 in two, low half first), the result in EAX or
// EDX:EAX, EBX, ESI, EDI and EBP preserved, the direction flag clear.
#include <cstring>
#include <iterator>

#include "host/emulator/Convention.h"
#include "host/emulator/Ia32Convention.h"

namespace zelkemu {
namespace {

// The registers a callee gives back as it found them.
struct CalleeSaved {
  Register reg;
  const char* name;
  uint32_t RegisterPoison::*poison;
};
constexpr CalleeSaved kCalleeSaved[] = {{Register::Bx, "EBX", &RegisterPoison::ebx},
                                        {Register::Si, "ESI", &RegisterPoison::esi},
                                        {Register::Di, "EDI", &RegisterPoison::edi},
                                        {Register::Bp, "EBP", &RegisterPoison::ebp}};

unsigned slotsOf(const Arg& a) { return a.width == 8 ? 2 : 1; }

// A trap: the parameters in the stack slots above the return address, a
// UINT64 in two of them.
struct StackCall : TrapCall {
  uint64_t next;
  explicit StackCall(Core& core) : TrapCall(core), next(sp + 4) {}
  bool slots(void* out, unsigned count, const char* what) {
    if (core.memory().peek(next, out, 4 * count)) {
      next += 4 * count;
      return true;
    }
    fail(std::string(what) + ": cannot read " + std::to_string(4 * count) + " bytes at " + hex32(next) + " (" +
         core.memory().describe(next) + ")");
    return false;
  }
  bool nextWord(uint64_t& value, const char* what) override {
    uint32_t v;
    if (!slots(&v, 1, what)) return false;
    value = v;
    return true;
  }
  bool next64(uint64_t& value, const char* what) override { return slots(&value, 2, what); }
};

class Ia32StackConvention : public Convention {
 public:
  uint64_t frameBytes(std::span<const Arg> args) const override {
    uint64_t slots = 0;
    for (const Arg& a : args) {
      slotValue(a, 4);
      slots += slotsOf(a);
    }
    return 4 * slots;
  }

  void enter(Core& core, uint8_t* frame, std::span<const Arg> args, uint64_t returnSlot) const override {
    size_t k = 0;
    for (const Arg& a : args) {
      const uint64_t v = slotValue(a, 4);
      std::memcpy(frame + 4 * k, &v, 4 * slotsOf(a));
      k += slotsOf(a);
    }
    static constexpr int ids[] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX, UC_X86_REG_ESI,
                                  UC_X86_REG_EDI, UC_X86_REG_EBP, UC_X86_REG_ESP, UC_X86_REG_EFLAGS};
    uint32_t values[] = {kPoison.eax, kPoison.ecx, kPoison.edx, kPoison.ebx, kPoison.esi, kPoison.edi, kPoison.ebp,
                         static_cast<uint32_t>(returnSlot), 0x2};
    void* ptrs[std::size(ids)];
    for (size_t i = 0; i < std::size(ids); ++i) ptrs[i] = &values[i];
    check(uc_reg_write_batch(core.engine(), const_cast<int*>(ids), ptrs, static_cast<int>(std::size(ids))),
          "registers");
  }

  uint64_t result(const Core& core) const override {
    return core.reg(Register::Dx) << 32 | core.reg(Register::Ax);
  }

  // EAX widened, bit 31 moved to bit 63.
  uint64_t status(uint64_t result) const override {
    const uint32_t eax = static_cast<uint32_t>(result);
    return (eax & 0x7FFFFFFFu) | (uint64_t{eax >> 31} << 63);
  }

  std::string brokenOnReturn(const Core& core) const override {
    std::string broken;
    for (const auto& c : kCalleeSaved) {
      const uint64_t v = core.reg(c.reg);
      if (v == kPoison.*c.poison) continue;
      broken += std::string(broken.empty() ? "" : "; ") + c.name + " " + hex32(v) + " on return, the caller's was " +
                hex32(kPoison.*c.poison);
    }
    if (core.flags() & kDirectionFlag) {
      broken += std::string(broken.empty() ? "" : "; ") + "direction flag set on return";
    }
    if (!broken.empty()) broken += std::string(" (") + core.pcName() + " " + hex32(core.pc()) + ")";
    return broken;
  }

  // A service or Print leaves the registers it may use (EAX, ECX, EDX) as
  // garbage unless it answers in them; it keeps EBX, ESI, EDI and EBP, which
  // no handler writes.
  void serviceStub(Core& core, const std::string& callee, const Service& service) const override {
    if (!directionFlagClear(core, callee)) return;
    StackCall call(core);
    const auto result = service(call);
    if (!core.fault().empty()) return;
    core.setReg(Register::Ax, result ? status::ia32(*result) : kPoison.eax);
    core.setReg(Register::Cx, kPoison.ecx);
    core.setReg(Register::Dx, kPoison.edx);
  }
};

}  // namespace

std::unique_ptr<Convention> ia32StackConvention() { return std::make_unique<Ia32StackConvention>(); }

}  // namespace zelkemu
