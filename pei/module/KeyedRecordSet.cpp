// Members 13 and 21: the KeyedRecord array of KeyedRecordSet.
#include "pei/base/BaseLib.h"
#include "pei/diag/Diag.h"
#include "pei/module/Members.h"

namespace {

UINT32 RecordOffset(UINT32 Index) { return KEYED_RECORDS_OFFSET + Index * KEYED_RECORD_SIZE; }

bool Matches(CONST KeyedRecord *Record, UINT8 Key0, UINT8 Key1, UINT8 Key2) {
  return Record->Key0 == Key0 && Record->Key1 == Key1 && Record->Key2 == Key2 && Record->Present != 0;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI GetKeyedRecord(UINT32 InstanceId, UINT32 Index, VOID **Record, UINT32 *RecordSize) {
  if (Index > KEYED_RECORD_MAX_INDEX) {
    return EFI_NOT_FOUND;
  }
  // A record the entry does not hold whole is not handed out.
  EFI_STATUS Status = FetchPart<KeyedRecordSet, KeyedRecord>(RecordOffset(Index), InstanceId, Record);
  if (Status == EFI_SUCCESS) {
    *RecordSize = KEYED_RECORD_SIZE;
  }
  return Status;
}

extern "C" EFI_STATUS EFIAPI CopyKeyedRecordData(UINT32 InstanceId, UINT8 Key0, UINT8 Key1, UINT8 Key2,
                                                 UINT32 BufferSize, VOID *Buffer) {
  ZelkEntryView View;
  EFI_STATUS Status = FindRecord<KeyedRecordSet>(InstanceId, &View);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  DebugTrace(TRACE_RECORD_SCAN, "%x %x %x\n", reinterpret_cast<CONST ZelkTypeHeader *>(View.Base)->TypeSize,
             KEYED_RECORDS_OFFSET, KEYED_RECORD_SIZE);
  UINT32 Length = BufferSize > KEYED_RECORD_DATA_SIZE ? KEYED_RECORD_DATA_SIZE : BufferSize;
  Status = EFI_NOT_FOUND;
  // Every record that lies whole inside the entry and the block is examined
  // (a remainder is ignored): the last match is the one the buffer keeps.
  for (UINT32 Offset = RecordOffset(0); FieldInside(View, Offset, KEYED_RECORD_SIZE); Offset += KEYED_RECORD_SIZE) {
    CONST KeyedRecord *Record = reinterpret_cast<CONST KeyedRecord *>(View.Base + Offset);
    if (Matches(Record, Key0, Key1, Key2)) {
      // Nothing is written when Length is 0 or Buffer is this record's own
      // Data: the block stays untouched.
      CopyMem(Buffer, Record->Data, Length);
      Status = EFI_SUCCESS;
    }
  }
  return Status;
}
