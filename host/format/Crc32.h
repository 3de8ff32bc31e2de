// The CRC-32 of the PI specification's tables and sections (the reflected
// polynomial 0xEDB88320, initial and final value all ones).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zelkformat {

uint32_t crc32(std::span<const uint8_t> bytes);

}  // namespace zelkformat
