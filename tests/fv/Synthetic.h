// Firmware built byte by byte for the tests, without the library's own
// builders: files, sections and volumes with their checksums computed here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/fv/Guid.h"

namespace fwtest {

using Bytes = std::vector<uint8_t>;
using zelkfw::Guid;

Guid guid(const char* text);
uint8_t sum8(const Bytes& bytes, size_t from, size_t length);
uint32_t le(const Bytes& bytes, size_t at, unsigned width);
void put(Bytes& bytes, size_t at, uint64_t value, unsigned width);

// A file with a 24-byte header: checksums as the format defines them, the
// data checksum present (attribute 0x40) unless `fixedChecksum`, and the state
// of a valid file for the polarity.
Bytes file(const Guid& name, uint8_t type, uint8_t attributes, const Bytes& data, bool polarity1,
           bool fixedChecksum = false);
Bytes section(uint8_t type, const Bytes& body);
// Sections one after the other on 4-byte boundaries.
Bytes sections(const std::vector<Bytes>& list);
// A GUID-defined LZMA section, compressed with liblzma's own .lzma encoder
// (the size field patched to the exact size).
Bytes lzmaSection(const Bytes& inner);

struct Placed {
  Bytes bytes;            // a whole file
  uint32_t alignment = 8; // of its data
};
// A volume: header (checksum, block map, extended header with the name),
// files from the first 8-byte boundary on, each put where its data is
// aligned with a pad file before it when needed, the rest erased.
Bytes volume(uint64_t length, bool polarity1, unsigned alignmentLog2, const Guid& name,
             const std::vector<Placed>& files, std::vector<uint64_t>* offsets = nullptr);

// Recomputes the header checksum of the volume whose header (0x48 bytes,
// as volume() writes it) starts at `at` of `bytes`.
void fixVolumeChecksum(Bytes& bytes, size_t at);

// The offset of the body of the first section of `type` in a file that
// starts at `fileAt` of `bytes` (24-byte header).
std::optional<uint64_t> sectionBody(const Bytes& bytes, uint64_t fileAt, uint8_t type);

// A PEIM file of the module image (from buildPeimFile, which FfsTest checks
// on its own) with its image prepared for `base` + its offset, for a
// volume of polarity 1, to sit at `fileAt` of a volume executing at `base`.
Bytes rebasedPeim(const Guid& name, uint64_t fileAt, uint32_t base);

// The synthetic platform: an outer volume holding a FIRMWARE_VOLUME_IMAGE
// file whose LZMA section holds a PEI volume (one PEIM, executing at
// kPeiBase) and a second volume with a FREEFORM file.
inline constexpr uint32_t kPeiBase = 0x00900000;
struct Platform {
  Bytes image;
  Bytes inner;     // the LZMA section's expanded bytes
  Bytes peiVolume; // as it lies in `inner`
  uint64_t peiVolumeInInner = 0;
  uint64_t peimOffset = 0;  // of the PEIM in the PEI volume
};
Platform platform(uint64_t peiVolumeLength = 0x10000);
// The same with a PEI volume that has 0x100 bytes left after its PEIM, less
// than any PEIM of the module image needs.
Platform tightPlatform();

}  // namespace fwtest
