// Addresses as the searches see them: 32-bit numbers below 4 GiB. The HOB
// walk and the entry walk both keep their cursors as such numbers, so that
// every bound is a plain unsigned comparison with ADDRESS_MAX and nothing
// wraps unnoticed.
#pragma once

#include "pei/pi/PiBase.h"

// The last byte of the 32-bit address space.
constexpr UINT32 ADDRESS_MAX = 0xFFFFFFFFu;

inline UINT32 AddressOf(CONST VOID *Pointer) { return static_cast<UINT32>(reinterpret_cast<UINTN>(Pointer)); }

// The object of type T at Address.
template <typename T>
inline T *ObjectAt(UINT32 Address) {
  return reinterpret_cast<T *>(static_cast<UINTN>(Address));
}

// Length bytes from Address lie wholly below 4 GiB (Length at least 1).
inline bool FitsBelow4GiB(UINT32 Address, UINT32 Length) { return ADDRESS_MAX - Address >= Length - 1; }
