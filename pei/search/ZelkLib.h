// Finding the info record in the HOB list and entries in the output block.
// Nothing is cached: every call reads IDTR, asks for the HOB list and walks
// the list and the block again.
#pragma once

#include "pei/pi/PiHob.h"
#include "ZelkBlock.h"

// What the instance search hands out: the entry's address, and how many of
// its bytes a member may read: none at or beyond Span.
struct ZelkEntryView {
  CONST UINT8 *Base;
  UINT32 Span;
};

extern "C" {
// The first HOB of the list, or NULL when the GetHobList service fails.
VOID *LocateHobList(VOID);

// The first GUID extension HOB at or after HobStart, or NULL. The walk ends
// (NULL) at the end-of-list HOB, at a HOB whose HobLength is shorter than its
// own header, and where the next HOB would lie past the end of the address space.
EFI_HOB_GUID_TYPE *FindGuidExtensionHob(CONST VOID *HobStart);

// The first GUID extension HOB at or after HobStart named Guid, or NULL. A
// GUID extension HOB too short to hold its Name is stepped over unmatched; one
// that would reach past the end of the address space ends the walk.
EFI_HOB_GUID_TYPE *FindGuidHob(CONST EFI_GUID *Guid, CONST VOID *HobStart);

// *ZelkInfoPtr: the info record in the first HOB named ZelkInfoHobGuid.
// EFI_UNSUPPORTED with *ZelkInfoPtr NULL when there is no such HOB, when the
// first one is too short to hold the record, or when there is no HOB list.
EFI_STATUS GetZelkInfo(ZelkInfo **ZelkInfoPtr);

// Collects every entry of GroupId and DataTypeId into EntryList, which has
// room for ZELK_ENTRY_LIST_CAPACITY pointers, in block order. *Count is 0,
// EntryList[0] and *Block (when Block is not NULL) NULL on every failure.
// On success *Block is the block the entries lie in.
//   EFI_SUCCESS            at least one entry matched
//   EFI_NOT_FOUND          no match, or the header is invalid
//   EFI_UNSUPPORTED        no usable info record, Supported 0, or the version
//                          is too old and the fatal report returned
//   EFI_VOLUME_CORRUPTED   the walk met an entry it cannot follow safely
//   EFI_BUFFER_TOO_SMALL   more matches than the list holds
EFI_STATUS WylKivGetZelkEntry(UINT32 GroupId, UINT32 DataTypeId, UINT32 *Count, ZelkTypeHeader **EntryList,
                              CONST ZelkHeader **Block OPTIONAL);

// The one entry of GroupId, DataTypeId and InstanceId, in Found->Base, and in
// Found->Span how many bytes from the entry's start lie inside both the entry
// and the block. Both are NULL and 0 unless the result is EFI_SUCCESS.
//   EFI_SUCCESS      exactly one entry of the instance
//   EFI_NOT_FOUND    none, or the collecting search failed
//   EFI_UNSUPPORTED  more than one, after the fatal report returned
EFI_STATUS WylKivGetZelkEntryInstance(UINT32 GroupId, UINT32 DataTypeId, UINT32 InstanceId, ZelkEntryView *Found);
}

