// ZelkServicePpi: 22 function pointers and nothing else. Consumers reach a
// member by its position; member N is the pointer at byte offset 4 × N.
// Every member follows the IA-32 calling convention of PEI: all arguments on
// the stack, removed by the caller; a UINT8 argument is the low byte of its
// 32-bit slot.
#pragma once

#include "pi/PiBase.h"

// {7D725C4F-2A1D-4ADC-8F21-91E8AB9D9360}
extern "C" inline constexpr EFI_GUID ZelkServicePpiGuid = {0x7D725C4F, 0x2A1D, 0x4ADC,
                                                {0x8F, 0x21, 0x91, 0xE8, 0xAB, 0x9D, 0x93, 0x60}};

// The output pointer is the only argument. The getter behind member 0 writes 0 through it before
// it searches, so a failed call leaves 0 there, not the caller's old value.
typedef EFI_STATUS(EFIAPI *ZELK_GET_BYTE)(UINT8 *Value);
// Same stack layout as ZELK_GET_BYTE. No instance is passed because the flag getters read instance
// 0.
typedef EFI_STATUS(EFIAPI *ZELK_GET_FLAG)(BOOLEAN *Flag);
// Unlike the flag getters, the tier getters leave Value untouched when they fail, so the status
// has to be tested before Value is used.
typedef EFI_STATUS(EFIAPI *ZELK_GET_TIER1_VALUE)(UINT32 InstanceId, UINT32 Tier1, UINT8 *Value);
typedef EFI_STATUS(EFIAPI *ZELK_GET_TIER2_VALUE)(UINT32 InstanceId, UINT32 Tier1, UINT32 Tier2, UINT8 *Value);
typedef EFI_STATUS(EFIAPI *ZELK_GET_TIER3_VALUE)(UINT32 InstanceId, UINT32 Tier1, UINT32 Tier2, UINT32 Tier3,
                                                 UINT8 *Value);
// Each deeper tier adds one index ahead of the output pointer: Value is the third argument for
// tier 1 and the sixth for tier 4. Calling a member through another tier's type would therefore
// take an index for the pointer.
typedef EFI_STATUS(EFIAPI *ZELK_GET_TIER4_VALUE)(UINT32 InstanceId, UINT32 Tier1, UINT32 Tier2, UINT32 Tier3,
                                                 UINT32 Tier4, UINT8 *Value);
typedef EFI_STATUS(EFIAPI *ZELK_GET_INDEXED_BYTE)(UINT32 InstanceId, UINT32 Index, UINT8 *Value);
// Shared by members 8, 10, 11 and 12. Member 11 accepts the instance but does not use it.
typedef EFI_STATUS(EFIAPI *ZELK_GET_INSTANCE_BYTE)(UINT32 InstanceId, UINT8 *Value);
// Block receives an address inside the entry itself, not a copy. BlockSize is filled in even when
// the entry is not found, so only the status tells whether Block was set.
typedef EFI_STATUS(EFIAPI *ZELK_GET_BLOCK)(UINT32 InstanceId, VOID **Block, UINT32 *BlockSize);
typedef EFI_STATUS(EFIAPI *ZELK_GET_KEYED_RECORD)(UINT32 InstanceId, UINT32 Index, VOID **Record,
                                                  UINT32 *RecordSize);
typedef EFI_STATUS(EFIAPI *ZELK_GET_INSTANCE_WORD)(UINT32 InstanceId, UINT16 *Value);
typedef EFI_STATUS(EFIAPI *ZELK_GET_VALUE_BY_ID)(UINT32 InstanceId, UINT32 ValueId, UINT16 *ValueSize,
                                                 UINT64 *Value);
// The ignored argument still takes up the first stack slot. A caller that left it out would shift
// Value into the wrong position.
typedef EFI_STATUS(EFIAPI *ZELK_GET_DWORD)(UINT32 Ignored, UINT32 *Value);
// Record points into the entry in place. No size is handed back, because each record has the fixed
// length LIST_RECORD_SIZE.
typedef EFI_STATUS(EFIAPI *ZELK_GET_LIST_RECORD)(UINT32 Ignored, UINT32 Index, VOID **Record);
typedef EFI_STATUS(EFIAPI *ZELK_GET_WORD)(UINT32 Ignored, UINT16 *Value);
typedef EFI_STATUS(EFIAPI *ZELK_UNSUPPORTED_SERVICE)(VOID);
// Each key fills a whole slot, so counted from the first argument the keys are at 4, 8 and 12,
// BufferSize at 16 and Buffer at 20.
typedef EFI_STATUS(EFIAPI *ZELK_COPY_KEYED_RECORD_DATA)(UINT32 InstanceId, UINT8 Key0, UINT8 Key1, UINT8 Key2,
                                                        UINT32 BufferSize, VOID *Buffer);

// The order of the members is the interface. Inserting, removing or swapping one moves the
// pointers that existing callers fetch by offset.
struct ZELK_SERVICE_PPI {
  ZELK_GET_BYTE GetTundInstanceLum;                  // 0
  ZELK_GET_FLAG GetTundRecoveryFlag;                 // 1
  ZELK_GET_FLAG GetDimmCfgUpdatedFlag;               // 2
  ZELK_GET_TIER1_VALUE GetTier1Value;                // 3
  ZELK_GET_TIER2_VALUE GetTier2Value;                // 4
  ZELK_GET_TIER3_VALUE GetTier3Value;                // 5
  ZELK_GET_TIER4_VALUE GetTier4Value;                // 6
  ZELK_GET_INDEXED_BYTE GetSettingsByte;             // 7
  ZELK_GET_INSTANCE_BYTE GetBlockTrailerByte;        // 8
  ZELK_GET_BLOCK GetBlock;                           // 9
  ZELK_GET_INSTANCE_BYTE GetKeyedSetByte0;           // 10
  ZELK_GET_INSTANCE_BYTE GetFixedValue;              // 11
  ZELK_GET_INSTANCE_BYTE GetKeyedSetByte1;           // 12
  ZELK_GET_KEYED_RECORD GetKeyedRecord;              // 13
  ZELK_GET_INSTANCE_WORD GetSettingsWord0;           // 14
  ZELK_GET_INSTANCE_WORD GetSettingsWord1;           // 15
  ZELK_GET_VALUE_BY_ID GetValueById;                 // 16
  ZELK_GET_DWORD GetListHeaderDword;                 // 17
  ZELK_GET_LIST_RECORD GetListRecord;                // 18
  ZELK_GET_WORD GetGroup7Word;                       // 19
  // Holds position 20 with a callable function, which keeps CopyKeyedRecordData at byte offset 84.
  ZELK_UNSUPPORTED_SERVICE UnsupportedService;       // 20
  ZELK_COPY_KEYED_RECORD_DATA CopyKeyedRecordData;   // 21
};

// Not derived from the struct, so a change in the number of members has to be made here too.
constexpr unsigned ZELK_SERVICE_PPI_MEMBER_COUNT = 22;

#if defined(__i386__) || defined(_M_IX86)
// 22 × 4 = 88. The checks are limited to IA-32 because a pointer takes 4 bytes there; with 8-byte
// pointers these figures would not hold.
static_assert(sizeof(ZELK_SERVICE_PPI) == 88, "22 pointers, nothing else");
// The size check cannot notice two members changing places, since the total stays 88. Pinning each
// name to its own offset does: GetBlock, for example, must stay at 4 × 9 = 36.
static_assert(__builtin_offsetof(ZELK_SERVICE_PPI, GetTundInstanceLum) == 4 * 0);
static_assert(__builtin_offsetof(ZELK_SERVICE_PPI, GetTundRecoveryFlag) == 4 * 1);
static_assert(__builtin_offsetof(ZELK_SERVICE_PPI, GetDimmCfgUpdatedFlag) == 4 * 2);
static_assert(__builtin_offsetof(ZELK_SERVICE_PPI, GetTier1Value) == 4 * 3);
static_assert(__builtin_offsetof(ZELK_SERVICE_PPI, GetTier2Value) == 4 * 4);
static_assert(__builtin_offsetof(ZELK_SERVICE_PPI, GetTier3Value) == 4 * 5);
static_assert(__builtin_offsetof(ZELK_SERVICE_PPI, GetTier4Value) == 4 * 6);
static_assert(__builtin_offsetof(ZELK_SERVICE_PPI, GetSettingsByte) == 4 * 7);
static_assert(__builtin_offsetof(ZELK_SERVICE_PPI, GetBlockTrailerByte) == 4 * 8);
static_assert(__builtin_offsetof(ZELK_SERVICE_PPI, GetBlock) == 4 * 9);
static_assert(__builtin_offsetof(ZELK_SERVICE_PPI, GetKeyedSetByte0) == 4 * 10);
static_assert(__builtin_offsetof(ZELK_SERVICE_PPI, GetFixedValue) == 4 * 11);
static_assert(__builtin_offsetof(ZELK_SERVICE_PPI, GetKeyedSetByte1) == 4 * 12);
static_assert(__builtin_offsetof(ZELK_SERVICE_PPI, GetKeyedRecord) == 4 * 13);
static_assert(__builtin_offsetof(ZELK_SERVICE_PPI, GetSettingsWord0) == 4 * 14);
static_assert(__builtin_offsetof(ZELK_SERVICE_PPI, GetSettingsWord1) == 4 * 15);
static_assert(__builtin_offsetof(ZELK_SERVICE_PPI, GetValueById) == 4 * 16);
static_assert(__builtin_offsetof(ZELK_SERVICE_PPI, GetListHeaderDword) == 4 * 17);
static_assert(__builtin_offsetof(ZELK_SERVICE_PPI, GetListRecord) == 4 * 18);
static_assert(__builtin_offsetof(ZELK_SERVICE_PPI, GetGroup7Word) == 4 * 19);
static_assert(__builtin_offsetof(ZELK_SERVICE_PPI, UnsupportedService) == 4 * 20);
static_assert(__builtin_offsetof(ZELK_SERVICE_PPI, CopyKeyedRecordData) == 4 * 21);
#endif
