// The small PE32 files the image parser's and the TE conversion's tests are
// built on: a 0x800-byte file with a DOS header, the PE signature, a COFF
// header, a PE32 optional header with 16 data directories, three sections
// (.text, .rdata, .reloc, each 0x200 raw bytes) and one base relocation
// block of two HIGHLOW sites. Each test file places the sections and the
// sites for what it checks; XipPe is one ready to execute in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "host/format/PeImage.h"
#include "host/format/TeImage.h"

namespace zelkformat::fixtures {

struct Pe32File {
  static constexpr uint32_t kBase = 0x10000;
  static constexpr uint32_t kLfanew = 0x40;
  static constexpr uint32_t kOpt = kLfanew + 4 + sizeof(pe::CoffHeader);
  static constexpr uint32_t kSections = kOpt + sizeof(pe::OptionalHeader32) + 16 * sizeof(pe::DataDirectory);
  static constexpr uint32_t kRelocFile = 0x600;  // .reloc's raw data, in every layout
  std::vector<uint8_t> bytes = std::vector<uint8_t>(0x800, 0);

  template <class T>
  T& at(size_t offset) {
    return *reinterpret_cast<T*>(bytes.data() + offset);
  }
  pe::CoffHeader& coff() { return at<pe::CoffHeader>(kLfanew + 4); }
  pe::OptionalHeader32& opt() { return at<pe::OptionalHeader32>(kOpt); }
  pe::DataDirectory& dir(unsigned i) { return at<pe::DataDirectory>(kOpt + sizeof(pe::OptionalHeader32) + 8 * i); }
  pe::SectionHeader& section(unsigned i) { return at<pe::SectionHeader>(kSections + 40 * i); }
  uint32_t& u32(size_t offset) { return at<uint32_t>(offset); }
  uint16_t& u16(size_t offset) { return at<uint16_t>(offset); }

  // The headers with `entry` and `sizeOfImage`; the sections and the
  // relocations are the caller's.
  Pe32File(uint32_t entry, uint32_t sizeOfImage) {
    at<pe::DosHeader>(0).magic = pe::kDosMagic;
    at<pe::DosHeader>(0).newHeaderOffset = kLfanew;
    u32(kLfanew) = pe::kPeSignature;
    coff().machine = pe::kMachineI386;
    coff().numberOfSections = 3;
    coff().sizeOfOptionalHeader = sizeof(pe::OptionalHeader32) + 16 * sizeof(pe::DataDirectory);
    opt().magic = pe::kPe32Magic;
    opt().addressOfEntryPoint = entry;
    opt().base.imageBase = kBase;
    opt().sizeOfImage = sizeOfImage;
    opt().sizeOfHeaders = 0x200;
    opt().subsystem = 11;
    opt().numberOfRvaAndSizes = 16;
  }
  // Section `i` at address `rva` with `vsize` bytes in memory, its 0x200 raw
  // bytes at file offset `raw`.
  void setSection(unsigned i, const char* name, uint32_t rva, uint32_t vsize, uint32_t raw, uint32_t chars) {
    auto& s = section(i);
    std::strncpy(s.name, name, 8);
    s.virtualAddress = rva;
    s.virtualSize = vsize;
    s.pointerToRawData = raw;
    s.sizeOfRawData = 0x200;
    s.characteristics = chars;
  }
  // One relocation block for the page `page` of .reloc (at address
  // `relocRva`): HIGHLOW sites at page + 0 and page + 8.
  void setRelocations(uint32_t relocRva, uint32_t page) {
    dir(pe::kDirBaseRelocation) = {relocRva, 0x10};
    u32(kRelocFile) = page;
    u32(kRelocFile + 4) = 0x10;  // block size: 4 entries, the last two ABSOLUTE padding
    u16(kRelocFile + 8) = 0x3000;
    u16(kRelocFile + 10) = 0x3008;
  }
};

// .text at 0x200, .rdata at 0x400 holding two relocated pointers, .reloc at
// 0x600; every section at the file offset equal to its address. The section
// table starts at 0x138, so a TE image strips 0x138 bytes and its first byte
// lies at address 0x110.
struct XipPe : Pe32File {
  static constexpr uint32_t kFileStart = kSections - te::kHeaderSize;

  XipPe() : Pe32File(0x210, 0x800) {
    opt().baseOfCode = 0x200;
    opt().sectionAlignment = 0x200;
    opt().fileAlignment = 0x200;
    setSection(0, ".text", 0x200, 0x20, 0x200, 0x60000020);
    setSection(1, ".rdata", 0x400, 0x60, 0x400, 0x40000040);
    setSection(2, ".reloc", 0x600, 0x10, 0x600, 0x42000040);
    bytes[0x210] = 0xC3;
    u32(0x400) = kBase + 0x210;  // relocated
    u32(0x408) = kBase + 0x404;  // relocated
    u32(0x40C) = 0xAABBCCDD;     // not relocated
    setRelocations(0x600, 0x400);
  }
  // A debug directory of one entry at 0x420 whose data lies at 0x440.
  void addDebug() {
    dir(pe::kDirDebug) = {0x420, te::kDebugEntrySize};
    u32(0x420 + 20) = 0x440;  // AddressOfRawData
    u32(0x420 + 24) = 0x440;  // PointerToRawData
    u32(0x420 + 16) = 0x10;   // SizeOfData
  }
};

}  // namespace zelkformat::fixtures
