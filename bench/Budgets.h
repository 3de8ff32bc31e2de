// The budgets the build holds the module images to, in one place. The test
// "budgets" (zelk_bench --check-budgets) measures the real IA-32 and X64
// images and fails, naming the figure, when one is exceeded. Every figure is
// an exact count, the same on every run: bytes of the image file, bytes of
// stack, emulated instructions. None is a timing.
#pragma once

#include <cstdint>

namespace zelkbudget {

struct Budgets {
  const char* architecture;
  // Bytes of the image file.
  uint64_t imageFileBytes;
  // Bytes of the PEIM firmware file that holds the image's TE form, as
  // `zelk ffs` builds it (name ZelkLumPei, dependency expression TRUE): what a
  // platform's flash pays for the module.
  uint64_t teFirmwareFileBytes;
  // Deepest stack any member call uses, in bytes below its return address,
  // counting the fatal halts a search raises.
  uint32_t stackBytes;
  // Instructions per entry walked, per search, as a multiple of the floor's
  // (bench/floor/Floor.cpp, built for the same architecture) for the same
  // kind of entry.
  double entryWalkTimesFloor;
  // Instructions per HOB stepped over before the info HOB, per search, the
  // worst over the searching members: a HOB of another type, and a GUID
  // extension HOB of another name.
  double hobOtherTypeInstructions;
  double hobOtherNameInstructions;
  // Instructions of a CopyKeyedRecordData call that copies its record's
  // 1,024 bytes: one entry, one HOB before the info HOB, debug print on.
  uint64_t copyKeyedRecordDataInstructions;
  // Instructions per call with all 22 members called in turn on a block of
  // 256 entries that holds the entry of each, the dearer of debug print on
  // and off.
  double mixInstructionsPerCall;
};

// build/ZelkLumPei.efi: measured at 4,152 bytes, its TE firmware file at
// 3,886, 1,272 bytes of stack (a fatal halt raised by a search; the entry
// list of 256 pointers alone takes 1,024), 2.2 times the floor per entry,
// 15 and 31 instructions per HOB, 2,616 for the copy and 3,627.32 per call
// in the mix. The image's budget is its measured size rounded up to a
// multiple of 32; the others are the goals the code was brought to.
inline constexpr Budgets kIa32 = {"IA-32", 4160, 3900, 1280, 2.5, 16, 34, 2700, 3650};

// build/ZelkLumPeiX64.efi: the same sources with 8-byte pointers and slots,
// measured at 4,568 bytes, its TE firmware file at 4,286, 2,592 bytes of
// stack (a fatal halt; the list of 256 entry pointers alone takes 2,048),
// 2.4 times the X64 floor per entry, 15 and 31 instructions per HOB, 1,690
// for the copy and 3,796.18 per call in the mix. The image's budget is
// rounded up to a multiple of 32 as on IA-32, the others are its goals.
inline constexpr Budgets kX64 = {"X64", 4576, 4300, 2688, 2.5, 16, 34, 2700, 3900};

}  // namespace zelkbudget
