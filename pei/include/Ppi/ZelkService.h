/** @file
  ZelkServicePpi: 22 function pointers and nothing else. Consumers locate it
  by gZelkServicePpiGuid and reach a member by its position: member N is the
  pointer at byte offset N × sizeof (VOID *).

  Every member follows the calling convention of EFIAPI; a UINT8 argument is
  the low byte of its slot. The includer provides the UEFI base types
  (UINT8 to UINT64, BOOLEAN, VOID, CONST, EFI_STATUS, EFI_GUID, EFIAPI).
**/
#ifndef ZELK_SERVICE_PPI_H_
#define ZELK_SERVICE_PPI_H_

#include "ZelkLayoutCheck.h"

/* {7D725C4F-2A1D-4ADC-8F21-91E8AB9D9360} */
#define ZELK_SERVICE_PPI_GUID \
  { 0x7D725C4F, 0x2A1D, 0x4ADC, { 0x8F, 0x21, 0x91, 0xE8, 0xAB, 0x9D, 0x93, 0x60 } }

/* Feeds the size assertion below: 22 pointers make 88 bytes on IA-32 and 176 on X64. Adding or
   removing a member without changing this count stops the build. */
#define ZELK_SERVICE_PPI_MEMBER_COUNT 22

#ifdef __cplusplus
extern "C" {
#endif

extern EFI_GUID gZelkServicePpiGuid;

typedef struct _ZELK_SERVICE_PPI ZELK_SERVICE_PPI;

/* The return value carries the status, so the byte comes back through the pointer. Neither this
   type nor ZELK_GET_FLAG has an InstanceId, so the caller cannot choose an instance. */
typedef EFI_STATUS (EFIAPI *ZELK_GET_BYTE)(UINT8 *Value);
typedef EFI_STATUS (EFIAPI *ZELK_GET_FLAG)(BOOLEAN *Flag);
/* The four tier types differ in how many tier arguments precede Value: it is the third argument
   here, the sixth in ZELK_GET_TIER4_VALUE. A call through the wrong type would make the member
   take Value from the wrong slot. */
typedef EFI_STATUS (EFIAPI *ZELK_GET_TIER1_VALUE)(UINT32 InstanceId, UINT32 Tier1, UINT8 *Value);
typedef EFI_STATUS (EFIAPI *ZELK_GET_TIER2_VALUE)(UINT32 InstanceId, UINT32 Tier1, UINT32 Tier2, UINT8 *Value);
typedef EFI_STATUS (EFIAPI *ZELK_GET_TIER3_VALUE)(UINT32 InstanceId, UINT32 Tier1, UINT32 Tier2, UINT32 Tier3,
                                                  UINT8 *Value);
typedef EFI_STATUS (EFIAPI *ZELK_GET_TIER4_VALUE)(UINT32 InstanceId, UINT32 Tier1, UINT32 Tier2, UINT32 Tier3,
                                                  UINT32 Tier4, UINT8 *Value);
typedef EFI_STATUS (EFIAPI *ZELK_GET_INDEXED_BYTE)(UINT32 InstanceId, UINT32 Index, UINT8 *Value);
typedef EFI_STATUS (EFIAPI *ZELK_GET_INSTANCE_BYTE)(UINT32 InstanceId, UINT8 *Value);
/* Block points to the caller's pointer variable: the member reports an address and a size, and the
   caller passes no buffer capacity. */
typedef EFI_STATUS (EFIAPI *ZELK_GET_BLOCK)(UINT32 InstanceId, VOID **Block, UINT32 *BlockSize);
typedef EFI_STATUS (EFIAPI *ZELK_GET_KEYED_RECORD)(UINT32 InstanceId, UINT32 Index, VOID **Record,
                                                   UINT32 *RecordSize);
typedef EFI_STATUS (EFIAPI *ZELK_GET_INSTANCE_WORD)(UINT32 InstanceId, UINT16 *Value);
/* Value must point to a full UINT64, whatever width is expected; the size comes back separately as
   a UINT16. */
typedef EFI_STATUS (EFIAPI *ZELK_GET_VALUE_BY_ID)(UINT32 InstanceId, UINT32 ValueId, UINT16 *ValueSize,
                                                  UINT64 *Value);
/* Ignored still occupies the first argument slot; a call that left it out would put Value in the
   wrong place. */
typedef EFI_STATUS (EFIAPI *ZELK_GET_DWORD)(UINT32 Ignored, UINT32 *Value);
/* Unlike ZELK_GET_KEYED_RECORD, this type has no size output. */
typedef EFI_STATUS (EFIAPI *ZELK_GET_LIST_RECORD)(UINT32 Ignored, UINT32 Index, VOID **Record);
typedef EFI_STATUS (EFIAPI *ZELK_GET_WORD)(UINT32 Ignored, UINT16 *Value);
typedef EFI_STATUS (EFIAPI *ZELK_UNSUPPORTED_SERVICE)(VOID);
/* The size travels from caller to member here, the reverse of the size outputs above. Each key is
   one byte: 0x101 passed as a key arrives as 0x01. */
typedef EFI_STATUS (EFIAPI *ZELK_COPY_KEYED_RECORD_DATA)(UINT32 InstanceId, UINT8 Key0, UINT8 Key1, UINT8 Key2,
                                                         UINT32 BufferSize, VOID *Buffer);

/* The assertions below check positions by member name, not signatures. They cannot notice two
   functions of the same type, such as those for members 14 and 15, being swapped in a table's
   initializer. */
struct _ZELK_SERVICE_PPI {
  ZELK_GET_BYTE                  GetTundInstanceLum;     /* 0 */
  ZELK_GET_FLAG                  GetTundRecoveryFlag;    /* 1 */
  ZELK_GET_FLAG                  GetDimmCfgUpdatedFlag;  /* 2 */
  ZELK_GET_TIER1_VALUE           GetTier1Value;          /* 3 */
  ZELK_GET_TIER2_VALUE           GetTier2Value;          /* 4 */
  ZELK_GET_TIER3_VALUE           GetTier3Value;          /* 5 */
  ZELK_GET_TIER4_VALUE           GetTier4Value;          /* 6 */
  ZELK_GET_INDEXED_BYTE          GetSettingsByte;        /* 7 */
  ZELK_GET_INSTANCE_BYTE         GetBlockTrailerByte;    /* 8 */
  ZELK_GET_BLOCK                 GetBlock;               /* 9 */
  ZELK_GET_INSTANCE_BYTE         GetKeyedSetByte0;       /* 10 */
  ZELK_GET_INSTANCE_BYTE         GetFixedValue;          /* 11 */
  ZELK_GET_INSTANCE_BYTE         GetKeyedSetByte1;       /* 12 */
  ZELK_GET_KEYED_RECORD          GetKeyedRecord;         /* 13 */
  ZELK_GET_INSTANCE_WORD         GetSettingsWord0;       /* 14 */
  ZELK_GET_INSTANCE_WORD         GetSettingsWord1;       /* 15 */
  ZELK_GET_VALUE_BY_ID           GetValueById;           /* 16 */
  ZELK_GET_DWORD                 GetListHeaderDword;     /* 17 */
  ZELK_GET_LIST_RECORD           GetListRecord;          /* 18 */
  ZELK_GET_WORD                  GetGroup7Word;          /* 19 */
  /* Keeps its slot: without it CopyKeyedRecordData would move from position 21 to 20. */
  ZELK_UNSUPPORTED_SERVICE       UnsupportedService;     /* 20 */
  ZELK_COPY_KEYED_RECORD_DATA    CopyKeyedRecordData;    /* 21 */
};

#ifdef __cplusplus
}
#endif

/* Member N at N pointers from the start; nothing before, between or after. */
#define ZELK_SERVICE_PPI_AT(Member, Position) \
  ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (ZELK_SERVICE_PPI, Member) == (Position) * sizeof (VOID *), Member##At)
/* Catches padding or a member appended at the end, which the position checks alone would miss. */
ZELK_STATIC_ASSERT (sizeof (ZELK_SERVICE_PPI) == ZELK_SERVICE_PPI_MEMBER_COUNT * sizeof (VOID *), PpiSize);
ZELK_SERVICE_PPI_AT (GetTundInstanceLum, 0);
ZELK_SERVICE_PPI_AT (GetTundRecoveryFlag, 1);
ZELK_SERVICE_PPI_AT (GetDimmCfgUpdatedFlag, 2);
ZELK_SERVICE_PPI_AT (GetTier1Value, 3);
ZELK_SERVICE_PPI_AT (GetTier2Value, 4);
ZELK_SERVICE_PPI_AT (GetTier3Value, 5);
ZELK_SERVICE_PPI_AT (GetTier4Value, 6);
ZELK_SERVICE_PPI_AT (GetSettingsByte, 7);
ZELK_SERVICE_PPI_AT (GetBlockTrailerByte, 8);
/* Position 9 means byte offset 9 × 4 = 36 on IA-32 and 9 × 8 = 72 on X64. */
ZELK_SERVICE_PPI_AT (GetBlock, 9);
ZELK_SERVICE_PPI_AT (GetKeyedSetByte0, 10);
ZELK_SERVICE_PPI_AT (GetFixedValue, 11);
ZELK_SERVICE_PPI_AT (GetKeyedSetByte1, 12);
ZELK_SERVICE_PPI_AT (GetKeyedRecord, 13);
ZELK_SERVICE_PPI_AT (GetSettingsWord0, 14);
ZELK_SERVICE_PPI_AT (GetSettingsWord1, 15);
ZELK_SERVICE_PPI_AT (GetValueById, 16);
ZELK_SERVICE_PPI_AT (GetListHeaderDword, 17);
ZELK_SERVICE_PPI_AT (GetListRecord, 18);
ZELK_SERVICE_PPI_AT (GetGroup7Word, 19);
ZELK_SERVICE_PPI_AT (UnsupportedService, 20);
ZELK_SERVICE_PPI_AT (CopyKeyedRecordData, 21);
#undef ZELK_SERVICE_PPI_AT

#if defined(__cplusplus) && __cplusplus >= 201703L
/* The GUID as a constant of the C++ code that includes this header. */
inline constexpr EFI_GUID ZelkServicePpiGuid = ZELK_SERVICE_PPI_GUID;
#endif

#endif
