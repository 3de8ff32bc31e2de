// Members 0 to 12, 14, 15 and 17 to 20: one field of one entry each.
#include "library/base/BaseLib.h"
#include "library/diag/Diag.h"
#include "library/zelk/ZelkLib.h"
#include "module/Members.h"

// Turns an instance search into a base address and a span for the field checks below. Span is the
// smaller of the entry's TypeSize and the bytes left in the block, so one comparison covers both
// limits. Nothing is cached: each call walks the block again.
EFI_STATUS FindZelkEntry(UINT32 GroupId, UINT32 DataTypeId, UINT32 InstanceId, ZelkEntryView *View) {
  ZelkTypeHeader *Entry;
  UINT32 Span;
  EFI_STATUS Status = WylKivGetZelkEntryInstance(GroupId, DataTypeId, InstanceId, &Entry, &Span);
  // View stays unset on failure, so callers must test the status before they look at it.
  if (Status == EFI_SUCCESS) {
    View->Base = reinterpret_cast<CONST UINT8 *>(Entry);
    View->Span = Span;
  }
  return Status;
}

namespace {

template <typename T>
T ReadField(CONST UINT8 *Address) {
  // The width of T picks the read routine. Any width other than 1 or 2 bytes ends in the 32-bit
  // read, so T has to be an 8-, 16- or 32-bit type.
  if constexpr (sizeof(T) == 1) {
    return ReadU8(Address);
  } else if constexpr (sizeof(T) == 2) {
    return ReadU16(Address);
  } else {
    return ReadU32(Address);
  }
}

// The flag getters: the output is 0 until a field is copied, every failure
// is traced and answered EFI_NOT_FOUND, and instance 0 of GeneralRecord is read.
struct FlagGetter {
  // Counted from the start of the entry, since it is added to View.Base.
  UINT32 Offset;
  CONST CHAR8 *EntryMessage;    // before the search, or NULL
  CONST CHAR8 *FailureMessage;
  CONST CHAR8 *ValueMessage;    // with the byte, before it is stored, or NULL
};

// Getter supplies the only differences between the three flag members: the field's offset and the
// messages.
EFI_STATUS ReadFlag(CONST FlagGetter &Getter, UINT8 *Output) {
  *Output = 0;
  if (Getter.EntryMessage != nullptr) {
    DebugTrace(TRACE_DEFAULT, Getter.EntryMessage);
  }
  ZelkEntryView View;
  EFI_STATUS Status = FindZelkEntry(GeneralRecord::GroupId, GeneralRecord::DataTypeId, 0, &View);
  // Different failures merge here. A duplicate instance comes back from the search as
  // EFI_UNSUPPORTED, yet the caller sees EFI_NOT_FOUND; ReadPlain would pass on EFI_UNSUPPORTED.
  if (EFI_ERROR(Status) || !FieldInside(View, Getter.Offset, 1)) {
    DebugTrace(TRACE_DEFAULT, Getter.FailureMessage);
    return EFI_NOT_FOUND;
  }
  // The byte is handed on as stored and not reduced to 0 or 1, so a stored 2 reaches the caller as
  // 2.
  UINT8 Flag = ReadU8(View.Base + Getter.Offset);
  if (Getter.ValueMessage != nullptr) {
    DebugTrace(TRACE_DEFAULT, Getter.ValueMessage, static_cast<UINT32>(Flag));
  }
  *Output = Flag;
  return Status;
}

// The plain accessors: the search's failure is passed on unchanged and the
// output is written only on success. A field that does not lie wholly inside
// the entry and the block is not found.
template <typename T>
EFI_STATUS ReadPlain(UINT32 GroupId, UINT32 DataTypeId, UINT32 InstanceId, UINT32 Offset, T *Output) {
  ZelkEntryView View;
  EFI_STATUS Status = FindZelkEntry(GroupId, DataTypeId, InstanceId, &View);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  // T is deduced from the caller's output pointer, so a UINT16 output makes both this check and
  // the read below two bytes wide. Changing a getter's output type changes how much of the entry
  // it reads.
  if (!FieldInside(View, Offset, sizeof(T))) {
    return EFI_NOT_FOUND;
  }
  *Output = ReadField<T>(View.Base + Offset);
  return EFI_SUCCESS;
}

// The address of Length bytes at Offset of the entry, handed out in place.
EFI_STATUS LocatePart(UINT32 GroupId, UINT32 DataTypeId, UINT32 InstanceId, UINT32 Offset, UINT32 Length,
                      VOID **Output) {
  ZelkEntryView View;
  EFI_STATUS Status = FindZelkEntry(GroupId, DataTypeId, InstanceId, &View);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  // The whole part has to fit, not just its first byte, because the caller will use Length bytes
  // through the pointer. On failure Output is not written.
  if (!FieldInside(View, Offset, Length)) {
    return EFI_NOT_FOUND;
  }
  *Output = const_cast<UINT8 *>(View.Base + Offset);
  return EFI_SUCCESS;
}

// The only flag getter that traces on entry.
constexpr FlagGetter TundInstanceGetter = {ZELK_OFFSET_OF(GeneralRecord, ZelkTundInstance), "GetTundInstanceLum\n",
                                           "Fail to get ZelkTundInstance\n", nullptr};
constexpr FlagGetter TundRecoveryGetter = {ZELK_OFFSET_OF(GeneralRecord, ZelkTundRecoveryFlag), nullptr,
                                           "Fail to get ZelkTundRecoveryFlag\n", nullptr};
// The only flag getter that traces the byte it read.
constexpr FlagGetter DimmCfgGetter = {ZELK_OFFSET_OF(GeneralRecord, DimmCfgUpdatedFlag), nullptr,
                                      "Fail to get DimmCfgUpdatedFlag\n", "DimmCfgUpdatedFlag %x\n"};

}  // namespace

extern "C" {

EFI_STATUS EFIAPI GetTundInstanceLum(UINT8 *TundInstance) { return ReadFlag(TundInstanceGetter, TundInstance); }

EFI_STATUS EFIAPI GetTundRecoveryFlag(BOOLEAN *TundRecoveryFlag) {
  return ReadFlag(TundRecoveryGetter, TundRecoveryFlag);
}

EFI_STATUS EFIAPI GetDimmCfgUpdatedFlag(BOOLEAN *DimmCfgUpdatedFlag) {
  return ReadFlag(DimmCfgGetter, DimmCfgUpdatedFlag);
}

EFI_STATUS EFIAPI GetTier1Value(UINT32 InstanceId, UINT32 Tier1, UINT8 *Value) {
  // The tier index becomes a byte offset before the search starts, and ReadPlain then checks that
  // offset against the entry that was found. The deeper tiers differ only in the offset function
  // they use.
  return ReadPlain(TierTable::GroupId, TierTable::DataTypeId, InstanceId, TierValue1Offset(Tier1), Value);
}

EFI_STATUS EFIAPI GetTier2Value(UINT32 InstanceId, UINT32 Tier1, UINT32 Tier2, UINT8 *Value) {
  return ReadPlain(TierTable::GroupId, TierTable::DataTypeId, InstanceId, TierValue2Offset(Tier1, Tier2), Value);
}

EFI_STATUS EFIAPI GetTier3Value(UINT32 InstanceId, UINT32 Tier1, UINT32 Tier2, UINT32 Tier3, UINT8 *Value) {
  return ReadPlain(TierTable::GroupId, TierTable::DataTypeId, InstanceId, TierValue3Offset(Tier1, Tier2, Tier3),
                   Value);
}

EFI_STATUS EFIAPI GetTier4Value(UINT32 InstanceId, UINT32 Tier1, UINT32 Tier2, UINT32 Tier3, UINT32 Tier4,
                                UINT8 *Value) {
  return ReadPlain(TierTable::GroupId, TierTable::DataTypeId, InstanceId,
                   TierValue4Offset(Tier1, Tier2, Tier3, Tier4), Value);
}

EFI_STATUS EFIAPI GetSettingsByte(UINT32 InstanceId, UINT32 Index, UINT8 *Value) {
  // Index counts bytes from the start of SettingsBytes: Index 5 reads the sixth byte.
  return ReadPlain(SettingsRecord::GroupId, SettingsRecord::DataTypeId, InstanceId,
                   ZELK_OFFSET_OF(SettingsRecord, SettingsBytes) + Index, Value);
}

EFI_STATUS EFIAPI GetBlockTrailerByte(UINT32 InstanceId, UINT8 *Value) {
  return ReadPlain(BlockRecord::GroupId, BlockRecord::DataTypeId, InstanceId, ZELK_OFFSET_OF(BlockRecord, TrailerByte),
                   Value);
}

// The size is stored before the search, so BlockSize holds the constant even on failure, while
// Block is written only on success.
EFI_STATUS EFIAPI GetBlock(UINT32 InstanceId, VOID **Block, UINT32 *BlockSize) {
  *BlockSize = BLOCK_RECORD_BLOCK_SIZE;
  return LocatePart(BlockRecord::GroupId, BlockRecord::DataTypeId, InstanceId, ZELK_OFFSET_OF(BlockRecord, Block),
                    BLOCK_RECORD_BLOCK_SIZE, Block);
}

EFI_STATUS EFIAPI GetKeyedSetByte0(UINT32 InstanceId, UINT8 *Value) {
  return ReadPlain(KeyedRecordSet::GroupId, KeyedRecordSet::DataTypeId, InstanceId,
                   ZELK_OFFSET_OF(KeyedRecordSet, SetByte0), Value);
}

// Does no search, so it succeeds with 4 for any instance, even when there is no ZELK data.
EFI_STATUS EFIAPI GetFixedValue(UINT32 Ignored, UINT8 *Value) {
  *Value = 4;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetKeyedSetByte1(UINT32 InstanceId, UINT8 *Value) {
  return ReadPlain(KeyedRecordSet::GroupId, KeyedRecordSet::DataTypeId, InstanceId,
                   ZELK_OFFSET_OF(KeyedRecordSet, SetByte1), Value);
}

EFI_STATUS EFIAPI GetSettingsWord0(UINT32 InstanceId, UINT16 *Value) {
  return ReadPlain(SettingsRecord::GroupId, SettingsRecord::DataTypeId, InstanceId,
                   ZELK_OFFSET_OF(SettingsRecord, SettingsWord0), Value);
}

EFI_STATUS EFIAPI GetSettingsWord1(UINT32 InstanceId, UINT16 *Value) {
  return ReadPlain(SettingsRecord::GroupId, SettingsRecord::DataTypeId, InstanceId,
                   ZELK_OFFSET_OF(SettingsRecord, SettingsWord1), Value);
}

EFI_STATUS EFIAPI GetListHeaderDword(UINT32 Ignored, UINT32 *Value) {
  // Instance 0 is read whatever the caller passes first; GetListRecord and GetGroup7Word do the
  // same.
  return ReadPlain(ListRecord::GroupId, ListRecord::DataTypeId, 0, ZELK_OFFSET_OF(ListRecord, ListHeaderDword), Value);
}

EFI_STATUS EFIAPI GetListRecord(UINT32 Ignored, UINT32 Index, VOID **Record) {
  // LIST_RECORD_MAX_INDEX itself is accepted. Testing before the multiplication keeps a huge Index
  // from producing a 32-bit offset that has wrapped round to a small one.
  if (Index > LIST_RECORD_MAX_INDEX) {
    return EFI_NOT_FOUND;
  }
  // Records lie back to back, so Index 0 is at the start of Records and Index 2 is 2 ×
  // LIST_RECORD_SIZE bytes further on.
  return LocatePart(ListRecord::GroupId, ListRecord::DataTypeId, 0,
                    ZELK_OFFSET_OF(ListRecord, Records) + LIST_RECORD_SIZE * Index, LIST_RECORD_SIZE, Record);
}

EFI_STATUS EFIAPI GetGroup7Word(UINT32 Ignored, UINT16 *Value) {
  return ReadPlain(Group7Record::GroupId, Group7Record::DataTypeId, 0, ZELK_OFFSET_OF(Group7Record, Group7Word), Value);
}

// Takes no arguments and touches no data, so the answer is the same whether or not the ZELK block
// is present.
EFI_STATUS EFIAPI UnsupportedService(VOID) { return EFI_UNSUPPORTED; }
}
