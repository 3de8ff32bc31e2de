/** @file
  The info HOB: a GUID extension HOB named gZelkInfoHobGuid whose data begins
  with a ZelkInfo record, which tells where the output block lies. Earlier
  boot firmware writes it; the module reads its first 16 bytes and only the
  first HOB of that name counts.

  The includer provides the UEFI base types.
**/
#ifndef ZELK_INFO_HOB_GUID_H_
#define ZELK_INFO_HOB_GUID_H_

#include "ZelkLayoutCheck.h"

/* {30B174F3-7712-4CCA-BD13-D0B8A8801997} */
#define ZELK_INFO_HOB_GUID \
  { 0x30B174F3, 0x7712, 0x4CCA, { 0xBD, 0x13, 0xD0, 0xB8, 0xA8, 0x80, 0x19, 0x97 } }

#ifdef __cplusplus
extern "C" {
#endif

extern EFI_GUID gZelkInfoHobGuid;

#ifdef __cplusplus
}
#endif

#pragma pack(push, 1)

typedef struct {
  UINT8     Supported;    /* 0: the block is not to be used */
  UINT8     Reserved[3];
  UINT32    ZelkSize;     /* as the producer records it; shown, never used as a bound */
  UINT64    ZelkAddr;     /* the block's address (on IA-32 its low 32 bits) */
} ZelkInfo;

#pragma pack(pop)

ZELK_STATIC_ASSERT (sizeof (ZelkInfo) == 16, ZelkInfoSize);
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (ZelkInfo, Supported) == 0x00, ZelkInfoSupported);
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (ZelkInfo, ZelkSize) == 0x04, ZelkInfoZelkSize);
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (ZelkInfo, ZelkAddr) == 0x08, ZelkInfoZelkAddr);

#if defined(__cplusplus) && __cplusplus >= 201703L
/* The GUID as a constant of the C++ code that includes this header. */
inline constexpr EFI_GUID ZelkInfoHobGuid = ZELK_INFO_HOB_GUID;
#endif

#endif
