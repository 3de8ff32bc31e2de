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

// The group and data type of every record the members read, taken from the
// tags in ZelkBlock.h; a record without a tag cannot be searched for.
template <typename Record>
struct RecordTag;

#define ZELK_RECORD_TAG(Record, Tag)                          \
  template <>                                                 \
  struct RecordTag<Record> {                                  \
    static constexpr UINT32 Group = Tag##_GROUP;              \
    static constexpr UINT32 DataType = Tag##_DATA_TYPE;       \
    static_assert(Group <= 0xFF && DataType <= 0xFF, #Record); \
  }

ZELK_RECORD_TAG(GeneralRecord, ZELK_GENERAL_RECORD);
ZELK_RECORD_TAG(SettingsRecord, ZELK_SETTINGS_RECORD);
ZELK_RECORD_TAG(BlockRecord, ZELK_BLOCK_RECORD);
ZELK_RECORD_TAG(KeyedRecordSet, ZELK_KEYED_RECORD_SET);
ZELK_RECORD_TAG(SlotRecordSet, ZELK_SLOT_RECORD_SET);
ZELK_RECORD_TAG(ListRecord, ZELK_LIST_RECORD);
ZELK_RECORD_TAG(TierTable, ZELK_TIER_TABLE);
ZELK_RECORD_TAG(Group7Record, ZELK_GROUP7_RECORD);

// The element type of an array field.
template <typename T>
struct ElementOf;
template <typename T, UINTN N>
struct ElementOf<T[N]> {
  using Type = T;
};

// The instance search for the one Record entry of InstanceId.
template <typename Record>
__attribute__((always_inline)) inline EFI_STATUS FindRecord(UINT32 InstanceId, ZelkEntryView *View) {
  return WylKivGetZelkEntryInstance(RecordTag<Record>::Group, RecordTag<Record>::DataType, InstanceId, View);
}

// What a plain accessor reads, packed into one word so that every accessor
// hands it over as a single constant: the group and data type of the entry,
// the field's length, and whether the field is copied (a byte, word or dword)
// or handed out by address. Built only by FetchValue and FetchPart below.
constexpr UINT32 FETCH_ADDRESS = 1u << 31;
constexpr UINT32 FETCH_LENGTH_MASK = 0x7FFF;

template <typename Record>
constexpr UINT32 FetchKey(UINT32 Length, UINT32 How) {
  return RecordTag<Record>::Group | RecordTag<Record>::DataType << 8 | Length << 16 | How;
}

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

// A field of type Field at Offset of the Record entry of InstanceId, copied
// to *Value, which must be exactly as wide as the field.
template <typename Record, typename Field, typename Output>
__attribute__((always_inline)) inline EFI_STATUS FetchValue(UINT32 Offset, UINT32 InstanceId, Output *Value) {
  static_assert(sizeof(Output) == sizeof(Field), "the output must be as wide as the field");
  static_assert(sizeof(Field) == 1 || sizeof(Field) == 2 || sizeof(Field) == 4, "Fetch copies 1, 2 or 4 bytes");
  return Fetch(FetchKey<Record>(sizeof(Field), 0), Offset, InstanceId, Value);
}

// The address of a Part at Offset of the Record entry of InstanceId, stored
// in *Address when the whole Part lies inside the entry and the block.
template <typename Record, typename Part>
__attribute__((always_inline)) inline EFI_STATUS FetchPart(UINT32 Offset, UINT32 InstanceId, VOID **Address) {
  static_assert(sizeof(Part) <= FETCH_LENGTH_MASK, "the length must fit its place in the key");
  return Fetch(FetchKey<Record>(sizeof(Part), FETCH_ADDRESS), Offset, InstanceId, Address);
}

// Record::Field copied to *Value: its offset, width and type from the record.
#define ZELK_FETCH_FIELD(Record, Field, InstanceId, Value) \
  FetchValue<Record, decltype(Record::Field)>(ZELK_OFFSET_OF(Record, Field), InstanceId, Value)

// Width bytes at Offset lie inside the view. Cannot overflow.
inline bool FieldInside(CONST ZelkEntryView &View, UINT32 Offset, UINT32 Width) {
  return Offset <= View.Span && View.Span - Offset >= Width;
}
