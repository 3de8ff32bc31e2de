/* ZelkQemuConsumer: a PEIM whose dependency expression names
   gZelkServicePpiGuid, written as a platform's C consumer writes one: it
   locates the PPI by gZelkServicePpiGuid, makes every call of MemberCases.h
   through ZELK_SERVICE_PPI by member name, prints each result, compares it
   with what the module answered in the emulated PEI phase and ends the boot
   through isa-debug-exit with the pass or fail code.

   It also says how the module runs: whether permanent memory is installed
   yet, and whether the PPI table and each member it calls lie in the image
   of a PEIM file of a firmware volume (executing in place) or elsewhere (a
   copy the PEI Foundation loaded). Built with ZELK_QEMU_IN_PLACE it fails
   unless it runs before permanent memory, everything lies inside the one
   volume image that holds the table and that image's file still has its
   data checksum (a PEI Foundation that relocates a misplaced image where
   it lies breaks it); without it, unless it runs after
   permanent memory and the table lies in no volume image. */
#include "pei/pi/PiPei.h"
#include "Ppi/ZelkService.h"
#include "Guid/ZelkInfoHob.h"
#include "tests/qemu/peims/PeimSupport.h"
#include "tests/qemu/peims/QemuCompare.h"

static CONST EFI_GUID MemoryDiscoveredPpiGuid = ZELK_QEMU_MEMORY_DISCOVERED_PPI_GUID;

/* The PPI the consumer locates, through a pointer kept in constant data. On
   X64 the code reaches everything else relative to itself, and this pointer
   is what gives the image the base relocation an image needs to be placed
   anywhere in a volume. */
static CONST EFI_GUID *CONST volatile ServicePpi = &gZelkServicePpiGuid;

static VOID Log (CONST ZELK_DEBUG_PRINT_PPI *Print, CONST CHAR8 *Format, ...)
{
  VA_LIST Args;
  __builtin_va_start (Args, Format);
  if (Print != NULL) {
    Print->Print (ZELK_TRACE_DEFAULT, Format, Args);
  } else {
    LogFormat (Format, (CONST ZELK_QEMU_SLOT *)Args);
  }
  __builtin_va_end (Args);
}

static CONST ZelkInfo *FindInfo (CONST EFI_PEI_SERVICES **PeiServices)
{
  VOID *List = NULL;
  CONST UINT8 *Hob;
  UINT32 Steps;
  if (EFI_ERROR (Services (PeiServices)->GetHobList (PeiServices, &List)) || List == NULL) {
    return NULL;
  }
  Hob = (CONST UINT8 *)List;
  for (Steps = 0; Steps < 100000; Steps++) {
    CONST EFI_HOB_GENERIC_HEADER *Header = (CONST EFI_HOB_GENERIC_HEADER *)Hob;
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Header->HobLength < sizeof (EFI_HOB_GENERIC_HEADER)) {
      return NULL;
    }
    if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
        SameGuid (&((CONST EFI_HOB_GUID_TYPE *)Hob)->Name, &gZelkInfoHobGuid)) {
      return (CONST ZelkInfo *)(Hob + sizeof (EFI_HOB_GUID_TYPE));
    }
    Hob += Header->HobLength;
  }
  return NULL;
}

#if defined(ZELK_QEMU_HIGH_BLOCK)
#if !defined(__x86_64__)
#error "the block above 4 GiB is for the X64 consumer"
#endif
/* The block above 4 GiB. The platform's page tables map only the first
   4 GiB while PEI runs, and the machine has no memory above it: the block's
   pages are mapped a second time, 4 GiB higher, into the live tables (new
   tables from AllocatePages where a level is missing or holds a large page
   of memory that is not there), and the info record is made to name that
   address. Answers the new address; a failure ends the boot. */
#define ZELK_QEMU_PAGE_PRESENT_WRITABLE 0x3ull
#define ZELK_QEMU_PAGE_LARGE            0x80ull
#define ZELK_QEMU_PAGE_ADDRESS          0x000FFFFFFFFFF000ull

static UINT64 *NextTable (CONST EFI_PEI_SERVICES **PeiServices, CONST ZELK_DEBUG_PRINT_PPI *Print, UINT64 *Entry);

static UINT64 MapAbove4GiB (CONST EFI_PEI_SERVICES **PeiServices, CONST ZELK_DEBUG_PRINT_PPI *Print, ZelkInfo *Info)
{
  UINT64 Low = Info->ZelkAddr;
  UINT64 High = Low + 0x100000000ull;
  UINT64 Page;
  UINT64 Cr3;
  __asm__ __volatile__ ("mov %%cr3, %0" : "=r" (Cr3));
  for (Page = High & ~0xFFFull; Page < High + Info->ZelkSize; Page += 0x1000) {
    UINT64 *Pml4 = (UINT64 *)(UINTN)(Cr3 & ZELK_QEMU_PAGE_ADDRESS);
    UINT64 *Pdpt = NextTable (PeiServices, Print, &Pml4[(Page >> 39) & 511]);
    UINT64 *Pd = NextTable (PeiServices, Print, &Pdpt[(Page >> 30) & 511]);
    UINT64 *Pt = NextTable (PeiServices, Print, &Pd[(Page >> 21) & 511]);
    Pt[(Page >> 12) & 511] = (Page - 0x100000000ull) | ZELK_QEMU_PAGE_PRESENT_WRITABLE;
  }
  __asm__ __volatile__ ("mov %0, %%cr3" : : "r" (Cr3) : "memory");
  Info->ZelkAddr = High;
  Log (Print, "ZelkQemuConsumer: block %lx mapped again at %lx\n", Low, High);
  return High;
}

/* The table an entry points to; a new, empty one when the entry is not
   present or maps a large page (which above 4 GiB holds no memory). */
static UINT64 *NextTable (CONST EFI_PEI_SERVICES **PeiServices, CONST ZELK_DEBUG_PRINT_PPI *Print, UINT64 *Entry)
{
  UINT64 Memory = 0;
  UINT64 *Table;
  UINT32 i;
  if ((*Entry & 1) != 0 && (*Entry & ZELK_QEMU_PAGE_LARGE) == 0) {
    return (UINT64 *)(UINTN)(*Entry & ZELK_QEMU_PAGE_ADDRESS);
  }
  if (EFI_ERROR (Services (PeiServices)->AllocatePages (PeiServices, 4 /* EfiBootServicesData */, 1, &Memory))) {
    Log (Print, "ZelkQemuConsumer: AllocatePages for a page table failed\nZelkQemuConsumer: FAIL\n");
    ExitQemu (ZELK_QEMU_EXIT_FAIL);
  }
  Table = (UINT64 *)(UINTN)Memory;
  for (i = 0; i < 512; i++) {
    Table[i] = 0;
  }
  *Entry = Memory | ZELK_QEMU_PAGE_PRESENT_WRITABLE;
  return Table;
}
#endif

#define ZELK_QEMU_FILE_PEIM     0x06
#define ZELK_QEMU_SECTION_PE32  0x10
#define ZELK_QEMU_SECTION_TE    0x12
/* The TE header: "VZ", machine, section count, subsystem, StrippedSize
   (the bytes of PE headers it replaces), ...; 40 bytes. */
#define ZELK_QEMU_TE_STRIPPED_SIZE_AT  6
#define ZELK_QEMU_TE_HEADER_SIZE       40

/* The image of a PEIM file as a firmware volume holds it. */
typedef struct {
  UINTN    Start;        /* the body of the PE32 or TE section: the image's bytes in the volume */
  UINTN    End;
  UINTN    Base;         /* the address the image was prepared for; for TE, where its stripped headers would begin */
  UINT8    SectionType;
  BOOLEAN  Intact;       /* the file's data checksum holds: nobody patched the image where it lies */
} ZELK_QEMU_VOLUME_IMAGE;

/* The firmware file header: name, header and data checksums, type,
   attributes (0x40: the data checksum is kept), 24-bit size, state. */
#define ZELK_QEMU_FILE_CHECKSUM_AT    17
#define ZELK_QEMU_FILE_ATTRIBUTES_AT  19
#define ZELK_QEMU_FILE_SIZE_AT        20
#define ZELK_QEMU_FILE_HEADER_SIZE    24
#define ZELK_QEMU_FILE_ATTRIB_CHECKSUM 0x40

/* TRUE when the data of the firmware file at File sums, with its data
   checksum, to zero (or it keeps no data checksum). */
static BOOLEAN FileDataIntact (CONST UINT8 *File)
{
  UINT32 Size = File[ZELK_QEMU_FILE_SIZE_AT] | (UINT32)File[ZELK_QEMU_FILE_SIZE_AT + 1] << 8 |
                (UINT32)File[ZELK_QEMU_FILE_SIZE_AT + 2] << 16;
  UINT8 Sum = File[ZELK_QEMU_FILE_CHECKSUM_AT];
  UINT32 i;
  if ((File[ZELK_QEMU_FILE_ATTRIBUTES_AT] & ZELK_QEMU_FILE_ATTRIB_CHECKSUM) == 0) {
    return TRUE;
  }
  for (i = ZELK_QEMU_FILE_HEADER_SIZE; i < Size; i++) {
    Sum = (UINT8)(Sum + File[i]);
  }
  return Sum == 0;
}

/* Finds, through the PEI services, the PEIM file of a firmware volume whose
   PE32 or TE image holds Address. FALSE when none does; the walk is bounded
   (64 volumes, 4096 files each). */
static BOOLEAN FindVolumeImage (CONST EFI_PEI_SERVICES **PeiServices, UINTN Address, ZELK_QEMU_VOLUME_IMAGE *Image)
{
  CONST PEI_SERVICES_TABLE *Pei = Services (PeiServices);
  UINTN Instance;
  for (Instance = 0; Instance < 64; Instance++) {
    VOID *Volume = NULL;
    EFI_PEI_FILE_HANDLE File = NULL;
    UINT32 Files;
    if (EFI_ERROR (Pei->FfsFindNextVolume (PeiServices, Instance, &Volume)) || Volume == NULL) {
      return FALSE;
    }
    for (Files = 0; Files < 4096; Files++) {
      UINT32 t;
      if (EFI_ERROR (Pei->FfsFindNextFile (PeiServices, ZELK_QEMU_FILE_PEIM, Volume, &File)) || File == NULL) {
        break;
      }
      for (t = 0; t < 2; t++) {
        UINT8 Type = t == 0 ? ZELK_QEMU_SECTION_PE32 : ZELK_QEMU_SECTION_TE;
        VOID *Data = NULL;
        CONST UINT8 *Body;
        UINT32 Size;
        if (EFI_ERROR (Pei->FfsFindSectionData (PeiServices, Type, File, &Data)) || Data == NULL) {
          continue;
        }
        /* The section's 4-byte header lies before its body: a 24-bit size, the type. */
        Body = (CONST UINT8 *)Data;
        Size = Body[-4] | (UINT32)Body[-3] << 8 | (UINT32)Body[-2] << 16;
        if (Size <= 4 || Size == 0xFFFFFF || Address < (UINTN)Body || Address - (UINTN)Body >= Size - 4) {
          continue;
        }
        Image->Start = (UINTN)Body;
        Image->End = (UINTN)Body + Size - 4;
        Image->SectionType = Type;
        Image->Base = (UINTN)Body;
        Image->Intact = FileDataIntact ((CONST UINT8 *)File);
        if (Type == ZELK_QEMU_SECTION_TE) {
          UINT32 Stripped = Body[ZELK_QEMU_TE_STRIPPED_SIZE_AT] | (UINT32)Body[ZELK_QEMU_TE_STRIPPED_SIZE_AT + 1] << 8;
          Image->Base = (UINTN)Body - Stripped + ZELK_QEMU_TE_HEADER_SIZE;
        }
        return TRUE;
      }
    }
  }
  return FALSE;
}

/* Prints where member Member of call Index lies; 1 when it should lie in
   the volume image Image (the module executes in place) and does not. */
static UINT32 CheckMemberPlace (CONST ZELK_DEBUG_PRINT_PPI *Print, UINT32 Index, CONST CHAR8 *Member, UINTN Address,
                                CONST ZELK_QEMU_VOLUME_IMAGE *Image)
{
  BOOLEAN Inside = Image != NULL && Address >= Image->Start && Address < Image->End;
  Log (Print, "ZelkQemuConsumer: call %d: %a at %lx%a\n", Index, Member, (UINT64)Address,
       Image == NULL ? "" : Inside ? ", inside the module's image in its volume" : ", OUTSIDE the module's image");
  return Image != NULL && !Inside ? 1 : 0;
}

static UINT32 ReadU32 (CONST UINT8 *Bytes)
{
  return Bytes[0] | (UINT32)Bytes[1] << 8 | (UINT32)Bytes[2] << 16 | (UINT32)Bytes[3] << 24;
}

/* Compares call Index with its expected answer and prints both; 1 when they differ. */
static UINT32 Check (CONST ZELK_DEBUG_PRINT_PPI *Print, UINT32 Index, CONST CHAR8 *Member, EFI_STATUS Status,
                     UINT8 Outs[ZELK_QEMU_OUT_COUNT][ZELK_QEMU_OUT_BYTES], UINT64 Block)
{
  CONST ZELK_QEMU_EXPECTED *Expected = &ZelkQemuExpected[Index];
  BOOLEAN Ok = (UINT64)Status == Expected->Status;
  UINT32 k;
  for (k = 0; k < ZELK_QEMU_OUT_COUNT; k++) {
    if (!ZelkQemuOutMatches (Outs[k], &Expected->Outs[k], Block)) {
      Ok = FALSE;
    }
  }
  Log (Print, "ZelkQemuConsumer: call %d: %a status %lx out %x %x %x, expected status %lx: %a\n", Index, Member,
       (UINT64)Status, ReadU32 (Outs[0]), ReadU32 (Outs[1]), ReadU32 (Outs[2]), Expected->Status,
       Ok ? "ok" : "MISMATCH");
  return Ok ? 0 : 1;
}

EFI_STATUS EFIAPI _ModuleEntryPoint (EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices)
{
  CONST PEI_SERVICES_TABLE *Pei = Services (PeiServices);
  EFI_PEI_PPI_DESCRIPTOR *Descriptor = NULL;
  VOID *PrintPpi = NULL;
  CONST ZELK_DEBUG_PRINT_PPI *Print;
  ZELK_SERVICE_PPI *Zelk = NULL;
  CONST ZelkInfo *Info;
  EFI_STATUS Status;
  EFI_STATUS MemoryStatus;
  VOID *Memory = NULL;
  ZELK_QEMU_VOLUME_IMAGE Image;
  BOOLEAN InPlace;
  CONST ZELK_QEMU_VOLUME_IMAGE *Expected = NULL;
  UINT64 Block;
  UINT32 Index = 0;
  UINT32 Failures = 0;
  UINT8 Outs[ZELK_QEMU_OUT_COUNT][ZELK_QEMU_OUT_BYTES];

  Pei->LocatePpi (PeiServices, &gZelkDebugPrintPpiGuid, 0, &Descriptor, &PrintPpi);
  Print = (CONST ZELK_DEBUG_PRINT_PPI *)PrintPpi;

  Status = Pei->LocatePpi (PeiServices, ServicePpi, 0, &Descriptor, (VOID **)&Zelk);
  if (EFI_ERROR (Status) || Zelk == NULL) {
    Log (Print, "ZelkQemuConsumer: LocatePpi(ZelkServicePpi) failed: %x\nZelkQemuConsumer: FAIL\n", (UINT32)Status);
    ExitQemu (ZELK_QEMU_EXIT_FAIL);
  }
  Info = FindInfo (PeiServices);
  if (Info == NULL) {
    Log (Print, "ZelkQemuConsumer: no info HOB\nZelkQemuConsumer: FAIL\n");
    ExitQemu (ZELK_QEMU_EXIT_FAIL);
  }
  /* The block as the module forms its address: on IA-32 the low 32 bits of
     ZelkAddr, on X64 all of it. */
  Block = (UINTN)Info->ZelkAddr;
#if defined(ZELK_QEMU_HIGH_BLOCK)
  Block = MapAbove4GiB (PeiServices, Print, (ZelkInfo *)Info);
#endif
  Log (Print, "ZelkQemuConsumer: ZelkServicePpi at %x (descriptor %x), block %lx, %d calls\n", (UINT32)(UINTN)Zelk,
       (UINT32)(UINTN)Descriptor, Block, (UINT32)ZELK_QEMU_CALL_COUNT);

  /* How the module runs: before or after permanent memory, in place in a
     volume or from a loaded copy. */
  MemoryStatus = Pei->LocatePpi (PeiServices, &MemoryDiscoveredPpiGuid, 0, &Descriptor, &Memory);
  Log (Print, "ZelkQemuConsumer: permanent memory %a (LocatePpi of the memory-discovered PPI: status %lx)\n",
       EFI_ERROR (MemoryStatus) ? "not installed yet" : "installed", (UINT64)MemoryStatus);
  InPlace = FindVolumeImage (PeiServices, (UINTN)Zelk, &Image);
  if (InPlace) {
    Log (Print, "ZelkQemuConsumer: ZelkServicePpi at %lx lies in the %a image of a volume's PEIM at %lx..%lx, "
         "prepared for %lx\n", (UINT64)(UINTN)Zelk, Image.SectionType == ZELK_QEMU_SECTION_TE ? "TE" : "PE32",
         (UINT64)Image.Start, (UINT64)Image.End, (UINT64)Image.Base);
    Log (Print, "ZelkQemuConsumer: that file's data checksum %a\n",
         Image.Intact ? "holds: the image runs as the volume holds it" : "FAILS: its image was patched where it lies");
  } else {
    Log (Print, "ZelkQemuConsumer: ZelkServicePpi at %lx lies in no volume's image: a loaded copy\n",
         (UINT64)(UINTN)Zelk);
  }
#if defined(ZELK_QEMU_IN_PLACE)
  if (!EFI_ERROR (MemoryStatus) || !InPlace || !Image.Intact) {
    Log (Print, "ZelkQemuConsumer: FAIL (expected to run before permanent memory, the module in place)\n");
    ExitQemu (ZELK_QEMU_EXIT_FAIL);
  }
  Expected = &Image;
#else
  if (EFI_ERROR (MemoryStatus) || InPlace) {
    Log (Print, "ZelkQemuConsumer: FAIL (expected to run after permanent memory, the module from a loaded copy)\n");
    ExitQemu (ZELK_QEMU_EXIT_FAIL);
  }
#endif

  /* Each call of the list, through the member of that name, with the out
     buffers preset before it. */
#define ZELK_OUT(k) ((VOID *)Outs[k])
#define ZELK_QEMU_MAKE_CALL(Member, Arguments) \
  ZelkQemuPreset (Outs); \
  Failures += CheckMemberPlace (Print, Index, #Member, (UINTN)Zelk->Member, Expected); \
  Status = Zelk->Member Arguments; \
  Failures += Check (Print, Index, #Member, Status, Outs, Block); \
  Index++;
  ZELK_QEMU_CALLS (ZELK_QEMU_MAKE_CALL)
#undef ZELK_QEMU_MAKE_CALL
#undef ZELK_OUT

  if (Failures != 0) {
    Log (Print, "ZelkQemuConsumer: FAIL (%d of %d calls differ)\n", Failures, Index);
    ExitQemu (ZELK_QEMU_EXIT_FAIL);
  }
  Log (Print, "ZelkQemuConsumer: PASS (%d calls)\n", Index);
  ExitQemu (ZELK_QEMU_EXIT_PASS);
}
