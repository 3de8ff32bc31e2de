// TE images: the terse form of a PE32 image that the PI specification
// defines for images executing in place. The DOS header, the PE signature,
// the COFF header and the optional header are replaced by one 40-byte header;
// the section table follows it, then everything that followed the section
// table in the PE32 file, unchanged. StrippedSize is the number of bytes
// removed from the front of the PE32 file, so a byte at PE32 file offset F
// lies at TE file offset F - StrippedSize + 40, and the TE header itself lies
// where byte StrippedSize - 40 of the PE32 image would be in memory:
// ImageBase names where the stripped headers would begin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace zelkformat {

class PeImage;

// Thrown for a TE header that cannot be read, and for a PE32 image that
// cannot be converted; what() gives the reason.
class TeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace te {
#pragma pack(push, 1)
struct DataDirectory {
  uint32_t rva;
  uint32_t size;
};
struct Header {
  uint16_t signature;  // "VZ"
  uint16_t machine;
  uint8_t numberOfSections;
  uint8_t subsystem;
  uint16_t strippedSize;
  uint32_t addressOfEntryPoint;
  uint32_t baseOfCode;
  uint64_t imageBase;
  DataDirectory baseRelocation;
  DataDirectory debug;
};
#pragma pack(pop)
static_assert(sizeof(Header) == 40);
static_assert(offsetof(Header, strippedSize) == 6);
static_assert(offsetof(Header, addressOfEntryPoint) == 8);
static_assert(offsetof(Header, baseOfCode) == 12);
static_assert(offsetof(Header, imageBase) == 16);
static_assert(offsetof(Header, baseRelocation) == 24);
static_assert(offsetof(Header, debug) == 32);

inline constexpr uint16_t kSignature = 0x5A56;  // "VZ" read little-endian
inline constexpr uint32_t kHeaderSize = sizeof(Header);
inline constexpr uint32_t kSectionHeaderSize = 40;
inline constexpr uint32_t kDebugEntrySize = 28;
inline constexpr uint32_t kDebugEntryRawPointer = 24;  // PointerToRawData: a file offset
}  // namespace te

// True when `file` starts with the TE signature.
bool looksLikeTe(std::span<const uint8_t> file);
// The TE header at the start of `file`; throws TeError when the file is too
// short, the signature is wrong or StrippedSize is below the header's size.
te::Header readTeHeader(std::span<const uint8_t> file);
// The address offset of the TE file's first byte from ImageBase:
// StrippedSize - 40.
inline uint32_t teFileStartRva(const te::Header& h) { return uint32_t{h.strippedSize} - te::kHeaderSize; }

// Converts a PE32 image that is ready to execute in place (every section at
// the file offset equal to its address) into a TE image. Throws TeError with
// the reason for an image that TE cannot express or that would not execute
// in place as TE: no sections, more than 255 sections, a subsystem above 255,
// headers of more than 64 KiB, a section whose file offset differs from its
// address, a data directory other than base relocations and debug, an entry
// point or base of code inside the stripped headers, or debug data whose file
// bytes lie in them; a machine other than IA-32 with PE32 or X64 with PE32+,
// an ImageBase at or above 4 GiB, an entry point inside the kept section
// table or past the last section's end (where the TE image ends), a
// relocation site in a section's zero fill. The result is read back with
// PeImage before it is returned: a TE image that would not parse, or that
// parses with other relocations, entry point or sections, is refused.
std::vector<uint8_t> convertToTe(const PeImage& image);

}  // namespace zelkformat
