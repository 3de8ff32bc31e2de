/** @file
  The output block: its header, the entry header, and the payload of every
  entry type that the members of ZelkServicePpi read, for the firmware that
  writes the block and for tools that read it. One packed structure per
  record, fixed-width little-endian fields; every offset a member reads is
  checked here. Offsets count from the start of the entry, so payloads begin
  at 0x30.

  The includer provides the UEFI base types.
**/
#ifndef ZELK_BLOCK_H_
#define ZELK_BLOCK_H_

#include "ZelkLayoutCheck.h"
#include "Guid/ZelkInfoHob.h"

#define ZELK_SIGNATURE            0x4B4C455A  /* "ZELK" read little-endian */
#define ZELK_MIN_VERSION          5
#define ZELK_ENTRY_LIST_CAPACITY  256         /* entries of one group and data type the search collects */

#pragma pack(push, 1)

typedef struct {
  UINT32    Signature;
  UINT32    Version;
  UINT32    Size;                /* the whole block, header included */
  UINT32    OffsetOfFirstEntry;
} ZelkHeader;
ZELK_STATIC_ASSERT (sizeof (ZelkHeader) == 16, ZelkHeaderSize);
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (ZelkHeader, Signature) == 0x00, ZelkHeaderSignature);
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (ZelkHeader, Version) == 0x04, ZelkHeaderVersion);
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (ZelkHeader, Size) == 0x08, ZelkHeaderSizeField);
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (ZelkHeader, OffsetOfFirstEntry) == 0x0C, ZelkHeaderOffsetOfFirstEntry);

typedef struct {
  UINT32    GroupId;
  UINT32    DataTypeId;
  UINT32    InstanceId;
  UINT32    TypeSize;            /* the whole entry, this header included */
} ZelkTypeHeader;
ZELK_STATIC_ASSERT (sizeof (ZelkTypeHeader) == 16, ZelkTypeHeaderSize);
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (ZelkTypeHeader, GroupId) == 0x00, ZelkTypeHeaderGroupId);
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (ZelkTypeHeader, DataTypeId) == 0x04, ZelkTypeHeaderDataTypeId);
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (ZelkTypeHeader, InstanceId) == 0x08, ZelkTypeHeaderInstanceId);
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (ZelkTypeHeader, TypeSize) == 0x0C, ZelkTypeHeaderTypeSize);

/* Every entry: the type header, 32 bytes no member interprets, the payload. */
typedef struct {
  ZelkTypeHeader    Header;
  UINT8             Uninterpreted[0x20];
} ZelkEntryPrefix;
#define ZELK_PAYLOAD_OFFSET       ((UINT32)sizeof (ZelkEntryPrefix))
ZELK_STATIC_ASSERT (sizeof (ZelkEntryPrefix) == 0x30, ZelkEntryPrefixSize);

typedef struct {
  ZelkEntryPrefix    Prefix;
  UINT8              ZelkTundInstance;
  UINT8              Unread0[0xF4 - 0x31];
  UINT8              DimmCfgUpdatedFlag;
  UINT8              ZelkTundRecoveryFlag;
} GeneralRecord;
#define ZELK_GENERAL_RECORD_GROUP        1
#define ZELK_GENERAL_RECORD_DATA_TYPE    0x10
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (GeneralRecord, ZelkTundInstance) == 0x30, GeneralRecordZelkTundInstance);
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (GeneralRecord, DimmCfgUpdatedFlag) == 0xF4, GeneralRecordDimmCfgUpdatedFlag);
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (GeneralRecord, ZelkTundRecoveryFlag) == 0xF5, GeneralRecordZelkTundRecoveryFlag);
ZELK_STATIC_ASSERT (sizeof (GeneralRecord) == 0xF6, GeneralRecordSize);

/* The slot matrix inside SettingsRecord: eleven rows of four one-byte slots,
   then three dwords. Rows 7 and 8 are answered crossed, and so are the dwords
   of IDs 11 and 12. */
typedef struct {
  UINT8     Rows[11][4];
  UINT32    ValueId12;
  UINT32    ValueId11;
  UINT32    ValueId13;
} SlotMatrix;
ZELK_STATIC_ASSERT (sizeof (SlotMatrix) == 0x38, SlotMatrixSize);

/* The settings byte array has no fixed length; the matrix sits at a fixed
   offset. */
typedef struct {
  ZelkEntryPrefix    Prefix;
  UINT8              Unread0[4];
  UINT16             SettingsWord0;
  UINT16             SettingsWord1;
  UINT8              SettingsBytes[0x24C - 0x38];  /* element Index at 0x38 + Index */
  SlotMatrix         Matrix;
} SettingsRecord;
#define ZELK_SETTINGS_RECORD_GROUP       1
#define ZELK_SETTINGS_RECORD_DATA_TYPE   0x02
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (SettingsRecord, SettingsWord0) == 0x34, SettingsRecordSettingsWord0);
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (SettingsRecord, SettingsWord1) == 0x36, SettingsRecordSettingsWord1);
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (SettingsRecord, SettingsBytes) == 0x38, SettingsRecordSettingsBytes);
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (SettingsRecord, Matrix) == 0x24C, SettingsRecordMatrix);
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (SettingsRecord, Matrix.ValueId12) == 0x278, SettingsRecordValueId12);
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (SettingsRecord, Matrix.ValueId11) == 0x27C, SettingsRecordValueId11);
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (SettingsRecord, Matrix.ValueId13) == 0x280, SettingsRecordValueId13);
ZELK_STATIC_ASSERT (sizeof (SettingsRecord) == 0x284, SettingsRecordSize);

typedef struct {
  ZelkEntryPrefix    Prefix;
  UINT8              Block[0x80];
  UINT8              TrailerByte;
} BlockRecord;
#define ZELK_BLOCK_RECORD_GROUP          1
#define ZELK_BLOCK_RECORD_DATA_TYPE      0x0F
#define BLOCK_RECORD_BLOCK_SIZE   ((UINT32)sizeof (((BlockRecord *)0)->Block))
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (BlockRecord, Block) == 0x30, BlockRecordBlock);
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (BlockRecord, TrailerByte) == 0xB0, BlockRecordTrailerByte);
ZELK_STATIC_ASSERT (sizeof (BlockRecord) == 0xB1, BlockRecordSize);
ZELK_STATIC_ASSERT (BLOCK_RECORD_BLOCK_SIZE == 0x80, BlockRecordBlockSize);

/* One record of KeyedRecordSet. */
typedef struct {
  UINT8    Uninterpreted0;
  UINT8    Present;
  UINT8    Uninterpreted1[6];
  UINT8    Key0;
  UINT8    Key1;
  UINT8    Key2;
  UINT8    Uninterpreted2;
  UINT8    Data[0x400];
} KeyedRecord;
#define KEYED_RECORD_SIZE         ((UINT32)sizeof (KeyedRecord))
#define KEYED_RECORD_DATA_SIZE    ((UINT32)sizeof (((KeyedRecord *)0)->Data))
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (KeyedRecord, Present) == 1, KeyedRecordPresent);
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (KeyedRecord, Key0) == 8, KeyedRecordKey0);
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (KeyedRecord, Key1) == 9, KeyedRecordKey1);
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (KeyedRecord, Key2) == 10, KeyedRecordKey2);
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (KeyedRecord, Data) == 0x0C, KeyedRecordData);
ZELK_STATIC_ASSERT (KEYED_RECORD_SIZE == 0x40C, KeyedRecordSize);
ZELK_STATIC_ASSERT (KEYED_RECORD_DATA_SIZE == 0x400, KeyedRecordDataSize);

/* Two set bytes, then KeyedRecord i at 0x34 + i * 0x40C for as many whole
   records as TypeSize holds. */
typedef struct {
  ZelkEntryPrefix    Prefix;
  UINT8              SetByte0;
  UINT8              SetByte1;
  UINT8              Unread0[2];
  /* KeyedRecord Records[n] follows. */
} KeyedRecordSet;
#define ZELK_KEYED_RECORD_SET_GROUP      1
#define ZELK_KEYED_RECORD_SET_DATA_TYPE  0x11
#define KEYED_RECORDS_OFFSET      ((UINT32)sizeof (KeyedRecordSet))
#define KEYED_RECORD_MAX_INDEX    8   /* GetKeyedRecord answers positions 0 to 8 */
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (KeyedRecordSet, SetByte0) == 0x30, KeyedRecordSetSetByte0);
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (KeyedRecordSet, SetByte1) == 0x31, KeyedRecordSetSetByte1);
ZELK_STATIC_ASSERT (KEYED_RECORDS_OFFSET == 0x34, KeyedRecordsOffset);
ZELK_STATIC_ASSERT (KEYED_RECORDS_OFFSET + 9 * KEYED_RECORD_SIZE == 0x24A0, KeyedRecordSetOfNine);

/* One slot of SlotRecordSet: a presence byte, the values of IDs 14 to 35,
   then those of IDs 38 to 43. */
typedef struct {
  UINT8    Present;
  UINT8    ValuesId14To35[22];
  UINT8    ValuesId38To43[6];
} SlotRecord;
ZELK_STATIC_ASSERT (sizeof (SlotRecord) == 29, SlotRecordSize);
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (SlotRecord, ValuesId14To35) == 1, SlotRecordValuesId14To35);
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (SlotRecord, ValuesId38To43) == 23, SlotRecordValuesId38To43);

typedef struct {
  ZelkEntryPrefix    Prefix;
  SlotRecord         Slots[4];
} SlotRecordSet;
#define ZELK_SLOT_RECORD_SET_GROUP       1
#define ZELK_SLOT_RECORD_SET_DATA_TYPE   0x19
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (SlotRecordSet, Slots) == 0x30, SlotRecordSetSlots);
ZELK_STATIC_ASSERT (sizeof (SlotRecordSet) == 0xA4, SlotRecordSetSize);

/* Value IDs of GetValueById: 0 to 13 from the slot matrix of SettingsRecord,
   14 to 43 from a slot of SlotRecordSet, where 36 and 37 have no byte. */
#define ZELK_VALUE_ID_MATRIX_LAST    13
#define ZELK_VALUE_ID_SLOT_FIRST     14
#define ZELK_VALUE_ID_SLOT_GAP_FIRST 36
#define ZELK_VALUE_ID_SLOT_GAP_LAST  37
#define ZELK_VALUE_ID_SLOT_LAST      43

/* Where GetValueById finds IDs 0 to ZELK_VALUE_ID_MATRIX_LAST in
   SettingsRecord, one row per ID: the entry offset of the field, PerSlot 1
   for a byte per slot (the byte at Offset + slot) or 0 for one dword at
   Offset, and the size the caller is told. Rows 7 and 8 are taken crossed,
   and so are the dwords of IDs 11 and 12; ID 13 tells size 1 for its dword. */
typedef struct {
  UINT16    Offset;
  UINT8     PerSlot;
  UINT8     ValueSize;
} ZelkMatrixValue;
ZELK_STATIC_ASSERT (sizeof (ZelkMatrixValue) == 4, ZelkMatrixValueSize);

#define ZELK_MATRIX_ROW_OFFSET(Row) \
  ((UINT16)(ZELK_OFFSET_OF (SettingsRecord, Matrix.Rows) + sizeof (((SlotMatrix *)0)->Rows[0]) * (Row)))
#define ZELK_MATRIX_ROW_VALUE(Row)  { ZELK_MATRIX_ROW_OFFSET (Row), 1, 1 }
#define ZELK_MATRIX_DWORD_VALUE(Field, ValueSize) \
  { (UINT16)ZELK_OFFSET_OF (SettingsRecord, Matrix.Field), 0, ValueSize }

/* The initializer of a ZelkMatrixValue[ZELK_VALUE_ID_MATRIX_LAST + 1]. */
#define ZELK_MATRIX_VALUES \
  { ZELK_MATRIX_ROW_VALUE (0), ZELK_MATRIX_ROW_VALUE (1), ZELK_MATRIX_ROW_VALUE (2), \
    ZELK_MATRIX_ROW_VALUE (3), ZELK_MATRIX_ROW_VALUE (4), ZELK_MATRIX_ROW_VALUE (5), \
    ZELK_MATRIX_ROW_VALUE (6), ZELK_MATRIX_ROW_VALUE (8), ZELK_MATRIX_ROW_VALUE (7), \
    ZELK_MATRIX_ROW_VALUE (9), ZELK_MATRIX_ROW_VALUE (10), \
    ZELK_MATRIX_DWORD_VALUE (ValueId11, 4), ZELK_MATRIX_DWORD_VALUE (ValueId12, 4), \
    ZELK_MATRIX_DWORD_VALUE (ValueId13, 1) }

typedef struct {
  ZelkEntryPrefix    Prefix;
  UINT32             ListHeaderDword;
  UINT8              Records[4][12];  /* handed out by address, not interpreted */
} ListRecord;
#define ZELK_LIST_RECORD_GROUP           3
#define ZELK_LIST_RECORD_DATA_TYPE       0x02
#define LIST_RECORD_SIZE          ((UINT32)sizeof (((ListRecord *)0)->Records[0]))
#define LIST_RECORD_MAX_INDEX     3
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (ListRecord, ListHeaderDword) == 0x30, ListRecordListHeaderDword);
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (ListRecord, Records) == 0x34, ListRecordRecords);
ZELK_STATIC_ASSERT (sizeof (ListRecord) == 0x64, ListRecordSize);
ZELK_STATIC_ASSERT (LIST_RECORD_SIZE == 12, ListRecordRecordSize);

/* The tier table: from 0x30 an array of tier-1 records with no fixed count.
   The records nest without gaps. */
typedef struct {
  UINT8    Value;
  UINT8    Tier4Values[2];
} TierRecord3;
ZELK_STATIC_ASSERT (sizeof (TierRecord3) == 3, TierRecord3Size);

typedef struct {
  UINT8          Value;
  TierRecord3    Tier3[8];
} TierRecord2;
ZELK_STATIC_ASSERT (sizeof (TierRecord2) == 25, TierRecord2Size);

typedef struct {
  UINT8          Value;
  TierRecord2    Tier2[2];
} TierRecord1;
ZELK_STATIC_ASSERT (sizeof (TierRecord1) == 51, TierRecord1Size);

typedef struct {
  ZelkEntryPrefix    Prefix;
  /* TierRecord1 Tier1[n] follows. */
} TierTable;
#define ZELK_TIER_TABLE_GROUP            3
#define ZELK_TIER_TABLE_DATA_TYPE        0x03
ZELK_STATIC_ASSERT (sizeof (TierTable) == 0x30, TierTableSize);

/* Entry offsets of the four tier values, in unsigned 32-bit arithmetic. */
#define ZELK_TIER1_VALUE_OFFSET(T1) \
  ((UINT32)sizeof (TierTable) + (UINT32)sizeof (TierRecord1) * (UINT32)(T1))
#define ZELK_TIER2_VALUE_OFFSET(T1, T2) \
  (ZELK_TIER1_VALUE_OFFSET (T1) + (UINT32)ZELK_OFFSET_OF (TierRecord1, Tier2) \
   + (UINT32)sizeof (TierRecord2) * (UINT32)(T2))
#define ZELK_TIER3_VALUE_OFFSET(T1, T2, T3) \
  (ZELK_TIER2_VALUE_OFFSET (T1, T2) + (UINT32)ZELK_OFFSET_OF (TierRecord2, Tier3) \
   + (UINT32)sizeof (TierRecord3) * (UINT32)(T3))
#define ZELK_TIER4_VALUE_OFFSET(T1, T2, T3, T4) \
  (ZELK_TIER3_VALUE_OFFSET (T1, T2, T3) + (UINT32)ZELK_OFFSET_OF (TierRecord3, Tier4Values) \
   + (UINT32)(T4))
ZELK_STATIC_ASSERT (ZELK_TIER1_VALUE_OFFSET (3) == 0xC9, Tier1ValueOffset);
ZELK_STATIC_ASSERT (ZELK_TIER2_VALUE_OFFSET (1, 1) == 0x7D, Tier2ValueOffset);
ZELK_STATIC_ASSERT (ZELK_TIER3_VALUE_OFFSET (2, 1, 7) == 0xC6, Tier3ValueOffset);
ZELK_STATIC_ASSERT (ZELK_TIER4_VALUE_OFFSET (0, 0, 0, 0) == 0x33, Tier4ValueOffsetFirst);
ZELK_STATIC_ASSERT (ZELK_TIER4_VALUE_OFFSET (0, 1, 7, 1) == 0x62, Tier4ValueOffsetEndOfRecord0);
ZELK_STATIC_ASSERT (ZELK_TIER4_VALUE_OFFSET (1, 1, 7, 1) == 0x95, Tier4ValueOffset);

typedef struct {
  ZelkEntryPrefix    Prefix;
  UINT8              Unread0[0x66 - 0x30];
  UINT16             Group7Word;
} Group7Record;
#define ZELK_GROUP7_RECORD_GROUP         7
#define ZELK_GROUP7_RECORD_DATA_TYPE     0x03
ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (Group7Record, Group7Word) == 0x66, Group7RecordGroup7Word);
ZELK_STATIC_ASSERT (sizeof (Group7Record) == 0x68, Group7RecordSize);

#pragma pack(pop)

#endif
