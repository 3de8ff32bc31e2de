#include "pei/base/BaseLib.h"

namespace {

// A word of the processor's width at any address, of any type: what the
// upward copy moves in one step.
#pragma pack(push, 1)
struct __attribute__((may_alias)) UnalignedWord {
  UINTN Value;
};
#pragma pack(pop)

}  // namespace

// Downwards one byte at a time when the destination starts inside the source
// (it lies less than Length bytes above it), so that no source byte is
// written before it has been read. Upwards otherwise, a word (4 bytes on
// IA-32, 8 on X64) at a time while a whole word is left, then byte by byte:
// each word is read whole before it is stored, and with the destination below
// the source a store reaches only bytes already read. Exactly the bytes of
// both ranges are touched; when the destination is the source, none: every
// byte is already in place, and memory that cannot be written is not written.
extern "C" VOID *CopyMem(VOID *Destination, CONST VOID *Source, UINTN Length) {
  UINT8 *To = static_cast<UINT8 *>(Destination);
  CONST UINT8 *From = static_cast<CONST UINT8 *>(Source);
  if (To == From) {
    return Destination;
  }
  if (reinterpret_cast<UINTN>(To) - reinterpret_cast<UINTN>(From) < Length) {
    while (Length != 0) {
      --Length;
      To[Length] = From[Length];
    }
  } else {
    UINTN Index = 0;
    for (; Length - Index >= sizeof(UINTN); Index += sizeof(UINTN)) {
      UINTN Word = reinterpret_cast<CONST UnalignedWord *>(From + Index)->Value;
      reinterpret_cast<UnalignedWord *>(To + Index)->Value = Word;
    }
    for (; Index < Length; ++Index) {
      To[Index] = From[Index];
    }
  }
  return Destination;
}
