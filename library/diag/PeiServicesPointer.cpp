/*
 * Recovers the PEI services table pointer from the 32-bit word stored directly below the interrupt
 * descriptor table.
 */
#include "cpu/Cpu.h"
#include "library/base/BaseLib.h"
#include "library/diag/Diag.h"

extern "C" CONST EFI_PEI_SERVICES **GetPeiServicesTablePointer(VOID) {
  IA32_DESCRIPTOR Idtr;
  CpuReadIdtr(&Idtr);
  return reinterpret_cast<CONST EFI_PEI_SERVICES **>(
      static_cast<UINTN>(ReadU32(reinterpret_cast<CONST VOID *>(static_cast<UINTN>(Idtr.Base - 4)))));
}
