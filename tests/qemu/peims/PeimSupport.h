/* What the two test PEIMs share: the PEI services they call beyond the
   module's three, the debug-print PPI, the QEMU debug devices, a formatter
   for the log port, and the GUIDs they are wired with. C99, freestanding
   IA-32, constant data only. */
#ifndef ZELK_QEMU_PEIM_SUPPORT_H_
#define ZELK_QEMU_PEIM_SUPPORT_H_

#include "pei/pi/PiPei.h"
#include "pei/pi/PiHob.h"

/* The log: an isa-debugcon device of its own at this port, so that the
   platform's own console (0x402) stays apart. */
#define ZELK_QEMU_LOG_PORT   0x403
/* isa-debug-exit: QEMU exits with status (value << 1) | 1. */
#define ZELK_QEMU_EXIT_PORT  0xF4
#define ZELK_QEMU_EXIT_PASS  0x10  /* QEMU exit status 33 */
#define ZELK_QEMU_EXIT_FAIL  0x11  /* QEMU exit status 35 */

/* One slot of a VA_LIST: 4 bytes on IA-32, 8 on X64. */
#if defined(__x86_64__) || defined(_M_X64)
typedef UINT64 ZELK_QEMU_SLOT;
#else
typedef UINT32 ZELK_QEMU_SLOT;
#endif

/* The debug-print PPI the module traces through and its filters, from the
   public headers the module itself includes. */
#include "Ppi/DebugPrint.h"
#include "ZelkDiagnostics.h"

/* {4C7E2A19-9B3D-4F60-8E15-D2A64B0C7F31}: the GUID HOB whose data is the
   output block that the producer publishes. */
#define ZELK_QEMU_BLOCK_CARRIER_HOB_GUID \
  { 0x4C7E2A19, 0x9B3D, 0x4F60, { 0x8E, 0x15, 0xD2, 0xA6, 0x4B, 0x0C, 0x7F, 0x31 } }

typedef EFI_STATUS (EFIAPI *PEI_CREATE_HOB)(CONST EFI_PEI_SERVICES **PeiServices, UINT16 Type, UINT16 Length,
                                            VOID **Hob);
typedef EFI_STATUS (EFIAPI *PEI_ALLOCATE_PAGES)(CONST EFI_PEI_SERVICES **PeiServices, UINT32 MemoryType, UINTN Pages,
                                                UINT64 *Memory);

typedef EFI_STATUS (EFIAPI *PEI_FFS_FIND_NEXT_VOLUME)(CONST EFI_PEI_SERVICES **PeiServices, UINTN Instance,
                                                      VOID **VolumeHandle);
typedef EFI_STATUS (EFIAPI *PEI_FFS_FIND_NEXT_FILE)(CONST EFI_PEI_SERVICES **PeiServices, UINT8 FileType,
                                                    VOID *VolumeHandle, EFI_PEI_FILE_HANDLE *FileHandle);
typedef EFI_STATUS (EFIAPI *PEI_FFS_FIND_SECTION_DATA)(CONST EFI_PEI_SERVICES **PeiServices, UINT8 SectionType,
                                                       EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData);

/* The PPI the PEI Foundation installs once permanent memory is installed
   and the temporary RAM (the HOB list, the stack) has moved there:
   {F894643D-C449-42D1-8EA8-85BDD8C65BDE}. */
#define ZELK_QEMU_MEMORY_DISCOVERED_PPI_GUID \
  { 0xF894643D, 0xC449, 0x42D1, { 0x8E, 0xA8, 0x85, 0xBD, 0xD8, 0xC6, 0x5B, 0xDE } }

/* The PEI Services table up to AllocatePages, the 13th service after the
   header. */
typedef struct {
  EFI_TABLE_HEADER        Hdr;
  EFI_PEI_INSTALL_PPI     InstallPpi;
  VOID                    *ReInstallPpi;
  EFI_PEI_LOCATE_PPI      LocatePpi;
  VOID                    *NotifyPpi;
  VOID                    *GetBootMode;
  VOID                    *SetBootMode;
  EFI_PEI_GET_HOB_LIST    GetHobList;
  PEI_CREATE_HOB          CreateHob;
  PEI_FFS_FIND_NEXT_VOLUME   FfsFindNextVolume;
  PEI_FFS_FIND_NEXT_FILE     FfsFindNextFile;
  PEI_FFS_FIND_SECTION_DATA  FfsFindSectionData;
  VOID                    *InstallPeiMemory;
  PEI_ALLOCATE_PAGES      AllocatePages;
} PEI_SERVICES_TABLE;
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (PEI_SERVICES_TABLE, InstallPpi) == 24 + 0 * sizeof (VOID *), QemuInstallPpiAt);
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (PEI_SERVICES_TABLE, LocatePpi) == 24 + 2 * sizeof (VOID *), QemuLocatePpiAt);
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (PEI_SERVICES_TABLE, GetHobList) == 24 + 6 * sizeof (VOID *), QemuGetHobListAt);
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (PEI_SERVICES_TABLE, CreateHob) == 24 + 7 * sizeof (VOID *), QemuCreateHobAt);
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (PEI_SERVICES_TABLE, FfsFindNextVolume) == 24 + 8 * sizeof (VOID *), QemuNextVolumeAt);
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (PEI_SERVICES_TABLE, FfsFindSectionData) == 24 + 10 * sizeof (VOID *), QemuSectionAt);
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (PEI_SERVICES_TABLE, AllocatePages) == 24 + 12 * sizeof (VOID *), QemuAllocatePagesAt);

static inline CONST PEI_SERVICES_TABLE *Services (CONST EFI_PEI_SERVICES **PeiServices)
{
  return (CONST PEI_SERVICES_TABLE *)*PeiServices;
}

static inline VOID OutByte (UINT16 Port, UINT8 Value)
{
  __asm__ __volatile__ ("outb %0, %1" : : "a" (Value), "Nd" (Port));
}

static inline __attribute__((noreturn)) VOID ExitQemu (UINT8 Code)
{
  OutByte (ZELK_QEMU_EXIT_PORT, Code);
  for (;;) {
    __asm__ __volatile__ ("cli; hlt");
  }
}

static inline BOOLEAN SameGuid (CONST EFI_GUID *A, CONST EFI_GUID *B)
{
  CONST UINT8 *a = (CONST UINT8 *)A;
  CONST UINT8 *b = (CONST UINT8 *)B;
  UINT32 i;
  for (i = 0; i < 16; i++) {
    if (a[i] != b[i]) {
      return FALSE;
    }
  }
  return TRUE;
}

/* Writes Format to the log port with the directives of the debug-print
   channel: %x (32 bits), %lx (64 bits: on IA-32 two slots, low first; on
   X64 one), %d (signed 32 bits), %% and, for the PEIMs' own lines, %a (an
   ASCII string). Args points
   at the first variable argument. Digits without division helpers:
   hexadecimal by shifts, decimal by repeated subtraction of powers of ten. */
static inline VOID LogFormat (CONST CHAR8 *Format, CONST ZELK_QEMU_SLOT *Args)
{
  static CONST UINT32 Powers[] = { 1000000000, 100000000, 10000000, 1000000, 100000, 10000, 1000, 100, 10, 1 };
  CONST CHAR8 *p;
  for (p = Format; *p != 0; ++p) {
    CHAR8 Digits[24];
    UINT32 n = 0;
    UINT32 i;
    UINT64 Value;
    BOOLEAN Decimal = FALSE;
    if (*p != '%') {
      OutByte (ZELK_QEMU_LOG_PORT, (UINT8)*p);
      continue;
    }
    ++p;
    if (*p == '%') {
      OutByte (ZELK_QEMU_LOG_PORT, '%');
      continue;
    }
    if (*p == 'a') {
      CONST CHAR8 *s;
      for (s = (CONST CHAR8 *)(UINTN)*Args++; s != NULL && *s != 0; ++s) {
        OutByte (ZELK_QEMU_LOG_PORT, (UINT8)*s);
      }
      continue;
    }
    if (*p == 'x') {
      Value = (UINT32)*Args++;
    } else if (*p == 'd') {
      INT32 v = (INT32)(UINT32)*Args++;
      if (v < 0) {
        OutByte (ZELK_QEMU_LOG_PORT, '-');
      }
      Value = v < 0 ? 0u - (UINT32)v : (UINT32)v;
      Decimal = TRUE;
    } else if (p[0] == 'l' && p[1] == 'x') {
      ++p;
      if (sizeof (ZELK_QEMU_SLOT) == 8) {
        Value = *Args++;
      } else {
        Value = (UINT32)Args[0] | (UINT64)(UINT32)Args[1] << 32;
        Args += 2;
      }
    } else {
      OutByte (ZELK_QEMU_LOG_PORT, '?');
      if (*p == 0) {
        return;
      }
      continue;
    }
    if (Decimal) {
      UINT32 v = (UINT32)Value;
      BOOLEAN Started = FALSE;
      for (i = 0; i < 10; i++) {
        UINT32 d = 0;
        while (v >= Powers[i]) {
          v -= Powers[i];
          ++d;
        }
        if (d != 0 || Started || i == 9) {
          Digits[n++] = (CHAR8)('0' + d);
          Started = TRUE;
        }
      }
    } else {
      do {
        UINT32 d = (UINT32)(Value & 0xF);
        Digits[n++] = (CHAR8)(d < 10 ? '0' + d : 'a' + d - 10);
        Value >>= 4;
      } while (Value != 0);
      for (i = 0; i < n / 2; i++) {
        CHAR8 t = Digits[i];
        Digits[i] = Digits[n - 1 - i];
        Digits[n - 1 - i] = t;
      }
    }
    for (i = 0; i < n; i++) {
      OutByte (ZELK_QEMU_LOG_PORT, (UINT8)Digits[i]);
    }
  }
}

#endif
