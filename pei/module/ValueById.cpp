// Member 16: a value selected by a numeric ID, from the slot matrix of
// SettingsRecord (IDs 0 to 13) or else from SlotRecordSet (IDs 14 to 43).
#include "pei/base/BaseLib.h"
#include "pei/module/Members.h"

namespace {

// Both sources have four slots: the columns of the matrix, the slot records.
constexpr UINT32 SLOT_COUNT = sizeof(SlotRecordSet::Slots) / sizeof(SlotRecordSet::Slots[0]);
static_assert(SLOT_COUNT == sizeof(SlotMatrix::Rows[0]));
constexpr UINT32 LAST_MATRIX_ID = ZELK_VALUE_ID_MATRIX_LAST;
constexpr UINT32 FIRST_SLOT_ID = ZELK_VALUE_ID_SLOT_FIRST;
constexpr UINT32 LAST_SLOT_ID = ZELK_VALUE_ID_SLOT_LAST;
// The IDs of the two value runs of a slot record, around the gap of 36 and 37.
constexpr UINT32 LAST_LOW_SLOT_ID = ZELK_VALUE_ID_SLOT_GAP_FIRST - 1;
constexpr UINT32 FIRST_HIGH_SLOT_ID = ZELK_VALUE_ID_SLOT_GAP_LAST + 1;
static_assert(LAST_LOW_SLOT_ID - FIRST_SLOT_ID + 1 == sizeof(SlotRecord::ValuesId14To35));
static_assert(LAST_SLOT_ID - FIRST_HIGH_SLOT_ID + 1 == sizeof(SlotRecord::ValuesId38To43));

// The matrix's answers, ID by ID, from the block format's table.
constexpr ZelkMatrixValue MatrixValues[LAST_MATRIX_ID + 1] = ZELK_MATRIX_VALUES;
static_assert(MatrixValues[7].Offset == 0x26C && MatrixValues[8].Offset == 0x268);
static_assert(MatrixValues[11].Offset == 0x27C && MatrixValues[12].Offset == 0x278);
static_assert(MatrixValues[13].Offset == 0x280 && MatrixValues[13].ValueSize == 1);

// Byte of ValueId within a slot of SlotRecordSet, or 0 for an ID without one.
constexpr UINT32 SlotByteOf(UINT32 ValueId) {
  if (ValueId >= FIRST_SLOT_ID && ValueId <= LAST_LOW_SLOT_ID) {
    return ZELK_OFFSET_OF(SlotRecord, ValuesId14To35) + (ValueId - FIRST_SLOT_ID);
  }
  if (ValueId >= FIRST_HIGH_SLOT_ID && ValueId <= LAST_SLOT_ID) {
    return ZELK_OFFSET_OF(SlotRecord, ValuesId38To43) + (ValueId - FIRST_HIGH_SLOT_ID);
  }
  return 0;
}
static_assert(SlotByteOf(14) == 1 && SlotByteOf(35) == 22 && SlotByteOf(38) == 23 && SlotByteOf(43) == 28);
static_assert(SlotByteOf(36) == 0 && SlotByteOf(37) == 0);

VOID Store(UINT16 *ValueSize, UINT64 *Value, UINT16 Size, UINT32 Field) {
  *ValueSize = Size;
  *Value = Field;
}

// The matrix answers when the entry spans the whole matrix, a slot is present
// and the ID is one of its own; otherwise the second source is asked.
bool AnswerFromMatrix(UINT32 InstanceId, UINT32 ValueId, UINT16 *ValueSize, UINT64 *Value) {
  ZelkEntryView View;
  if (FindRecord<SettingsRecord>(InstanceId, &View) != EFI_SUCCESS ||
      View.Span < sizeof(SettingsRecord)) {
    return false;
  }
  CONST UINT8 *Presence = View.Base + ZELK_MATRIX_ROW_OFFSET(0);
  UINT32 Slot = 0;
  while (Slot < SLOT_COUNT && Presence[Slot] == 0) {
    ++Slot;
  }
  if (Slot == SLOT_COUNT || ValueId > LAST_MATRIX_ID) {
    return false;
  }
  CONST ZelkMatrixValue &Row = MatrixValues[ValueId];
  UINT32 Field = Row.PerSlot ? ReadU8(View.Base + Row.Offset + Slot) : ReadU32(View.Base + Row.Offset);
  Store(ValueSize, Value, Row.ValueSize, Field);
  return true;
}

EFI_STATUS AnswerFromSlots(UINT32 InstanceId, UINT32 ValueId, UINT16 *ValueSize, UINT64 *Value) {
  ZelkEntryView View;
  EFI_STATUS Status = FindRecord<SlotRecordSet>(InstanceId, &View);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  if (View.Span < sizeof(SlotRecordSet)) {
    return EFI_NOT_FOUND;
  }
  CONST SlotRecord *Slots = reinterpret_cast<CONST SlotRecord *>(View.Base + ZELK_OFFSET_OF(SlotRecordSet, Slots));
  UINT32 Slot = 0;
  while (Slot < SLOT_COUNT && Slots[Slot].Present == 0) {
    ++Slot;
  }
  if (Slot == SLOT_COUNT) {
    return EFI_NOT_FOUND;
  }
  UINT32 SlotByte = SlotByteOf(ValueId);  // 0 outside 14 to 43 and for 36, 37
  if (SlotByte == 0) {
    return EFI_NOT_FOUND;
  }
  Store(ValueSize, Value, 1, ReadU8(reinterpret_cast<CONST UINT8 *>(&Slots[Slot]) + SlotByte));
  return EFI_SUCCESS;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI GetValueById(UINT32 InstanceId, UINT32 ValueId, UINT16 *ValueSize, UINT64 *Value) {
  if (AnswerFromMatrix(InstanceId, ValueId, ValueSize, Value)) {
    return EFI_SUCCESS;
  }
  return AnswerFromSlots(InstanceId, ValueId, ValueSize, Value);
}
