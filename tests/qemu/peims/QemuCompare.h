/* How a consumer PEIM compares a call's out buffers with the answers the
   module gave in the emulated PEI phase (QemuData.h): shared by the test
   consumer the project builds and the platform test's consumer, which a
   platform build compiles. C99; the includer provides the UEFI base types. */
#ifndef ZELK_QEMU_COMPARE_H_
#define ZELK_QEMU_COMPARE_H_

#include "tests/qemu/peims/QemuData.h"

/* An address out buffer holds a whole pointer: 4 bytes on IA-32, 8 on X64
   (built from 32-bit halves: no 64-bit shift by a variable count). */
static inline UINT64 ZelkQemuReadPointer (CONST UINT8 *Bytes)
{
  UINT32 Low = Bytes[0] | (UINT32)Bytes[1] << 8 | (UINT32)Bytes[2] << 16 | (UINT32)Bytes[3] << 24;
  UINT32 High = 0;
  if (sizeof (VOID *) == 8) {
    High = Bytes[4] | (UINT32)Bytes[5] << 8 | (UINT32)Bytes[6] << 16 | (UINT32)Bytes[7] << 24;
  }
  return (UINT64)High << 32 | Low;
}

/* TRUE when Out holds what Expected says, the block lying at Block. */
static inline BOOLEAN ZelkQemuOutMatches (CONST UINT8 *Out, CONST ZELK_QEMU_EXPECTED_OUT *Expected, UINT64 Block)
{
  UINT32 From = 0;
  UINT32 i;
  if (Expected->Kind == ZELK_QEMU_OUT_BLOCK_ADDRESS) {
    if (ZelkQemuReadPointer (Out) != Block + Expected->BlockOffset) {
      return FALSE;
    }
    From = sizeof (VOID *);
  }
  for (i = From; i < ZELK_QEMU_OUT_BYTES; i++) {
    if (Out[i] != Expected->Bytes[i]) {
      return FALSE;
    }
  }
  return TRUE;
}

/* Every out buffer filled with the preset byte before a call, so that bytes
   the call leaves untouched are checked too. */
static inline VOID ZelkQemuPreset (UINT8 Outs[ZELK_QEMU_OUT_COUNT][ZELK_QEMU_OUT_BYTES])
{
  UINT32 k, i;
  for (k = 0; k < ZELK_QEMU_OUT_COUNT; k++) {
    for (i = 0; i < ZELK_QEMU_OUT_BYTES; i++) {
      Outs[k][i] = ZELK_QEMU_OUT_PRESET;
    }
  }
}

#endif
