// Compiled, never linked: an accessor whose output is as wide as its field
// compiles; with ZELK_FETCH_MISMATCH, a 16-bit field fetched into a UINT8
// must be refused by the compiler.
#include "pei/module/Members.h"

EFI_STATUS EFIAPI MatchingWidths(UINT32 InstanceId, UINT16 *Word, UINT8 *Byte) {
  EFI_STATUS Status = ZELK_FETCH_FIELD(SettingsRecord, SettingsWord0, InstanceId, Word);
  if (Status == EFI_SUCCESS) {
    Status = ZELK_FETCH_FIELD(BlockRecord, TrailerByte, InstanceId, Byte);
  }
  return Status;
}

#ifdef ZELK_FETCH_MISMATCH
EFI_STATUS EFIAPI MismatchedWidths(UINT32 InstanceId, UINT8 *Value) {
  return ZELK_FETCH_FIELD(SettingsRecord, SettingsWord0, InstanceId, Value);
}
#endif
