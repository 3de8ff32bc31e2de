/* HOB list records read by the module. Pointer-free, shared with host tools. */
#ifndef ZELK_PI_HOB_H_
#define ZELK_PI_HOB_H_

#include "pei/pi/PiBase.h"

/* The HOB walk acts on two of these types, testing GUID extensions and stopping at the end of the
   list; it steps over the others. */
#define EFI_HOB_TYPE_HANDOFF             0x0001
#define EFI_HOB_TYPE_MEMORY_ALLOCATION   0x0002
#define EFI_HOB_TYPE_RESOURCE_DESCRIPTOR 0x0003
#define EFI_HOB_TYPE_GUID_EXTENSION      0x0004
#define EFI_HOB_TYPE_END_OF_HOB_LIST     0xFFFF

#pragma pack(push, 1)
typedef struct {
  UINT16 HobType;
  /* Counts the header too, so it leads from one HOB to the next: 0x18 at 0x1000 gives 0x1018. */
  UINT16 HobLength;
  UINT32 Reserved;
} EFI_HOB_GENERIC_HEADER;

typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
  /* The HOB's data follows. */
} EFI_HOB_GUID_TYPE;
#pragma pack(pop)

ZELK_STATIC_ASSERT (sizeof (EFI_HOB_GENERIC_HEADER) == 8, HobHeaderSize);
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (EFI_HOB_GENERIC_HEADER, HobType) == 0, HobType);
/* The walk reads HobLength at a literal offset of 2. */
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (EFI_HOB_GENERIC_HEADER, HobLength) == 2, HobLength);
/* GetZelkInfo adds this size to the HOB's address to reach the info record. */
ZELK_STATIC_ASSERT (sizeof (EFI_HOB_GUID_TYPE) == 0x18, GuidHobSize);
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (EFI_HOB_GUID_TYPE, Name) == 0x08, GuidHobName);

#endif
