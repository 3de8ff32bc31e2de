// The calls the consumer PEIM makes through ZelkServicePpi, by member
// position, with their arguments. The build's host program makes the same
// calls in the emulated PEI phase to derive the expected answers, so this
// table is the one place that says what is called.
#pragma once

#include "pei/pi/PiBase.h"

namespace zelkqemu {

constexpr unsigned kMaxArgs = 6;
constexpr unsigned kOutCount = 3;
constexpr unsigned kOutBytes = 64;
constexpr UINT8 kOutPreset = 0xA5;

// An argument with one of these values stands for the address of out buffer k.
constexpr UINT32 kOut0 = 0xFFFFFF00;
constexpr UINT32 kOut1 = 0xFFFFFF01;
constexpr UINT32 kOut2 = 0xFFFFFF02;
constexpr bool IsOut(UINT32 Arg) { return Arg >= kOut0 && Arg <= kOut2; }

struct MemberCase {
  UINT32 Member;
  UINT32 ArgCount;
  UINT32 Args[kMaxArgs];
  UINT32 PointerOuts;  // bit k: out buffer k receives an address (into the block)
};

inline constexpr MemberCase kMemberCases[] = {
    {0, 1, {kOut0}, 0},                         // GetTundInstanceLum
    {1, 1, {kOut0}, 0},                         // GetTundRecoveryFlag
    {2, 1, {kOut0}, 0},                         // GetDimmCfgUpdatedFlag
    {3, 3, {0, 2, kOut0}, 0},                   // GetTier1Value
    {4, 4, {0, 1, 1, kOut0}, 0},                // GetTier2Value
    {5, 5, {0, 2, 1, 7, kOut0}, 0},             // GetTier3Value
    {6, 6, {0, 1, 1, 7, 1, kOut0}, 0},          // GetTier4Value
    {7, 3, {0, 5, kOut0}, 0},                   // GetSettingsByte
    {8, 2, {0, kOut0}, 0},                      // GetBlockTrailerByte
    {8, 2, {1, kOut0}, 0},                      //   no entry of instance 1
    {9, 3, {0, kOut0, kOut1}, 1},               // GetBlock
    {10, 2, {0, kOut0}, 0},                     // GetKeyedSetByte0
    {11, 2, {0x1234, kOut0}, 0},                // GetFixedValue
    {12, 2, {0, kOut0}, 0},                     // GetKeyedSetByte1
    {13, 4, {0, 2, kOut0, kOut1}, 1},           // GetKeyedRecord
    {13, 4, {0, 9, kOut0, kOut1}, 1},           //   position past the last
    {14, 2, {0, kOut0}, 0},                     // GetSettingsWord0
    {15, 2, {0, kOut0}, 0},                     // GetSettingsWord1
    {16, 4, {0, 0, kOut0, kOut1}, 0},           // GetValueById: matrix row 0
    {16, 4, {0, 7, kOut0, kOut1}, 0},           //   the crossed rows
    {16, 4, {0, 11, kOut0, kOut1}, 0},          //   a dword
    {16, 4, {0, 13, kOut0, kOut1}, 0},          //   all 32 bits, size 1
    {16, 4, {0, 20, kOut0, kOut1}, 0},          //   the slot record set
    {16, 4, {0, 36, kOut0, kOut1}, 0},          //   an ID without a byte
    {16, 4, {0, 40, kOut0, kOut1}, 0},
    {16, 4, {0, 44, kOut0, kOut1}, 0},          //   past the last ID
    {17, 2, {0, kOut0}, 0},                     // GetListHeaderDword
    {18, 3, {0, 2, kOut0}, 1},                  // GetListRecord
    {19, 2, {0, kOut0}, 0},                     // GetGroup7Word
    {20, 0, {0}, 0},                            // UnsupportedService
    {21, 6, {0, 0x01, 0x02, 0x03, 0x20, kOut0}, 0},  // CopyKeyedRecordData
    {21, 6, {0, 0x0A, 0x0B, 0x0C, 0x30, kOut0}, 0},
    {21, 6, {0, 0x09, 0x09, 0x09, 0x20, kOut0}, 0},  //   no record with these keys
};

constexpr unsigned kMemberCaseCount = sizeof(kMemberCases) / sizeof(kMemberCases[0]);

}  // namespace zelkqemu
