#include "pei/base/BaseLib.h"

// One byte at a time, in whichever direction never writes a source byte
// before it has been read: downwards when the destination starts inside the
// source (it lies less than Length bytes above it), upwards otherwise.
// Exactly the bytes of both ranges are touched; when the destination is the
// source, none: every byte is already in place, and memory that cannot be
// written is not written.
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
    for (UINTN Index = 0; Index < Length; ++Index) {
      To[Index] = From[Index];
    }
  }
  return Destination;
}
