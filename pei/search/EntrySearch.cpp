// The output block's header tests, the entry walk that collects the entries
// of one group and data type, and the instance search every member calls.
#include "pei/base/BaseLib.h"
#include "pei/diag/Diag.h"
#include "pei/diag/TraceTexts.h"
#include "pei/search/Address.h"
#include "pei/search/ZelkLib.h"

namespace {

constexpr UINT32 SIZE_INVALID = 0xFFFFFFFFu;
// The header's bytes the tests before the walk read: Signature, Version, Size.
constexpr UINT32 HEADER_JUDGED_BYTES = ZELK_OFFSET_OF(ZelkHeader, OffsetOfFirstEntry);
static_assert(HEADER_JUDGED_BYTES == 12);

// Signature, then Size not 0, then Size not all ones: the order in which the
// header is judged before its version. A block failing them is not there.
bool HeaderIsPresent(CONST ZelkHeader *Header) {
  return Header->Signature == ZELK_SIGNATURE && Header->Size != 0 && Header->Size != SIZE_INVALID;
}

// After the version: a Size too short for the header, or one that would carry
// the block past the end of the address space, leaves nothing that can be
// walked safely.
bool BlockFits(CONST ZelkHeader *Header, ZELK_ADDRESS Base) {
  return Header->Size >= sizeof(ZelkHeader) && FitsInAddressSpace(Base, Header->Size);
}

enum class WalkEnd { Complete, Corrupt, ListFull };

// Walks the entries from OffsetOfFirstEntry up to Size, one entry per step,
// collecting those of the group and data type into EntryList; *Found is set
// only when the walk is complete. An OffsetOfFirstEntry at or beyond Size
// leaves nothing to walk. Otherwise each entry is judged by these rules, in
// this order:
//   1. its header must lie wholly inside the block, or the walk is corrupt;
//   2. a match is stored and traced; with the list full the walk ends
//      (ListFull) instead;
//   3. a TypeSize of 0 is reported as fatal; when the report returns,
//      TypeSize is read again, and one still 0 ends the walk as corrupt (it
//      would keep the walk on this entry for ever);
//   4. an entry that reaches the end of the block is the last, unless it
//      would also reach past the end of the address space, which is corrupt;
//   5. the next entry begins TypeSize bytes further on.
// The header has been checked: the block holds at least the header and ends
// inside the address space, so a cursor inside the block never wraps, and
// only the last entry can reach past its end.
WalkEnd WalkEntries(CONST ZelkHeader *Header, UINT32 GroupId, UINT32 DataTypeId, ZelkTypeHeader **EntryList,
                    UINT32 *Found) {
  UINT32 Size = Header->Size;
  UINT32 Offset = Header->OffsetOfFirstEntry;
  UINT32 Matches = 0;
  if (Offset < Size) {
    ZELK_ADDRESS Cursor = AddressOf(Header) + Offset;
    UINT32 Left = Size - Offset;  // bytes of the block from the cursor on
    for (;;) {
      if (Left < sizeof(ZelkTypeHeader)) {
        return WalkEnd::Corrupt;
      }
      ZelkTypeHeader *Entry = ObjectAt<ZelkTypeHeader>(Cursor);
      if (Entry->GroupId == GroupId && Entry->DataTypeId == DataTypeId) {
        if (Matches == ZELK_ENTRY_LIST_CAPACITY) {
          return WalkEnd::ListFull;
        }
        EntryList[Matches++] = Entry;
        TraceDefault("Type found @0x%" ZELK_ADDRESS_DIRECTIVE "\n", Cursor);
      }
      UINT32 TypeSize = Entry->TypeSize;
      if (TypeSize == 0) {
        ReportFatalCode(FATAL_ZERO_SIZE_ENTRY);
        TypeSize = Entry->TypeSize;
        if (TypeSize == 0) {
          return WalkEnd::Corrupt;
        }
      }
      if (TypeSize >= Left) {
        if (!FitsInAddressSpace(Cursor, TypeSize)) {
          return WalkEnd::Corrupt;
        }
        break;
      }
      Cursor += TypeSize;
      Left -= TypeSize;
    }
  }
  *Found = Matches;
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
  ZELK_ADDRESS Base = static_cast<ZELK_ADDRESS>(Info->ZelkAddr);
  TraceDefault("ZELK Addr %" ZELK_ADDRESS_DIRECTIVE "\n", Base);
  // The tests up to the version read Signature, Version and Size: where they
  // would reach past the end of the address space, nothing is read.
  // OffsetOfFirstEntry is read only by the walk, once the block fits.
  CONST ZelkHeader *Header = ObjectAt<CONST ZelkHeader>(Base);
  if (!FitsInAddressSpace(Base, HEADER_JUDGED_BYTES) || !HeaderIsPresent(Header)) {
    TraceDefault(ZELK_TEXT_BLOCK_INVALID "\n");
    return EFI_NOT_FOUND;
  }
  if (Header->Version < ZELK_MIN_VERSION) {
    TraceDefault(ZELK_TEXT_VERSION_UNSUPPORTED "\n");
    ReportFatalCode(FATAL_VERSION_UNSUPPORTED);
    return EFI_UNSUPPORTED;
  }
  if (!BlockFits(Header, Base)) {
    TraceDefault(ZELK_TEXT_BLOCK_INVALID "\n");
    return EFI_NOT_FOUND;
  }

  UINT32 Matches;
  switch (WalkEntries(Header, GroupId, DataTypeId, EntryList, &Matches)) {
    case WalkEnd::Complete:
      break;
    case WalkEnd::Corrupt:
      EntryList[0] = nullptr;
      TraceDefault(ZELK_TEXT_BLOCK_INVALID "\n");
      return EFI_VOLUME_CORRUPTED;
    case WalkEnd::ListFull:
      EntryList[0] = nullptr;
      TraceDefault(ZELK_TEXT_ENTRY_LIST_FULL "\n");
      return EFI_BUFFER_TOO_SMALL;
  }
  *Count = Matches;
  TraceDefault("Total  %d entries found\n", Matches);
  if (Matches == 0) {
    TraceDefault(ZELK_TEXT_NO_ENTRY "\n");
    return EFI_NOT_FOUND;
  }
  if (Block != nullptr) {
    *Block = Header;
  }
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS WylKivGetZelkEntryInstance(UINT32 GroupId, UINT32 DataTypeId, UINT32 InstanceId,
                                                 ZelkEntryView *Found) {
  Found->Base = nullptr;
  Found->Span = 0;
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
  Found->Base = reinterpret_cast<CONST UINT8 *>(Match);
  // Only the last entry of the walk can reach past the block's end.
  UINT32 Left = Block->Size - static_cast<UINT32>(AddressOf(Match) - AddressOf(Block));
  Found->Span = Match->TypeSize < Left ? Match->TypeSize : Left;
  return EFI_SUCCESS;
}
