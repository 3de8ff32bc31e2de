// A parsed PE32, PE32+ or TE image file: headers, sections and base relocations.
//
// A TE image (host/format/TeImage.h) is read into the same form: addresses
// are those of the PE32 image it was made from, ImageBase is where the
// stripped headers would begin, and the file's first byte lies at address
// fileStartRva() (StrippedSize - 40) instead of 0.
//
// The parser reads only what the firmware tools and the emulator need and
// rejects anything it cannot vouch for: every structure must lie inside the
// file, sections must lie inside SizeOfImage, SizeOfImage must not lie far
// beyond the sections (checkSizeOfImage), and the base relocations may only
// be HIGHLOW entries in a PE32 image and DIR64 entries in a PE32+ image (plus
// ABSOLUTE padding), each site wholly inside one section and outside the
// relocation table itself (a site there would rewrite the table when the
// image is prepared for an address).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zelkformat {

// Thrown for a file that is not a well-formed PE32 image; what() names the problem.
class PeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace pe {

#pragma pack(push, 1)
struct DosHeader {
  uint16_t magic;  // "MZ"
  uint16_t unused[29];
  uint32_t newHeaderOffset;  // e_lfanew
};
static_assert(sizeof(DosHeader) == 64);
static_assert(offsetof(DosHeader, newHeaderOffset) == 0x3C);

struct CoffHeader {
  uint16_t machine;
  uint16_t numberOfSections;
  uint32_t timeDateStamp;
  uint32_t pointerToSymbolTable;
  uint32_t numberOfSymbols;
  uint16_t sizeOfOptionalHeader;
  uint16_t characteristics;
};
static_assert(sizeof(CoffHeader) == 20);

struct DataDirectory {
  uint32_t rva;
  uint32_t size;
};
static_assert(sizeof(DataDirectory) == 8);

// Where the two forms of the optional header differ after BaseOfCode: PE32
// keeps BaseOfData and a 32-bit ImageBase, PE32+ (X64 images) a 64-bit
// ImageBase.
struct Pe32Base {
  uint32_t baseOfData;
  uint32_t imageBase;
};
struct Pe32PlusBase {
  uint64_t imageBase;
};

// The fixed-size fields of the optional header; NumberOfRvaAndSizes data
// directories follow it. `Base` is one of the two above; `Word` the width
// of the stack and heap sizes (32 bits in PE32, 64 in PE32+).
template <class Base, class Word>
struct OptionalHeader {
  uint16_t magic;  // 0x10B (PE32) or 0x20B (PE32+)
  uint8_t majorLinkerVersion;
  uint8_t minorLinkerVersion;
  uint32_t sizeOfCode;
  uint32_t sizeOfInitializedData;
  uint32_t sizeOfUninitializedData;
  uint32_t addressOfEntryPoint;
  uint32_t baseOfCode;
  Base base;
  uint32_t sectionAlignment;
  uint32_t fileAlignment;
  uint16_t majorOperatingSystemVersion;
  uint16_t minorOperatingSystemVersion;
  uint16_t majorImageVersion;
  uint16_t minorImageVersion;
  uint16_t majorSubsystemVersion;
  uint16_t minorSubsystemVersion;
  uint32_t win32VersionValue;
  uint32_t sizeOfImage;
  uint32_t sizeOfHeaders;
  uint32_t checkSum;
  uint16_t subsystem;
  uint16_t dllCharacteristics;
  Word sizeOfStackReserve;
  Word sizeOfStackCommit;
  Word sizeOfHeapReserve;
  Word sizeOfHeapCommit;
  uint32_t loaderFlags;
  uint32_t numberOfRvaAndSizes;
};
using OptionalHeader32 = OptionalHeader<Pe32Base, uint32_t>;
using OptionalHeader64 = OptionalHeader<Pe32PlusBase, uint64_t>;
static_assert(sizeof(OptionalHeader32) == 96);
static_assert(offsetof(OptionalHeader32, addressOfEntryPoint) == 16);
static_assert(offsetof(OptionalHeader32, base.imageBase) == 28);
static_assert(offsetof(OptionalHeader32, sizeOfImage) == 56);
static_assert(offsetof(OptionalHeader32, subsystem) == 68);
static_assert(offsetof(OptionalHeader32, numberOfRvaAndSizes) == 92);
static_assert(sizeof(OptionalHeader64) == 112);
static_assert(offsetof(OptionalHeader64, base.imageBase) == 24);
static_assert(offsetof(OptionalHeader64, sizeOfImage) == 56);
static_assert(offsetof(OptionalHeader64, subsystem) == 68);
static_assert(offsetof(OptionalHeader64, numberOfRvaAndSizes) == 108);

struct SectionHeader {
  char name[8];
  uint32_t virtualSize;
  uint32_t virtualAddress;
  uint32_t sizeOfRawData;
  uint32_t pointerToRawData;
  uint32_t pointerToRelocations;
  uint32_t pointerToLinenumbers;
  uint16_t numberOfRelocations;
  uint16_t numberOfLinenumbers;
  uint32_t characteristics;
};
static_assert(sizeof(SectionHeader) == 40);
static_assert(offsetof(SectionHeader, characteristics) == 36);

struct RelocationBlock {
  uint32_t pageRva;
  uint32_t sizeOfBlock;  // this header included
};
static_assert(sizeof(RelocationBlock) == 8);
#pragma pack(pop)

inline constexpr uint16_t kDosMagic = 0x5A4D;         // "MZ"
inline constexpr uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
inline constexpr uint16_t kPe32Magic = 0x10B;
inline constexpr uint16_t kPe32PlusMagic = 0x20B;
inline constexpr uint16_t kMachineI386 = 0x14C;
inline constexpr uint16_t kMachineX64 = 0x8664;
inline constexpr unsigned kDirImport = 1;
inline constexpr unsigned kDirBaseRelocation = 5;
inline constexpr unsigned kDirDebug = 6;
inline constexpr unsigned kRelAbsolute = 0;
inline constexpr unsigned kRelHighLow = 3;
inline constexpr unsigned kRelDir64 = 10;
inline constexpr uint32_t kScnCntCode = 0x00000020;
inline constexpr uint32_t kScnMemExecute = 0x20000000;
inline constexpr uint32_t kScnMemRead = 0x40000000;
inline constexpr uint32_t kScnMemWrite = 0x80000000;

inline const char* directoryName(unsigned index) {
  constexpr const char* kNames[] = {"export", "import", "resource", "exception", "certificate", "base relocation",
                                    "debug", "architecture", "global pointer", "thread storage", "load configuration",
                                    "bound import", "import address table", "delay import", "runtime header",
                                    "reserved"};
  return index < std::size(kNames) ? kNames[index] : "unknown";
}

}  // namespace pe

struct PeSection {
  std::string name;  // up to 8 characters, the padding removed
  uint32_t rva;
  uint32_t virtualSize;
  uint32_t fileOffset;
  uint32_t rawSize;
  uint32_t characteristics;
  bool executable() const { return (characteristics & (pe::kScnMemExecute | pe::kScnCntCode)) != 0; }
  bool writable() const { return (characteristics & pe::kScnMemWrite) != 0; }
  // Bytes of the section that come from the file (the rest is zero-filled).
  uint32_t fileBacked() const;
  // Bytes of the section in memory: VirtualSize, or the raw size when that is 0.
  uint32_t extent() const;
};

class PeImage {
 public:
  // Parses `file`; throws PeError naming the first problem found.
  explicit PeImage(std::vector<uint8_t> file);
  // Reads and parses a file; throws PeError when it cannot be read or parsed.
  static PeImage fromFile(const std::string& path);

  // True for a TE image.
  bool isTe() const { return isTe_; }
  // The address of the file's first byte relative to ImageBase: 0 for PE32,
  // StrippedSize - 40 for TE.
  uint32_t fileStartRva() const { return fileStartRva_; }
  uint16_t machine() const { return machine_; }
  uint16_t subsystem() const { return subsystem_; }
  uint32_t entryRva() const { return entryRva_; }
  uint64_t preferredBase() const { return preferredBase_; }
  // PE32+ (an X64 image) rather than PE32; for a TE image, made from a PE32+
  // one (machine X64).
  bool isPe32Plus() const { return pe32Plus_; }
  uint32_t sizeOfImage() const { return sizeOfImage_; }
  // End address of the headers (for TE: the TE header and section table).
  uint32_t sizeOfHeaders() const { return sizeOfHeaders_; }
  uint32_t baseOfCode() const { return baseOfCode_; }
  // PE32: the optional header's SectionAlignment. TE, which does not record
  // it: the largest power of two, at most 4 KiB, that divides every
  // section's address.
  uint32_t sectionAlignment() const { return sectionAlignment_; }
  // PE32: the optional header's FileAlignment. TE, which does not record it:
  // sectionAlignment(), as its sections lie at their addresses.
  uint32_t fileAlignment() const { return fileAlignment_; }
  // File offset of the section table.
  uint32_t sectionTableOffset() const { return sectionTableOffset_; }
  // The data directories as recorded (TE: entries 5 and 6 only).
  const std::vector<pe::DataDirectory>& directories() const { return directories_; }
  const std::vector<PeSection>& sections() const { return sections_; }
  // The first section with this name, or nullptr.
  const PeSection* section(std::string_view name) const;
  bool hasImports() const { return hasImports_; }
  // The section whose memory holds all of [rva, rva + size), or nullptr.
  const PeSection* sectionHolding(uint64_t rva, uint64_t size) const;
  // The section whose file bytes hold all of [rva, rva + size), or nullptr
  // (a range in the headers or reaching into a section's zero fill has none).
  const PeSection* sectionBacking(uint64_t rva, uint64_t size) const;
  // The first relocation site that lies in a section's zero fill, where
  // rebasedFile() has no file bytes to patch; nullopt when every site has them.
  std::optional<uint32_t> relocationWithoutFileBytes() const;
  // RVAs of the relocation sites, in table order: HIGHLOW (4 bytes) in a
  // PE32 image, DIR64 (8 bytes) in a PE32+ image.
  const std::vector<uint32_t>& relocations() const { return relocations_; }
  // Bytes each relocation site holds: 4, or 8 in a PE32+ image.
  unsigned relocationWidth() const { return pe32Plus_ ? 8 : 4; }
  const std::vector<uint8_t>& file() const { return file_; }
  // File offset of the ImageBase field of the optional header (4 bytes in a
  // PE32 image, 8 in a PE32+ image; TE: of the TE header, where the field has
  // 64 bits).
  size_t imageBaseFieldOffset() const { return imageBaseField_; }

  // The image as it lies in memory at `base`: SizeOfImage bytes, headers and
  // sections at their RVAs, zero fill, relocations applied for `base`. A
  // base above 4 GiB is for an X64 image only (PeError otherwise).
  std::vector<uint8_t> loadedAt(uint64_t base) const;
  // The file bytes prepared for `newBase`: every relocation site patched in
  // place and ImageBase set to `newBase`. Throws PeError when a relocation
  // site has no file bytes (it lies in a section's zero fill), or for a base
  // above 4 GiB of an IA-32 image.
  std::vector<uint8_t> rebasedFile(uint64_t newBase) const;

 private:
  // File offset of [rva, rva + size) when the whole range is file-backed.
  std::optional<uint32_t> fileOffsetOf(uint32_t rva, uint32_t size) const;
  void parseRelocations(uint32_t dirRva, uint32_t dirSize);
  void parseTe();
  void parseSections(uint64_t tableOffset, unsigned count, uint32_t strippedBytes);
  void checkSizeOfImage() const;

  // The alignment unit SizeOfImage may pass the sections' aligned end by.
  static constexpr uint32_t kMinSizeUnit = 0x1000;
  static constexpr uint32_t kMaxSizeUnit = 0x200000;

  std::vector<uint8_t> file_;
  uint16_t machine_ = 0;
  uint16_t subsystem_ = 0;
  uint32_t entryRva_ = 0;
  uint64_t preferredBase_ = 0;
  bool pe32Plus_ = false;
  uint32_t sizeOfImage_ = 0;
  uint32_t sizeOfHeaders_ = 0;
  uint32_t baseOfCode_ = 0;
  uint32_t sectionAlignment_ = 0;
  uint32_t fileAlignment_ = 0;
  uint32_t sectionTableOffset_ = 0;
  uint32_t fileStartRva_ = 0;
  bool isTe_ = false;
  std::vector<pe::DataDirectory> directories_;
  size_t imageBaseField_ = 0;
  bool hasImports_ = false;
  std::vector<PeSection> sections_;
  std::vector<uint32_t> relocations_;
};

}  // namespace zelkformat
