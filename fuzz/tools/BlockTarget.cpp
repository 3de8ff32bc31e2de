// zelk_fuzz_block: the block analysis of zelk inspect on any dump.
//
// Input: bytes 0-3 the block's guest address (little-endian), then the dump.
// Every input is analysed and both reports are written; Check.cpp lists what
// each analysis must hold.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/tools/Check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return -1;
  uint32_t base = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                  static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
  zelkfuzz::analyzeAndCheck(std::span<const uint8_t>(data + 4, size - 4), base);
  return 0;
}
