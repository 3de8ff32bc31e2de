// Addresses as the searches see them: numbers of the processor's address
// width, 32 bits on IA-32 and 64 on X64. The HOB walk and the entry walk both
// keep their cursors as such numbers, so that every bound is a plain
// unsigned comparison with ADDRESS_MAX, the last byte of the address space
// (4 GiB - 1 on IA-32, 2^64 - 1 on X64), and nothing wraps unnoticed.
#pragma once

#include "pei/pi/PiBase.h"

typedef UINTN ZELK_ADDRESS;

// The last byte of the address space.
constexpr ZELK_ADDRESS ADDRESS_MAX = ~static_cast<ZELK_ADDRESS>(0);

inline ZELK_ADDRESS AddressOf(CONST VOID *Pointer) { return reinterpret_cast<ZELK_ADDRESS>(Pointer); }

// The object of type T at Address.
template <typename T>
inline T *ObjectAt(ZELK_ADDRESS Address) {
  return reinterpret_cast<T *>(Address);
}

// Length bytes from Address lie wholly inside the address space (Length at
// least 1): below 4 GiB on IA-32, below 2^64 on X64.
inline bool FitsInAddressSpace(ZELK_ADDRESS Address, UINT32 Length) { return ADDRESS_MAX - Address >= Length - 1; }
