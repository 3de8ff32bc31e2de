/*
 * Parses a PE32 or PE32+ file held in memory and produces its loaded image or a copy of the file
 * moved to another base. The constructor does all the checking: it walks the headers, then the
 * section table, then the base relocations, and throws PeError at the first thing that does not
 * fit. The later methods rely on the ranges proved there and copy without testing them again.
 * loadedAt and rebasedFile share the list of relocation sites, the first applying it by RVA, the
 * second by file offset.
 */
#include "host/emulator/PeImage.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace zelkemu {
namespace {

std::string hex(uint64_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << v;
  return s.str();
}

// True when [offset, offset + size) lies inside a buffer of `limit` bytes.
bool fits(size_t limit, uint64_t offset, uint64_t size) {
  // Written without offset + size, which could wrap for large header values.
  return offset <= limit && size <= limit - offset;
}

template <class T>
T readAt(const std::vector<uint8_t>& file, uint64_t offset, const char* what) {
  if (!fits(file.size(), offset, sizeof(T))) {
    throw PeError(std::string(what) + " at file offset " + hex(offset) + " lies outside the file (" +
                  std::to_string(file.size()) + " bytes)");
  }
  T v;
  // Copied out rather than cast in place, since a header may start at an unaligned file offset.
  std::memcpy(&v, file.data() + offset, sizeof(T));
  return v;
}

// A relocation site of `width` bytes moved by `delta`.
void relocate(uint8_t* p, unsigned width, uint64_t delta) {
  // Only the low width bytes are loaded and stored back, so a 4-byte site wraps modulo 2^32. With
  // a preferred base of 0x400000 and a new base of 0x100000, delta is -0x300000 modulo 2^64, and a
  // site holding 0x401234 becomes 0x101234.
  uint64_t v = 0;
  std::memcpy(&v, p, width);
  v += delta;
  std::memcpy(p, &v, width);
}

}  // namespace

// The bytes a section really takes from the file. With rawSize 0x600 and virtualSize 0x1800 it is
// 0x600 and the other 0x1200 stay zero in memory; with rawSize 0x600 and virtualSize 0x5A0 the
// file's padding is dropped.
uint32_t PeSection::fileBacked() const {
  return virtualSize == 0 ? rawSize : std::min(rawSize, virtualSize);
}

PeImage PeImage::fromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw PeError("cannot open " + path);
  // The extra parentheses round the first argument keep this from being read as a function
  // declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw PeError("cannot read " + path);
  return PeImage(std::move(bytes));
}

PeImage::PeImage(std::vector<uint8_t> file) : file_(std::move(file)) {
  const auto dos = readAt<pe::DosHeader>(file_, 0, "DOS header");
  if (dos.magic != pe::kDosMagic) throw PeError("no MZ signature in the DOS header");

  // Offsets are kept in 64 bits, so sums built from the file's 32-bit fields cannot wrap before
  // readAt checks them.
  const uint64_t peOffset = dos.newHeaderOffset;
  if (readAt<uint32_t>(file_, peOffset, "PE signature") != pe::kPeSignature) {
    throw PeError("no PE signature at file offset " + hex(peOffset));
  }
  const uint64_t coffOffset = peOffset + 4;
  const auto coff = readAt<pe::CoffHeader>(file_, coffOffset, "COFF header");
  machine_ = coff.machine;

  const uint64_t optOffset = coffOffset + sizeof(pe::CoffHeader);
  const auto magic = readAt<uint16_t>(file_, optOffset, "optional header");
  if (magic != pe::kPe32Magic && magic != pe::kPe32PlusMagic) {
    throw PeError("optional header magic " + hex(magic) + " is neither PE32 (0x10b) nor PE32+ (0x20b)");
  }
  pe32Plus_ = magic == pe::kPe32PlusMagic;
  const size_t fixedSize = pe32Plus_ ? sizeof(pe::OptionalHeader64) : sizeof(pe::OptionalHeader32);
  // Also keeps the subtraction in the directory count check below from wrapping.
  if (coff.sizeOfOptionalHeader < fixedSize) {
    throw PeError("optional header too small (" + std::to_string(coff.sizeOfOptionalHeader) + " bytes)");
  }
  uint32_t directories;
  if (pe32Plus_) {
    const auto opt = readAt<pe::OptionalHeader64>(file_, optOffset, "optional header");
    directories = opt.numberOfRvaAndSizes;
    subsystem_ = opt.subsystem;
    entryRva_ = opt.addressOfEntryPoint;
    preferredBase_ = opt.imageBase;
    sizeOfImage_ = opt.sizeOfImage;
    sizeOfHeaders_ = opt.sizeOfHeaders;
    // Remembered as a file offset so that rebasedFile can patch the field without parsing again.
    imageBaseField_ = optOffset + offsetof(pe::OptionalHeader64, imageBase);
  } else {
    const auto opt = readAt<pe::OptionalHeader32>(file_, optOffset, "optional header");
    directories = opt.numberOfRvaAndSizes;
    subsystem_ = opt.subsystem;
    entryRva_ = opt.addressOfEntryPoint;
    preferredBase_ = opt.imageBase;
    sizeOfImage_ = opt.sizeOfImage;
    sizeOfHeaders_ = opt.sizeOfHeaders;
    imageBaseField_ = optOffset + offsetof(pe::OptionalHeader32, imageBase);
  }
  // The directories fill what follows the fixed part. A PE32 optional header of 224 bytes has 96
  // fixed bytes, leaving 128, room for 16 entries of 8 bytes.
  if (directories > (coff.sizeOfOptionalHeader - fixedSize) / sizeof(pe::DataDirectory)) {
    throw PeError(std::to_string(directories) + " data directories do not fit the optional header");
  }

  // loadedAt copies SizeOfHeaders bytes from the file into the image, so the value must fit both.
  if (sizeOfHeaders_ > file_.size()) throw PeError("SizeOfHeaders " + hex(sizeOfHeaders_) + " exceeds the file");
  if (sizeOfHeaders_ > sizeOfImage_) throw PeError("SizeOfHeaders " + hex(sizeOfHeaders_) + " exceeds SizeOfImage");
  // An entry RVA of 0 passes even when the range test would reject it.
  if (entryRva_ >= sizeOfImage_ && entryRva_ != 0) {
    throw PeError("entry point " + hex(entryRva_) + " lies outside SizeOfImage " + hex(sizeOfImage_));
  }

  // A directory beyond the declared count reads as empty, so callers need only look at its size.
  auto directory = [&](unsigned index) {
    if (index >= directories) return pe::DataDirectory{0, 0};
    return readAt<pe::DataDirectory>(file_, optOffset + fixedSize + index * sizeof(pe::DataDirectory),
                                     "data directory");
  };

  const uint64_t sectionTable = optOffset + coff.sizeOfOptionalHeader;
  if (!fits(file_.size(), sectionTable, uint64_t{coff.numberOfSections} * sizeof(pe::SectionHeader))) {
    throw PeError("section table (" + std::to_string(coff.numberOfSections) + " entries) lies outside the file");
  }
  // The first comparison guards the subtraction in the second.
  if (sectionTable > sizeOfHeaders_ ||
      uint64_t{coff.numberOfSections} * sizeof(pe::SectionHeader) > sizeOfHeaders_ - sectionTable) {
    throw PeError("section table extends past SizeOfHeaders");
  }
  // The lowest RVA the next section may take. It starts after the headers, so sections must come
  // in ascending order and overlap neither the headers nor each other.
  uint32_t nextFree = sizeOfHeaders_;
  for (unsigned i = 0; i < coff.numberOfSections; ++i) {
    const auto h = readAt<pe::SectionHeader>(file_, sectionTable + i * sizeof(pe::SectionHeader), "section header");
    PeSection s;
    // A name of eight characters fills the field and has no NUL.
    s.name.assign(h.name, strnlen(h.name, sizeof h.name));
    s.rva = h.virtualAddress;
    s.virtualSize = h.virtualSize;
    s.fileOffset = h.pointerToRawData;
    s.rawSize = h.sizeOfRawData;
    s.characteristics = h.characteristics;
    if (s.rawSize != 0 && !fits(file_.size(), s.fileOffset, s.rawSize)) {
      throw PeError("raw data of section " + s.name + " lies outside the file");
    }
    // A virtual size of 0 means the raw size counts, the same choice fileBacked makes.
    const uint32_t extent = s.virtualSize != 0 ? s.virtualSize : s.rawSize;
    if (!fits(sizeOfImage_, s.rva, extent)) {
      throw PeError("section " + s.name + " at " + hex(s.rva) + " lies outside SizeOfImage " + hex(sizeOfImage_));
    }
    if (s.rva < nextFree) throw PeError("section " + s.name + " at " + hex(s.rva) + " overlaps what precedes it");
    nextFree = s.rva + extent;
    sections_.push_back(std::move(s));
  }

  hasImports_ = directory(pe::kDirImport).size != 0;
  // Must come after the section loop: parseRelocations finds its data through fileOffsetOf, which
  // searches sections_.
  const auto reloc = directory(pe::kDirBaseRelocation);
  if (reloc.size != 0) parseRelocations(reloc.rva, reloc.size);
}

void PeImage::parseRelocations(uint32_t dirRva, uint32_t dirSize) {
  // The whole directory must lie in the headers or in the file-backed part of one section, so the
  // loop can walk it with a plain pointer.
  const auto start = fileOffsetOf(dirRva, dirSize);
  if (!start) throw PeError("base relocation directory at " + hex(dirRva) + " is not backed by the file");
  const uint8_t* p = file_.data() + *start;
  uint32_t remaining = dirSize;
  while (remaining != 0) {
    if (remaining < sizeof(pe::RelocationBlock)) throw PeError("truncated base relocation block");
    pe::RelocationBlock block;
    std::memcpy(&block, p, sizeof block);
    // A block must at least cover its own header, which also guarantees that the loop advances,
    // and must not run past the directory.
    if (block.sizeOfBlock < sizeof block || block.sizeOfBlock > remaining) {
      throw PeError("base relocation block of page " + hex(block.pageRva) + " has size " + hex(block.sizeOfBlock));
    }
    if ((block.sizeOfBlock - sizeof block) % 2 != 0) {
      throw PeError("base relocation block of page " + hex(block.pageRva) + " has an odd size");
    }
    const uint32_t entries = (block.sizeOfBlock - sizeof block) / 2;
    for (uint32_t i = 0; i < entries; ++i) {
      uint16_t e;
      std::memcpy(&e, p + sizeof block + 2 * i, 2);
      // The top four bits are the type, the low twelve the offset in the page. Entry 0xA010 in the
      // block of page 0x2000 is type 10 at RVA 0x2010.
      const unsigned type = e >> 12;
      const uint64_t rva = uint64_t{block.pageRva} + (e & 0xFFFu);
      // Padding entries, skipped before the type and range checks.
      if (type == pe::kRelAbsolute) continue;
      // One type per format, so relocationWidth() holds for every site and the list needs to store
      // only RVAs.
      if (type != (pe32Plus_ ? pe::kRelDir64 : pe::kRelHighLow)) {
        throw PeError("unsupported base relocation type " + std::to_string(type) + " at " + hex(rva) +
                      (pe32Plus_ ? " (a PE32+ image takes DIR64)" : ""));
      }
      if (!fits(sizeOfImage_, rva, relocationWidth())) {
        throw PeError("base relocation at " + hex(rva) + " lies outside the image");
      }
      relocations_.push_back(static_cast<uint32_t>(rva));
    }
    p += block.sizeOfBlock;
    remaining -= block.sizeOfBlock;
  }
}

std::optional<uint32_t> PeImage::fileOffsetOf(uint32_t rva, uint32_t size) const {
  // Headers load at RVA 0, so there the RVA is the file offset. A range that starts in the headers
  // but runs past them has no single place and gives nullopt.
  if (rva < sizeOfHeaders_) {
    if (size > sizeOfHeaders_ - rva) return std::nullopt;
    return rva;
  }
  for (const auto& s : sections_) {
    const uint32_t backed = s.fileBacked();
    if (rva < s.rva || rva - s.rva >= backed) continue;
    if (size > backed - (rva - s.rva)) return std::nullopt;
    // A section at RVA 0x1000 with file offset 0x400 puts RVA 0x1010 at 0x410.
    return s.fileOffset + (rva - s.rva);
  }
  return std::nullopt;
}

const PeSection* PeImage::section(std::string_view name) const {
  for (const auto& s : sections_) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

std::vector<uint8_t> PeImage::loadedAt(uint32_t base) const {
  // Starting from zeros leaves the gaps between sections and the tails without file data clear, as
  // a loader would.
  std::vector<uint8_t> mem(sizeOfImage_, 0);
  std::copy_n(file_.begin(), sizeOfHeaders_, mem.begin());
  for (const auto& s : sections_) {
    if (s.fileBacked() != 0) std::copy_n(file_.begin() + s.fileOffset, s.fileBacked(), mem.begin() + s.rva);
  }
  // May be negative; unsigned wraparound carries it and relocate cuts it to the site's width.
  const uint64_t delta = uint64_t{base} - preferredBase_;
  for (uint32_t rva : relocations_) relocate(mem.data() + rva, relocationWidth(), delta);
  return mem;
}

std::vector<uint8_t> PeImage::rebasedFile(uint32_t newBase) const {
  std::vector<uint8_t> out = file_;
  const uint64_t delta = uint64_t{newBase} - preferredBase_;
  for (uint32_t rva : relocations_) {
    const auto offset = fileOffsetOf(rva, relocationWidth());
    // A site may lie in a section's zero-filled tail. loadedAt can relocate it there, but a file
    // has no bytes to change, so this throws.
    if (!offset) throw PeError("relocation site " + hex(rva) + " has no bytes in the file");
    relocate(out.data() + *offset, relocationWidth(), delta);
  }
  // Widened first because a PE32+ ImageBase field takes eight bytes; its upper four become zero.
  const uint64_t base = newBase;
  std::memcpy(out.data() + imageBaseField_, &base, relocationWidth());
  return out;
}

}  // namespace zelkemu
