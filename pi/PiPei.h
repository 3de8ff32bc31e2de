// The PEI Services table and PPI descriptors, as the IA-32 module sees them.
// Pointer-bearing, so only meaningful where pointers are 32 bits wide.
#pragma once

#include "pi/PiBase.h"

typedef VOID *EFI_PEI_FILE_HANDLE;

constexpr UINT32 EFI_PEI_PPI_DESCRIPTOR_PPI = 0x00000010;
constexpr UINT32 EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST = 0x80000000;

struct EFI_PEI_PPI_DESCRIPTOR {
  UINT32 Flags;
  CONST EFI_GUID *Guid;
  CONST VOID *Ppi;
};

struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

struct EFI_PEI_SERVICES;

typedef EFI_STATUS(EFIAPI *EFI_PEI_INSTALL_PPI)(CONST EFI_PEI_SERVICES **PeiServices,
                                                 CONST EFI_PEI_PPI_DESCRIPTOR *PpiList);
typedef EFI_STATUS(EFIAPI *EFI_PEI_LOCATE_PPI)(CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_GUID *Guid,
                                                UINTN Instance, EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor,
                                                VOID **Ppi);
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_HOB_LIST)(CONST EFI_PEI_SERVICES **PeiServices, VOID **HobList);
// A service the module never calls: only its place in the table matters.
typedef VOID *EFI_PEI_UNUSED_SERVICE;

// The table after its header, in service order. The module calls only the
// 1st, 3rd and 7th service.
struct EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_PEI_INSTALL_PPI InstallPpi;
  EFI_PEI_UNUSED_SERVICE ReInstallPpi;
  EFI_PEI_LOCATE_PPI LocatePpi;
  EFI_PEI_UNUSED_SERVICE NotifyPpi;
  EFI_PEI_UNUSED_SERVICE GetBootMode;
  EFI_PEI_UNUSED_SERVICE SetBootMode;
  EFI_PEI_GET_HOB_LIST GetHobList;
  // Further services follow; the module does not reach them.
};

#if defined(__i386__) || defined(_M_IX86)
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 12);
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, InstallPpi) == 24 + 0 * 4);
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, LocatePpi) == 24 + 2 * 4);
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, GetHobList) == 24 + 6 * 4);
#endif
