#include "host/emulator/Mode.h"

#include <unicorn/unicorn.h>

#include <stdexcept>

#include "host/emulator/Ia32Convention.h"
#include "host/emulator/MemoryMap.h"
#include "host/emulator/X64Convention.h"
#include "host/format/PeImage.h"

namespace zelkemu {
namespace {

constexpr AddressRange kIa32Space[] = {{0, 0xFFFFFFFFull}};
// The two canonical halves: an address between them faults on the processor.
constexpr uint64_t kLowerHalfEnd = uint64_t{1} << 47;
constexpr AddressRange kX64Space[] = {{0, kLowerHalfEnd - 1}, {~uint64_t{0} - (kLowerHalfEnd - 1), ~uint64_t{0}}};

const Mode kIa32 = {
    "IA-32",
    zelkformat::pe::kMachineI386,
    false,
    UC_MODE_32,
    4,
    {UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_ESI, UC_X86_REG_EDI,
     UC_X86_REG_EBP, UC_X86_REG_ESP},
    UC_X86_REG_EIP,
    UC_X86_REG_EFLAGS,
    "EIP",
    "ESP",
    "_",
    kIa32Space,
    " passes 4 GiB",
    0xFFFFFFFFull,
    "4 GiB",
    ia32StackConvention,
};

const Mode kX64 = {
    "X64",
    zelkformat::pe::kMachineX64,
    true,
    UC_MODE_64,
    8,
    {UC_X86_REG_RAX, UC_X86_REG_RBX, UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_RSI, UC_X86_REG_RDI,
     UC_X86_REG_RBP, UC_X86_REG_RSP},
    UC_X86_REG_RIP,
    UC_X86_REG_RFLAGS,
    "RIP",
    "RSP",
    "",
    kX64Space,
    " lies outside the canonical halves of the address space",
    ~uint64_t{0},
    "16 EiB",
    microsoftX64Convention,
};

constexpr const Mode* kModes[] = {&kIa32, &kX64};

}  // namespace

std::span<const Mode* const> modes() { return kModes; }

std::string modeList() {
  std::string text;
  for (size_t i = 0; i < std::size(kModes); ++i) {
    const Mode& m = *kModes[i];
    text += (i == 0 ? "" : i + 1 == std::size(kModes) ? " nor " : ", ") + std::string(m.name) + " (a " +
            imageFormatName(m.pe32Plus) + " image)";
  }
  return text;
}

const Mode& modeOf(const zelkformat::PeImage& image) {
  for (const Mode* m : kModes) {
    if (m->peMachine == image.machine() && m->pe32Plus == image.isPe32Plus()) return *m;
  }
  throw std::invalid_argument("image machine " + hex32(image.machine()) + " is neither " + modeList());
}

const Mode* modeOfMachine(uint16_t machine) {
  for (const Mode* m : kModes) {
    if (m->peMachine == machine) return m;
  }
  return nullptr;
}

}  // namespace zelkemu
