// The members of ZelkServicePpi, in table order, and the plain code beneath
// their entry points.
#pragma once

#include "pei/pi/PiBase.h"
#include "ZelkBlock.h"
#include "Ppi/ZelkService.h"
#include "pei/search/ZelkLib.h"

extern "C" {
EFI_STATUS EFIAPI GetTundInstanceLum(UINT8 *TundInstance);
EFI_STATUS EFIAPI GetTundRecoveryFlag(BOOLEAN *TundRecoveryFlag);
EFI_STATUS EFIAPI GetDimmCfgUpdatedFlag(BOOLEAN *DimmCfgUpdatedFlag);
EFI_STATUS EFIAPI GetTier1Value(UINT32 InstanceId, UINT32 Tier1, UINT8 *Value);
EFI_STATUS EFIAPI GetTier2Value(UINT32 InstanceId, UINT32 Tier1, UINT32 Tier2, UINT8 *Value);
EFI_STATUS EFIAPI GetTier3Value(UINT32 InstanceId, UINT32 Tier1, UINT32 Tier2, UINT32 Tier3, UINT8 *Value);
EFI_STATUS EFIAPI GetTier4Value(UINT32 InstanceId, UINT32 Tier1, UINT32 Tier2, UINT32 Tier3, UINT32 Tier4,
                                UINT8 *Value);
EFI_STATUS EFIAPI GetSettingsByte(UINT32 InstanceId, UINT32 Index, UINT8 *Value);
EFI_STATUS EFIAPI GetBlockTrailerByte(UINT32 InstanceId, UINT8 *Value);
EFI_STATUS EFIAPI GetBlock(UINT32 InstanceId, VOID **Block, UINT32 *BlockSize);
EFI_STATUS EFIAPI GetKeyedSetByte0(UINT32 InstanceId, UINT8 *Value);
EFI_STATUS EFIAPI GetFixedValue(UINT32 Ignored, UINT8 *Value);
EFI_STATUS EFIAPI GetKeyedSetByte1(UINT32 InstanceId, UINT8 *Value);
EFI_STATUS EFIAPI GetKeyedRecord(UINT32 InstanceId, UINT32 Index, VOID **Record, UINT32 *RecordSize);
EFI_STATUS EFIAPI GetSettingsWord0(UINT32 InstanceId, UINT16 *Value);
EFI_STATUS EFIAPI GetSettingsWord1(UINT32 InstanceId, UINT16 *Value);
EFI_STATUS EFIAPI GetValueById(UINT32 InstanceId, UINT32 ValueId, UINT16 *ValueSize, UINT64 *Value);
EFI_STATUS EFIAPI GetListHeaderDword(UINT32 Ignored, UINT32 *Value);
EFI_STATUS EFIAPI GetListRecord(UINT32 Ignored, UINT32 Index, VOID **Record);
EFI_STATUS EFIAPI GetGroup7Word(UINT32 Ignored, UINT16 *Value);
EFI_STATUS EFIAPI UnsupportedService(VOID);
EFI_STATUS EFIAPI CopyKeyedRecordData(UINT32 InstanceId, UINT8 Key0, UINT8 Key1, UINT8 Key2, UINT32 BufferSize,
                                      VOID *Buffer);
}

// An entry found by the instance search, and how many of its bytes lie inside
// both the entry and the block: no member reads at or beyond Span.
struct ZelkEntryView {
  CONST UINT8 *Base;
  UINT32 Span;
};

// The instance search for one entry. On failure View->Base is NULL and
// View->Span 0. Always inline, so that the search costs no call frame (and
// stack) of its own.
__attribute__((always_inline)) inline EFI_STATUS FindZelkEntry(UINT32 GroupId, UINT32 DataTypeId, UINT32 InstanceId,
                                                               ZelkEntryView *View) {
  ZelkTypeHeader *Entry;
  EFI_STATUS Status = WylKivGetZelkEntryInstance(GroupId, DataTypeId, InstanceId, &Entry, &View->Span);
  View->Base = reinterpret_cast<CONST UINT8 *>(Entry);
  return Status;
}

// What a plain accessor reads, packed into one word so that every accessor
// hands it over as a single constant: the group and data type of the entry,
// the field's length, and whether the field is copied (a byte, word or dword)
// or handed out by address.
constexpr UINT32 FETCH_ADDRESS = 1u << 31;
constexpr UINT32 FETCH_LENGTH_MASK = 0x7FFF;
constexpr UINT32 Fetch8(UINT32 Group, UINT32 DataType) { return Group | DataType << 8 | 1u << 16; }
constexpr UINT32 Fetch16(UINT32 Group, UINT32 DataType) { return Group | DataType << 8 | 2u << 16; }
constexpr UINT32 Fetch32(UINT32 Group, UINT32 DataType) { return Group | DataType << 8 | 4u << 16; }
constexpr UINT32 FetchPart(UINT32 Group, UINT32 DataType, UINT32 Length) {
  return Group | DataType << 8 | Length << 16 | FETCH_ADDRESS;
}
static_assert(KEYED_RECORD_SIZE <= FETCH_LENGTH_MASK);

// The plain accessors' common part: the instance search, then Length bytes at
// Offset of the entry copied to Output, or their address stored there. The
// search's failure is passed on unchanged and Output is written only on
// success; a field that does not lie wholly inside the entry and the block is
// not found. The key and the offset come in registers, so that an accessor
// whose own arguments are the instance and the output jumps straight here.
// On X64 the first two arguments come in registers anyway.
#if defined(__i386__) || defined(_M_IX86)
#define ZELK_FETCH_CALL __attribute__((regparm(2)))
#else
#define ZELK_FETCH_CALL
#endif
EFI_STATUS ZELK_FETCH_CALL Fetch(UINT32 Key, UINT32 Offset, UINT32 InstanceId, VOID *Output);

// Width bytes at Offset lie inside the view. Cannot overflow.
inline bool FieldInside(CONST ZelkEntryView &View, UINT32 Offset, UINT32 Width) {
  return Offset <= View.Span && View.Span - Offset >= Width;
}
