#include "pei/base/BaseLib.h"
#include "pei/diag/Diag.h"
#include "pei/search/ZelkLib.h"

namespace {

constexpr UINT32 SIZE_INVALID = 0xFFFFFFFFu;

// Signature, then Size not 0, then Size not all ones: the order in which the
// header is judged. A Size that cannot hold the header or that would carry the
// block past the end of the address space is just as unusable.
bool HeaderIsValid(CONST ZelkHeader *Header, UINTN Base) {
  return Header->Signature == ZELK_SIGNATURE && Header->Size != 0 && Header->Size != SIZE_INVALID &&
         Header->Size >= sizeof(ZelkHeader) && ADDRESS_MAX - Base >= Header->Size - 1;
}

enum class WalkEnd { Complete, Corrupt, ListFull };

ZelkTypeHeader *EntryAt(UINTN Address) { return reinterpret_cast<ZelkTypeHeader *>(Address); }

// The matches collected so far. Kept in memory and filled out of line, so that
// the walk's registers stay with the walk.
struct Collection {
  ZelkTypeHeader **EntryList;
  UINT32 Found;
};

// Stores a match and traces it; FALSE when the list is already full. The
// entry collected last is not collected again: the walk comes back to an
// entry only when its TypeSize is 0, before it reports that.
__attribute__((noinline)) bool Collect(Collection *Matches, ZelkTypeHeader *Entry) {
  if (Matches->Found != 0 && Matches->EntryList[Matches->Found - 1] == Entry) {
    return true;
  }
  if (Matches->Found == ZELK_ENTRY_LIST_CAPACITY) {
    return false;
  }
  Matches->EntryList[Matches->Found++] = Entry;
  TraceDefault("Type found @0x%" ZELK_ADDRESS_DIRECTIVE "\n", AddressOf(Entry));
  return true;
}

// Hides a value from the optimizer, so that it stays in the register it is in
// (no code is emitted for it).
#define ZELK_OPAQUE(...) __asm__("" : __VA_ARGS__)

// Walks the entries from OffsetOfFirstEntry to Size, collecting those of the
// group and data type. The header has been checked: Size holds at least the
// header and the block ends within the address space, so a cursor that stays
// inside the block cannot wrap.
//
// Every entry is judged by the same rules: its header must lie inside the
// block, a match needs room in the list, a TypeSize of 0 is fatal, a step
// must not carry the cursor past the end of the address space, and an entry that reaches the end of
// the block is the last. While each step lands on an entry whose header fits
// inside the block, none of the other rules can apply, so the inner loop tests
// only that. Room is the number of bytes the cursor may still move with a
// whole header after it.
//
// The inner loop takes entries in pairs. The first step only tests that
// TypeSize <= Room (one borrow): a TypeSize of 0 passes and leaves the cursor
// on the same entry. The second step tests 0 < TypeSize <= Room with one
// carry, Room + (0 - TypeSize) carrying out exactly then; it thus finds a
// TypeSize of 0 left by the first step, on the same entry, whose match
// Collect does not take twice. Any step that fails its test is undone and
// judged rule by rule after the loop.
__attribute__((noinline)) WalkEnd WalkEntries(CONST ZelkHeader *Header, UINT32 GroupId, UINT32 DataTypeId,
                                              ZelkTypeHeader **EntryList, UINT32 *Matches) {
  UINT32 Size = Header->Size;
  UINT32 Offset = Header->OffsetOfFirstEntry;
  Collection Collected = {EntryList, 0};
  *Matches = 0;
  ZELK_OPAQUE("+r"(GroupId), "+r"(DataTypeId));
  if (ADDRESS_MAX - AddressOf(Header) < Offset) {
    return WalkEnd::Corrupt;
  }
  if (Offset < Size) {
    UINTN Cursor = AddressOf(Header) + Offset;
    UINT32 Left = Size - Offset;  // bytes of the block from the cursor on, at least 1
    for (;;) {
      if (Left < sizeof(ZelkTypeHeader)) {
        return WalkEnd::Corrupt;  // the entry's header reaches past the block
      }
      UINT32 Room = Left - static_cast<UINT32>(sizeof(ZelkTypeHeader));
      UINT32 TypeSize;
      for (;;) {
        ZelkTypeHeader *Entry = EntryAt(Cursor);
        if (Entry->GroupId == GroupId && Entry->DataTypeId == DataTypeId && !Collect(&Collected, Entry)) {
          return WalkEnd::ListFull;
        }
        TypeSize = Entry->TypeSize;
        if (__builtin_sub_overflow(Room, TypeSize, &Room)) {
          Left = Room + TypeSize + static_cast<UINT32>(sizeof(ZelkTypeHeader));  // as before the step
          ZELK_OPAQUE("+r"(Left), "+r"(TypeSize));
          break;
        }
        Cursor += TypeSize;
        ZELK_OPAQUE("+r"(Cursor));

        Entry = EntryAt(Cursor);
        if (Entry->GroupId == GroupId && Entry->DataTypeId == DataTypeId && !Collect(&Collected, Entry)) {
          return WalkEnd::ListFull;
        }
        // Back is 0 - TypeSize at the width of an address, so that Cursor - Back
        // is Cursor + TypeSize; its low 32 bits make the carry test.
        UINTN Back = 0u - static_cast<UINTN>(Entry->TypeSize);
        ZELK_OPAQUE("+r"(Back));
        Cursor -= Back;
        ZELK_OPAQUE("+r"(Cursor));
        if (!__builtin_add_overflow(Room, static_cast<UINT32>(Back), &Room)) {
          Cursor += Back;
          TypeSize = 0u - static_cast<UINT32>(Back);
          Left = Room - static_cast<UINT32>(Back) + static_cast<UINT32>(sizeof(ZelkTypeHeader));  // as before the step
          ZELK_OPAQUE("+r"(Left), "+r"(TypeSize));
          break;
        }
      }
      if (TypeSize == 0) {
        ReportFatalCode(FATAL_ZERO_SIZE_ENTRY);
        TypeSize = EntryAt(Cursor)->TypeSize;
        if (TypeSize == 0) {
          return WalkEnd::Corrupt;  // would stay on this entry for ever
        }
      }
      if (ADDRESS_MAX - Cursor < TypeSize - 1) {
        return WalkEnd::Corrupt;  // the cursor would leave the address space
      }
      if (TypeSize >= Left) {
        break;  // this entry ends at or past the end of the block: it is the last
      }
      Left -= TypeSize;
      Cursor += TypeSize;
    }
  }
  *Matches = Collected.Found;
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
  TraceDefault("WylKivGetZelkEntry %x %x\n", GroupId, DataTypeId);

  ZelkInfo *Info;
  EFI_STATUS Status = GetZelkInfo(&Info);
  if (EFI_ERROR(Status)) {
    TraceDefault("ZELKLIB Info data uninitialized\n");
    return Status;
  }
  if (Info->Supported == 0) {
    TraceDefault("Error detected in the ZELK DATA\n");
    return EFI_UNSUPPORTED;
  }
  TraceDefault("ZelkInfoPtr %" ZELK_ADDRESS_DIRECTIVE " Supported %x ZelkAddr %lx ZelkSize %x\n", AddressOf(Info),
               static_cast<UINT32>(Info->Supported), Info->ZelkAddr, Info->ZelkSize);
  TraceDefault("WylKivGetZelkEntry %x %x\n", GroupId, DataTypeId);

  // The address as the processor can form it: on IA-32 the low 32 bits of
  // ZelkAddr, on X64 all of it.
  UINTN Base = static_cast<UINTN>(Info->ZelkAddr);
  TraceDefault("ZELK Addr %" ZELK_ADDRESS_DIRECTIVE "\n", Base);
  CONST ZelkHeader *Header = reinterpret_cast<CONST ZelkHeader *>(Base);
  if (!HeaderIsValid(Header, Base)) {
    TraceDefault("ZELK data is invalid or not present\n");
    return EFI_NOT_FOUND;
  }
  if (Header->Version < ZELK_MIN_VERSION) {
    TraceDefault("ZELK version is not supported\n");
    ReportFatalCode(FATAL_VERSION_UNSUPPORTED);
    return EFI_UNSUPPORTED;
  }

  UINT32 Matches;
  switch (WalkEntries(Header, GroupId, DataTypeId, EntryList, &Matches)) {
    case WalkEnd::Complete:
      break;
    case WalkEnd::Corrupt:
      EntryList[0] = nullptr;
      TraceDefault("ZELK data is invalid or not present\n");
      return EFI_VOLUME_CORRUPTED;
    case WalkEnd::ListFull:
      EntryList[0] = nullptr;
      TraceDefault("ZELK entry list full\n");
      return EFI_BUFFER_TOO_SMALL;
  }
  *Count = Matches;
  TraceDefault("Total  %d entries found\n", Matches);
  if (Matches == 0) {
    TraceDefault("ZelkEntry NOT found\n");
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
  TraceDefault("WylKivGetZelkEntryInstance %x %x %x\n", GroupId, DataTypeId, InstanceId);

  UINT32 Count = 0;
  ZelkTypeHeader *EntryList[ZELK_ENTRY_LIST_CAPACITY];
  CONST ZelkHeader *Block;
  EFI_STATUS Status = WylKivGetZelkEntry(GroupId, DataTypeId, &Count, EntryList, &Block);
  if (EFI_ERROR(Status) || Count == 0) {
    TraceDefault("No entry found\n");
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
  TraceDefault("Instance found @0x%" ZELK_ADDRESS_DIRECTIVE "\n", AddressOf(Match));
  *Entry = Match;
  if (EntrySpan != nullptr) {
    // Only the last entry of the walk can reach past the block's end.
    UINT32 Left = Block->Size - static_cast<UINT32>(AddressOf(Match) - AddressOf(Block));
    *EntrySpan = Match->TypeSize < Left ? Match->TypeSize : Left;
  }
  return EFI_SUCCESS;
}
