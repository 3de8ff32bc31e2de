// The image parser and the linker map reader on what the firmware toolchain
// links: the emulator's guest and the X64 module.
#include "host/format/PeImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "host/format/LinkerMap.h"

namespace zelkemu {
namespace {

using zelkformat::LinkerMap;
using zelkformat::PeError;
using zelkformat::PeImage;
namespace pe = zelkformat::pe;

// The guest image as the firmware toolchain links it.
TEST(PeImage, GuestImageFromTheFirmwareToolchain) {
  const auto pe = PeImage::fromFile(ZELKEMU_GUEST_IMAGE);
  const auto map = LinkerMap::fromFile(ZELKEMU_GUEST_MAP);
  EXPECT_EQ(pe.machine(), pe::kMachineI386);
  EXPECT_EQ(pe.subsystem(), 11);  // EFI boot service driver
  EXPECT_FALSE(pe.hasImports());
  EXPECT_EQ(uint64_t{pe.preferredBase()}, map.preferredBase());
  EXPECT_EQ(pe.entryRva(), map.rva("_ModuleEntryPoint"));
  std::vector<std::string> names;
  for (const auto& s : pe.sections()) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{".text", ".reloc"})) << "constants share the code's section";
  for (const auto& s : pe.sections()) EXPECT_FALSE(s.writable()) << s.name;

  // Every pointer initialiser among the constants is a relocation site.
  const uint32_t pointers = map.rva("GuestPointers").value();
  const uint32_t list = map.rva("GuestPpiList").value();
  const auto& relocs = pe.relocations();
  for (uint32_t site : {pointers, pointers + 4, list + 4, list + 8, list + 16, list + 20, map.rva("GuestTableA").value(),
                        map.rva("GuestTableA").value() + 4}) {
    EXPECT_NE(std::find(relocs.begin(), relocs.end(), site), relocs.end()) << std::hex << site;
  }
  const auto mem = pe.loadedAt(0x00800000);
  uint32_t v;
  std::memcpy(&v, mem.data() + pointers, 4);
  EXPECT_EQ(v, 0x00800000 + map.rva("GuestRdataWord").value());
  std::memcpy(&v, mem.data() + map.rva("GuestRdataWord").value(), 4);
  EXPECT_EQ(v, 0x5EED1234u);
}

// The X64 module as the firmware toolchain links it: a PE32+ image whose
// relocation sites are DIR64, each moved by the whole 64-bit difference of
// bases (a site moved as 4 bytes would keep its old upper half).
TEST(PeImage, X64ImageIsPe32PlusWithDir64Relocations) {
  const auto pe = PeImage::fromFile(ZELKEMU_X64_IMAGE);
  EXPECT_EQ(pe.machine(), pe::kMachineX64);
  EXPECT_TRUE(pe.isPe32Plus());
  EXPECT_EQ(pe.subsystem(), 11);
  EXPECT_FALSE(pe.hasImports());
  EXPECT_EQ(pe.relocationWidth(), 8u);
  ASSERT_FALSE(pe.relocations().empty());
  const uint64_t base = 0x0000000123400000ull;  // above 4 GiB, as X64 may place it
  const std::vector<uint8_t> at0 = pe.loadedAt(pe.preferredBase());
  const std::vector<uint8_t> moved = pe.loadedAt(base);
  std::vector<bool> site(at0.size(), false);
  for (uint32_t rva : pe.relocations()) {
    uint64_t before, after;
    std::memcpy(&before, at0.data() + rva, 8);
    std::memcpy(&after, moved.data() + rva, 8);
    EXPECT_EQ(after, before + (base - pe.preferredBase())) << std::hex << rva;
    for (unsigned k = 0; k < 8; ++k) site[rva + k] = true;
  }
  for (size_t i = 0; i < at0.size(); ++i) {
    if (!site[i]) EXPECT_EQ(at0[i], moved[i]) << "byte " << i << " is no relocation site but moved";
  }
  // Rebased on file: ImageBase has 8 bytes in a PE32+ header.
  const std::vector<uint8_t> file = pe.rebasedFile(base);
  uint64_t imageBase;
  std::memcpy(&imageBase, file.data() + pe.imageBaseFieldOffset(), 8);
  EXPECT_EQ(imageBase, base);
  EXPECT_EQ(PeImage(file).preferredBase(), base);
  // A 32-bit image has no such base.
  const auto guest = PeImage::fromFile(ZELKEMU_GUEST_IMAGE);
  EXPECT_THROW(guest.loadedAt(base), PeError);
  EXPECT_THROW(guest.rebasedFile(base), PeError);
}

TEST(LinkerMap, GuestMapFromTheLinker) {
  const auto map = LinkerMap::fromFile(ZELKEMU_GUEST_MAP);
  EXPECT_EQ(map.preferredBase(), 0u);
  const auto* entry = map.find("_ModuleEntryPoint");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->name, "__ModuleEntryPoint");
  ASSERT_TRUE(map.entryPoint());
  EXPECT_EQ(map.entryPoint()->second, entry->offset);
  // A C++ static whose name is longer than the name column.
  const auto* trace = map.find("?trace@@YAXPAPBU_EFI_PEI_SERVICES@@_KPBDZZ");
  ASSERT_NE(trace, nullptr);
  EXPECT_TRUE(trace->isStatic);
  EXPECT_EQ(trace->section, 1);
  EXPECT_EQ(trace->object, "tests_emulator_guest_Guest.cpp.obj");
  // Symbols of one section keep their order and spacing: Rva+Base - offset is constant.
  const auto* add = map.find("GuestAdd");
  ASSERT_NE(add, nullptr);
  const uint32_t textBase = add->rva - add->offset;
  for (const auto& s : map.symbols()) {
    if (s.section == 1) EXPECT_EQ(s.rva - s.offset, textBase) << s.name;
  }
}

}  // namespace
}  // namespace zelkemu
