// Members 0 to 12, 14, 15 and 17 to 20: one field of one entry each.
#include "pei/base/BaseLib.h"
#include "pei/diag/Diag.h"
#include "pei/search/ZelkLib.h"
#include "pei/module/Members.h"

namespace {

// The part the three flag getters share, step by step in this order:
//   1. *Flag is cleared before the search;
//   2. the byte at Offset of GeneralRecord instance 0 is fetched; when the
//      search fails or the byte lies outside the entry, FailureMessage is
//      traced and the answer is EFI_NOT_FOUND with *Flag left 0;
//   3. ValueMessage (when not NULL) is traced with the block's byte;
//   4. the byte is stored in *Flag.
EFI_STATUS ReadFlag(UINT32 Offset, CONST CHAR8 *FailureMessage, CONST CHAR8 *ValueMessage, UINT8 *Flag) {
  *Flag = 0;
  UINT8 Value;
  if (FetchValue<GeneralRecord, UINT8>(Offset, 0, &Value) != EFI_SUCCESS) {
    TraceDefault(FailureMessage);
    return EFI_NOT_FOUND;
  }
  if (ValueMessage != nullptr) {
    TraceDefault(ValueMessage, static_cast<UINT32>(Value));
  }
  *Flag = Value;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ZELK_FETCH_CALL Fetch(UINT32 Key, UINT32 Offset, UINT32 InstanceId, VOID *Output) {
  ZelkEntryView View;
  EFI_STATUS Status = WylKivGetZelkEntryInstance(Key & 0xFF, (Key >> 8) & 0xFF, InstanceId, &View);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  UINT32 Length = (Key >> 16) & FETCH_LENGTH_MASK;
  if (!FieldInside(View, Offset, Length)) {
    return EFI_NOT_FOUND;
  }
  CONST UINT8 *Field = View.Base + Offset;
  if ((Key & FETCH_ADDRESS) != 0) {
    *static_cast<VOID **>(Output) = const_cast<UINT8 *>(Field);
  } else {
    // A little-endian field into an output exactly as wide (FetchValue).
    CopyMem(Output, Field, Length);
  }
  return EFI_SUCCESS;
}

// Each flag is a byte, copied to the caller's UINT8 or BOOLEAN.
static_assert(sizeof(GeneralRecord::ZelkTundInstance) == sizeof(UINT8));
static_assert(sizeof(GeneralRecord::ZelkTundRecoveryFlag) == sizeof(BOOLEAN));
static_assert(sizeof(GeneralRecord::DimmCfgUpdatedFlag) == sizeof(BOOLEAN));

extern "C" {

// The flag getters: the output is 0 from their first step until the flag is
// stored, their last; every failure is traced and answered EFI_NOT_FOUND.
EFI_STATUS EFIAPI GetTundInstanceLum(UINT8 *TundInstance) {
  // Cleared before the message, and again by ReadFlag before the search.
  *TundInstance = 0;
  TraceDefault("GetTundInstanceLum\n");
  return ReadFlag(ZELK_OFFSET_OF(GeneralRecord, ZelkTundInstance), "Fail to get ZelkTundInstance\n", nullptr,
                  TundInstance);
}

EFI_STATUS EFIAPI GetTundRecoveryFlag(BOOLEAN *TundRecoveryFlag) {
  return ReadFlag(ZELK_OFFSET_OF(GeneralRecord, ZelkTundRecoveryFlag), "Fail to get ZelkTundRecoveryFlag\n", nullptr,
                  TundRecoveryFlag);
}

EFI_STATUS EFIAPI GetDimmCfgUpdatedFlag(BOOLEAN *DimmCfgUpdatedFlag) {
  return ReadFlag(ZELK_OFFSET_OF(GeneralRecord, DimmCfgUpdatedFlag), "Fail to get DimmCfgUpdatedFlag\n",
                  "DimmCfgUpdatedFlag %x\n", DimmCfgUpdatedFlag);
}

EFI_STATUS EFIAPI GetTier1Value(UINT32 InstanceId, UINT32 Tier1, UINT8 *Value) {
  return FetchValue<TierTable, decltype(TierRecord1::Value)>(ZELK_TIER1_VALUE_OFFSET(Tier1), InstanceId, Value);
}

EFI_STATUS EFIAPI GetTier2Value(UINT32 InstanceId, UINT32 Tier1, UINT32 Tier2, UINT8 *Value) {
  return FetchValue<TierTable, decltype(TierRecord2::Value)>(ZELK_TIER2_VALUE_OFFSET(Tier1, Tier2), InstanceId,
                                                             Value);
}

EFI_STATUS EFIAPI GetTier3Value(UINT32 InstanceId, UINT32 Tier1, UINT32 Tier2, UINT32 Tier3, UINT8 *Value) {
  return FetchValue<TierTable, decltype(TierRecord3::Value)>(ZELK_TIER3_VALUE_OFFSET(Tier1, Tier2, Tier3),
                                                             InstanceId, Value);
}

EFI_STATUS EFIAPI GetTier4Value(UINT32 InstanceId, UINT32 Tier1, UINT32 Tier2, UINT32 Tier3, UINT32 Tier4,
                                UINT8 *Value) {
  return FetchValue<TierTable, ElementOf<decltype(TierRecord3::Tier4Values)>::Type>(
      ZELK_TIER4_VALUE_OFFSET(Tier1, Tier2, Tier3, Tier4), InstanceId, Value);
}

EFI_STATUS EFIAPI GetSettingsByte(UINT32 InstanceId, UINT32 Index, UINT8 *Value) {
  return FetchValue<SettingsRecord, ElementOf<decltype(SettingsRecord::SettingsBytes)>::Type>(
      ZELK_OFFSET_OF(SettingsRecord, SettingsBytes) + Index, InstanceId, Value);
}

EFI_STATUS EFIAPI GetBlockTrailerByte(UINT32 InstanceId, UINT8 *Value) {
  return ZELK_FETCH_FIELD(BlockRecord, TrailerByte, InstanceId, Value);
}

EFI_STATUS EFIAPI GetBlock(UINT32 InstanceId, VOID **Block, UINT32 *BlockSize) {
  *BlockSize = BLOCK_RECORD_BLOCK_SIZE;
  return FetchPart<BlockRecord, decltype(BlockRecord::Block)>(ZELK_OFFSET_OF(BlockRecord, Block), InstanceId, Block);
}

EFI_STATUS EFIAPI GetKeyedSetByte0(UINT32 InstanceId, UINT8 *Value) {
  return ZELK_FETCH_FIELD(KeyedRecordSet, SetByte0, InstanceId, Value);
}

EFI_STATUS EFIAPI GetFixedValue(UINT32 Ignored, UINT8 *Value) {
  *Value = 4;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetKeyedSetByte1(UINT32 InstanceId, UINT8 *Value) {
  return ZELK_FETCH_FIELD(KeyedRecordSet, SetByte1, InstanceId, Value);
}

EFI_STATUS EFIAPI GetSettingsWord0(UINT32 InstanceId, UINT16 *Value) {
  return ZELK_FETCH_FIELD(SettingsRecord, SettingsWord0, InstanceId, Value);
}

EFI_STATUS EFIAPI GetSettingsWord1(UINT32 InstanceId, UINT16 *Value) {
  return ZELK_FETCH_FIELD(SettingsRecord, SettingsWord1, InstanceId, Value);
}

// Members 17 to 19 read instance 0 whatever their first argument.
EFI_STATUS EFIAPI GetListHeaderDword(UINT32 Ignored, UINT32 *Value) {
  return ZELK_FETCH_FIELD(ListRecord, ListHeaderDword, 0, Value);
}

EFI_STATUS EFIAPI GetListRecord(UINT32 Ignored, UINT32 Index, VOID **Record) {
  if (Index > LIST_RECORD_MAX_INDEX) {
    return EFI_NOT_FOUND;
  }
  return FetchPart<ListRecord, ElementOf<decltype(ListRecord::Records)>::Type>(
      ZELK_OFFSET_OF(ListRecord, Records) + LIST_RECORD_SIZE * Index, 0, Record);
}

EFI_STATUS EFIAPI GetGroup7Word(UINT32 Ignored, UINT16 *Value) {
  return ZELK_FETCH_FIELD(Group7Record, Group7Word, 0, Value);
}

EFI_STATUS EFIAPI UnsupportedService(VOID) { return EFI_UNSUPPORTED; }
}
