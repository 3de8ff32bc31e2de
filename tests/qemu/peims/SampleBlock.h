/* The sample output block, one entry of every type the members read, built
   with the structures of ZelkBlock.h. The producer PEIM publishes it; the
   build's host program runs the module on the same bytes. C99. */
#ifndef ZELK_QEMU_SAMPLE_BLOCK_H_
#define ZELK_QEMU_SAMPLE_BLOCK_H_

#include "ZelkBlock.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The block's size in bytes. */
UINT32 ZelkQemuSampleBlockSize (VOID);
/* Writes the whole block (ZelkQemuSampleBlockSize () bytes) to Block. */
VOID ZelkQemuBuildSampleBlock (UINT8 *Block);

#ifdef __cplusplus
}
#endif

#endif
