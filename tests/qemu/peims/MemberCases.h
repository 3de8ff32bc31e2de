/* The calls the consumer PEIM makes through ZelkServicePpi, by member name,
   with their arguments, written once: the consumer expands the list into
   calls through ZELK_SERVICE_PPI, and the build's host program into the same
   calls in the emulated PEI phase, from which the expected answers come.

   CALL (Member, (Arguments)): in the arguments, ZELK_OUT (k) stands for the
   address of out buffer k; the includer defines it before expanding the
   list. What each parameter is (and so which out buffer receives an address)
   the host program takes from its member catalogue. Valid C99 and C++. */
#ifndef ZELK_QEMU_MEMBER_CASES_H_
#define ZELK_QEMU_MEMBER_CASES_H_

#define ZELK_QEMU_OUT_COUNT 3
#define ZELK_QEMU_OUT_BYTES 64
#define ZELK_QEMU_OUT_PRESET 0xA5

#define ZELK_QEMU_CALLS(CALL) \
  CALL (GetTundInstanceLum, (ZELK_OUT (0))) \
  CALL (GetTundRecoveryFlag, (ZELK_OUT (0))) \
  CALL (GetDimmCfgUpdatedFlag, (ZELK_OUT (0))) \
  CALL (GetTier1Value, (0, 2, ZELK_OUT (0))) \
  CALL (GetTier2Value, (0, 1, 1, ZELK_OUT (0))) \
  CALL (GetTier3Value, (0, 2, 1, 7, ZELK_OUT (0))) \
  CALL (GetTier4Value, (0, 1, 1, 7, 1, ZELK_OUT (0))) \
  CALL (GetSettingsByte, (0, 5, ZELK_OUT (0))) \
  CALL (GetBlockTrailerByte, (0, ZELK_OUT (0))) \
  CALL (GetBlockTrailerByte, (1, ZELK_OUT (0)))               /* no entry of instance 1 */ \
  CALL (GetBlock, (0, ZELK_OUT (0), ZELK_OUT (1))) \
  CALL (GetKeyedSetByte0, (0, ZELK_OUT (0))) \
  CALL (GetFixedValue, (0x1234, ZELK_OUT (0))) \
  CALL (GetKeyedSetByte1, (0, ZELK_OUT (0))) \
  CALL (GetKeyedRecord, (0, 2, ZELK_OUT (0), ZELK_OUT (1))) \
  CALL (GetKeyedRecord, (0, 9, ZELK_OUT (0), ZELK_OUT (1)))   /* position past the last */ \
  CALL (GetSettingsWord0, (0, ZELK_OUT (0))) \
  CALL (GetSettingsWord1, (0, ZELK_OUT (0))) \
  CALL (GetValueById, (0, 0, ZELK_OUT (0), ZELK_OUT (1)))     /* matrix row 0 */ \
  CALL (GetValueById, (0, 7, ZELK_OUT (0), ZELK_OUT (1)))     /* the crossed rows */ \
  CALL (GetValueById, (0, 11, ZELK_OUT (0), ZELK_OUT (1)))    /* a dword */ \
  CALL (GetValueById, (0, 13, ZELK_OUT (0), ZELK_OUT (1)))    /* all 32 bits, size 1 */ \
  CALL (GetValueById, (0, 20, ZELK_OUT (0), ZELK_OUT (1)))    /* the slot record set */ \
  CALL (GetValueById, (0, 36, ZELK_OUT (0), ZELK_OUT (1)))    /* an ID without a byte */ \
  CALL (GetValueById, (0, 40, ZELK_OUT (0), ZELK_OUT (1))) \
  CALL (GetValueById, (0, 44, ZELK_OUT (0), ZELK_OUT (1)))    /* past the last ID */ \
  CALL (GetListHeaderDword, (0, ZELK_OUT (0))) \
  CALL (GetListRecord, (0, 2, ZELK_OUT (0))) \
  CALL (GetGroup7Word, (0, ZELK_OUT (0))) \
  CALL (UnsupportedService, ()) \
  CALL (CopyKeyedRecordData, (0, 0x01, 0x02, 0x03, 0x20, ZELK_OUT (0))) \
  CALL (CopyKeyedRecordData, (0, 0x0A, 0x0B, 0x0C, 0x30, ZELK_OUT (0))) \
  CALL (CopyKeyedRecordData, (0, 0x09, 0x09, 0x09, 0x20, ZELK_OUT (0))) /* no record with these keys */

#define ZELK_QEMU_COUNT_CALL(Member, Arguments) +1
enum { ZELK_QEMU_CALL_COUNT = 0 ZELK_QEMU_CALLS (ZELK_QEMU_COUNT_CALL) };

#endif
