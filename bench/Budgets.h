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
  // Deepest stack any member call uses, in bytes below its return address,
  // counting the fatal halts a search raises.
  uint32_t stackBytes;
  // Instructions per entry walked, per search, as a multiple of the floor's
  // (bench/floor/Floor.cpp, built for the same architecture) for the same
  // kind of entry.
  double entryWalkTimesFloor;
};

// build/ZelkLumPei.efi.
inline constexpr Budgets kIa32 = {"IA-32", 5312, 1280, 2.5};

// build/ZelkLumPeiX64.efi: the same sources with 8-byte pointers and slots,
// measured at 5,408 bytes, 2,640 bytes of stack (a fatal halt; the instance
// search's list of 256 entry pointers alone takes 2,048) and 2.4 times the
// X64 floor. The margins are the IA-32 ones: 160 bytes of file (five steps
// of the 32-byte file alignment), the stack rounded up to the next multiple
// of 64 bytes, the same 2.5 times the floor.
inline constexpr Budgets kX64 = {"X64", 5568, 2688, 2.5};

}  // namespace zelkbudget
