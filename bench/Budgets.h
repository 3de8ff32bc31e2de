// The budgets the build holds the module image to, in one place. The test
// "budgets" (zelk_bench --check-budgets) measures the real image and fails,
// naming the figure, when one is exceeded. Every figure is an exact count,
// the same on every run: bytes of the image file, bytes of stack, emulated
// instructions. None is a timing.
#pragma once

#include <cstdint>

namespace zelkbudget {

// Bytes of build/ZelkLumPei.efi.
inline constexpr uint64_t kImageFileBytes = 5312;
// Deepest stack any member call uses, in bytes below its return address,
// counting the fatal halts a search raises.
inline constexpr uint32_t kStackBytes = 1280;
// Instructions per entry walked, per search, as a multiple of the floor's
// (bench/floor/Floor.cpp) for the same kind of entry.
inline constexpr double kEntryWalkTimesFloor = 2.5;

}  // namespace zelkbudget
