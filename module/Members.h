// The members of ZelkServicePpi, in table order, and the plain code beneath
// their entry points.
#pragma once

#include "include/ZelkBlock.h"
#include "include/ZelkServicePpi.h"
#include "library/zelk/ZelkLib.h"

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
// View->Span 0. Inline, so that the search costs no call frame of its own.
inline EFI_STATUS FindZelkEntry(UINT32 GroupId, UINT32 DataTypeId, UINT32 InstanceId, ZelkEntryView *View) {
  ZelkTypeHeader *Entry;
  EFI_STATUS Status = WylKivGetZelkEntryInstance(GroupId, DataTypeId, InstanceId, &Entry, &View->Span);
  View->Base = reinterpret_cast<CONST UINT8 *>(Entry);
  return Status;
}

// Width bytes at Offset lie inside the view. Cannot overflow.
inline bool FieldInside(CONST ZelkEntryView &View, UINT32 Offset, UINT32 Width) {
  return Offset <= View.Span && View.Span - Offset >= Width;
}
