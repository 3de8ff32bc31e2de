#include "host/emulator/Convention.h"

#include <stdexcept>

namespace zelkemu {

bool Convention::directionFlagClear(Core& core, const std::string& callee) {
  if (!(core.flags() & kDirectionFlag)) return true;
  core.fail("direction flag set at the call of " + callee);
  return false;
}

uint64_t Convention::slotValue(const Arg& a, unsigned wordSize) {
  const unsigned width = a.width == 0 ? wordSize : a.width;
  if (width != 1 && width != 2 && width != 4 && width != 8) {
    throw std::invalid_argument("an argument of " + std::to_string(width) + " bytes");
  }
  // Width 8 gets its mask directly because shifting a 64-bit value by 64 is undefined. With width
  // 2, value 0x12345 and `upper` all ones, the slot becomes 0xFFFFFFFFFFFF2345.
  const uint64_t mask = width == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width)) - 1;
  if (a.width == 0 && (a.value & ~mask) != 0) {
    throw std::invalid_argument("pointer argument " + hex32(a.value) + " does not fit the image's " +
                                std::to_string(wordSize) + "-byte pointers");
  }
  return (a.value & mask) | (a.upper & ~mask);
}

}  // namespace zelkemu
