#include "pei/diag/Diag.h"

namespace {

// The one body of both entry points, each of which only gathers its
// arguments (so that every TRACE_DEFAULT site pushes no filter).
VOID ForwardToPrint(UINT64 Filter, CONST CHAR8 *Format, VA_LIST Arguments) {
  CONST EFI_PEI_SERVICES **PeiServices = GetPeiServicesTablePointer();
  VOID *Ppi = nullptr;
  EFI_STATUS Status = (*PeiServices)->LocatePpi(PeiServices, &DebugPrintPpiGuid, 0, nullptr, &Ppi);
  if (EFI_ERROR(Status)) {
    return;
  }
  static_cast<CONST ZELK_DEBUG_PRINT_PPI *>(Ppi)->Print(Filter, Format, Arguments);
}

}  // namespace

extern "C" VOID DebugTrace(UINT64 Filter, CONST CHAR8 *Format, ...) {
  VA_LIST Arguments;
  __builtin_va_start(Arguments, Format);
  ForwardToPrint(Filter, Format, Arguments);
  __builtin_va_end(Arguments);
}

extern "C" VOID TraceDefault(CONST CHAR8 *Format, ...) {
  VA_LIST Arguments;
  __builtin_va_start(Arguments, Format);
  ForwardToPrint(TRACE_DEFAULT, Format, Arguments);
  __builtin_va_end(Arguments);
}
