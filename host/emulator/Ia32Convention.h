// What the IA-32 stack convention (Ia32Convention.cpp) starts a call with and
// leaves behind, for the tests that look at it: the register poison, and the
// EFI_STATUS values as the IA-32 image returns them in EAX.
#pragma once

#include <cstdint>
#include <memory>

#include "pei/pi/PiBase.h"

namespace zelkemu {

class Convention;
std::unique_ptr<Convention> ia32StackConvention();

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

}  // namespace zelkemu
