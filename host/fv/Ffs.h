// Firmware files and their sections.
//
// A firmware file is a 24-byte header (32 bytes for a large file) followed by
// its data; the files of a volume start on 8-byte boundaries. The header
// holds the file's name GUID, an 8-bit header checksum, an 8-bit data
// checksum (or the fixed value 0xAA), the type, attributes (large file, data
// alignment, checksum present), a 24-bit size and the state bits. The state
// bits are stored inverted in a volume whose erase polarity is 1.
//
// The data of most file types is a list of sections, each starting on a
// 4-byte boundary: a 4-byte header (24-bit size, type), or an 8-byte header
// with a 32-bit size when the 24-bit field holds 0xFFFFFF.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/fv/Bytes.h"
#include "host/fv/Guid.h"

namespace zelkformat {
class PeImage;
}

namespace zelkfw {

namespace ffs {
// File types: one row a type, what the tool knows of it. A type without a
// row is listed as TYPE_0xNN and its data is not opened.
enum class FileData : uint8_t {
  Opaque,    // bytes a walk of the volume does not read
  Sections,  // a section list, which a walk of the volume opens
};
enum class FileNaming : uint8_t {
  Own,      // the name GUID names the file: a later file of the name repeats it
  AllOnes,  // every file of the type carries the all-ones name, which names none
};
struct FileType {
  uint8_t type;
  const char* name;  // as fv list shows it
  FileData data;
  FileNaming naming = FileNaming::Own;
};
inline constexpr FileType kFileTypes[] = {
    {0x01, "RAW", FileData::Opaque},
    {0x02, "FREEFORM", FileData::Sections},
    {0x03, "SECURITY_CORE", FileData::Sections},
    {0x04, "PEI_CORE", FileData::Sections},
    {0x05, "DXE_CORE", FileData::Sections},
    {0x06, "PEIM", FileData::Sections},
    {0x07, "DRIVER", FileData::Sections},
    {0x08, "COMBINED_PEIM_DRIVER", FileData::Sections},
    {0x09, "APPLICATION", FileData::Sections},
    {0x0A, "MM", FileData::Sections},
    {0x0B, "FIRMWARE_VOLUME_IMAGE", FileData::Sections},
    {0x0C, "COMBINED_MM_DXE", FileData::Sections},
    {0x0D, "MM_CORE", FileData::Sections},
    {0x0E, "MM_STANDALONE", FileData::Sections},
    {0x0F, "MM_CORE_STANDALONE", FileData::Sections},
    {0xF0, "PAD", FileData::Opaque, FileNaming::AllOnes},
};
// The row of `type`, or nullptr for a type without one.
constexpr const FileType* fileType(uint8_t type) {
  for (const FileType& t : kFileTypes) {
    if (t.type == type) return &t;
  }
  return nullptr;
}
// The type of the row named `name`; a name without a row does not compile.
consteval uint8_t fileTypeNamed(std::string_view name) {
  for (const FileType& t : kFileTypes) {
    if (name == t.name) return t.type;
  }
  throw "no file type of that name";
}
// The types the tool writes or looks for by name.
inline constexpr uint8_t kTypeFreeform = fileTypeNamed("FREEFORM");
inline constexpr uint8_t kTypePeim = fileTypeNamed("PEIM");
inline constexpr uint8_t kTypePad = fileTypeNamed("PAD");

// File attributes.
inline constexpr uint8_t kAttribLargeFile = 0x01;
inline constexpr uint8_t kAttribDataAlignment2 = 0x02;
inline constexpr uint8_t kAttribFixed = 0x04;
inline constexpr uint8_t kAttribDataAlignment = 0x38;
inline constexpr uint8_t kAttribChecksum = 0x40;

// File state bits, as they read in a volume of erase polarity 0.
inline constexpr uint8_t kStateHeaderConstruction = 0x01;
inline constexpr uint8_t kStateHeaderValid = 0x02;
inline constexpr uint8_t kStateDataValid = 0x04;
inline constexpr uint8_t kStateMarkedForUpdate = 0x08;
inline constexpr uint8_t kStateDeleted = 0x10;
inline constexpr uint8_t kStateHeaderInvalid = 0x20;
// A complete file: header constructed, header valid, data valid.
inline constexpr uint8_t kStateValidFile = kStateHeaderConstruction | kStateHeaderValid | kStateDataValid;

inline constexpr uint8_t kFixedFileChecksum = 0xAA;
inline constexpr uint32_t kFileHeaderSize = 24;
inline constexpr uint32_t kLargeFileHeaderSize = 32;
inline constexpr uint32_t kMaxSmallFileSize = 0xFFFFFF;
inline constexpr uint32_t kFileAlignment = 8;  // files start on 8-byte boundaries in a volume

// Section types.
inline constexpr uint8_t kSectionCompression = 0x01;
inline constexpr uint8_t kSectionGuidDefined = 0x02;
inline constexpr uint8_t kSectionDisposable = 0x03;
inline constexpr uint8_t kSectionPe32 = 0x10;
inline constexpr uint8_t kSectionPic = 0x11;
inline constexpr uint8_t kSectionTe = 0x12;
inline constexpr uint8_t kSectionDxeDepex = 0x13;
inline constexpr uint8_t kSectionVersion = 0x14;
inline constexpr uint8_t kSectionUserInterface = 0x15;
inline constexpr uint8_t kSectionCompatibility16 = 0x16;
inline constexpr uint8_t kSectionFvImage = 0x17;
inline constexpr uint8_t kSectionFreeformSubtypeGuid = 0x18;
inline constexpr uint8_t kSectionRaw = 0x19;
inline constexpr uint8_t kSectionPeiDepex = 0x1B;
inline constexpr uint8_t kSectionMmDepex = 0x1C;

inline constexpr uint32_t kSectionHeaderSize = 4;
inline constexpr uint32_t kLargeSectionHeaderSize = 8;
inline constexpr uint32_t kSectionAlignment = 4;
// GUID-defined section: common header, the GUID, DataOffset (UINT16), Attributes (UINT16).
inline constexpr uint32_t kGuidedHeaderFields = 20;
inline constexpr uint16_t kGuidedProcessingRequired = 0x01;
inline constexpr uint16_t kGuidedAuthStatusValid = 0x02;
// Compression section: common header, UncompressedLength (UINT32), CompressionType (UINT8).
inline constexpr uint32_t kCompressionHeaderFields = 5;
inline constexpr uint8_t kNotCompressed = 0x00;

// Dependency expression opcodes.
inline constexpr uint8_t kDepexBefore = 0x00;
inline constexpr uint8_t kDepexAfter = 0x01;
inline constexpr uint8_t kDepexPush = 0x02;
inline constexpr uint8_t kDepexAnd = 0x03;
inline constexpr uint8_t kDepexOr = 0x04;
inline constexpr uint8_t kDepexNot = 0x05;
inline constexpr uint8_t kDepexTrue = 0x06;
inline constexpr uint8_t kDepexFalse = 0x07;
inline constexpr uint8_t kDepexEnd = 0x08;
inline constexpr uint8_t kDepexSor = 0x09;
}  // namespace ffs

// The row's name, "TYPE_0xNN" for a type without a row.
std::string fileTypeName(uint8_t type);
// The file's data is a section list (its row says so).
bool fileTypeHoldsSections(uint8_t type);
// The file's name GUID names it, so that a second valid file of the name in
// a volume repeats it: every type but those whose row says all-ones.
bool fileTypeNamesFile(uint8_t type);
std::string sectionTypeName(uint8_t type);

// 8-bit sum of the bytes.
uint8_t sum8(std::span<const uint8_t> bytes);

// Data alignment in bytes that a file's attributes ask for (1 to 16 MiB).
uint32_t fileDataAlignment(uint8_t attributes);
// The alignment bits of the attributes for the smallest encodable alignment
// of at least `alignment` bytes; nullopt above 16 MiB.
std::optional<uint8_t> alignmentAttributes(uint32_t alignment);

struct FileHeader {
  Guid name;
  uint8_t headerChecksum = 0;
  uint8_t fileChecksum = 0;
  uint8_t type = 0;
  uint8_t attributes = 0;
  uint8_t rawState = 0;  // as stored
  uint8_t state = 0;     // with the erase polarity undone: the bits as defined above
  uint32_t headerSize = 0;
  uint64_t size = 0;  // the whole file, header included
  uint64_t dataSize() const { return size - headerSize; }
};

// The header of the file at `offset` of `volume`; the whole file must lie
// inside `volume`, else the fault names the file and its offset.
Read<FileHeader> parseFileHeader(View volume, uint64_t offset, bool erasePolarity);
// The same; throws FormatError with the fault.
FileHeader readFileHeader(View volume, uint64_t offset, bool erasePolarity);
// Checksums of a file whose header was read by readFileHeader.
bool headerChecksumOk(View file, const FileHeader& header);
bool dataChecksumOk(View file, const FileHeader& header);
// "valid", "deleted", "under construction", "header invalid", "marked for update".
std::string stateName(uint8_t state);
// A file the walk of a volume takes as present: data valid (or marked for
// update), not deleted, header not invalid.
bool stateIsValid(uint8_t state);
uint8_t storedState(uint8_t state, bool erasePolarity);

// A whole file: header (a large header when the size needs it), header
// checksum, the data checksum (FFS_ATTRIB_CHECKSUM is set) and the state of a
// valid file for the polarity. `attributes` may carry the alignment bits and
// the fixed bit.
Bytes buildFile(const Guid& name, uint8_t type, uint8_t attributes, std::span<const uint8_t> data,
                bool erasePolarity);
// A pad file of `size` bytes (24 bytes to 16 MiB) whose data is erased
// bytes: over a gap between files (a multiple of 8), or over a file that
// gives up its place.
Bytes buildPadFile(uint64_t size, bool erasePolarity);
// Recomputes the data checksum of the file that starts `file` (after its data
// changed) and writes the state of a valid file for the polarity.
void finishFile(std::span<uint8_t> file, const FileHeader& header, bool erasePolarity);

struct SectionHeader {
  uint8_t type = 0;
  uint32_t headerSize = 0;  // 4 or 8: the common header alone
  uint32_t size = 0;        // the whole section, header included
};
struct SectionAt {
  uint64_t offset = 0;  // from the start of the section list
  SectionHeader header;
};
// Where a section list lies, for messages: what its offsets count from
// ("the file's data") and, when the list lies in its volume as it is, the
// volume offset of its start.
struct SectionList {
  std::string name = "its section list";
  std::optional<uint64_t> volumeOffset;
  // "RAW section at offset 0xC of the file's data (volume offset 0x84)";
  // `label` stands for the type's name when given ("LZMA").
  std::string at(uint8_t type, uint64_t offset, const char* label = nullptr) const;
};
// The header of the section at `offset`; the whole section must lie inside
// `bytes`, else the fault names the section as `list` places it.
Read<SectionHeader> parseSectionHeader(View bytes, uint64_t offset, const SectionList& list = {});
// The most volumes, files and sections the tool reads in one image (and so
// in one section list): whatever the input, what a walk keeps stays within
// a bound (a few hundred bytes a record), where a list of 4-byte sections
// expanded from a small LZMA stream once took gigabytes.
inline constexpr uint64_t kMaxWalkedRecords = 1u << 18;

// The sections of a section list: each on a 4-byte boundary, the list ending
// where fewer than 4 bytes remain after alignment. A header that cannot be
// read ends the walk: the sections before it, and its fault. The walk also
// stops after `maxSections` sections when another header follows them
// (`truncated`).
struct SectionWalk {
  std::vector<SectionAt> sections;
  std::optional<std::string> fault;
  uint64_t faultOffset = 0;  // of the section whose header is at fault
  bool truncated = false;
};
SectionWalk walkSectionList(View list, const SectionList& place = {}, uint64_t maxSections = kMaxWalkedRecords);
// "the file's data holds more than 262144 sections, the most this tool reads".
std::string tooManySections(const SectionList& place);
// The sections of a list that must be whole; throws FormatError with the
// fault, or when the list holds more than kMaxWalkedRecords sections.
std::vector<SectionAt> walkSections(View list, const SectionList& place = {});
// Header and body; an 8-byte header when the section is 16 MiB or more.
Bytes buildSection(uint8_t type, std::span<const uint8_t> body);
// Appends `section` to a list, first padding the list to a 4-byte boundary with zeros.
void appendSection(Bytes& list, std::span<const uint8_t> section);

// The NUL-terminated UCS-2 text of a user-interface section's body as UTF-8
// (characters outside ASCII become '?').
std::string ucs2Text(View body);
Bytes ucs2Body(std::string_view ascii);

// TRUE END, or PUSH g1 [PUSH g2 AND]... END.
Bytes depexForPpis(std::span<const Guid> ppis);
// "TRUE", "PUSH <guid> PUSH <guid> AND", ...; throws FormatError for a bad expression.
std::string describeDepex(View depex);

// What a PE32 or PE32+ image (or the TE image of one) must be to execute in
// place: IA-32 PE32 or X64 PE32+; a section alignment that is a power of two
// a firmware file can state (at most 16 MiB), equal to the file alignment;
// every section's file offset equal to its address; relocations present,
// each with file bytes. The reason it cannot, or nullopt.
std::optional<std::string> executeInPlaceFault(const zelkformat::PeImage& image);
// The same; throws FormatError with the reason.
void checkExecuteInPlace(const zelkformat::PeImage& image);
// The alignment the image's base needs: a PE32 image's SectionAlignment; for
// a TE image, which does not record it, the least power of two (at least 4)
// longer than every pad its layout holds, at most the largest power of two
// dividing every section's address.
uint32_t imageSectionAlignment(const zelkformat::PeImage& image);

struct PeimFileOptions {
  Guid name;
  std::string uiName;
  std::vector<Guid> depexPpis;  // empty: TRUE
};
// A PEIM file for `image`: PEI dependency expression, (a raw pad section,)
// the PE32 section with the image starting at a multiple of its section
// alignment, a user-interface section. The file's data alignment is the
// smallest encodable one that holds the image's alignment. The state bits
// are those of a valid file in a volume of erase polarity 0.
Bytes buildPeimFile(const zelkformat::PeImage& image, const PeimFileOptions& options);

}  // namespace zelkfw
