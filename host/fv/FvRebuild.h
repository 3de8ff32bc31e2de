// An image rebuilt around a volume that changed inside it.
#pragma once

#include <cstdint>
#include <vector>

#include "host/fv/Bytes.h"
#include "host/fv/Fv.h"

namespace zelkfw {

// An LZMA section recompressed on the way up: its data's size before and
// after, and the size it expands to.
struct Recompressed {
  uint64_t oldSize, newSize, expandedSize;
};

// The image with `volume` (one of firmware's volumes) replaced by
// `volumeBytes` of the same length: every section and file that encloses it
// rebuilt, LZMA sections recompressed (each noted in `recompressed`).
// Throws FormatError.
Bytes replaceVolume(const Firmware& firmware, const Volume& volume, const Bytes& volumeBytes,
                    std::vector<Recompressed>* recompressed = nullptr);

}  // namespace zelkfw
