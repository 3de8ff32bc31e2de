#include "library/base/BaseLib.h"

extern "C" VOID *CopyMem(VOID *Destination, CONST VOID *Source, UINTN Length) {
  UINT8 *To = static_cast<UINT8 *>(Destination);
  CONST UINT8 *From = static_cast<CONST UINT8 *>(Source);
  if (To == From || Length == 0) {
    return Destination;
  }
  // Copy downwards when the destination starts inside the source, so that no
  // source byte is overwritten before it is read.
  if (To > From && To - From < static_cast<decltype(To - From)>(Length)) {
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
