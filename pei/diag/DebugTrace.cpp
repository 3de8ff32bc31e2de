#include "pei/diag/Diag.h"

namespace {

// Always inlined into both entry points: a message costs no call frame more,
// and every TRACE_DEFAULT site pushes no filter.
__attribute__((always_inline)) inline VOID ForwardToPrint(UINT64 Filter, CONST CHAR8 *Format, VA_LIST Arguments) {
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
