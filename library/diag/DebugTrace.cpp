#include "library/diag/Diag.h"

// DebugTrace and TraceDefault are written out twice rather than sharing a
// routine that takes a VA_LIST: every message then costs one call frame less
// of stack, and every TRACE_DEFAULT site pushes no filter.
extern "C" VOID DebugTrace(UINT64 Filter, CONST CHAR8 *Format, ...) {
  CONST EFI_PEI_SERVICES **PeiServices = GetPeiServicesTablePointer();
  VOID *Ppi = nullptr;
  EFI_STATUS Status = (*PeiServices)->LocatePpi(PeiServices, &DebugPrintPpiGuid, 0, nullptr, &Ppi);
  if (EFI_ERROR(Status)) {
    return;
  }
  VA_LIST Arguments;
  __builtin_va_start(Arguments, Format);
  static_cast<CONST DEBUG_PRINT_PPI *>(Ppi)->Print(Filter, Format, Arguments);
  __builtin_va_end(Arguments);
}

extern "C" VOID TraceDefault(CONST CHAR8 *Format, ...) {
  CONST EFI_PEI_SERVICES **PeiServices = GetPeiServicesTablePointer();
  VOID *Ppi = nullptr;
  EFI_STATUS Status = (*PeiServices)->LocatePpi(PeiServices, &DebugPrintPpiGuid, 0, nullptr, &Ppi);
  if (EFI_ERROR(Status)) {
    return;
  }
  VA_LIST Arguments;
  __builtin_va_start(Arguments, Format);
  static_cast<CONST DEBUG_PRINT_PPI *>(Ppi)->Print(TRACE_DEFAULT, Format, Arguments);
  __builtin_va_end(Arguments);
}
