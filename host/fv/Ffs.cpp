#include "host/fv/Ffs.h"

#include <algorithm>
#include <cstdio>

#include "host/format/Hex.h"

#include "host/format/PeImage.h"
#include "host/emulator/Mode.h"

namespace zelkfw {

// Declared in Bytes.h, where View::overrun uses it, but defined here, so code that uses View must
// link with this source.
std::string hexText(uint64_t value) { return zelkformat::hex(value); }

namespace {

// Indexed by the 3-bit alignment field of the attributes. The values must stay ascending, because
// alignmentAttributes takes the first one that is large enough.
constexpr uint32_t kAlignments[8] = {1, 16, 128, 512, 1024, 4096, 32768, 65536};

}  // namespace

std::string fileTypeName(uint8_t type) {
  const ffs::FileType* t = ffs::fileType(type);
  return t ? std::string(t->name) : "TYPE_" + hexText(type);
}

bool fileTypeHoldsSections(uint8_t type) {
  const ffs::FileType* t = ffs::fileType(type);
  return t && t->data == ffs::FileData::Sections;
}

bool fileTypeNamesFile(uint8_t type) {
  const ffs::FileType* t = ffs::fileType(type);
  return !t || t->naming == ffs::FileNaming::Own;
}

std::string sectionTypeName(uint8_t type) {
  switch (type) {
    case ffs::kSectionCompression: return "COMPRESSION";
    case ffs::kSectionGuidDefined: return "GUID_DEFINED";
    case ffs::kSectionDisposable: return "DISPOSABLE";
    case ffs::kSectionPe32: return "PE32";
    case ffs::kSectionPic: return "PIC";
    case ffs::kSectionTe: return "TE";
    case ffs::kSectionDxeDepex: return "DXE_DEPEX";
    case ffs::kSectionVersion: return "VERSION";
    case ffs::kSectionUserInterface: return "USER_INTERFACE";
    case ffs::kSectionCompatibility16: return "COMPATIBILITY16";
    case ffs::kSectionFvImage: return "FV_IMAGE";
    case ffs::kSectionFreeformSubtypeGuid: return "FREEFORM_SUBTYPE_GUID";
    case ffs::kSectionRaw: return "RAW";
    case ffs::kSectionPeiDepex: return "PEI_DEPEX";
    case ffs::kSectionMmDepex: return "MM_DEPEX";
    default: return "SECTION_" + hexText(type);
  }
}

// The sum wraps modulo 256. A checksum byte is chosen so that this sum, taken over the covered
// bytes and the checksum itself, comes to zero.
uint8_t sum8(std::span<const uint8_t> bytes) {
  uint8_t sum = 0;
  for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
  return sum;
}

// The field in bits 3 to 5 selects a table entry, or with the second alignment bit a shift of 128
// KiB. Attributes 0x10 give code 2, so 128 bytes; 0x12 give 128 KiB shifted left by 2, so 512 KiB.
uint32_t fileDataAlignment(uint8_t attributes) {
  uint32_t alignment = kAlignments[(attributes & ffs::kAttribDataAlignment) >> 3];
  if (attributes & ffs::kAttribDataAlignment2) {
    alignment = 128u * 1024u << ((attributes & ffs::kAttribDataAlignment) >> 3);
  }
  return alignment;
}

// Tries the small table first, then the 128 KiB range, so the first match is the smallest
// encodable alignment. 32 is rounded up to 128 and returns 0x10; 0x30000 (192 KiB) is rounded up
// to 256 KiB and returns 0x0A.
std::optional<uint8_t> alignmentAttributes(uint32_t alignment) {
  for (uint8_t code = 0; code < 8; ++code) {
    if (kAlignments[code] >= alignment) return static_cast<uint8_t>(code << 3);
  }
  for (uint8_t code = 0; code < 8; ++code) {
    if ((128u * 1024u << code) >= alignment) return static_cast<uint8_t>(code << 3 | ffs::kAttribDataAlignment2);
  }
  return std::nullopt;
}

// Inverting twice gives back the input, so the same function serves for reading a stored state and
// for writing one. With polarity 1 the valid state 0x07 is stored as 0xF8.
uint8_t storedState(uint8_t state, bool erasePolarity) {
  return erasePolarity ? static_cast<uint8_t>(~state) : state;
}

Read<FileHeader> parseFileHeader(View volume, uint64_t offset, bool erasePolarity) {
  if (std::optional<std::string> why = volume.overrun(offset, ffs::kFileHeaderSize, "file header")) {
    return Read<FileHeader>::failed(*why);
  }
  FileHeader h;
  // The 24 header bytes were checked above, which subspan needs because it does no bounds check of
  // its own.
  h.name = Guid::fromBytes(volume.span().subspan(offset, 16));
  h.headerChecksum = volume.u8(offset + 16, "file header");
  h.fileChecksum = volume.u8(offset + 17, "file header");
  h.type = volume.u8(offset + 18, "file header");
  h.attributes = volume.u8(offset + 19, "file header");
  // For a large file this value is replaced below by the 64-bit size at offset 24.
  h.size = volume.u24(offset + 20, "file header");
  h.rawState = volume.u8(offset + 23, "file header");
  h.state = storedState(h.rawState, erasePolarity);
  h.headerSize = ffs::kFileHeaderSize;
  if (h.attributes & ffs::kAttribLargeFile) {
    // The large header is 8 bytes longer than what was checked so far, so it needs its own check
    // before the size is read.
    if (std::optional<std::string> why = volume.overrun(offset, ffs::kLargeFileHeaderSize, "large file header")) {
      return Read<FileHeader>::failed(*why);
    }
    h.headerSize = ffs::kLargeFileHeaderSize;
    h.size = volume.u64(offset + 24, "large file header");
  }
  // Keeps dataSize() from wrapping below zero. A size equal to the header is accepted and means an
  // empty file.
  if (h.size < h.headerSize) {
    return Read<FileHeader>::failed("file " + h.name.text() + " at offset " + hexText(offset) + " has size " +
                                    hexText(h.size) + ", less than its header");
  }
  if (!volume.holds(offset, h.size)) {
    return Read<FileHeader>::failed("file " + h.name.text() + " at offset " + hexText(offset) + " (" +
                                    hexText(h.size) + " bytes) runs past the end of its volume (" +
                                    hexText(volume.size()) + " bytes)");
  }
  return h;
}

FileHeader readFileHeader(View volume, uint64_t offset, bool erasePolarity) {
  return parseFileHeader(volume, offset, erasePolarity).take();
}

// `file` must start at the file's first byte, not at the volume's, and hold at least the header.
bool headerChecksumOk(View file, const FileHeader& header) {
  // The state and the data checksum count as zero; the header sums to zero.
  uint8_t sum = sum8(file.span().subspan(0, header.headerSize));
  // The stored state is subtracted, not the one with polarity undone, because the stored byte is
  // what went into the sum.
  sum = static_cast<uint8_t>(sum - header.rawState - header.fileChecksum);
  return sum == 0;
}

// Without the checksum attribute the data is not summed at all; the field must then hold exactly
// 0xAA.
bool dataChecksumOk(View file, const FileHeader& header) {
  if (!(header.attributes & ffs::kAttribChecksum)) {
    return header.fileChecksum == ffs::kFixedFileChecksum;
  }
  uint8_t sum = sum8(file.span().subspan(header.headerSize, header.dataSize()));
  return static_cast<uint8_t>(sum + header.fileChecksum) == 0;
}

// Tests the bits from the latest stage to the earliest, since a file keeps its earlier bits as it
// advances: 0x07 is "valid", while 0x0F is "marked for update".
std::string stateName(uint8_t state) {
  if (state & ffs::kStateHeaderInvalid) return "header invalid";
  if (state & ffs::kStateDeleted) return "deleted";
  if (state & ffs::kStateMarkedForUpdate) return "marked for update";
  if (state & ffs::kStateDataValid) return "valid";
  if (state & ffs::kStateHeaderValid) return "data under construction";
  return "under construction";
}

// An invalid header or a deletion overrides the data-valid bit, which may still be set: 0x17 is
// refused, 0x07 and 0x0F are accepted.
bool stateIsValid(uint8_t state) {
  if (state & (ffs::kStateHeaderInvalid | ffs::kStateDeleted)) return false;
  return (state & (ffs::kStateDataValid | ffs::kStateMarkedForUpdate)) != 0;
}

namespace {

// `file` must span exactly one file, since the data checksum runs to the end of the span. The
// size, type and attributes must already be in place, because the header checksum covers them.
void writeHeaderChecksums(std::span<uint8_t> file, uint32_t headerSize, uint8_t attributes, bool erasePolarity) {
  // The three bytes are cleared before summing: the old header checksum must not count towards the
  // new one, and headerChecksumOk leaves the data checksum and the state out.
  file[16] = 0;
  file[17] = 0;
  file[23] = 0;
  // A header sum of 0x30 gives 0xD0. A sum of 0 gives 0x100, which the cast reduces to 0.
  file[16] = static_cast<uint8_t>(0x100 - sum8(file.subspan(0, headerSize)));
  file[17] = (attributes & ffs::kAttribChecksum)
                 ? static_cast<uint8_t>(0x100 - sum8(file.subspan(headerSize)))
                 : ffs::kFixedFileChecksum;
  // Written after the header sum is taken, so changing the state later does not upset the header
  // checksum.
  file[23] = storedState(ffs::kStateValidFile, erasePolarity);
}

}  // namespace

Bytes buildFile(const Guid& name, uint8_t type, uint8_t attributes, std::span<const uint8_t> data,
                bool erasePolarity) {
  // The large-file bit is decided here from the size, so a caller's own setting is dropped. The
  // checksum bit makes writeHeaderChecksums sum the data instead of storing 0xAA.
  attributes = static_cast<uint8_t>((attributes & ~ffs::kAttribLargeFile) | ffs::kAttribChecksum);
  uint64_t size = ffs::kFileHeaderSize + data.size();
  uint32_t headerSize = ffs::kFileHeaderSize;
  // The size includes the header, so 0xFFFFE7 data bytes are the most that fit a 24-byte header.
  // One more switches to the 32-byte header, and the size is recounted with it.
  if (size > ffs::kMaxSmallFileSize) {
    headerSize = ffs::kLargeFileHeaderSize;
    size = headerSize + data.size();
    attributes |= ffs::kAttribLargeFile;
  }
  Bytes file(headerSize, 0);
  std::copy(name.bytes.begin(), name.bytes.end(), file.begin());
  file[18] = type;
  file[19] = attributes;
  if (headerSize == ffs::kLargeFileHeaderSize) {
    putLe(file, 24, size, 8);  // the 24-bit size stays 0
  } else {
    putLe(file, 20, size, 3);
  }
  append(file, data);
  writeHeaderChecksums(file, headerSize, attributes, erasePolarity);
  return file;
}

// The size counts the 24-byte header, so 24 gives a pad file with no data. The upper limit is
// 0xFFFFFF, the largest 24-bit size, as no large header is written here.
Bytes buildPadFile(uint64_t size, bool erasePolarity) {
  if (size < ffs::kFileHeaderSize || size > ffs::kMaxSmallFileSize) {
    throw std::invalid_argument("a pad file is 24 bytes to 16 MiB");
  }
  Bytes file(size, erasePolarity ? 0xFF : 0x00);
  std::fill(file.begin(), file.begin() + 16, 0xFF);  // pad files carry the all-ones name
  file[18] = ffs::kTypePad;
  // With no checksum attribute the data checksum field becomes the fixed 0xAA.
  file[19] = 0;
  putLe(file, 20, size, 3);
  writeHeaderChecksums(file, ffs::kFileHeaderSize, 0, erasePolarity);
  return file;
}

void finishFile(std::span<uint8_t> file, const FileHeader& header, bool erasePolarity) {
  writeHeaderChecksums(file.subspan(0, header.size), header.headerSize, header.attributes, erasePolarity);
}

std::string SectionList::at(uint8_t type, uint64_t offset, const char* label) const {
  std::string out = (label ? std::string(label) : sectionTypeName(type)) + " section at offset " + hexText(offset) +
                    " of " + name;
  // The volume offset is added only when the list lies in the volume as it is; the contents of an
  // unpacked section have no such place.
  if (volumeOffset) out += " (volume offset " + hexText(*volumeOffset + offset) + ")";
  return out;
}

Read<SectionHeader> parseSectionHeader(View bytes, uint64_t offset, const SectionList& list) {
  SectionHeader h;
  if (!bytes.holds(offset, ffs::kSectionHeaderSize)) {
    return Read<SectionHeader>::failed("a section header at offset " + hexText(offset) + " of " + list.name +
                                       " runs past its end (" + hexText(bytes.size()) + " bytes)");
  }
  uint32_t size = bytes.u24(offset, "section header");
  // The type is read before the large header is checked, so that the fault can name the section.
  h.type = bytes.u8(offset + 3, "section header");
  h.headerSize = ffs::kSectionHeaderSize;
  // 0xFFFFFF is a marker here, not a size: the real size is the 32-bit field that follows.
  if (size == 0xFFFFFF) {
    if (!bytes.holds(offset, ffs::kLargeSectionHeaderSize)) {
      return Read<SectionHeader>::failed(list.at(h.type, offset) +
                                         " has a large header (8 bytes) that runs past the end of " + list.name);
    }
    size = bytes.u32(offset + 4, "large section header");
    h.headerSize = ffs::kLargeSectionHeaderSize;
  }
  h.size = size;
  // This also ensures that a walk moves forward, since an accepted section is at least 4 bytes
  // long.
  if (size < h.headerSize) {
    return Read<SectionHeader>::failed(list.at(h.type, offset) + " has size " + hexText(size) +
                                       ", less than its header");
  }
  if (!bytes.holds(offset, size)) {
    return Read<SectionHeader>::failed(list.at(h.type, offset) + " (" + hexText(size) + " bytes) runs past the end of " +
                                       list.name + " (" + hexText(bytes.size() - offset) + " bytes from its offset)");
  }
  return h;
}

SectionWalk walkSectionList(View list, const SectionList& place, uint64_t maxSections) {
  SectionWalk walk;
  uint64_t offset = 0;
  while (list.holds(offset, ffs::kSectionHeaderSize)) {
    if (walk.sections.size() == maxSections) {
      walk.truncated = true;
      break;
    }
    Read<SectionHeader> h = parseSectionHeader(list, offset, place);
    if (!h) {
      walk.fault = h.fault;
      walk.faultOffset = offset;
      break;
    }
    walk.sections.push_back({offset, *h});
    offset = alignUp(offset + h->size, ffs::kSectionAlignment);
  }
  return walk;
}

std::string tooManySections(const SectionList& place) {
  return place.name + " holds more than " + std::to_string(kMaxWalkedRecords) + " sections, the most this tool reads";
}

std::vector<SectionAt> walkSections(View list, const SectionList& place) {
  SectionWalk walk = walkSectionList(list, place);
  if (walk.fault) throw FormatError(*walk.fault);
  if (walk.truncated) throw FormatError(tooManySections(place));
  return walk.sections;
}

Bytes buildSection(uint8_t type, std::span<const uint8_t> body) {
  Bytes out;
  uint64_t size = ffs::kSectionHeaderSize + body.size();
  // A section of exactly 0xFFFFFF bytes must also take the large header, because that value in the
  // 24-bit field is the marker parseSectionHeader looks for.
  if (size >= 0xFFFFFF) {
    size = ffs::kLargeSectionHeaderSize + body.size();
    if (size > UINT32_MAX) throw FormatError("a section cannot exceed 4 GiB");
    out.resize(ffs::kLargeSectionHeaderSize);
    putLe(out, 0, 0xFFFFFF, 3);
    putLe(out, 4, size, 4);
  } else {
    out.resize(ffs::kSectionHeaderSize);
    putLe(out, 0, size, 3);
  }
  out[3] = type;
  append(out, body);
  return out;
}

// Padding goes before the new section, not after it, so the end of the list stays unpadded and the
// padding is not counted in a section's size.
void appendSection(Bytes& list, std::span<const uint8_t> section) {
  list.resize(alignUp(list.size(), ffs::kSectionAlignment), 0);
  append(list, section);
}

// Stops at the first NUL or when fewer than two bytes remain, so missing termination is no error
// and an odd last byte is ignored. Control characters also become '?'.
std::string ucs2Text(View body) {
  std::string out;
  for (uint64_t i = 0; body.holds(i, 2); i += 2) {
    uint16_t c = body.u16(i, "user-interface text");
    if (c == 0) break;
    out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
  }
  return out;
}

// Widens each byte with a zero high byte and ends with a 16-bit NUL, so "AB" takes 6 bytes.
Bytes ucs2Body(std::string_view ascii) {
  Bytes out;
  for (char c : ascii) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

Bytes depexForPpis(std::span<const Guid> ppis) {
  Bytes out;
  if (ppis.empty()) {
    out.push_back(ffs::kDepexTrue);
  }
  for (size_t i = 0; i < ppis.size(); ++i) {
    out.push_back(ffs::kDepexPush);
    append(out, ppis[i].bytes);
    // The operators are postfix: AND follows the second and each later GUID and joins it to the
    // result so far. Three GUIDs give PUSH a, PUSH b, AND, PUSH c, AND, END.
    if (i > 0) out.push_back(ffs::kDepexAnd);
  }
  out.push_back(ffs::kDepexEnd);
  return out;
}

// Decodes opcodes one by one without evaluating them. END finishes the text and is not part of it;
// bytes after END are not looked at. If the bytes run out first, the read at the top of the loop
// throws.
std::string describeDepex(View depex) {
  std::string out;
  for (uint64_t i = 0;;) {
    uint8_t op = depex.u8(i, "dependency expression (no END)");
    std::string word;
    switch (op) {
      case ffs::kDepexPush:
      case ffs::kDepexBefore:
      case ffs::kDepexAfter: {
        View g = depex.sub(i + 1, 16, "GUID of a dependency expression");
        word = std::string(op == ffs::kDepexPush ? "PUSH " : op == ffs::kDepexBefore ? "BEFORE " : "AFTER ") +
               Guid::fromBytes(g.span()).text();
        // One opcode byte and the 16 bytes of its GUID.
        i += 17;
        break;
      }
      case ffs::kDepexAnd: word = "AND"; ++i; break;
      case ffs::kDepexOr: word = "OR"; ++i; break;
      case ffs::kDepexNot: word = "NOT"; ++i; break;
      case ffs::kDepexTrue: word = "TRUE"; ++i; break;
      case ffs::kDepexFalse: word = "FALSE"; ++i; break;
      case ffs::kDepexSor: word = "SOR"; ++i; break;
      case ffs::kDepexEnd: return out;
      default: throw FormatError("dependency expression has unknown opcode " + hexText(op) + " at " + hexText(i));
    }
    if (!out.empty()) out += ' ';
    out += word;
  }
}

uint32_t imageSectionAlignment(const zelkformat::PeImage& image) {
  if (!image.isTe()) return image.sectionAlignment();
  // A TE image does not record the alignment it was linked with, but its
  // layout bounds it: every section address is a multiple of it (the largest
  // such power of two is sectionAlignment()), and every pad the linker left
  // (from the section table to the first section, from one section's bytes
  // to the next section, from a section's bytes to the end of its raw data)
  // is shorter than it. Taken: the least power of two longer than every pad,
  // at least the 4 bytes of a section boundary, at most the upper bound. A
  // layout whose pads are all shorter than 4 is laid out exactly as a 4-byte
  // alignment would lay it out, and code executing in place needs no more of
  // the processor; a larger pad shows that the image asked for more.
  uint64_t longestPad = 0;
  uint64_t end = image.sizeOfHeaders();  // TE: the address where the section table ends
  for (const zelkformat::PeSection& s : image.sections()) {  // in ascending address order
    // A section that starts at or before `end` leaves no pad, and the test keeps the unsigned
    // subtraction from wrapping.
    if (s.rva > end) longestPad = std::max<uint64_t>(longestPad, s.rva - end);
    // A virtual size of zero says nothing about the bytes in use, so the raw size stands in and
    // the section shows no pad of its own.
    const uint32_t used = s.virtualSize != 0 ? s.virtualSize : s.rawSize;
    if (s.rawSize > used) longestPad = std::max<uint64_t>(longestPad, s.rawSize - used);
    end = uint64_t{s.rva} + used;
  }
  // A pad of 24 bytes, such as from 0x1E8 to 0x200, takes the alignment through 4, 8 and 16 to 32.
  // A pad of exactly 4 gives 8, since the pad must be shorter than the alignment. The 64-bit type
  // lets the doubling pass 32 bits before the result is capped.
  uint64_t alignment = ffs::kSectionAlignment;
  while (alignment <= longestPad) alignment *= 2;
  return static_cast<uint32_t>(std::min<uint64_t>(alignment, image.sectionAlignment()));
}

// The machines an image may execute in place for are the modes the emulator
// runs images in: a machine and its format from one row of them.
std::optional<std::string> executeInPlaceFault(const zelkformat::PeImage& image) {
  const zelkemu::Mode* mode = zelkemu::modeOfMachine(image.machine());
  if (mode == nullptr) {
    std::string modes;
    for (const zelkemu::Mode* m : zelkemu::modes()) {
      modes += std::string(modes.empty() ? "" : " nor ") + m->name + " (" +
               zelkformat::hex(m->peMachine, 0, zelkformat::HexCase::Lower) + ")";
    }
    return "the image is for machine " + hexText(image.machine()) + ", neither " + modes;
  }
  if (mode->pe32Plus != image.isPe32Plus()) {
    if (!image.isPe32Plus()) {
      return std::string("a PE32 image for ") + mode->name + " (" + hexText(mode->peMachine) + "), which takes " +
             zelkemu::imageFormatName(mode->pe32Plus);
    }
    std::string owners;
    for (const zelkemu::Mode* m : zelkemu::modes()) {
      if (m->pe32Plus) owners += std::string(owners.empty() ? "" : " and ") + m->name;
    }
    return "a PE32+ image for machine " + hexText(image.machine()) + ": PE32+ is " + owners + "'s";
  }
  uint32_t alignment = imageSectionAlignment(image);
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
    return std::string("the image's section alignment " + hexText(alignment) + " is not a power of two");
  }
  if (image.fileAlignment() != image.sectionAlignment()) {
    return std::string("the image's file alignment " + hexText(image.fileAlignment()) + " differs from its section alignment " +
                       hexText(image.sectionAlignment()) +
                       ": the image cannot execute in place (link with equal file and section alignment)");
  }
  if (!alignmentAttributes(alignment)) {
    return std::string("the image's alignment " + hexText(alignment) + " is more than a firmware file can state (" +
                       hexText(fileDataAlignment(ffs::kAttribDataAlignment | ffs::kAttribDataAlignment2)) + ")");
  }
  for (const zelkformat::PeSection& s : image.sections()) {
    if (s.rawSize != 0 && s.fileOffset + image.fileStartRva() != s.rva) {
      return std::string("section " + s.name + " lies at file offset " + hexText(s.fileOffset) + " but address " +
                        hexText(s.rva) + ": the image cannot execute in place (link with equal file and section alignment)");
    }
  }
  if (image.relocations().empty()) {
    return std::string("the image has no base relocations, so it cannot be prepared for another address");
  }
  if (std::optional<uint32_t> site = image.relocationWithoutFileBytes()) {
    return std::string("the relocation site " + hexText(*site) +
                       " lies in a section's zero fill, so the image cannot be prepared for an address in place");
  }
  return std::nullopt;
}

void checkExecuteInPlace(const zelkformat::PeImage& image) {
  if (std::optional<std::string> why = executeInPlaceFault(image)) throw FormatError(*why);
}

Bytes buildPeimFile(const zelkformat::PeImage& image, const PeimFileOptions& options) {
  checkExecuteInPlace(image);  // also that a file can state the image's alignment
  uint32_t imageAlignment = imageSectionAlignment(image);
  const uint8_t alignBits = *alignmentAttributes(imageAlignment);

  Bytes data;
  appendSection(data, buildSection(ffs::kSectionPeiDepex, depexForPpis(options.depexPpis)));
  // The image's base must fall on a multiple of its alignment, counted from
  // the file's data, which itself starts at a multiple of the (larger or
  // equal) file alignment. A PE32 body starts at the base; a TE body starts
  // fileStartRva() bytes after it. A raw section fills any gap.
  uint64_t at = alignUp(data.size(), ffs::kSectionAlignment);
  const uint64_t residue = image.fileStartRva() % imageAlignment;
  if (residue % ffs::kSectionAlignment != 0) {
    throw FormatError("the TE image's first byte lies at " + hexText(image.fileStartRva()) +
                      " from its base, which no 4-byte section boundary can place on a " +
                      hexText(imageAlignment) + "-byte aligned base");
  }
  const uint64_t start = at + ffs::kSectionHeaderSize;
  const uint64_t body = start + (residue + imageAlignment - start % imageAlignment) % imageAlignment;
  if (body - ffs::kSectionHeaderSize > at) {
    uint64_t gap = body - ffs::kSectionHeaderSize - at;  // a multiple of 4, at least 4
    appendSection(data, buildSection(ffs::kSectionRaw, Bytes(gap - ffs::kSectionHeaderSize, 0)));
  }
  appendSection(data, buildSection(image.isTe() ? ffs::kSectionTe : ffs::kSectionPe32, image.file()));
  appendSection(data, buildSection(ffs::kSectionUserInterface, ucs2Body(options.uiName)));
  return buildFile(options.name, ffs::kTypePeim, alignBits, data, false);
}

}  // namespace zelkfw
