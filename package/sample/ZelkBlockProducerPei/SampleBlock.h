/* The sample output block, one entry of every type the members read, built
   with the structures of ZelkBlock.h: what the sample producer publishes.
   The project's QEMU tests publish the same block and run the module on
   its bytes in the emulator for the answers they expect. C99; the includer
   provides the UEFI base types. */
#ifndef ZELK_SAMPLE_BLOCK_H_
#define ZELK_SAMPLE_BLOCK_H_

#include "ZelkBlock.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The block's size in bytes. */
UINT32 ZelkSampleBlockSize (VOID);
/* Writes the whole block (ZelkSampleBlockSize () bytes) to Block. */
VOID ZelkBuildSampleBlock (UINT8 *Block);

#ifdef __cplusplus
}
#endif

#endif
