// HOB list records read by the module. Pointer-free, shared with host tools.
#pragma once

#include "pi/PiBase.h"

// Fixes the shape of the records that a HOB list reader steps over; the asserts hold sizes and
// offsets to the same values in host tools and module alike.
constexpr UINT16 EFI_HOB_TYPE_HANDOFF = 0x0001;
constexpr UINT16 EFI_HOB_TYPE_MEMORY_ALLOCATION = 0x0002;
constexpr UINT16 EFI_HOB_TYPE_RESOURCE_DESCRIPTOR = 0x0003;
constexpr UINT16 EFI_HOB_TYPE_GUID_EXTENSION = 0x0004;
constexpr UINT16 EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;

#pragma pack(push, 1)
struct EFI_HOB_GENERIC_HEADER {
  UINT16 HobType;
  UINT16 HobLength;
  UINT32 Reserved;
};

struct EFI_HOB_GUID_TYPE {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
  // The HOB's data follows.
};
#pragma pack(pop)

static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8);
static_assert(__builtin_offsetof(EFI_HOB_GENERIC_HEADER, HobType) == 0);
static_assert(__builtin_offsetof(EFI_HOB_GENERIC_HEADER, HobLength) == 2);
// 8 header bytes plus a 16-byte GUID make 0x18, so the HOB's own data starts at that offset.
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 0x18);
static_assert(__builtin_offsetof(EFI_HOB_GUID_TYPE, Name) == 0x08);
