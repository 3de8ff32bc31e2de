#include "pei/base/BaseLib.h"

namespace {

inline VOID WriteU32(VOID *Address, UINT32 Value) { static_cast<UnalignedU32 *>(Address)->Value = Value; }

}  // namespace

// Four bytes at a time, then the rest one by one. Each step reads its bytes
// before it writes any, and the steps go the way that never writes a source
// byte before it has been read: downwards when the destination starts inside
// the source, upwards otherwise. Exactly the bytes of both ranges are touched.
extern "C" VOID *CopyMem(VOID *Destination, CONST VOID *Source, UINTN Length) {
  UINT8 *To = static_cast<UINT8 *>(Destination);
  CONST UINT8 *From = static_cast<CONST UINT8 *>(Source);
  if (To == From || Length == 0) {
    return Destination;
  }
  if (To > From && To - From < static_cast<decltype(To - From)>(Length)) {
    while (Length >= 4) {
      Length -= 4;
      WriteU32(To + Length, ReadU32(From + Length));
    }
    while (Length != 0) {
      --Length;
      To[Length] = From[Length];
    }
  } else {
    UINTN Index = 0;
    for (; Length - Index >= 4; Index += 4) {
      WriteU32(To + Index, ReadU32(From + Index));
    }
    for (; Index < Length; ++Index) {
      To[Index] = From[Index];
    }
  }
  return Destination;
}
