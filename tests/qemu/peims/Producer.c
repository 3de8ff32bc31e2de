/* ZelkQemuProducer: plays the earlier boot firmware for the module in a
   real PEI phase, in C as that firmware is written. It builds the sample
   output block (ZelkBlock.h) inside the data of a GUID HOB, so that it lives
   in the HOB list, which persists; publishes the info HOB that points at it
   (ZelkInfoHob.h); and installs the debug-print PPI whose Print writes to the
   log port.

   The boots after memory dispatch it once permanent memory is installed, so
   the HOB list does not move afterwards. The boots before memory list it
   first in the a priori file: the HOB list then lies in temporary RAM, and
   the block with it; the PEI Foundation copies both to permanent memory
   when that is installed, and the info record would still name the old
   place. Those boots end at the consumer's verdict, before memory is
   installed. Its own code and constant data (the PPI, its descriptor) stay
   where the volume holds them, so nothing of it needs writable memory. */
#include "pei/pi/PiPei.h"
#include "Guid/ZelkInfoHob.h"
#include "ZelkBlock.h"
#include "tests/qemu/peims/PeimSupport.h"
#include "package/sample/ZelkBlockProducerPei/SampleBlock.h"

static CONST EFI_GUID BlockCarrierHobGuid = ZELK_QEMU_BLOCK_CARRIER_HOB_GUID;

static VOID EFIAPI LogPrint (UINT64 Filter, CONST CHAR8 *Format, VA_LIST Args)
{
  LogFormat (Format, (CONST ZELK_QEMU_SLOT *)Args);
}

static VOID Log (CONST CHAR8 *Format, ...)
{
  VA_LIST Args;
  __builtin_va_start (Args, Format);
  LogFormat (Format, (CONST ZELK_QEMU_SLOT *)Args);
  __builtin_va_end (Args);
}

static CONST ZELK_DEBUG_PRINT_PPI LogPrintPpi = { LogPrint };
static CONST EFI_PEI_PPI_DESCRIPTOR LogPrintDescriptor = {
  EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gZelkDebugPrintPpiGuid, &LogPrintPpi
};

/* A GUID HOB named Name with DataSize bytes of data; the data's address, or NULL. */
static UINT8 *CreateGuidHob (CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_GUID *Name, UINT32 DataSize)
{
  UINT32 Length = ((UINT32)sizeof (EFI_HOB_GUID_TYPE) + DataSize + 7) & ~7u;
  VOID *Hob = NULL;
  EFI_STATUS Status;
  EFI_HOB_GUID_TYPE *Guid;
  if (Length > 0xFFF8) {
    return NULL;
  }
  Status = Services (PeiServices)->CreateHob (PeiServices, EFI_HOB_TYPE_GUID_EXTENSION, (UINT16)Length, &Hob);
  if (EFI_ERROR (Status) || Hob == NULL) {
    Log ("ZelkQemuProducer: CreateHob of %d bytes failed: %x\n", Length, (UINT32)Status);
    return NULL;
  }
  Guid = (EFI_HOB_GUID_TYPE *)Hob;
  Guid->Name = *Name;
  return (UINT8 *)Guid + sizeof (EFI_HOB_GUID_TYPE);
}

EFI_STATUS EFIAPI _ModuleEntryPoint (EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices)
{
  UINT32 Size = ZelkSampleBlockSize ();
  UINT8 *Block;
  ZelkInfo *Record;
  EFI_STATUS Status;

  Log ("ZelkQemuProducer: entry, PEI services at %x\n", (UINT32)(UINTN)PeiServices);
  Block = CreateGuidHob (PeiServices, &BlockCarrierHobGuid, Size);
  if (Block == NULL) {
    ExitQemu (ZELK_QEMU_EXIT_FAIL);
  }
  ZelkBuildSampleBlock (Block);
  Record = (ZelkInfo *)CreateGuidHob (PeiServices, &gZelkInfoHobGuid, sizeof (ZelkInfo));
  if (Record == NULL) {
    ExitQemu (ZELK_QEMU_EXIT_FAIL);
  }
  Record->Supported = 1;
  Record->Reserved[0] = Record->Reserved[1] = Record->Reserved[2] = 0;
  Record->ZelkSize = Size;
  Record->ZelkAddr = (UINTN)Block;
  /* The line the log check reads the two addresses from. */
  Log ("ZelkQemuProducer: block %x size %x info %x\n", (UINT32)(UINTN)Block, Size, (UINT32)(UINTN)Record);
  Status = Services (PeiServices)->InstallPpi (PeiServices, &LogPrintDescriptor);
  if (EFI_ERROR (Status)) {
    Log ("ZelkQemuProducer: InstallPpi failed: %x\n", (UINT32)Status);
    ExitQemu (ZELK_QEMU_EXIT_FAIL);
  }
  Log ("ZelkQemuProducer: debug-print PPI installed at %x\n", (UINT32)(UINTN)&LogPrintPpi);
  return EFI_SUCCESS;
}
