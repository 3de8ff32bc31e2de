/* The PEI Services table and PPI descriptors as the module sees them.
   Pointer-bearing: their layout is that of the target the code is built for. */
#ifndef ZELK_PI_PEI_H_
#define ZELK_PI_PEI_H_

#include "pei/pi/PiBase.h"

typedef VOID *EFI_PEI_FILE_HANDLE;

#define EFI_PEI_PPI_DESCRIPTOR_PPI            0x00000010
#define EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST 0x80000000

typedef struct {
  UINTN Flags;
  CONST EFI_GUID *Guid;
  CONST VOID *Ppi;
} EFI_PEI_PPI_DESCRIPTOR;

typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;
ZELK_STATIC_ASSERT (sizeof (EFI_TABLE_HEADER) == 24, TableHeaderSize);

typedef struct _EFI_PEI_SERVICES EFI_PEI_SERVICES;

typedef EFI_STATUS (EFIAPI *EFI_PEI_INSTALL_PPI)(CONST EFI_PEI_SERVICES **PeiServices,
                                                 CONST EFI_PEI_PPI_DESCRIPTOR *PpiList);
typedef EFI_STATUS (EFIAPI *EFI_PEI_LOCATE_PPI)(CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_GUID *Guid,
                                                UINTN Instance, EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor,
                                                VOID **Ppi);
typedef EFI_STATUS (EFIAPI *EFI_PEI_GET_HOB_LIST)(CONST EFI_PEI_SERVICES **PeiServices, VOID **HobList);
/* A service the module never calls: only its place in the table matters. */
typedef VOID *EFI_PEI_UNUSED_SERVICE;

/* The table after its header, in service order. The module calls only the
   1st, 3rd and 7th service. */
struct _EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_PEI_INSTALL_PPI InstallPpi;
  EFI_PEI_UNUSED_SERVICE ReInstallPpi;
  EFI_PEI_LOCATE_PPI LocatePpi;
  EFI_PEI_UNUSED_SERVICE NotifyPpi;
  EFI_PEI_UNUSED_SERVICE GetBootMode;
  EFI_PEI_UNUSED_SERVICE SetBootMode;
  EFI_PEI_GET_HOB_LIST GetHobList;
  /* Further services follow; the module does not reach them. */
};

ZELK_STATIC_ASSERT (sizeof (EFI_PEI_PPI_DESCRIPTOR) == 3 * sizeof (VOID *), PpiDescriptorSize);
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (EFI_PEI_PPI_DESCRIPTOR, Guid) == sizeof (VOID *), PpiDescriptorGuid);
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (EFI_PEI_SERVICES, InstallPpi) == 24 + 0 * sizeof (VOID *), InstallPpiAt);
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (EFI_PEI_SERVICES, LocatePpi) == 24 + 2 * sizeof (VOID *), LocatePpiAt);
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (EFI_PEI_SERVICES, GetHobList) == 24 + 6 * sizeof (VOID *), GetHobListAt);

#endif
