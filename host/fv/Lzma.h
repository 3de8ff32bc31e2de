// LZMA streams as GUID-defined sections carry them: 5 bytes of properties
// (lc/lp/pb and the dictionary size), the exact uncompressed size as 8 bytes
// little-endian, then the raw LZMA data.
#pragma once

#include <cstdint>
#include <span>

#include "host/fv/Bytes.h"

namespace zelkfw {

inline constexpr uint32_t kLzmaHeaderSize = 13;
// Refuse to expand streams that claim more than this.
inline constexpr uint64_t kLzmaMaxExpanded = 256ull << 20;

struct LzmaProperties {
  uint8_t lc = 3, lp = 0, pb = 2;
  uint32_t dictionarySize = 1u << 23;
  uint8_t propertiesByte() const { return static_cast<uint8_t>((pb * 5 + lp) * 9 + lc); }
};

struct LzmaHeader {
  LzmaProperties properties;
  uint64_t uncompressedSize = 0;  // UINT64_MAX: unknown (not accepted here)
};

// Throws FormatError for a header that is short or has invalid properties.
LzmaHeader readLzmaHeader(View stream);
// Expands a whole stream; the header's size must be exact (not "unknown"),
// at most kLzmaMaxExpanded, and the data must yield exactly that many bytes.
// Throws FormatError.
Bytes lzmaDecompress(View stream);
// Compresses `data` with the given properties: the header carries the exact
// size, and the data has no end marker.
Bytes lzmaCompress(std::span<const uint8_t> data, const LzmaProperties& properties);

}  // namespace zelkfw
