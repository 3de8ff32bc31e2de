/* The sample output block, entry by entry, through the structures of
   ZelkBlock.h. The base types come first from the build: a platform build
   forces its AutoGen.h (PiPei.h) into every source, the project's build
   pei/pi/PiBase.h. */
#include "SampleBlock.h"

#define KEYED_RECORDS  3
#define TIER1_RECORDS  3

static UINT32 EntrySizes (UINT32 Index)
{
  switch (Index) {
    case 0: return (UINT32)sizeof (GeneralRecord);
    case 1: return (UINT32)sizeof (SettingsRecord);
    case 2: return (UINT32)sizeof (BlockRecord);
    case 3: return KEYED_RECORDS_OFFSET + KEYED_RECORDS * KEYED_RECORD_SIZE;
    case 4: return (UINT32)sizeof (SlotRecordSet);
    case 5: return (UINT32)sizeof (ListRecord);
    case 6: return (UINT32)sizeof (TierTable) + TIER1_RECORDS * (UINT32)sizeof (TierRecord1);
    case 7: return (UINT32)sizeof (Group7Record);
    default: return 0;
  }
}

UINT32 ZelkSampleBlockSize (VOID)
{
  UINT32 Size = (UINT32)sizeof (ZelkHeader);
  UINT32 Index;
  for (Index = 0; EntrySizes (Index) != 0; Index++) {
    Size += EntrySizes (Index);
  }
  return Size;
}

/* The type header of the entry at Block + *At, instance 0; moves *At past it. */
static UINT8 *AddEntry (UINT8 *Block, UINT32 *At, UINT32 Index, UINT32 Group, UINT32 DataType)
{
  UINT8 *Entry = Block + *At;
  ZelkTypeHeader *Header = (ZelkTypeHeader *)Entry;
  Header->GroupId = Group;
  Header->DataTypeId = DataType;
  Header->InstanceId = 0;
  Header->TypeSize = EntrySizes (Index);
  *At += Header->TypeSize;
  return Entry;
}

static VOID SetKeyedRecord (KeyedRecord *Record, UINT8 Present, UINT8 Key0, UINT8 Key1, UINT8 Key2, UINT8 Fill)
{
  UINT32 Index;
  Record->Present = Present;
  Record->Key0 = Key0;
  Record->Key1 = Key1;
  Record->Key2 = Key2;
  for (Index = 0; Index < KEYED_RECORD_DATA_SIZE; Index++) {
    Record->Data[Index] = Fill;
  }
}

VOID ZelkBuildSampleBlock (UINT8 *Block)
{
  UINT32 Size = ZelkSampleBlockSize ();
  UINT32 At = (UINT32)sizeof (ZelkHeader);
  UINT32 Index;
  UINT32 T1, T2, T3, T4;
  ZelkHeader *Header = (ZelkHeader *)Block;
  GeneralRecord *General;
  SettingsRecord *Settings;
  BlockRecord *BlockEntry;
  UINT8 *Keyed;
  KeyedRecordSet *Set;
  SlotRecordSet *Slots;
  ListRecord *List;
  UINT8 *Tiers;
  Group7Record *Group7;

  for (Index = 0; Index < Size; Index++) {
    Block[Index] = 0;
  }
  Header->Signature = ZELK_SIGNATURE;
  Header->Version = ZELK_MIN_VERSION;
  Header->Size = Size;
  Header->OffsetOfFirstEntry = (UINT32)sizeof (ZelkHeader);

  General = (GeneralRecord *)AddEntry (Block, &At, 0, ZELK_GENERAL_RECORD_GROUP, ZELK_GENERAL_RECORD_DATA_TYPE);
  General->ZelkTundInstance = 3;
  General->DimmCfgUpdatedFlag = 1;
  General->ZelkTundRecoveryFlag = 0;

  Settings = (SettingsRecord *)AddEntry (Block, &At, 1, ZELK_SETTINGS_RECORD_GROUP, ZELK_SETTINGS_RECORD_DATA_TYPE);
  Settings->SettingsWord0 = 0x0201;
  Settings->SettingsWord1 = 0x0403;
  for (Index = 0; Index < 16; Index++) {
    Settings->SettingsBytes[Index] = (UINT8)(0x10 + Index);
  }
  /* Matrix slot 1 present; row r of slot 1 holds 0xA0 + r. */
  for (Index = 0; Index < 11; Index++) {
    Settings->Matrix.Rows[Index][1] = (UINT8)(0xA0 + Index);
  }
  Settings->Matrix.ValueId12 = 0x12121212;
  Settings->Matrix.ValueId11 = 0x80000011;
  Settings->Matrix.ValueId13 = 0x1FF;

  BlockEntry = (BlockRecord *)AddEntry (Block, &At, 2, ZELK_BLOCK_RECORD_GROUP, ZELK_BLOCK_RECORD_DATA_TYPE);
  for (Index = 0; Index < BLOCK_RECORD_BLOCK_SIZE; Index++) {
    BlockEntry->Block[Index] = (UINT8)Index;
  }
  BlockEntry->TrailerByte = 0xEE;

  Keyed = AddEntry (Block, &At, 3, ZELK_KEYED_RECORD_SET_GROUP, ZELK_KEYED_RECORD_SET_DATA_TYPE);
  Set = (KeyedRecordSet *)Keyed;
  Set->SetByte0 = 0x5A;
  Set->SetByte1 = 0xA5;
  SetKeyedRecord ((KeyedRecord *)(Keyed + KEYED_RECORDS_OFFSET), 1, 0x01, 0x02, 0x03, 0xC0);
  SetKeyedRecord ((KeyedRecord *)(Keyed + KEYED_RECORDS_OFFSET + KEYED_RECORD_SIZE), 0, 0x01, 0x02, 0x03, 0xC1);
  SetKeyedRecord ((KeyedRecord *)(Keyed + KEYED_RECORDS_OFFSET + 2 * KEYED_RECORD_SIZE), 1, 0x0A, 0x0B, 0x0C, 0xC2);

  /* Slot 0 absent, slot 1 present: byte k of slot 1 holds 0x40 + k. */
  Slots = (SlotRecordSet *)AddEntry (Block, &At, 4, ZELK_SLOT_RECORD_SET_GROUP, ZELK_SLOT_RECORD_SET_DATA_TYPE);
  Slots->Slots[1].Present = 1;
  for (Index = 0; Index < sizeof (Slots->Slots[1].ValuesId14To35); Index++) {
    Slots->Slots[1].ValuesId14To35[Index] = (UINT8)(0x40 + 1 + Index);
  }
  for (Index = 0; Index < sizeof (Slots->Slots[1].ValuesId38To43); Index++) {
    Slots->Slots[1].ValuesId38To43[Index] = (UINT8)(0x40 + ZELK_OFFSET_OF (SlotRecord, ValuesId38To43) + Index);
  }

  List = (ListRecord *)AddEntry (Block, &At, 5, ZELK_LIST_RECORD_GROUP, ZELK_LIST_RECORD_DATA_TYPE);
  List->ListHeaderDword = 0xC0FFEE04;
  for (T1 = 0; T1 <= LIST_RECORD_MAX_INDEX; T1++) {
    for (Index = 0; Index < LIST_RECORD_SIZE; Index++) {
      List->Records[T1][Index] = (UINT8)(0x70 + T1);
    }
  }

  Tiers = AddEntry (Block, &At, 6, ZELK_TIER_TABLE_GROUP, ZELK_TIER_TABLE_DATA_TYPE);
  for (T1 = 0; T1 < TIER1_RECORDS; T1++) {
    for (T2 = 0; T2 < 2; T2++) {
      for (T3 = 0; T3 < 8; T3++) {
        for (T4 = 0; T4 < 2; T4++) {
          Tiers[ZELK_TIER4_VALUE_OFFSET (T1, T2, T3, T4)] = (UINT8)(0x80 | (T1 << 5) | (T2 << 4) | (T3 << 1) | T4);
        }
        Tiers[ZELK_TIER3_VALUE_OFFSET (T1, T2, T3)] = (UINT8)(0x30 + 16 * T1 + 8 * T2 + T3);
      }
      Tiers[ZELK_TIER2_VALUE_OFFSET (T1, T2)] = (UINT8)(0x20 + 2 * T1 + T2);
    }
    Tiers[ZELK_TIER1_VALUE_OFFSET (T1)] = (UINT8)(0x10 + T1);
  }

  Group7 = (Group7Record *)AddEntry (Block, &At, 7, ZELK_GROUP7_RECORD_GROUP, ZELK_GROUP7_RECORD_DATA_TYPE);
  Group7->Group7Word = 0x0707;
}
