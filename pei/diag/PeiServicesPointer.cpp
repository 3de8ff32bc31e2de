/*
 * Executes SIDT at every call and loads the pointer stored one UINTN below the reported base.
 */
#include "pei/cpu/Cpu.h"
#include "pei/base/BaseLib.h"
#include "pei/diag/Diag.h"

extern "C" CONST EFI_PEI_SERVICES **GetPeiServicesTablePointer(VOID) {
  IA32_DESCRIPTOR Idtr;
  CpuReadIdtr(&Idtr);
  return reinterpret_cast<CONST EFI_PEI_SERVICES **>(
      ReadUintn(reinterpret_cast<CONST VOID *>(static_cast<UINTN>(Idtr.Base - sizeof(UINTN)))));
}
