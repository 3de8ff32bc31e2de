/*
 * Computes the checksum bit by bit, without a lookup table; empty input yields 0.
 */
#include "host/format/Crc32.h"

namespace zelkformat {

uint32_t crc32(std::span<const uint8_t> bytes) {
  uint32_t crc = 0xFFFFFFFF;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

}  // namespace zelkformat
