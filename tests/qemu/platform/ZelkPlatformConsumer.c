/** @file
  The platform test's consumer: a PEIM of the platform build, written
  against the package's headers and the platform's libraries. It makes
  every call of MemberCases.h through ZELK_SERVICE_PPI by member name and
  compares status and out buffers with what the module answered in the
  emulated PEI phase on the same block (ZelkQemuData.c, made by
  zelk_qemu_expect); it also reads every value ID through docs/platform.md's
  consumer code (ReadZelkValue) and compares it with the member's answer.
  It prints to its own debug console (port 0x403), so that its lines are
  there in RELEASE builds too.

  Built with ZELK_BEFORE_MEMORY (listed a priori after the module): it
  passes only before permanent memory with the PPI table and every member
  called inside the PEIM image of a volume whose file still has its data
  checksum, and returns, leaving the verdict to the consumer after memory.
  Built without it: it passes only after permanent memory with the block
  outside the temporary RAM, and ends the boot through isa-debug-exit.
  Any failure ends the boot at once with the fail code. It keeps nothing
  in globals: it runs in place before memory.
**/
#include <PiPei.h>
#include <Library/BaseLib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/PcdLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/PrintLib.h>
#include <Ppi/MemoryDiscovered.h>
#include <Ppi/ZelkService.h>
#include <Guid/ZelkInfoHob.h>
#include "tests/qemu/peims/QemuCompare.h"

#define LOG_PORT   0x403
#define EXIT_PORT  0xF4
#define EXIT_PASS  0x10  /* QEMU exit status 33 */
#define EXIT_FAIL  0x11  /* QEMU exit status 35 */

#if defined (ZELK_BEFORE_MEMORY)
  #define WHO  "ZelkPlatformConsumer(before memory)"
#else
  #define WHO  "ZelkPlatformConsumer(after memory)"
#endif

/* docs/platform.md's consumer code. */
ZELK_SERVICE_PPI *
ZelkService (
  VOID
  );

EFI_STATUS
ReadZelkValue (
  IN  UINT32  InstanceId,
  IN  UINT32  ValueId,
  OUT UINT16  *ValueSize,
  OUT UINT64  *Value
  );

/* EFIAPI: the platform's VA_LIST is that of the EFIAPI convention (on X64 the Microsoft one). */
STATIC VOID
EFIAPI
Log (
  IN CONST CHAR8  *Format,
  ...
  )
{
  CHAR8    Line[256];
  VA_LIST  Args;
  UINTN    Length;
  UINTN    Index;

  VA_START (Args, Format);
  Length = AsciiVSPrint (Line, sizeof (Line), Format, Args);
  VA_END (Args);
  for (Index = 0; Index < Length; Index++) {
    IoWrite8 (LOG_PORT, (UINT8)Line[Index]);
  }
}

STATIC VOID
Finish (
  IN UINT8  Code
  )
{
  IoWrite8 (EXIT_PORT, Code);
  CpuDeadLoop ();
}

STATIC VOID
Fail (
  IN CONST CHAR8  *Why
  )
{
  Log ("%a: FAIL (%a)\n", WHO, Why);
  Finish (EXIT_FAIL);
}

/* The PE32 or TE image of a PEIM file of a volume, as the volume holds it. */
typedef struct {
  UINTN      Start;
  UINTN      End;
  UINT8      SectionType;
  BOOLEAN    Intact;      /* the file's data checksum holds */
} VOLUME_IMAGE;

STATIC BOOLEAN
FileDataIntact (
  IN CONST EFI_FFS_FILE_HEADER  *File
  )
{
  CONST UINT8  *Bytes;
  UINT32       Size;
  UINT32       Index;
  UINT8        Sum;

  if ((File->Attributes & FFS_ATTRIB_CHECKSUM) == 0) {
    return TRUE;
  }

  Bytes = (CONST UINT8 *)File;
  Size  = File->Size[0] | (UINT32)File->Size[1] << 8 | (UINT32)File->Size[2] << 16;
  Sum   = File->IntegrityCheck.Checksum.File;
  for (Index = sizeof (EFI_FFS_FILE_HEADER); Index < Size; Index++) {
    Sum = (UINT8)(Sum + Bytes[Index]);
  }

  return (BOOLEAN)(Sum == 0);
}

/* Finds the PEIM file of a volume whose PE32 or TE image holds Address;
   FALSE when none does. Bounded: 64 volumes, 4096 files each. */
STATIC BOOLEAN
FindVolumeImage (
  IN  UINTN         Address,
  OUT VOLUME_IMAGE  *Image
  )
{
  UINTN                Instance;
  EFI_PEI_FV_HANDLE    Volume;
  EFI_PEI_FILE_HANDLE  File;
  UINT32               Files;
  UINT32               Kind;
  UINT8                Type;
  VOID                 *Data;
  CONST UINT8          *Body;
  UINT32               Size;

  for (Instance = 0; Instance < 64; Instance++) {
    if (EFI_ERROR (PeiServicesFfsFindNextVolume (Instance, &Volume))) {
      return FALSE;
    }

    File = NULL;
    for (Files = 0; Files < 4096; Files++) {
      if (EFI_ERROR (PeiServicesFfsFindNextFile (EFI_FV_FILETYPE_PEIM, Volume, &File))) {
        break;
      }

      for (Kind = 0; Kind < 2; Kind++) {
        Type = Kind == 0 ? EFI_SECTION_PE32 : EFI_SECTION_TE;
        if (EFI_ERROR (PeiServicesFfsFindSectionData (Type, File, &Data))) {
          continue;
        }

        Body = (CONST UINT8 *)Data;
        Size = Body[-4] | (UINT32)Body[-3] << 8 | (UINT32)Body[-2] << 16;
        if ((Size <= 4) || (Size == 0xFFFFFF) || (Address < (UINTN)Body) || (Address - (UINTN)Body >= Size - 4)) {
          continue;
        }

        Image->Start       = (UINTN)Body;
        Image->End         = (UINTN)Body + Size - 4;
        Image->SectionType = Type;
        Image->Intact      = FileDataIntact ((CONST EFI_FFS_FILE_HEADER *)File);
        return TRUE;
      }
    }
  }

  return FALSE;
}

/* 1 when call Index differs from its expected answer. */
STATIC UINT32
Check (
  IN UINT32       Index,
  IN CONST CHAR8  *Member,
  IN EFI_STATUS   Status,
  IN UINT8        Outs[ZELK_QEMU_OUT_COUNT][ZELK_QEMU_OUT_BYTES],
  IN UINT64       Block
  )
{
  CONST ZELK_QEMU_EXPECTED  *Expected;
  BOOLEAN                   Ok;
  UINT32                    k;

  Expected = &ZelkQemuExpected[Index];
  Ok       = (BOOLEAN)((UINT64)Status == Expected->Status);
  for (k = 0; k < ZELK_QEMU_OUT_COUNT; k++) {
    if (!ZelkQemuOutMatches (Outs[k], &Expected->Outs[k], Block)) {
      Ok = FALSE;
    }
  }

  Log (
    "%a: call %d: %a status %lx, expected %lx: %a\n",
    WHO,
    Index,
    Member,
    (UINT64)Status,
    Expected->Status,
    Ok ? "ok" : "MISMATCH"
    );
  return Ok ? 0 : 1;
}

/* 1 when Member lies outside Image (NULL: no place to check). */
STATIC UINT32
CheckPlace (
  IN CONST CHAR8         *Member,
  IN UINTN               Address,
  IN CONST VOLUME_IMAGE  *Image
  )
{
  if ((Image == NULL) || ((Address >= Image->Start) && (Address < Image->End))) {
    return 0;
  }

  Log ("%a: %a at %lx lies outside the module's image in its volume\n", WHO, Member, (UINT64)Address);
  return 1;
}

EFI_STATUS
EFIAPI
ZelkPlatformConsumerEntry (
  IN EFI_PEI_FILE_HANDLE     FileHandle,
  IN CONST EFI_PEI_SERVICES  **PeiServices
  )
{
  ZELK_SERVICE_PPI    *Zelk;
  EFI_HOB_GUID_TYPE   *InfoHob;
  CONST ZelkInfo      *Info;
  UINT64              Block;
  VOID                *Memory;
  BOOLEAN             MemoryInstalled;
  VOLUME_IMAGE        Image;
  BOOLEAN             InPlace;
  CONST VOLUME_IMAGE  *Place;
  EFI_STATUS          Status;
  UINT32              Index;
  UINT32              Failures;
  UINT32              ValueId;
  UINT16              DocSize;
  UINT64              DocValue;
  UINT16              Size;
  UINT64              Value;
  EFI_STATUS          DocStatus;
  UINT8               Outs[ZELK_QEMU_OUT_COUNT][ZELK_QEMU_OUT_BYTES];

  Zelk = ZelkService ();
  if (Zelk == NULL) {
    Fail ("ZelkService () found no ZelkServicePpi");
  }

  InfoHob = GetFirstGuidHob (&gZelkInfoHobGuid);
  if (InfoHob == NULL) {
    Fail ("no info HOB");
  }

  Info = (CONST ZelkInfo *)GET_GUID_HOB_DATA (InfoHob);
  /* The block as the module forms its address: on IA-32 the low 32 bits of ZelkAddr. */
  Block           = (UINTN)Info->ZelkAddr;
  MemoryInstalled = (BOOLEAN)!EFI_ERROR (PeiServicesLocatePpi (&gEfiPeiMemoryDiscoveredPpiGuid, 0, NULL, &Memory));
  InPlace         = FindVolumeImage ((UINTN)Zelk, &Image);
  Log (
    "%a: ZelkServicePpi at %lx, block at %lx, permanent memory %a, temporary RAM %x..%x\n",
    WHO,
    (UINT64)(UINTN)Zelk,
    Block,
    MemoryInstalled ? "installed" : "not installed yet",
    FixedPcdGet32 (PcdOvmfSecPeiTempRamBase),
    FixedPcdGet32 (PcdOvmfSecPeiTempRamBase) + FixedPcdGet32 (PcdOvmfSecPeiTempRamSize)
    );
  if (InPlace) {
    Log (
      "%a: the PPI lies in place in the %a image of a volume's PEIM at %lx..%lx, its file's checksum %a\n",
      WHO,
      Image.SectionType == EFI_SECTION_TE ? "TE" : "PE32",
      (UINT64)Image.Start,
      (UINT64)Image.End,
      Image.Intact ? "holds" : "FAILS"
      );
  } else {
    Log ("%a: the PPI lies in no volume's image: a loaded copy\n", WHO);
  }

 #if defined (ZELK_BEFORE_MEMORY)
  if (MemoryInstalled || !InPlace || !Image.Intact) {
    Fail ("expected before permanent memory, the module in place in its volume");
  }

  Place = &Image;
 #else
  if (!MemoryInstalled) {
    Fail ("expected after permanent memory");
  }

  if ((Block >= FixedPcdGet32 (PcdOvmfSecPeiTempRamBase)) &&
      (Block < (UINT64)FixedPcdGet32 (PcdOvmfSecPeiTempRamBase) + FixedPcdGet32 (PcdOvmfSecPeiTempRamSize)))
  {
    Fail ("the block still lies in the temporary RAM: ZelkAddr was not moved with the HOB list");
  }

  Place = NULL;
 #endif

  Index    = 0;
  Failures = 0;
 #define ZELK_OUT(k)  ((VOID *)Outs[k])
 #define ZELK_PLATFORM_CALL(Member, Arguments) \
  ZelkQemuPreset (Outs); \
  Failures += CheckPlace (#Member, (UINTN)Zelk->Member, Place); \
  Status = Zelk->Member Arguments; \
  Failures += Check (Index, #Member, Status, Outs, Block); \
  Index++;
  ZELK_QEMU_CALLS (ZELK_PLATFORM_CALL)
 #undef ZELK_PLATFORM_CALL
 #undef ZELK_OUT

  /* docs/platform.md's ReadZelkValue answers what the member answers, for every ID and one past them. */
  for (ValueId = 0; ValueId <= 44; ValueId++) {
    DocSize   = 0xA5A5;
    DocValue  = 0xA5A5A5A5A5A5A5A5ull;
    Size      = 0xA5A5;
    Value     = 0xA5A5A5A5A5A5A5A5ull;
    DocStatus = ReadZelkValue (0, ValueId, &DocSize, &DocValue);
    Status    = Zelk->GetValueById (0, ValueId, &Size, &Value);
    if ((DocStatus != Status) || (DocSize != Size) || (DocValue != Value)) {
      Log ("%a: ReadZelkValue (0, %d) differs from GetValueById\n", WHO, ValueId);
      Failures++;
    }
  }

  if (Failures != 0) {
    Log ("%a: %d of %d calls differ\n", WHO, Failures, Index);
    Fail ("answers differ");
  }

  Log ("%a: PASS (%d calls, %d value IDs through ReadZelkValue)\n", WHO, Index, 45);
 #if !defined (ZELK_BEFORE_MEMORY)
  Finish (EXIT_PASS);
 #endif
  return EFI_SUCCESS;
}
