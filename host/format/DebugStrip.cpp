/*
 * Cuts the trailing debug sections off a linked PE image, and gives the stripped image and its
 * symbols file matching stamps. Removal resolves the section names first, works out where the kept
 * part ends in the file and in memory, refuses an image whose directories reach beyond that, and
 * then copies the bytes and patches the headers. Stamping finds the stamp fields in both files,
 * hashes the image with those fields zeroed and writes the result to both. Failed checks throw
 * PeError before a result is returned or an argument is changed.
 */
#include "host/format/DebugStrip.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "host/format/Bytes.h"
#include "host/format/Hex.h"
#include "host/format/PeImage.h"
#include "host/format/TeImage.h"

namespace zelkformat {
namespace {

std::string hexText(uint64_t v) { return hex(v, 0, HexCase::Lower); }

constexpr uint32_t kScnCntInitializedData = 0x00000040;
constexpr uint32_t kSymbolRecordSize = 18;
constexpr unsigned kDirCertificate = 4;  // the one directory that names a file offset

// Where the COFF header lies; the parser has checked the DOS header and the
// PE signature already.
uint32_t coffOffset(const std::vector<uint8_t>& file) {
  // The added 4 skips the PE signature: a recorded header offset of 0x80 puts the COFF header at
  // 0x84.
  return static_cast<uint32_t>(getLe(file.data() + offsetof(pe::DosHeader, newHeaderOffset), 4)) + 4;
}

// The string at `offset` of the COFF string table, or nullopt when there is
// no table or the offset lies outside it.
std::optional<std::string> tableString(const std::vector<uint8_t>& file, const pe::CoffHeader& coff, uint64_t offset) {
  if (coff.pointerToSymbolTable == 0) return std::nullopt;
  // The string table starts right after the symbol records: a symbol table at 0x1000 with 10
  // symbols gives 0x1000 + 180 = 0x10B4. The product is taken in 64 bits so that a large symbol
  // count cannot wrap.
  const uint64_t table = coff.pointerToSymbolTable + uint64_t{coff.numberOfSymbols} * kSymbolRecordSize;
  const ByteReader reader(file);
  const std::optional<uint32_t> size = reader.u32(table);
  // The table's first 4 bytes are its own size field, which the size includes, so no string can
  // begin below offset 4.
  if (!size || offset < 4 || offset >= *size) return std::nullopt;
  std::span<const uint8_t> rest = reader.slice(table + offset, *size - offset);
  auto nul = std::find(rest.begin(), rest.end(), uint8_t{0});
  // A string must end inside both the table and the file; one without a terminator there counts as
  // unresolved.
  if (nul == rest.end()) return std::nullopt;
  return std::string(rest.begin(), nul);
}

pe::CoffHeader readCoff(const PeImage& image) {
  // coffOffset reads through the DOS header, which a TE image does not have, so this has to come
  // first.
  if (image.isTe()) throw PeError("a TE image has no COFF header or debug sections");
  pe::CoffHeader coff;
  std::memcpy(&coff, image.file().data() + coffOffset(image.file()), sizeof coff);
  return coff;
}

bool isDebugName(const std::string& name) { return name.rfind(".debug", 0) == 0; }

}  // namespace

std::vector<std::string> longSectionNames(const PeImage& image) {
  const pe::CoffHeader coff = readCoff(image);
  std::vector<std::string> names;
  for (const PeSection& s : image.sections()) {
    std::optional<std::string> resolved;
    // Only a slash followed by nothing but digits, at least one, is a table reference, so stoull
    // is given a number to parse.
    if (s.name.size() > 1 && s.name[0] == '/' &&
        s.name.find_first_not_of("0123456789", 1) == std::string::npos) {
      resolved = tableString(image.file(), coff, std::stoull(s.name.substr(1)));
    }
    names.push_back(resolved.value_or(s.name));
  }
  return names;
}

std::vector<uint8_t> withoutDebugSections(const PeImage& image) {
  const std::vector<std::string> names = longSectionNames(image);
  const auto& sections = image.sections();
  auto first = std::find_if(names.begin(), names.end(), isDebugName);
  if (first == names.end()) throw PeError("the image has no .debug_* section");
  const size_t kept = static_cast<size_t>(first - names.begin());
  // Every section from the first debug one on must be a debug section, because the file is cut at
  // one point and the kept headers are the first `kept` ones.
  for (size_t i = kept; i < names.size(); ++i) {
    if (!isDebugName(names[i])) {
      throw PeError("section " + names[i] + " follows the debug section " + names[kept] + "; only trailing debug sections can be removed");
    }
  }

  // The kept image ends with its last kept section, in the file and in memory.
  uint64_t fileEnd = image.sizeOfHeaders();
  uint64_t memoryEnd = image.sizeOfHeaders();
  for (size_t i = 0; i < kept; ++i) {
    const PeSection& s = sections[i];
    // A section without raw data occupies no file bytes, so its file offset must not move the cut.
    if (s.rawSize != 0) fileEnd = std::max<uint64_t>(fileEnd, uint64_t{s.fileOffset} + s.rawSize);
    memoryEnd = std::max<uint64_t>(memoryEnd, uint64_t{s.rva} + std::max(s.virtualSize, s.rawSize));
  }
  // The lower bound of 1 keeps a zero alignment from causing a division by zero. The next line
  // rounds up: 0x5234 with alignment 0x1000 becomes 0x6000.
  const uint64_t alignment = std::max<uint32_t>(image.sectionAlignment(), 1);
  const uint64_t sizeOfImage = (memoryEnd + alignment - 1) / alignment * alignment;

  const auto& dirs = image.directories();
  for (unsigned i = 0; i < dirs.size(); ++i) {
    if (dirs[i].rva == 0 && dirs[i].size == 0) continue;
    // The certificate directory holds a file offset, not an RVA, so it cannot be compared with the
    // image size; one in use is refused outright.
    if (i == kDirCertificate || !fitsWithin(sizeOfImage, dirs[i].rva, dirs[i].size)) {
      throw PeError("data directory " + std::to_string(i) + " (" + pe::directoryName(i) + ") at " +
                    hexText(dirs[i].rva) + " reaches past the kept sections' end " + hexText(sizeOfImage));
    }
  }

  std::vector<uint8_t> out(image.file().begin(), image.file().begin() + static_cast<ptrdiff_t>(fileEnd));
  // Debug directory entries name their data by file offset too.
  if (pe::kDirDebug < dirs.size() && dirs[pe::kDirDebug].size != 0) {
    const pe::DataDirectory debug = dirs[pe::kDirDebug];
    const PeSection* s = image.sectionBacking(debug.rva, debug.size);
    // The subtraction turns the pointer into a section index, which requires sectionBacking to
    // return an element of this same vector.
    if (s == nullptr || static_cast<size_t>(s - sections.data()) >= kept) {
      throw PeError("the debug directory at " + hexText(debug.rva) + " is not file bytes of a kept section");
    }
    // Turns the RVA into a file offset: RVA 0x3010 in a section at RVA 0x3000 and file offset
    // 0x2000 gives 0x2010.
    const uint64_t at = uint64_t{s->fileOffset} + (debug.rva - s->rva);
    const ByteReader reader(out);
    for (uint32_t e = 0; e + te::kDebugEntrySize <= debug.size; e += te::kDebugEntrySize) {
      // The dereferences rely on the directory lying in a kept section's file bytes, which the
      // copy includes. A remainder shorter than one entry is not read.
      const uint32_t size = *reader.u32(at + e + 16);
      const uint32_t raw = *reader.u32(at + e + te::kDebugEntryRawPointer);
      if (raw != 0 && !fitsWithin(out.size(), raw, size)) {
        throw PeError("debug directory entry " + std::to_string(e / te::kDebugEntrySize) + " has its data at file offset " +
                      hexText(raw) + ", past the kept sections");
      }
    }
  }

  const uint32_t coff = coffOffset(out);
  const uint32_t opt = coff + sizeof(pe::CoffHeader);
  uint64_t removedData = 0;
  for (size_t i = kept; i < sections.size(); ++i) {
    if (sections[i].characteristics & kScnCntInitializedData) removedData += sections[i].rawSize;
  }
  putLe(out, coff + offsetof(pe::CoffHeader, numberOfSections), kept, 2);
  // With this pointer at zero tableString finds no table, so a kept section named "/N" reads back
  // as recorded from the result.
  putLe(out, coff + offsetof(pe::CoffHeader, pointerToSymbolTable), 0, 4);
  putLe(out, coff + offsetof(pe::CoffHeader, numberOfSymbols), 0, 4);
  putLe(out, opt + offsetof(pe::OptionalHeader32, sizeOfImage), sizeOfImage, 4);
  // SizeOfInitializedData and SizeOfImage lie at the same offsets in both forms of the optional header.
  static_assert(offsetof(pe::OptionalHeader32, sizeOfInitializedData) ==
                offsetof(pe::OptionalHeader64, sizeOfInitializedData));
  static_assert(offsetof(pe::OptionalHeader32, sizeOfImage) == offsetof(pe::OptionalHeader64, sizeOfImage));
  const size_t initialized = opt + offsetof(pe::OptionalHeader32, sizeOfInitializedData);
  const uint64_t initializedBefore = getLe(out.data() + initialized, 4);
  // The subtraction stops at zero instead of wrapping: 0x400 recorded with 0x600 removed leaves 0.
  putLe(out, initialized, initializedBefore - std::min(removedData, initializedBefore), 4);
  const size_t removedHeaders = image.sectionTableOffset() + kept * sizeof(pe::SectionHeader);
  // Clears the dropped section headers in place; the header area keeps its size, so the section
  // data after it does not move.
  std::fill(out.begin() + static_cast<ptrdiff_t>(removedHeaders),
            out.begin() + static_cast<ptrdiff_t>(removedHeaders + (sections.size() - kept) * sizeof(pe::SectionHeader)), 0);
  return out;
}

namespace {

constexpr uint32_t kDebugTypeCodeView = 2;
constexpr uint32_t kCodeViewSignature = 0x53445352;  // "RSDS"

// Where the stamps lie in a file: the COFF TimeDateStamp, each debug entry's
// TimeDateStamp, and the CodeView GUID (16 bytes).
struct StampPlaces {
  std::vector<size_t> stamps;
  std::optional<size_t> guid;
};

StampPlaces stampPlaces(const PeImage& image) {
  StampPlaces places;
  places.stamps.push_back(coffOffset(image.file()) + offsetof(pe::CoffHeader, timeDateStamp));
  const auto& dirs = image.directories();
  if (pe::kDirDebug >= dirs.size() || dirs[pe::kDirDebug].size == 0) return places;
  const pe::DataDirectory debug = dirs[pe::kDirDebug];
  const PeSection* s = image.sectionBacking(debug.rva, debug.size);
  if (s == nullptr) throw PeError("the debug directory at " + hexText(debug.rva) + " is not file bytes of a section");
  const uint64_t at = uint64_t{s->fileOffset} + (debug.rva - s->rva);
  const ByteReader reader(image.file());
  for (uint32_t e = 0; e + te::kDebugEntrySize <= debug.size; e += te::kDebugEntrySize) {
    const uint64_t entry = at + e;
    places.stamps.push_back(entry + 4);
    const uint32_t size = *reader.u32(entry + 16);
    const uint32_t raw = *reader.u32(entry + te::kDebugEntryRawPointer);
    // The 24 bytes are the signature, the GUID and a 4-byte age. The bounds test precedes the read
    // of the signature, and if several entries qualify the last one supplies the GUID.
    if (*reader.u32(entry + 12) == kDebugTypeCodeView && size >= 24 && fitsWithin(reader.size(), raw, size) &&
        reader.u32(raw) == kCodeViewSignature) {
      places.guid = raw + 4;
    }
  }
  return places;
}

// FNV-1a over the bytes, from the given start value.
uint64_t fnv1a(std::span<const uint8_t> bytes, uint64_t value) {
  for (uint8_t b : bytes) value = (value ^ b) * 0x100000001B3ull;
  return value;
}

}  // namespace

void stampFromContents(std::vector<uint8_t>& image, std::vector<uint8_t>& symbols) {
  const StampPlaces places = stampPlaces(PeImage(image));
  const StampPlaces theirs = stampPlaces(PeImage(symbols));
  // The places found in the image are used to write both files, so they must agree, including the
  // order of the stamps. Two missing GUIDs also compare equal, hence the separate check below.
  if (places.stamps != theirs.stamps || places.guid != theirs.guid) {
    throw PeError("the symbols file's headers and debug directory do not lie where the image's do");
  }
  if (!places.guid) throw PeError("the image has no CodeView debug entry");
  std::vector<uint8_t> unstamped = image;
  // Zeroing the old stamps keeps them out of the hash, so stamping an already stamped image gives
  // the same values again.
  for (size_t at : places.stamps) putLe(unstamped, at, 0, 4);
  for (size_t i = 0; i < 16; ++i) unstamped[*places.guid + i] = 0;
  const uint64_t low = fnv1a(unstamped, 0xCBF29CE484222325ull);
  // The second pass starts from the first one's result, so the two GUID halves come from different
  // start values over the same bytes.
  const uint64_t high = fnv1a(unstamped, low);
  for (std::vector<uint8_t>* file : {&image, &symbols}) {
    for (size_t at : places.stamps) putLe(*file, at, low & 0xFFFFFFFF, 4);
    putLe(*file, *places.guid, low, 8);
    putLe(*file, *places.guid + 8, high, 8);
  }
}

}  // namespace zelkformat
