#include "host/format/TeImage.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "host/format/Bytes.h"
#include "host/format/Hex.h"
#include "host/format/PeImage.h"

namespace zelkformat {
namespace {

std::string hexText(uint64_t v) { return hex(v, 0, HexCase::Lower); }

}  // namespace

bool looksLikeTe(std::span<const uint8_t> file) {
  return file.size() >= 2 && (file[0] | file[1] << 8) == te::kSignature;
}

te::Header readTeHeader(std::span<const uint8_t> file) {
  if (file.size() < te::kHeaderSize) {
    throw TeError("a TE header needs 40 bytes, the file has " + std::to_string(file.size()));
  }
  te::Header h;
  std::memcpy(&h, file.data(), sizeof h);
  if (h.signature != te::kSignature) throw TeError("no VZ signature at the start of the TE header");
  if (h.strippedSize < te::kHeaderSize) {
    throw TeError("StrippedSize " + hexText(h.strippedSize) + " is smaller than the 40-byte TE header");
  }
  return h;
}

std::vector<uint8_t> convertToTe(const PeImage& image) {
  if (image.isTe()) throw TeError("the image is a TE image already");
  // A TE header keeps the machine, not the optional header's form: the
  // reader takes X64 for PE32+ (DIR64 sites) and IA-32 for PE32 (HIGHLOW).
  if (image.machine() != pe::kMachineI386 && image.machine() != pe::kMachineX64) {
    throw TeError("the image is for machine " + hexText(image.machine()) +
                  "; a TE image is made of an IA-32 (0x14c) or an X64 (0x8664) image");
  }
  if ((image.machine() == pe::kMachineX64) != image.isPe32Plus()) {
    throw TeError(image.isPe32Plus() ? "a PE32+ image for IA-32 (0x14c), whose TE image would be read as PE32"
                                     : "a PE32 image for X64 (0x8664), whose TE image would be read as PE32+");
  }
  if (image.preferredBase() > UINT32_MAX) {
    throw TeError("ImageBase " + hexText(image.preferredBase()) +
                  " lies beyond 4 GiB; a TE image executes in place below it");
  }
  const std::vector<uint8_t>& pe = image.file();
  const uint32_t stripped = image.sectionTableOffset();
  const size_t sectionCount = image.sections().size();
  if (sectionCount == 0) throw TeError("the image has no sections");
  if (sectionCount > 0xFF) {
    throw TeError("the image has " + std::to_string(sectionCount) + " sections; a TE header counts at most 255");
  }
  if (image.subsystem() > 0xFF) {
    throw TeError("subsystem " + std::to_string(image.subsystem()) + " does not fit the TE header's byte");
  }
  if (stripped > 0xFFFF) {
    throw TeError("the headers before the section table take " + hexText(stripped) +
                  " bytes; a TE header records at most 0xffff");
  }
  // What stays must still lie where execution in place expects it: a TE
  // file keeps each section at its PE32 file offset less the bytes saved,
  // which is its address less the same amount only if the two were equal.
  for (const PeSection& s : image.sections()) {
    if (s.rawSize != 0 && s.fileOffset != s.rva) {
      throw TeError("section " + s.name + " lies at file offset " + hexText(s.fileOffset) + " but address " + hexText(s.rva) +
                    ": not ready to execute in place (link with equal file and section alignment)");
    }
  }
  const auto& dirs = image.directories();
  for (unsigned i = 0; i < dirs.size(); ++i) {
    if (i == pe::kDirBaseRelocation || i == pe::kDirDebug) continue;
    if (dirs[i].rva != 0 || dirs[i].size != 0) {
      throw TeError("data directory " + std::to_string(i) + " (" + pe::directoryName(i) +
                    ") is in use; a TE image keeps only base relocations and debug data");
    }
  }
  const uint32_t saved = stripped - te::kHeaderSize;
  // What the TE header and section table cover, and where the last section
  // ends: a TE image records no SizeOfImage, so it ends there.
  const uint32_t headersEnd = stripped + static_cast<uint32_t>(sectionCount) * te::kSectionHeaderSize;
  uint64_t sectionsEnd = headersEnd;
  for (const PeSection& s : image.sections()) sectionsEnd = std::max(sectionsEnd, uint64_t{s.rva} + s.extent());
  if (image.entryRva() != 0 && image.entryRva() < headersEnd) {
    throw TeError("the entry point " + hexText(image.entryRva()) + " lies in the headers that TE strips or keeps (before " +
                  hexText(headersEnd) + ")");
  }
  if (image.entryRva() >= sectionsEnd) {
    throw TeError("the entry point " + hexText(image.entryRva()) + " lies past the end " + hexText(sectionsEnd) +
                  " of the last section, where a TE image ends");
  }
  if (std::optional<uint32_t> site = image.relocationWithoutFileBytes()) {
    throw TeError("the relocation site " + hexText(*site) +
                  " lies in a section's zero fill: no file bytes to prepare for an address");
  }
  if (image.baseOfCode() < stripped) {
    throw TeError("the base of code " + hexText(image.baseOfCode()) + " lies in the headers that TE strips");
  }

  te::Header h{};
  h.signature = te::kSignature;
  h.machine = image.machine();
  h.numberOfSections = static_cast<uint8_t>(sectionCount);
  h.subsystem = static_cast<uint8_t>(image.subsystem());
  h.strippedSize = static_cast<uint16_t>(stripped);
  h.addressOfEntryPoint = image.entryRva();
  h.baseOfCode = image.baseOfCode();
  h.imageBase = image.preferredBase();
  auto directory = [&](unsigned i) {
    return i < dirs.size() ? te::DataDirectory{dirs[i].rva, dirs[i].size} : te::DataDirectory{0, 0};
  };
  h.baseRelocation = directory(pe::kDirBaseRelocation);
  h.debug = directory(pe::kDirDebug);

  std::vector<uint8_t> out(te::kHeaderSize + (pe.size() - stripped));
  std::memcpy(out.data(), &h, sizeof h);
  std::memcpy(out.data() + te::kHeaderSize, pe.data() + stripped, pe.size() - stripped);

  // Debug directory entries name their data by file offset as well as by
  // address; the file offset moves with everything else.
  if (h.debug.size != 0) {
    if (h.debug.size % te::kDebugEntrySize != 0) {
      throw TeError("the debug directory's size " + hexText(h.debug.size) + " is not a multiple of 28");
    }
    // Every section lies at its address in the file (checked above).
    if (image.sectionBacking(h.debug.rva, h.debug.size) == nullptr) {
      throw TeError("the debug directory at " + hexText(h.debug.rva) + " is not file bytes of a section");
    }
    const uint32_t at = h.debug.rva;
    for (uint32_t e = 0; e < h.debug.size; e += te::kDebugEntrySize) {
      const size_t pointer = (at - saved) + e + te::kDebugEntryRawPointer;
      const uint32_t raw = static_cast<uint32_t>(getLe(out.data() + pointer, 4));
      if (raw == 0) continue;
      if (raw < stripped) throw TeError("debug data at file offset " + hexText(raw) + " lies in the headers that TE strips");
      putLe(out, pointer, raw - saved, 4);
    }
  }
  // The TE image must read back as the image it was made from.
  try {
    const PeImage back(out);
    if (back.relocations() != image.relocations() || back.entryRva() != image.entryRva() ||
        back.sections().size() != sectionCount) {
      throw TeError("the TE image does not read back as the PE32 image (relocations, entry point or sections differ)");
    }
  } catch (const PeError& e) {
    throw TeError(std::string("the TE image would not be readable: ") + e.what());
  }
  return out;
}

}  // namespace zelkformat
