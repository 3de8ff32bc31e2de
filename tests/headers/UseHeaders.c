/* A translation unit as a platform module writes it: its base types first
   (ZELK_PRELUDE names them), then the three Zelk headers. It uses each of
   them, so a header that compiles but declares the wrong thing fails here. */
#include ZELK_PRELUDE
#include "Ppi/ZelkService.h"
#include "Guid/ZelkInfoHob.h"
#include "ZelkBlock.h"

/* The GUIDs are initializer macros: the module that defines the globals (in
   a platform build, its generated file) writes exactly this. */
EFI_GUID gZelkServicePpiGuid = ZELK_SERVICE_PPI_GUID;
EFI_GUID gZelkInfoHobGuid = ZELK_INFO_HOB_GUID;

ZELK_STATIC_ASSERT (sizeof (ZELK_SERVICE_PPI) == 22 * sizeof (VOID *), UsePpiSize);
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (KeyedRecordSet, SetByte1) == 0x31, UseSetByte1);
ZELK_STATIC_ASSERT (sizeof (ZelkInfo) == 16, UseInfoSize);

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
