#include "host/format/PeImage.h"

#include "host/format/TeImage.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "host/format/Bytes.h"
#include "host/format/Hex.h"

namespace zelkformat {
namespace {

std::string hexText(uint64_t v) { return hex(v, 0, HexCase::Lower); }

// Copies the structure out instead of pointing into the file, since header offsets come from the
// file and need not be aligned for T. `what` names the structure in the error.
template <class T>
T readAt(const std::vector<uint8_t>& file, uint64_t offset, const char* what) {
  std::optional<std::span<const uint8_t>> bytes = ByteReader(file).sub(offset, sizeof(T));
  if (!bytes) {
    throw PeError(std::string(what) + " at file offset " + hexText(offset) + " lies outside the file (" +
                  std::to_string(file.size()) + " bytes)");
  }
  T v;
  std::memcpy(&v, bytes->data(), sizeof(T));
  return v;
}

// A relocation site of `width` bytes moved by `delta`.
void relocate(uint8_t* p, unsigned width, uint64_t delta) {
  // Starting from zero lets a 4-byte site fill the low half of `v` on a little-endian host, and
  // only `width` bytes go back. A move downward works by wraparound: 0x401000 moved from base
  // 0x400000 to 0x10000 becomes 0x11000.
  uint64_t v = 0;
  std::memcpy(&v, p, width);
  v += delta;
  std::memcpy(p, &v, width);
}

}  // namespace

// The bytes a section takes in memory; a header with no virtual size falls back to its raw size.
uint32_t PeSection::extent() const { return virtualSize != 0 ? virtualSize : rawSize; }

// The part of the extent that has bytes in the file. Raw 0x200 with virtual 0x150 gives 0x150, the
// rest being file padding; raw 0x200 with virtual 0x1000 gives 0x200, and loadedAt leaves the
// remainder zero.
uint32_t PeSection::fileBacked() const {
  return virtualSize == 0 ? rawSize : std::min(rawSize, virtualSize);
}

PeImage PeImage::fromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw PeError("cannot open " + path);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw PeError("cannot read " + path);
  return PeImage(std::move(bytes));
}

PeImage::PeImage(std::vector<uint8_t> file) : file_(std::move(file)) {
  if (looksLikeTe(file_)) {
    parseTe();
    return;
  }
  const auto dos = readAt<pe::DosHeader>(file_, 0, "DOS header");
  if (dos.magic != pe::kDosMagic) throw PeError("no MZ signature in the DOS header");

  const uint64_t peOffset = dos.newHeaderOffset;
  if (readAt<uint32_t>(file_, peOffset, "PE signature") != pe::kPeSignature) {
    throw PeError("no PE signature at file offset " + hexText(peOffset));
  }
  const uint64_t coffOffset = peOffset + 4;
  const auto coff = readAt<pe::CoffHeader>(file_, coffOffset, "COFF header");
  machine_ = coff.machine;

  const uint64_t optOffset = coffOffset + sizeof(pe::CoffHeader);
  const auto magic = readAt<uint16_t>(file_, optOffset, "optional header");
  if (magic != pe::kPe32Magic && magic != pe::kPe32PlusMagic) {
    throw PeError("optional header magic " + hexText(magic) + " is neither PE32 (0x10b) nor PE32+ (0x20b)");
  }
  pe32Plus_ = magic == pe::kPe32PlusMagic;
  const size_t fixedSize = pe32Plus_ ? sizeof(pe::OptionalHeader64) : sizeof(pe::OptionalHeader32);
  if (coff.sizeOfOptionalHeader < fixedSize) {
    throw PeError("optional header too small (" + std::to_string(coff.sizeOfOptionalHeader) + " bytes)");
  }
  // The fields both forms share, from either; answers NumberOfRvaAndSizes.
  auto take = [&](const auto& opt, size_t imageBaseOffset) -> uint32_t {
    subsystem_ = opt.subsystem;
    entryRva_ = opt.addressOfEntryPoint;
    preferredBase_ = opt.base.imageBase;
    sizeOfImage_ = opt.sizeOfImage;
    sizeOfHeaders_ = opt.sizeOfHeaders;
    imageBaseField_ = optOffset + imageBaseOffset;
    baseOfCode_ = opt.baseOfCode;
    sectionAlignment_ = opt.sectionAlignment;
    fileAlignment_ = opt.fileAlignment;
    return opt.numberOfRvaAndSizes;
  };
  const uint32_t directories =
      pe32Plus_ ? take(readAt<pe::OptionalHeader64>(file_, optOffset, "optional header"),
                       offsetof(pe::OptionalHeader64, base.imageBase))
                : take(readAt<pe::OptionalHeader32>(file_, optOffset, "optional header"),
                       offsetof(pe::OptionalHeader32, base.imageBase));
  if (directories > (coff.sizeOfOptionalHeader - fixedSize) / sizeof(pe::DataDirectory)) {
    throw PeError(std::to_string(directories) + " data directories do not fit the optional header");
  }

  if (sizeOfHeaders_ > file_.size()) throw PeError("SizeOfHeaders " + hexText(sizeOfHeaders_) + " exceeds the file");
  if (sizeOfHeaders_ > sizeOfImage_) throw PeError("SizeOfHeaders " + hexText(sizeOfHeaders_) + " exceeds SizeOfImage");
  if (entryRva_ >= sizeOfImage_ && entryRva_ != 0) {
    throw PeError("entry point " + hexText(entryRva_) + " lies outside SizeOfImage " + hexText(sizeOfImage_));
  }

  auto directory = [&](unsigned index) {
    if (index >= directories) return pe::DataDirectory{0, 0};
    return readAt<pe::DataDirectory>(file_, optOffset + fixedSize + index * sizeof(pe::DataDirectory),
                                     "data directory");
  };

  const uint64_t sectionTable = optOffset + coff.sizeOfOptionalHeader;
  if (!fitsWithin(file_.size(), sectionTable, uint64_t{coff.numberOfSections} * sizeof(pe::SectionHeader))) {
    throw PeError("section table (" + std::to_string(coff.numberOfSections) + " entries) lies outside the file");
  }
  if (sectionTable > sizeOfHeaders_ ||
      uint64_t{coff.numberOfSections} * sizeof(pe::SectionHeader) > sizeOfHeaders_ - sectionTable) {
    throw PeError("section table extends past SizeOfHeaders");
  }
  sectionTableOffset_ = static_cast<uint32_t>(sectionTable);
  for (unsigned i = 0; i < directories; ++i) directories_.push_back(directory(i));
  parseSections(sectionTable, coff.numberOfSections, 0);
  checkSizeOfImage();

  hasImports_ = directory(pe::kDirImport).size != 0;
  const auto reloc = directory(pe::kDirBaseRelocation);
  if (reloc.size != 0) parseRelocations(reloc.rva, reloc.size);
}

// Section headers as a PE32 or TE file records them; `shift` is what the
// file lacks at its front (TE: StrippedSize - 40), so a section's raw data
// lies at PointerToRawData - shift.
void PeImage::parseSections(uint64_t tableOffset, unsigned count, uint32_t shift) {
  // Sections must come in ascending order without overlap, starting no lower than the end of the
  // headers. A section at 0x1000 with extent 0x1800 moves this to 0x2800, so a next one at 0x2000
  // is refused and one at 0x3000 passes.
  uint32_t nextFree = sizeOfHeaders_;
  for (unsigned i = 0; i < count; ++i) {
    const auto h = readAt<pe::SectionHeader>(file_, tableOffset + i * sizeof(pe::SectionHeader), "section header");
    PeSection s;
    // A name of the full eight bytes has no terminating zero, hence the bounded length.
    s.name.assign(h.name, strnlen(h.name, sizeof h.name));
    s.rva = h.virtualAddress;
    s.virtualSize = h.virtualSize;
    s.rawSize = h.sizeOfRawData;
    s.characteristics = h.characteristics;
    if (s.rawSize != 0 && h.pointerToRawData < shift) {
      throw PeError("raw data of section " + s.name + " at " + hexText(h.pointerToRawData) +
                    " lies in the headers that TE stripped");
    }
    // With a StrippedSize of 0x228 the shift is 0x200, and raw data recorded at 0x400 lies at file
    // offset 0x200. A section without raw data may record pointer 0, from which the shift must not
    // be subtracted.
    s.fileOffset = s.rawSize != 0 ? h.pointerToRawData - shift : h.pointerToRawData;
    if (s.rawSize != 0 && !fitsWithin(file_.size(), s.fileOffset, s.rawSize)) {
      throw PeError("raw data of section " + s.name + " lies outside the file");
    }
    const uint32_t extent = s.extent();
    // Besides keeping loadedAt's copies inside its buffer, this ensures that the sum stored in
    // nextFree below does not wrap.
    if (!fitsWithin(sizeOfImage_, s.rva, extent)) {
      throw PeError("section " + s.name + " at " + hexText(s.rva) + " lies outside SizeOfImage " + hexText(sizeOfImage_));
    }
    if (s.rva < nextFree) throw PeError("section " + s.name + " at " + hexText(s.rva) + " overlaps what precedes it");
    nextFree = s.rva + extent;
    sections_.push_back(std::move(s));
  }
}

// SizeOfImage is what a load allocates: an image that declares far more
// than its headers and sections cover is refused. The end they reach,
// rounded up to the section alignment, may be followed by one more unit of
// it; the unit is SectionAlignment when that is a power of two from 4 KiB
// to 2 MiB, else 4 KiB.
void PeImage::checkSizeOfImage() const {
  uint64_t end = sizeOfHeaders_;
  for (const PeSection& s : sections_) end = std::max(end, uint64_t{s.rva} + s.extent());
  const uint32_t a = sectionAlignment_;
  // Zero also passes the power-of-two test; the lower bound is what excludes it.
  const uint64_t unit = (a & (a - 1)) == 0 && a >= kMinSizeUnit && a <= kMaxSizeUnit ? a : kMinSizeUnit;
  // An end of 0x5200 with unit 0x1000 rounds up to 0x6000, and the spare unit makes the limit
  // 0x7000.
  const uint64_t limit = (end + unit - 1) / unit * unit + unit;
  if (sizeOfImage_ > limit) {
    throw PeError("SizeOfImage " + hexText(sizeOfImage_) + " lies far beyond the end " + hexText(end) +
                  " of the headers and sections (at most " + hexText(limit) + ")");
  }
}

// The section whose memory extent contains the whole range, including a tail with no file bytes.
// Comparing differences rather than sums keeps a large `rva` or `size` from wrapping.
const PeSection* PeImage::sectionHolding(uint64_t rva, uint64_t size) const {
  for (const PeSection& s : sections_) {
    if (rva >= s.rva && rva - s.rva < s.extent() && size <= s.extent() - (rva - s.rva)) return &s;
  }
  return nullptr;
}

// Stricter than sectionHolding: the range must have bytes in the file. In a section at 0x1000 with
// virtual size 0x1000 and raw size 0x200, four bytes at 0x1400 are held but not backed.
const PeSection* PeImage::sectionBacking(uint64_t rva, uint64_t size) const {
  for (const PeSection& s : sections_) {
    const uint32_t backed = s.fileBacked();
    if (rva >= s.rva && rva - s.rva < backed && size <= backed - (rva - s.rva)) return &s;
  }
  return nullptr;
}

// The first site that loadedAt can move but rebasedFile must refuse. Such sites exist because
// parseRelocations asks only that a section hold them in memory.
std::optional<uint32_t> PeImage::relocationWithoutFileBytes() const {
  for (uint32_t rva : relocations_) {
    if (!fileOffsetOf(rva, relocationWidth())) return rva;
  }
  return std::nullopt;
}

// A TE file: its header, the section table right after it, then the rest of
// the image from the section table's end. SizeOfImage, which TE does not
// record, is the end of the last section.
void PeImage::parseTe() {
  te::Header h;
  try {
    h = readTeHeader(file_);
  } catch (const TeError& e) {
    throw PeError(e.what());
  }
  isTe_ = true;
  machine_ = h.machine;
  // An X64 TE image keeps the 64-bit form of the PE32+ image it was made
  // from: DIR64 relocation sites.
  pe32Plus_ = h.machine == pe::kMachineX64;
  subsystem_ = h.subsystem;
  entryRva_ = h.addressOfEntryPoint;
  baseOfCode_ = h.baseOfCode;
  if (h.imageBase > UINT32_MAX) throw PeError("TE ImageBase " + hexText(h.imageBase) + " lies beyond 4 GiB");
  preferredBase_ = static_cast<uint32_t>(h.imageBase);
  imageBaseField_ = offsetof(te::Header, imageBase);
  fileStartRva_ = teFileStartRva(h);
  sectionTableOffset_ = te::kHeaderSize;
  const uint64_t tableSize = uint64_t{h.numberOfSections} * sizeof(pe::SectionHeader);
  if (!fitsWithin(file_.size(), sectionTableOffset_, tableSize)) {
    throw PeError("TE section table (" + std::to_string(h.numberOfSections) + " entries) lies outside the file");
  }
  sizeOfHeaders_ = fileStartRva_ + sectionTableOffset_ + static_cast<uint32_t>(tableSize);

  uint64_t end = sizeOfHeaders_;
  uint32_t alignment = 0x1000;
  for (unsigned i = 0; i < h.numberOfSections; ++i) {
    const auto sh = readAt<pe::SectionHeader>(file_, sectionTableOffset_ + i * sizeof(pe::SectionHeader),
                                              "section header");
    const uint32_t extent = sh.virtualSize != 0 ? sh.virtualSize : sh.sizeOfRawData;
    end = std::max(end, uint64_t{sh.virtualAddress} + extent);
    while (alignment > 1 && sh.virtualAddress % alignment != 0) alignment /= 2;
  }
  if (end > UINT32_MAX) throw PeError("TE sections reach beyond 4 GiB");
  sizeOfImage_ = static_cast<uint32_t>(end);
  sectionAlignment_ = alignment;
  fileAlignment_ = alignment;
  if (entryRva_ != 0 && (entryRva_ < sizeOfHeaders_ || entryRva_ >= sizeOfImage_)) {
    throw PeError("entry point " + hexText(entryRva_) + " lies outside the TE image's sections");
  }
  parseSections(sectionTableOffset_, h.numberOfSections, fileStartRva_);

  directories_.assign(pe::kDirDebug + 1, pe::DataDirectory{0, 0});
  directories_[pe::kDirBaseRelocation] = {h.baseRelocation.rva, h.baseRelocation.size};
  directories_[pe::kDirDebug] = {h.debug.rva, h.debug.size};
  if (h.baseRelocation.size != 0) parseRelocations(h.baseRelocation.rva, h.baseRelocation.size);
}

void PeImage::parseRelocations(uint32_t dirRva, uint32_t dirSize) {
  const auto start = fileOffsetOf(dirRva, dirSize);
  if (!start) throw PeError("base relocation directory at " + hexText(dirRva) + " is not backed by the file");
  const uint8_t* p = file_.data() + *start;
  uint32_t remaining = dirSize;
  while (remaining != 0) {
    if (remaining < sizeof(pe::RelocationBlock)) throw PeError("truncated base relocation block");
    pe::RelocationBlock block;
    std::memcpy(&block, p, sizeof block);
    if (block.sizeOfBlock < sizeof block || block.sizeOfBlock > remaining) {
      throw PeError("base relocation block of page " + hexText(block.pageRva) + " has size " + hexText(block.sizeOfBlock));
    }
    if ((block.sizeOfBlock - sizeof block) % 2 != 0) {
      throw PeError("base relocation block of page " + hexText(block.pageRva) + " has an odd size");
    }
    const uint32_t entries = (block.sizeOfBlock - sizeof block) / 2;
    for (uint32_t i = 0; i < entries; ++i) {
      uint16_t e;
      std::memcpy(&e, p + sizeof block + 2 * i, 2);
      const unsigned type = e >> 12;
      const uint64_t rva = uint64_t{block.pageRva} + (e & 0xFFFu);
      if (type == pe::kRelAbsolute) continue;
      if (type != (pe32Plus_ ? pe::kRelDir64 : pe::kRelHighLow)) {
        throw PeError("unsupported base relocation type " + std::to_string(type) + " at " + hexText(rva) +
                      (pe32Plus_ ? " (a PE32+ image takes DIR64)" : ""));
      }
      // A site in the headers (or in the headers a TE image stripped), or
      // in this table, would rewrite the image's own structure when it is
      // prepared for an address.
      if (sectionHolding(rva, relocationWidth()) == nullptr) {
        throw PeError("base relocation at " + hexText(rva) + " lies outside the sections");
      }
      if (rva < uint64_t{dirRva} + dirSize && dirRva < rva + relocationWidth()) {
        throw PeError("base relocation at " + hexText(rva) + " lies in the base relocation directory at " +
                      hexText(dirRva) + " (" + hexText(dirSize) + " bytes)");
      }
      relocations_.push_back(static_cast<uint32_t>(rva));
    }
    p += block.sizeOfBlock;
    remaining -= block.sizeOfBlock;
  }
}

std::optional<uint32_t> PeImage::fileOffsetOf(uint32_t rva, uint32_t size) const {
  if (rva < sizeOfHeaders_) {
    // RVAs below the file's start belong to headers that TE stripped and have no bytes to point
    // to. For a PE file that start is the beginning of the headers.
    if (rva < fileStartRva_ || size > sizeOfHeaders_ - rva) return std::nullopt;
    return rva - fileStartRva_;
  }
  for (const auto& s : sections_) {
    const uint32_t backed = s.fileBacked();
    if (rva < s.rva || rva - s.rva >= backed) continue;
    // A range that begins in file bytes but runs past them is refused whole, never shortened.
    if (size > backed - (rva - s.rva)) return std::nullopt;
    return s.fileOffset + (rva - s.rva);
  }
  return std::nullopt;
}

// Names need not be unique; the first match in table order is returned.
const PeSection* PeImage::section(std::string_view name) const {
  for (const auto& s : sections_) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

std::vector<uint8_t> PeImage::loadedAt(uint64_t base) const {
  if (!pe32Plus_ && base > UINT32_MAX) throw PeError("a base above 4 GiB for a 32-bit image: " + hexText(base));
  // The zero fill supplies what the file does not hold: gaps between sections, their tails beyond
  // the raw data, and the headers stripped from a TE image.
  std::vector<uint8_t> mem(sizeOfImage_, 0);
  std::copy_n(file_.begin(), sizeOfHeaders_ - fileStartRva_, mem.begin() + fileStartRva_);
  for (const auto& s : sections_) {
    if (s.fileBacked() != 0) std::copy_n(file_.begin() + s.fileOffset, s.fileBacked(), mem.begin() + s.rva);
  }
  // Unsigned wraparound makes a base below the preferred one work, as relocate keeps only the low
  // bytes. The ImageBase field in the copied headers keeps the file's value; rebasedFile is the
  // one that rewrites it.
  const uint64_t delta = base - preferredBase_;
  for (uint32_t rva : relocations_) relocate(mem.data() + rva, relocationWidth(), delta);
  return mem;
}

// Applies the same delta as loadedAt, but at file offsets, so each site needs bytes in the file;
// relocationWithoutFileBytes tells beforehand whether one lacks them.
std::vector<uint8_t> PeImage::rebasedFile(uint64_t newBase) const {
  if (!pe32Plus_ && newBase > UINT32_MAX) throw PeError("a base above 4 GiB for a 32-bit image: " + hexText(newBase));
  std::vector<uint8_t> out = file_;
  const uint64_t delta = newBase - preferredBase_;
  for (uint32_t rva : relocations_) {
    const auto offset = fileOffsetOf(rva, relocationWidth());
    if (!offset) throw PeError("relocation site " + hexText(rva) + " has no bytes in the file");
    relocate(out.data() + *offset, relocationWidth(), delta);
  }
  // ImageBase: 4 bytes in a PE32 image, 8 in a PE32+ image and in a TE image.
  const uint64_t base = newBase;
  // On a little-endian host the first four bytes of `base` are its low half, which the check at
  // the top has shown to be the whole value for a 32-bit image.
  std::memcpy(out.data() + imageBaseField_, &base, isTe_ || pe32Plus_ ? 8 : 4);
  return out;
}

}  // namespace zelkformat
