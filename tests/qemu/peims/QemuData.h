// The data that the build's host program derives for the test PEIMs
// (ZelkQemuData.cpp in the build tree): the sample output block that the
// producer publishes, and for every call of MemberCases.h what the module
// answered in the emulated PEI phase, which the consumer expects the real
// PEI phase to reproduce.
#pragma once

#include "tests/qemu/peims/MemberCases.h"

namespace zelkqemu {

enum : UINT32 {
  kOutBytesAsIs = 0,     // the out buffer must hold `Bytes` exactly
  kOutBlockAddress = 1,  // the first 4 bytes hold the block's address + BlockOffset, the rest `Bytes`
};

struct ExpectedOut {
  UINT32 Kind;
  UINT32 BlockOffset;
  UINT8 Bytes[kOutBytes];
};

struct ExpectedResult {
  EFI_STATUS Status;
  ExpectedOut Outs[kOutCount];
};

}  // namespace zelkqemu

extern "C" {
extern const UINT8 ZelkQemuSampleBlock[];
extern const UINT32 ZelkQemuSampleBlockSize;
extern const zelkqemu::ExpectedResult ZelkQemuExpected[];
}
