/* The GUID globals the Zelk headers declare, defined as a platform build's
   generated file of a module defines them. The test PEIMs link with
   /MERGE:.data=.rdata: nothing writes them. */
#include "pei/pi/PiBase.h"
#include "Ppi/ZelkService.h"
#include "Guid/ZelkInfoHob.h"
#include "Ppi/DebugPrint.h"

EFI_GUID gZelkServicePpiGuid = ZELK_SERVICE_PPI_GUID;
EFI_GUID gZelkInfoHobGuid = ZELK_INFO_HOB_GUID;
EFI_GUID gZelkDebugPrintPpiGuid = ZELK_DEBUG_PRINT_PPI_GUID;
