#include "library/base/BaseLib.h"
#include "library/diag/Diag.h"
#include "library/zelk/ZelkLib.h"

namespace {

constexpr UINT32 ADDRESS_MAX = 0xFFFFFFFFu;
constexpr UINT32 SIZE_INVALID = 0xFFFFFFFFu;

UINT32 AddressOf(CONST VOID *Pointer) { return static_cast<UINT32>(reinterpret_cast<UINTN>(Pointer)); }

// Signature, then Size not 0, then Size not all ones: the order in which the
// header is judged. A Size that cannot hold the header or that would carry the
// block past the end of the address space is just as unusable.
bool HeaderIsValid(CONST ZelkHeader *Header, UINT32 Base) {
  return Header->Signature == ZELK_SIGNATURE && Header->Size != 0 && Header->Size != SIZE_INVALID &&
         Header->Size >= sizeof(ZelkHeader) && ADDRESS_MAX - Base >= Header->Size - 1;
}

enum class WalkEnd { Complete, Corrupt, ListFull };

// Walks the entries from OffsetOfFirstEntry to Size, collecting those of the
// group and data type. The header has been checked: Size holds at least the
// header and the block ends within the address space.
//
// Every entry is judged by the same rules: its header must lie inside the
// block, a match needs room in the list, a TypeSize of 0 is fatal, and the
// step must not carry the cursor past 4 GiB; an entry that reaches the end of
// the block ends the walk. While a step lands on an entry whose header fits
// inside the block (Room bytes of the block are left for that), none of the
// other rules can apply, so the inner loop tests only that, with one carry:
// Room + (0 - TypeSize) carries out exactly when 0 < TypeSize <= Room. Any
// other step is judged rule by rule below.
WalkEnd WalkEntries(CONST ZelkHeader *Header, UINT32 GroupId, UINT32 DataTypeId, ZelkTypeHeader **EntryList,
                    UINT32 *Matches) {
  CONST UINT8 *Block = reinterpret_cast<CONST UINT8 *>(Header);
  UINT32 Base = AddressOf(Header);
  UINT32 Size = Header->Size;
  UINT32 Offset = Header->OffsetOfFirstEntry;
  UINT32 Found = 0;
  *Matches = 0;
  if (ADDRESS_MAX - Base < Offset) {
    return WalkEnd::Corrupt;
  }
  while (Offset < Size) {
    if (Size - Offset < sizeof(ZelkTypeHeader)) {
      return WalkEnd::Corrupt;  // the entry's header reaches past the block
    }
    UINT32 Room = Size - static_cast<UINT32>(sizeof(ZelkTypeHeader)) - Offset;
    CONST UINT8 *Cursor = Block + Offset;
    ZelkTypeHeader *Entry;
    UINT32 TypeSize;
    for (;;) {
      Entry = reinterpret_cast<ZelkTypeHeader *>(const_cast<UINT8 *>(Cursor));
      if (Entry->GroupId == GroupId && Entry->DataTypeId == DataTypeId) {
        if (Found == ZELK_ENTRY_LIST_CAPACITY) {
          return WalkEnd::ListFull;
        }
        EntryList[Found++] = Entry;
        DebugTrace(TRACE_DEFAULT, "Type found @0x%x\n", AddressOf(Entry));
      }
      TypeSize = Entry->TypeSize;
      UINT32 Back = 0u - TypeSize;
      if (!__builtin_add_overflow(Room, Back, &Room)) {
        break;  // a TypeSize of 0, or a step past the last header that fits
      }
      Cursor += TypeSize;
    }
    Offset = static_cast<UINT32>(Cursor - Block);
    if (TypeSize == 0) {
      ReportFatalCode(FATAL_ZERO_SIZE_ENTRY);
      TypeSize = Entry->TypeSize;
      if (TypeSize == 0) {
        return WalkEnd::Corrupt;  // would stay on this entry for ever
      }
    }
    if (ADDRESS_MAX - (Base + Offset) < TypeSize - 1) {
      return WalkEnd::Corrupt;  // the cursor would leave the address space
    }
    if (TypeSize >= Size - Offset) {
      break;  // this entry ends at or past the end of the block: it is the last
    }
    Offset += TypeSize;
  }
  *Matches = Found;
  return WalkEnd::Complete;
}

}  // namespace

extern "C" EFI_STATUS WylKivGetZelkEntry(UINT32 GroupId, UINT32 DataTypeId, UINT32 *Count,
                                         ZelkTypeHeader **EntryList, CONST ZelkHeader **Block) {
  *Count = 0;
  EntryList[0] = nullptr;
  if (Block != nullptr) {
    *Block = nullptr;
  }
  DebugTrace(TRACE_DEFAULT, "WylKivGetZelkEntry %x %x\n", GroupId, DataTypeId);

  ZelkInfo *Info;
  EFI_STATUS Status = GetZelkInfo(&Info);
  if (EFI_ERROR(Status)) {
    DebugTrace(TRACE_DEFAULT, "ZELKLIB Info data uninitialized\n");
    return Status;
  }
  if (Info->Supported == 0) {
    DebugTrace(TRACE_DEFAULT, "Error detected in the ZELK DATA\n");
    return EFI_UNSUPPORTED;
  }
  DebugTrace(TRACE_DEFAULT, "ZelkInfoPtr %x Supported %x ZelkAddr %lx ZelkSize %x\n", AddressOf(Info),
             static_cast<UINT32>(Info->Supported), Info->ZelkAddr, Info->ZelkSize);
  DebugTrace(TRACE_DEFAULT, "WylKivGetZelkEntry %x %x\n", GroupId, DataTypeId);

  UINT32 Base = static_cast<UINT32>(Info->ZelkAddr);
  DebugTrace(TRACE_DEFAULT, "ZELK Addr %x\n", Base);
  CONST ZelkHeader *Header = reinterpret_cast<CONST ZelkHeader *>(static_cast<UINTN>(Base));
  if (!HeaderIsValid(Header, Base)) {
    DebugTrace(TRACE_DEFAULT, "ZELK data is invalid or not present\n");
    return EFI_NOT_FOUND;
  }
  if (Header->Version < ZELK_MIN_VERSION) {
    DebugTrace(TRACE_DEFAULT, "ZELK version is not supported\n");
    ReportFatalCode(FATAL_VERSION_UNSUPPORTED);
    return EFI_UNSUPPORTED;
  }

  UINT32 Matches;
  switch (WalkEntries(Header, GroupId, DataTypeId, EntryList, &Matches)) {
    case WalkEnd::Complete:
      break;
    case WalkEnd::Corrupt:
      EntryList[0] = nullptr;
      DebugTrace(TRACE_DEFAULT, "ZELK data is invalid or not present\n");
      return EFI_VOLUME_CORRUPTED;
    case WalkEnd::ListFull:
      EntryList[0] = nullptr;
      DebugTrace(TRACE_DEFAULT, "ZELK entry list full\n");
      return EFI_BUFFER_TOO_SMALL;
  }
  *Count = Matches;
  DebugTrace(TRACE_DEFAULT, "Total  %d entries found\n", Matches);
  if (Matches == 0) {
    DebugTrace(TRACE_DEFAULT, "ZelkEntry NOT found\n");
    return EFI_NOT_FOUND;
  }
  if (Block != nullptr) {
    *Block = Header;
  }
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS WylKivGetZelkEntryInstance(UINT32 GroupId, UINT32 DataTypeId, UINT32 InstanceId,
                                                 ZelkTypeHeader **Entry, UINT32 *EntrySpan) {
  *Entry = nullptr;
  if (EntrySpan != nullptr) {
    *EntrySpan = 0;
  }
  DebugTrace(TRACE_DEFAULT, "WylKivGetZelkEntryInstance %x %x %x\n", GroupId, DataTypeId, InstanceId);

  UINT32 Count = 0;
  ZelkTypeHeader *EntryList[ZELK_ENTRY_LIST_CAPACITY];
  CONST ZelkHeader *Block;
  EFI_STATUS Status = WylKivGetZelkEntry(GroupId, DataTypeId, &Count, EntryList, &Block);
  if (EFI_ERROR(Status) || Count == 0) {
    DebugTrace(TRACE_DEFAULT, "No entry found\n");
    return EFI_NOT_FOUND;
  }

  UINT32 Matches = 0;
  ZelkTypeHeader *Match = nullptr;
  for (UINT32 Index = 0; Index < Count; ++Index) {
    if (EntryList[Index]->InstanceId == InstanceId) {
      ++Matches;
      Match = EntryList[Index];
    }
  }
  if (Matches > 1) {
    ReportFatalCode(FATAL_DUPLICATE_INSTANCE);
    return EFI_UNSUPPORTED;
  }
  if (Matches == 0) {
    return EFI_NOT_FOUND;
  }
  DebugTrace(TRACE_DEFAULT, "Instance found @0x%x\n", AddressOf(Match));
  *Entry = Match;
  if (EntrySpan != nullptr) {
    // Only the last entry of the walk can reach past the block's end.
    UINT32 Left = Block->Size - (AddressOf(Match) - AddressOf(Block));
    *EntrySpan = Match->TypeSize < Left ? Match->TypeSize : Left;
  }
  return EFI_SUCCESS;
}
