/** @file
  ZelkBlockProducerPei: publishes the output block and the info HOB that
  names it, as the earlier firmware does for ZelkLumPei.

  The block lies in the data of a GUID HOB of this module's own name, the
  info record (ZelkInfo, 16 bytes) in the data of the first HOB named
  gZelkInfoHobGuid: the module reads only the first of that name. The HOB
  list lies in temporary RAM until permanent memory is installed; the PEI
  Foundation then copies it, and so the block, into permanent memory, and
  the record would still name the old place. A notification on the
  permanent-memory PPI finds both HOBs again in the new list and points
  ZelkAddr at the block's new place. The module finds the block anew at
  every call, so consumers before and after the move get the same answers.

  The module itself needs nothing writable; this producer writes only the
  HOBs it creates, so it also runs in place before memory.
**/

#include <PiPei.h>
#include <Library/DebugLib.h>
#include <Library/HobLib.h>
#include <Library/PeiServicesLib.h>
#include <Ppi/MemoryDiscovered.h>
#include <Guid/ZelkInfoHob.h>
#include "SampleBlock.h"

/* {34CEE180-9697-4451-BA0A-A0754A4FC801}: the GUID HOB whose data is the block. */
STATIC CONST EFI_GUID  mZelkBlockCarrierGuid = {
  0x34CEE180, 0x9697, 0x4451, { 0xBA, 0x0A, 0xA0, 0x75, 0x4A, 0x4F, 0xC8, 0x01 }
};

/* Points the info record at the block where the HOB list now lies. */
STATIC EFI_STATUS EFIAPI ZelkBlockRepoint (
  IN EFI_PEI_SERVICES           **PeiServices,
  IN EFI_PEI_NOTIFY_DESCRIPTOR  *NotifyDescriptor,
  IN VOID                       *Ppi
  )
{
  EFI_HOB_GUID_TYPE  *Carrier;
  EFI_HOB_GUID_TYPE  *InfoHob;
  ZelkInfo           *Info;

  Carrier = GetFirstGuidHob (&mZelkBlockCarrierGuid);
  InfoHob = GetFirstGuidHob (&gZelkInfoHobGuid);
  if ((Carrier == NULL) || (InfoHob == NULL)) {
    DEBUG ((DEBUG_ERROR, "ZelkBlockProducerPei: the block or the info HOB is gone from the HOB list\n"));
    return EFI_NOT_FOUND;
  }

  Info           = (ZelkInfo *)GET_GUID_HOB_DATA (InfoHob);
  Info->ZelkAddr = (UINTN)GET_GUID_HOB_DATA (Carrier);
  DEBUG ((DEBUG_INFO, "ZelkBlockProducerPei: block now at 0x%lx\n", Info->ZelkAddr));
  return EFI_SUCCESS;
}

STATIC CONST EFI_PEI_NOTIFY_DESCRIPTOR  mZelkBlockRepointNotify = {
  EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gEfiPeiMemoryDiscoveredPpiGuid,
  ZelkBlockRepoint
};

EFI_STATUS EFIAPI ZelkBlockProducerPeiEntry (
  IN EFI_PEI_FILE_HANDLE     FileHandle,
  IN CONST EFI_PEI_SERVICES  **PeiServices
  )
{
  UINT32    Size;
  UINT8     *Block;
  ZelkInfo  Record;

  /* Only the first info HOB counts: a second one would be ignored. */
  if (GetFirstGuidHob (&gZelkInfoHobGuid) != NULL) {
    DEBUG ((DEBUG_ERROR, "ZelkBlockProducerPei: an info HOB is already published\n"));
    return EFI_ALREADY_STARTED;
  }

  Size  = ZelkSampleBlockSize ();
  Block = BuildGuidHob (&mZelkBlockCarrierGuid, Size);
  if (Block == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  ZelkBuildSampleBlock (Block);

  Record.Supported   = 1;
  Record.Reserved[0] = 0;
  Record.Reserved[1] = 0;
  Record.Reserved[2] = 0;
  Record.ZelkSize    = Size;
  Record.ZelkAddr    = (UINTN)Block;
  if (BuildGuidDataHob (&gZelkInfoHobGuid, &Record, sizeof (Record)) == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  DEBUG ((DEBUG_INFO, "ZelkBlockProducerPei: block at 0x%p, 0x%x bytes\n", Block, Size));
  /* Runs at once when permanent memory is installed already. */
  return PeiServicesNotifyPpi (&mZelkBlockRepointNotify);
}
