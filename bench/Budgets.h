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
};

// build/ZelkLumPei.efi: measured at 4,500 bytes, its TE firmware file at
// 4,234, 1,264 bytes of stack (a fatal halt raised by a search; the entry
// list of 256 pointers alone takes 1,024) and 2.2 times the floor. The
// firmware file's budget is the goal the layout and the code were shrunk
// to; the image's is the measured size rounded up to a multiple of 32. The
// flag getters' order of steps (the output cleared before the first
// message, the flag traced from the block before it is stored) and a
// CopyMem that touches nothing when the destination is the source took the
// image from 4,476 bytes to 4,500.
inline constexpr Budgets kIa32 = {"IA-32", 4512, 4352, 1280, 2.5};

// build/ZelkLumPeiX64.efi: the same sources with 8-byte pointers and slots,
// measured at 4,880 bytes, its TE firmware file at 4,598, 2,656 bytes of
// stack (a fatal halt; the list of 256 entry pointers alone takes 2,048) and
// 2.4 times the X64 floor. The firmware file's budget is its goal, the
// image's rounded up to a multiple of 32 as on IA-32 (the same changes took
// it from 4,856 bytes to 4,880).
inline constexpr Budgets kX64 = {"X64", 4896, 4608, 2688, 2.5};

}  // namespace zelkbudget
