// The output block, its info record and the entry payloads that the members
// read. One packed struct per record, fixed-width fields; every offset a
// member reads is asserted here. Shared by the module, the emulator's fixture
// builders and the host tools.
#pragma once

#include "pi/PiBase.h"

#define ZELK_OFFSET_OF(Type, Field) __builtin_offsetof(Type, Field)

// {30B174F3-7712-4CCA-BD13-D0B8A8801997}: names the GUID HOB carrying ZelkInfo.
extern "C" inline constexpr EFI_GUID ZelkInfoHobGuid = {0x30B174F3, 0x7712, 0x4CCA,
                                             {0xBD, 0x13, 0xD0, 0xB8, 0xA8, 0x80, 0x19, 0x97}};

constexpr UINT32 ZELK_SIGNATURE = 0x4B4C455A;  // "ZELK" read little-endian
constexpr UINT32 ZELK_MIN_VERSION = 5;
constexpr UINT32 ZELK_ENTRY_LIST_CAPACITY = 256;

#pragma pack(push, 1)

// The info record at the start of the info HOB's data.
struct ZelkInfo {
  UINT8 Supported;  // 0: the block is not to be used
  UINT8 Reserved[3];
  UINT32 ZelkSize;  // as the producer records it; shown, never used as a bound
  UINT64 ZelkAddr;  // the low 32 bits are the block's address
};
static_assert(sizeof(ZelkInfo) == 16);
static_assert(ZELK_OFFSET_OF(ZelkInfo, Supported) == 0x00);
static_assert(ZELK_OFFSET_OF(ZelkInfo, ZelkSize) == 0x04);
static_assert(ZELK_OFFSET_OF(ZelkInfo, ZelkAddr) == 0x08);

struct ZelkHeader {
  UINT32 Signature;
  UINT32 Version;
  UINT32 Size;  // the whole block, header included
  UINT32 OffsetOfFirstEntry;
};
static_assert(sizeof(ZelkHeader) == 16);
static_assert(ZELK_OFFSET_OF(ZelkHeader, Signature) == 0x00);
static_assert(ZELK_OFFSET_OF(ZelkHeader, Version) == 0x04);
static_assert(ZELK_OFFSET_OF(ZelkHeader, Size) == 0x08);
static_assert(ZELK_OFFSET_OF(ZelkHeader, OffsetOfFirstEntry) == 0x0C);

struct ZelkTypeHeader {
  UINT32 GroupId;
  UINT32 DataTypeId;
  UINT32 InstanceId;
  UINT32 TypeSize;  // the whole entry, this header included
};
static_assert(sizeof(ZelkTypeHeader) == 16);
static_assert(ZELK_OFFSET_OF(ZelkTypeHeader, GroupId) == 0x00);
static_assert(ZELK_OFFSET_OF(ZelkTypeHeader, DataTypeId) == 0x04);
static_assert(ZELK_OFFSET_OF(ZelkTypeHeader, InstanceId) == 0x08);
static_assert(ZELK_OFFSET_OF(ZelkTypeHeader, TypeSize) == 0x0C);

// Every entry: the type header, 32 bytes the module does not interpret, then
// the payload at 0x30. All offsets below count from the start of the entry.
struct ZelkEntryPrefix {
  ZelkTypeHeader Header;
  UINT8 Uninterpreted[0x20];
};
constexpr UINT32 ZELK_PAYLOAD_OFFSET = 0x30;
static_assert(sizeof(ZelkEntryPrefix) == ZELK_PAYLOAD_OFFSET);

// Group 1, data type 0x10.
struct GeneralRecord {
  ZelkEntryPrefix Prefix;
  UINT8 ZelkTundInstance;
  UINT8 Unread0[0xF4 - 0x31];
  UINT8 DimmCfgUpdatedFlag;
  UINT8 ZelkTundRecoveryFlag;
  static constexpr UINT32 GroupId = 1, DataTypeId = 0x10;
};
static_assert(ZELK_OFFSET_OF(GeneralRecord, ZelkTundInstance) == 0x30);
static_assert(ZELK_OFFSET_OF(GeneralRecord, DimmCfgUpdatedFlag) == 0xF4);
static_assert(ZELK_OFFSET_OF(GeneralRecord, ZelkTundRecoveryFlag) == 0xF5);
static_assert(sizeof(GeneralRecord) == 0xF6);

// The slot matrix inside SettingsRecord: eleven rows of four one-byte slots,
// then three dwords. Rows 7 and 8 are answered crossed, and so are the
// dwords of IDs 11 and 12.
struct SlotMatrix {
  UINT8 Rows[11][4];
  UINT32 ValueId12;
  UINT32 ValueId11;
  UINT32 ValueId13;
};
static_assert(sizeof(SlotMatrix) == 0x38);
static_assert(ZELK_OFFSET_OF(SlotMatrix, ValueId12) == 0x2C);
static_assert(ZELK_OFFSET_OF(SlotMatrix, ValueId11) == 0x30);
static_assert(ZELK_OFFSET_OF(SlotMatrix, ValueId13) == 0x34);

// Group 1, data type 0x02. The settings byte array has no fixed length; the
// matrix sits at a fixed offset.
struct SettingsRecord {
  ZelkEntryPrefix Prefix;
  UINT8 Unread0[4];
  UINT16 SettingsWord0;
  UINT16 SettingsWord1;
  UINT8 SettingsBytes[0x24C - 0x38];  // element Index at 0x38 + Index
  SlotMatrix Matrix;
  static constexpr UINT32 GroupId = 1, DataTypeId = 0x02;
};
static_assert(ZELK_OFFSET_OF(SettingsRecord, SettingsWord0) == 0x34);
static_assert(ZELK_OFFSET_OF(SettingsRecord, SettingsWord1) == 0x36);
static_assert(ZELK_OFFSET_OF(SettingsRecord, SettingsBytes) == 0x38);
static_assert(ZELK_OFFSET_OF(SettingsRecord, Matrix) == 0x24C);
static_assert(ZELK_OFFSET_OF(SettingsRecord, Matrix.ValueId12) == 0x278);
static_assert(ZELK_OFFSET_OF(SettingsRecord, Matrix.ValueId11) == 0x27C);
static_assert(ZELK_OFFSET_OF(SettingsRecord, Matrix.ValueId13) == 0x280);
static_assert(sizeof(SettingsRecord) == 0x284);

// Group 1, data type 0x0F.
struct BlockRecord {
  ZelkEntryPrefix Prefix;
  UINT8 Block[0x80];
  UINT8 TrailerByte;
  static constexpr UINT32 GroupId = 1, DataTypeId = 0x0F;
};
static_assert(ZELK_OFFSET_OF(BlockRecord, Block) == 0x30);
static_assert(ZELK_OFFSET_OF(BlockRecord, TrailerByte) == 0xB0);
static_assert(sizeof(BlockRecord) == 0xB1);
constexpr UINT32 BLOCK_RECORD_BLOCK_SIZE = 0x80;

// One record of KeyedRecordSet.
struct KeyedRecord {
  UINT8 Uninterpreted0;
  UINT8 Present;
  UINT8 Uninterpreted1[6];
  UINT8 Key0;
  UINT8 Key1;
  UINT8 Key2;
  UINT8 Uninterpreted2;
  UINT8 Data[0x400];
};
static_assert(ZELK_OFFSET_OF(KeyedRecord, Present) == 1);
static_assert(ZELK_OFFSET_OF(KeyedRecord, Key0) == 8);
static_assert(ZELK_OFFSET_OF(KeyedRecord, Key1) == 9);
static_assert(ZELK_OFFSET_OF(KeyedRecord, Key2) == 10);
static_assert(ZELK_OFFSET_OF(KeyedRecord, Data) == 0x0C);
static_assert(sizeof(KeyedRecord) == 0x40C);

constexpr UINT32 KEYED_RECORDS_OFFSET = 0x34;
constexpr UINT32 KEYED_RECORD_SIZE = 0x40C;
constexpr UINT32 KEYED_RECORD_DATA_SIZE = 0x400;
constexpr UINT32 KEYED_RECORD_MAX_INDEX = 8;  // GetKeyedRecord answers positions 0 to 8

// Group 1, data type 0x11: two set bytes, then KeyedRecord i at
// 0x34 + i × 0x40C for as many whole records as TypeSize holds.
struct KeyedRecordSet {
  ZelkEntryPrefix Prefix;
  UINT8 SetByte0;
  UINT8 SetByte1;
  UINT8 Unread0[2];
  // KeyedRecord Records[n] follows.
  static constexpr UINT32 GroupId = 1, DataTypeId = 0x11;
};
static_assert(ZELK_OFFSET_OF(KeyedRecordSet, SetByte0) == 0x30);
static_assert(ZELK_OFFSET_OF(KeyedRecordSet, SetByte1) == 0x31);
static_assert(sizeof(KeyedRecordSet) == KEYED_RECORDS_OFFSET);
static_assert(KEYED_RECORDS_OFFSET + 9 * KEYED_RECORD_SIZE == 0x24A0);

// One slot of SlotRecordSet: a presence byte, the values of IDs 14 to 35,
// then those of IDs 38 to 43.
struct SlotRecord {
  UINT8 Present;
  UINT8 ValuesId14To35[22];
  UINT8 ValuesId38To43[6];
};
static_assert(sizeof(SlotRecord) == 29);
static_assert(ZELK_OFFSET_OF(SlotRecord, ValuesId14To35) == 1);
static_assert(ZELK_OFFSET_OF(SlotRecord, ValuesId38To43) == 23);

// Group 1, data type 0x19.
struct SlotRecordSet {
  ZelkEntryPrefix Prefix;
  SlotRecord Slots[4];
  static constexpr UINT32 GroupId = 1, DataTypeId = 0x19;
};
static_assert(ZELK_OFFSET_OF(SlotRecordSet, Slots) == 0x30);
static_assert(sizeof(SlotRecordSet) == 0xA4);

// Group 3, data type 0x02.
struct ListRecord {
  ZelkEntryPrefix Prefix;
  UINT32 ListHeaderDword;
  UINT8 Records[4][12];  // handed out by address, not interpreted
  static constexpr UINT32 GroupId = 3, DataTypeId = 0x02;
};
static_assert(ZELK_OFFSET_OF(ListRecord, ListHeaderDword) == 0x30);
static_assert(ZELK_OFFSET_OF(ListRecord, Records) == 0x34);
static_assert(sizeof(ListRecord) == 0x64);
constexpr UINT32 LIST_RECORD_SIZE = 12;
constexpr UINT32 LIST_RECORD_MAX_INDEX = 3;

// Group 3, data type 0x03: from 0x30 an array of tier-1 records with no fixed
// count. The records nest without gaps.
struct TierRecord3 {
  UINT8 Value;
  UINT8 Tier4Values[2];
};
struct TierRecord2 {
  UINT8 Value;
  TierRecord3 Tier3[8];
};
struct TierRecord1 {
  UINT8 Value;
  TierRecord2 Tier2[2];
};
static_assert(sizeof(TierRecord3) == 3);
static_assert(sizeof(TierRecord2) == 25);
static_assert(sizeof(TierRecord1) == 51);
struct TierTable {
  ZelkEntryPrefix Prefix;
  // TierRecord1 Tier1[n] follows.
  static constexpr UINT32 GroupId = 3, DataTypeId = 0x03;
};
static_assert(sizeof(TierTable) == 0x30);

// Entry offsets of the four tier values, in unsigned 32-bit arithmetic.
constexpr UINT32 TierValue1Offset(UINT32 T1) { return 0x30 + 51 * T1; }
constexpr UINT32 TierValue2Offset(UINT32 T1, UINT32 T2) { return 0x31 + 51 * T1 + 25 * T2; }
constexpr UINT32 TierValue3Offset(UINT32 T1, UINT32 T2, UINT32 T3) { return 0x32 + 51 * T1 + 25 * T2 + 3 * T3; }
constexpr UINT32 TierValue4Offset(UINT32 T1, UINT32 T2, UINT32 T3, UINT32 T4) {
  return 0x33 + 51 * T1 + 25 * T2 + 3 * T3 + T4;
}
static_assert(TierValue1Offset(3) == 0xC9);
static_assert(TierValue2Offset(1, 1) == 0x7D);
static_assert(TierValue3Offset(2, 1, 7) == 0xC6);
static_assert(TierValue4Offset(0, 1, 7, 1) == 0x62);
static_assert(TierValue4Offset(1, 1, 7, 1) == 0x95);

// Group 7, data type 0x03.
struct Group7Record {
  ZelkEntryPrefix Prefix;
  UINT8 Unread0[0x66 - 0x30];
  UINT16 Group7Word;
  static constexpr UINT32 GroupId = 7, DataTypeId = 0x03;
};
static_assert(ZELK_OFFSET_OF(Group7Record, Group7Word) == 0x66);
static_assert(sizeof(Group7Record) == 0x68);

#pragma pack(pop)
