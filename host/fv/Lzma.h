// LZMA streams as GUID-defined sections carry them: 5 bytes of properties
// (lc/lp/pb and the dictionary size), the exact uncompressed size as 8 bytes
// little-endian, then the raw LZMA data.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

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

// Why no LZMA decoder takes the properties (lc, lp or pb above 4, or lc + lp
// above 4), or nullopt.
std::optional<std::string> lzmaPropertiesFault(const LzmaProperties& properties);
// Throws FormatError with lzmaPropertiesFault's reason.
void checkLzmaProperties(const LzmaProperties& properties);
// Faults for a header that is short or has invalid properties.
Read<LzmaHeader> parseLzmaHeader(View stream);
LzmaHeader readLzmaHeader(View stream);  // throws FormatError with the fault
// The smallest dictionary of the sizes encoders use (2^n or 3 * 2^(n-1),
// at least 4 KiB) that holds `size` bytes.
uint32_t lzmaDictionaryFor(uint64_t size);
// Expands a whole stream; the header's size must be exact (not "unknown"),
// at most kLzmaMaxExpanded, and the data must yield exactly that many bytes.
// The dictionary is the header's, but never larger than the expanded size.
Read<Bytes> expandLzma(View stream);
Bytes lzmaDecompress(View stream);  // throws FormatError with the fault
// Compresses `data` with the given lc, lp and pb and the given dictionary
// size, cut to lzmaDictionaryFor(data.size()) when larger; the header carries
// the dictionary used and the exact size, and the data has no end marker.
// Throws FormatError for properties checkLzmaProperties refuses.
Bytes lzmaCompress(std::span<const uint8_t> data, const LzmaProperties& properties);

}  // namespace zelkfw
