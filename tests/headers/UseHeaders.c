/* A translation unit as a platform module writes it: its base types first
   (ZELK_PRELUDE names them), then the Zelk headers. It uses each of
   them, so a header that compiles but declares the wrong thing fails here. */
#include ZELK_PRELUDE
#include "Ppi/ZelkService.h"
#include "Guid/ZelkInfoHob.h"
#include "ZelkBlock.h"
#include "Ppi/DebugPrint.h"
#include "ZelkDiagnostics.h"

/* The GUIDs are initializer macros: the module that defines the globals (in
   a platform build, its generated file) writes exactly this. */
EFI_GUID gZelkServicePpiGuid = ZELK_SERVICE_PPI_GUID;
EFI_GUID gZelkInfoHobGuid = ZELK_INFO_HOB_GUID;
EFI_GUID gZelkDebugPrintPpiGuid = ZELK_DEBUG_PRINT_PPI_GUID;

ZELK_STATIC_ASSERT (sizeof (ZELK_SERVICE_PPI) == 22 * sizeof (VOID *), UsePpiSize);
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (KeyedRecordSet, SetByte1) == 0x31, UseSetByte1);
ZELK_STATIC_ASSERT (sizeof (ZelkInfo) == 16, UseInfoSize);
ZELK_STATIC_ASSERT (sizeof (ZELK_DEBUG_PRINT_PPI) == sizeof (VOID *), UsePrintPpiSize);
ZELK_STATIC_ASSERT (ZELK_FATAL_VERSION_UNSUPPORTED >> 16 == ZELK_FILE_CODE_ZELKLIB, UseFileCode);
ZELK_STATIC_ASSERT (ZELK_FATAL_MARKER_PORT == 0xE0 && ZELK_FATAL_CODE_PORT == 0x80, UsePorts);

/* A provider of the debug-print PPI, as a platform writes one: Print
   forwards to the platform's own output, here a counter. */
static UINT64 Printed;

static VOID EFIAPI ForwardPrint (UINT64 Filter, CONST CHAR8 *Format, VA_LIST Arguments)
{
  (VOID)Format;
  (VOID)Arguments;
  Printed += Filter;
}

#ifdef __cplusplus
extern "C" {
#endif
extern CONST ZELK_DEBUG_PRINT_PPI ProvidedPrint;
VOID UsePrint (CONST ZELK_DEBUG_PRINT_PPI *Ppi, CONST CHAR8 *Format, ...);
#ifdef __cplusplus
}
#endif

CONST ZELK_DEBUG_PRINT_PPI ProvidedPrint = { ForwardPrint };

/* A caller of the PPI, as the module calls it. */
VOID UsePrint (CONST ZELK_DEBUG_PRINT_PPI *Ppi, CONST CHAR8 *Format, ...)
{
  VA_LIST Arguments;
  __builtin_va_start (Arguments, Format);
  Ppi->Print (ZELK_TRACE_DEFAULT, Format, Arguments);
  __builtin_va_end (Arguments);
}

#ifdef __cplusplus
extern "C"
#endif
EFI_STATUS EFIAPI UseHeaders (CONST ZELK_SERVICE_PPI *Ppi, ZelkInfo *Info, GeneralRecord *Record);

EFI_STATUS EFIAPI UseHeaders (CONST ZELK_SERVICE_PPI *Ppi, ZelkInfo *Info, GeneralRecord *Record)
{
  UINT64 Value = 0;
  UINT16 Size = 0;
  EFI_STATUS Status = Ppi->GetValueById (0, ZELK_VALUE_ID_SLOT_LAST, &Size, &Value);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Record->ZelkTundInstance = (UINT8)Value;
  Info->Supported = TRUE;
  return Ppi->CopyKeyedRecordData (0, 1, 2, 3, (UINT32)sizeof (Value), &Value);
}
