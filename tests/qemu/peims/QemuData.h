/* What the build's host program derives for the consumer PEIM
   (ZelkQemuData.c in the build tree): for every call of MemberCases.h, in
   list order, what the module answered in the emulated PEI phase, which the
   consumer expects the real PEI phase to reproduce. C99. */
#ifndef ZELK_QEMU_DATA_H_
#define ZELK_QEMU_DATA_H_

#include "tests/qemu/peims/MemberCases.h"

#define ZELK_QEMU_OUT_AS_IS          0  /* the out buffer must hold Bytes exactly */
#define ZELK_QEMU_OUT_BLOCK_ADDRESS  1  /* its first 4 bytes hold the block's address + BlockOffset, the rest Bytes */

typedef struct {
  UINT32    Kind;
  UINT32    BlockOffset;
  UINT8     Bytes[ZELK_QEMU_OUT_BYTES];
} ZELK_QEMU_EXPECTED_OUT;

typedef struct {
  UINT64                    Status;  /* the module's EFI_STATUS: 32 bits on IA-32, 64 on X64 */
  ZELK_QEMU_EXPECTED_OUT    Outs[ZELK_QEMU_OUT_COUNT];
} ZELK_QEMU_EXPECTED;

extern CONST ZELK_QEMU_EXPECTED ZelkQemuExpected[ZELK_QEMU_CALL_COUNT];

#endif
