#include "host/fv/FvQueries.h"

#include <cstddef>

#include "host/format/PeImage.h"
#include "host/format/TeImage.h"

namespace zelkfw {

namespace {

// File offset of the PE signature of the PE32 or PE32+ image `body`, when it
// has a DOS header and `more` bytes from the signature on; nullopt otherwise.
std::optional<uint32_t> peHeaderAt(View body, uint64_t more) {
  namespace pe = zelkformat::pe;
  if (!body.holds(0, sizeof(pe::DosHeader)) || body.u16(0, "DOS header") != pe::kDosMagic) return std::nullopt;
  uint32_t at = body.u32(offsetof(pe::DosHeader, newHeaderOffset), "DOS header");
  if (!body.holds(at, more) || body.u32(at, "PE header") != pe::kPeSignature) return std::nullopt;
  return at;
}

}  // namespace

std::optional<uint64_t> expectedImageAddress(View body, uint8_t sectionType) {
  namespace pe = zelkformat::pe;
  namespace te = zelkformat::te;
  if (sectionType == ffs::kSectionPe32) {
    constexpr uint32_t kOptional = 4 + sizeof(pe::CoffHeader);  // the optional header, from the signature
    std::optional<uint32_t> at = peHeaderAt(body, kOptional + 2);
    if (!at) return std::nullopt;
    uint64_t opt = uint64_t{*at} + kOptional;
    uint16_t magic = body.u16(opt, "optional header");
    constexpr uint32_t kBase32 = offsetof(pe::OptionalHeader32, base.imageBase);
    constexpr uint32_t kBase64 = offsetof(pe::OptionalHeader64, base.imageBase);
    if (magic == pe::kPe32Magic && body.holds(opt + kBase32, 4)) return body.u32(opt + kBase32, "optional header");
    if (magic == pe::kPe32PlusMagic && body.holds(opt + kBase64, 8)) return body.u64(opt + kBase64, "optional header");
    return std::nullopt;
  }
  if (sectionType == ffs::kSectionTe) {
    constexpr uint32_t kTeHeaderSize = te::kHeaderSize;
    if (!body.holds(0, kTeHeaderSize) || body.u16(0, "TE header") != te::kSignature) return std::nullopt;
    uint16_t stripped = body.u16(offsetof(te::Header, strippedSize), "TE header");
    uint64_t base = body.u64(offsetof(te::Header, imageBase), "TE header");
    // A base so close to either end of the address space that the body's
    // address would wrap gives no address.
    if (base > UINT64_MAX - stripped || base + stripped < kTeHeaderSize) return std::nullopt;
    return base + stripped - kTeHeaderSize;
  }
  return std::nullopt;
}

std::optional<uint16_t> imageMachine(View body, uint8_t sectionType) {
  namespace pe = zelkformat::pe;
  namespace te = zelkformat::te;
  if (sectionType == ffs::kSectionPe32) {
    constexpr uint32_t kMachine = 4 + offsetof(pe::CoffHeader, machine);  // from the signature
    std::optional<uint32_t> at = peHeaderAt(body, kMachine + 2);
    if (!at) return std::nullopt;
    return body.u16(uint64_t{*at} + kMachine, "PE header");
  }
  if (sectionType == ffs::kSectionTe) {
    constexpr uint32_t kMachine = offsetof(te::Header, machine);
    if (!body.holds(0, kMachine + 2) || body.u16(0, "TE header") != te::kSignature) return std::nullopt;
    return body.u16(kMachine, "TE header");
  }
  return std::nullopt;
}

std::string machineName(uint16_t machine) {
  const char* name = nullptr;
  switch (machine) {
    case 0x014C: name = "IA-32"; break;
    case 0x8664: name = "X64"; break;
    case 0xAA64: name = "AArch64"; break;
    case 0x01C0: name = "ARM"; break;
    case 0x01C2: name = "ARM"; break;  // Thumb
    case 0x01C4: name = "ARM"; break;  // ARMv7 Thumb-2
    case 0x0200: name = "Itanium"; break;
    case 0x5032: name = "RISC-V32"; break;
    case 0x5064: name = "RISC-V64"; break;
    case 0x6264: name = "LoongArch64"; break;
    case 0x0EBC: name = "EBC"; break;
    default: break;
  }
  return name ? std::string(name) + " (" + hexText(machine) + ")" : "machine " + hexText(machine);
}

std::vector<VolumeImage> volumeImages(const Volume& volume) {
  std::vector<VolumeImage> out;
  for (const File& f : volume.files) {
    if (!stateIsValid(f.header.state)) continue;
    for (const Section& s : f.sections) {
      if (s.header.type != ffs::kSectionPe32 && s.header.type != ffs::kSectionTe) continue;
      View body = s.bytes.sub(s.header.headerSize, s.header.size - s.header.headerSize, "image section");
      VolumeImage image;
      image.file = &f;
      image.sectionType = s.header.type;
      image.offset = f.offset + f.header.headerSize + s.offset + s.header.headerSize;
      image.address = expectedImageAddress(body, s.header.type);
      image.machine = imageMachine(body, s.header.type);
      if (s.header.type == ffs::kSectionPe32 && image.address) {
        uint32_t pe = body.u32(0x3C, "DOS header");
        image.addressBits = body.u16(uint64_t{pe} + 24, "optional header") == 0x10B ? 32 : 64;
      } else if (image.machine) {
        image.addressBits = *image.machine == 0x014C || (*image.machine & 0xFFF0) == 0x01C0 ? 32 : 64;
      }
      out.push_back(image);
    }
  }
  return out;
}

std::string fileLabel(const File& f) { return f.header.name.text() + (f.uiName.empty() ? "" : " (" + f.uiName + ")"); }

uint64_t executionBase(const Volume& volume) {
  const std::string self = "volume " + std::to_string(volume.index);
  std::optional<uint64_t> base;
  std::string first;
  for (const VolumeImage& image : volumeImages(volume)) {
    if (!image.address) continue;
    std::string who = fileLabel(*image.file);
    // An image based below its own offset would put the volume below 0:
    // it was never prepared for an address, and no address follows from it.
    if (*image.address < image.offset) {
      throw FormatError(self + " has no sane execution address: the image of " + who + " is based at " +
                        hexText(*image.address) + ", below its offset " + hexText(image.offset) +
                        " in the volume (its images were never prepared for an address)");
    }
    uint64_t derived = *image.address - image.offset;
    uint64_t limit = image.addressBits == 32 ? uint64_t{1} << 32 : UINT64_MAX;
    if (derived > limit - volume.length()) {
      throw FormatError(self + " has no sane execution address: the image of " + who + " puts the volume at " +
                        hexText(derived) + ", and its " + hexText(volume.length()) + " bytes would pass " +
                        (image.addressBits == 32 ? "4 GiB" : "the top of the address space"));
    }
    if (!base) {
      base = derived;
      first = who;
    } else if (*base != derived) {
      throw FormatError("the images of " + self + " disagree on where it executes: " + first + " says " +
                        hexText(*base) + ", " + who + " says " + hexText(derived));
    }
  }
  if (!base) {
    throw FormatError(self + " holds no PE32 or TE image from whose base its execution address could be derived");
  }
  return *base;
}

const Volume& peimVolume(const Firmware& firmware, std::optional<int> index) {
  if (index) {
    if (*index < 0 || static_cast<size_t>(*index) >= firmware.volumes().size()) {
      throw FormatError("no volume " + std::to_string(*index) + ": the image has " +
                        std::to_string(firmware.volumes().size()));
    }
    const Volume& v = *firmware.volumes()[*index];
    if (!v.fileSystemKnown) throw FormatError("volume " + std::to_string(*index) + " is not a firmware file system");
    return v;
  }
  std::vector<const Volume*> found;
  for (const Volume* v : firmware.volumes()) {
    if (v->countFiles(ffs::kTypePeim) > 0) found.push_back(v);
  }
  if (found.empty()) {
    throw FormatError("no volume of the image holds PEIMs" +
                      (firmware.rejected().empty() ? "" : "; " + firmware.rejectedText()));
  }
  if (found.size() > 1) {
    std::string list;
    for (const Volume* v : found) list += (list.empty() ? "" : ", ") + std::to_string(v->index);
    throw FormatError("volumes " + list + " all hold PEIMs: name one with --volume");
  }
  return *found.front();
}

std::optional<AprioriList> aprioriList(const File& file) {
  if ((file.header.name != kPeiAprioriFile && file.header.name != kDxeAprioriFile) ||
      !stateIsValid(file.header.state)) {
    return std::nullopt;
  }
  for (const Section& s : file.sections) {
    if (s.header.type != ffs::kSectionRaw) continue;
    AprioriList list;
    list.section = &s;
    const uint64_t body = s.header.size - s.header.headerSize;
    for (uint64_t at = 0; body - at >= 16; at += 16) {
      list.names.push_back(Guid::fromBytes(s.bytes.span().subspan(s.header.headerSize + at, 16)));
    }
    list.trailingBytes = body % 16;
    return list;
  }
  return std::nullopt;
}

const File* peiAprioriFile(const Volume& volume) {
  for (const File& f : volume.files) {
    if (f.header.name == kPeiAprioriFile && stateIsValid(f.header.state)) return &f;
  }
  return nullptr;
}

FileNames fileNames(const Volume& volume) {
  FileNames out;
  for (const File& f : volume.files) {
    if (!stateIsValid(f.header.state) || !fileTypeNamesFile(f.header.type)) continue;
    auto [it, added] = out.first.emplace(f.header.name.bytes, &f);
    if (!added) out.repeats.push_back({&f, it->second});
  }
  return out;
}

const File* FileNames::find(const Guid& name) const {
  auto it = first.find(name.bytes);
  return it == first.end() ? nullptr : it->second;
}

}  // namespace zelkfw
