// zelk_fuzz_image: PE32, PE32+ and TE images through zelk te, zelk ffs and
// zelk fv insert.
//
// Input: one byte of options, then the image:
//   bit 0   zelk te also writes the TE section (--section)
//   bit 1   zelk ffs gives a dependency on a PPI (--depex-ppi)
//   bit 2   the volume inserted into has erase polarity 0 (else 1)
//
// Every input: the image is parsed by the format library (nothing but
// PeError may escape). zelk te either refuses with status 1 and leaves no
// file behind (no output, no section, no temporary), or writes a TE image
// that the tool's own reader parses as the image it was made from: the same
// machine, entry point, base, sections and relocation sites, and the same
// bytes of every section when both are loaded at one address; with
// --section, the section is that TE image behind a TE section header; and
// then zelk ffs of the input succeeds too (te refuses what ffs refuses).
// zelk ffs of the input, and of the TE image zelk te wrote, either refuses
// with status 1 (and nothing left behind) or writes a PEIM that zelk fv
// insert takes into a volume made for it (the same machine, room and
// alignment enough, executing at 16 MiB): the insertion succeeds unless the
// image would pass 4 GiB there, and the PEIM it placed holds an image that
// parses, is based where the command says, and loads there to the same
// section bytes as the image given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "fuzz/tools/Check.h"
#include "host/format/PeImage.h"
#include "host/format/TeImage.h"
#include "host/fv/Ffs.h"
#include "host/fv/Fv.h"
#include "host/zelk/ToolSupport.h"

namespace {

using zelkformat::PeImage;
using zelkfuzz::require;
using zelkfw::Bytes;

std::string path(const char* name) { return zelkfuzz::scratchDirectory() + "/" + name; }

// Where the volume made for an insertion executes; a multiple of the
// largest data alignment a file may ask for.
constexpr uint64_t kVolumeBase = 0x01000000;
// Images loaded whole to compare them; larger ones are compared by their
// headers and relocation sites only.
constexpr uint32_t kLoadLimit = 16u << 20;

// The scratch directory holds exactly `names` (no output, no temporary).
void requireOnly(std::set<std::string> names, const std::string& what) {
  std::vector<std::string> left = zelkfuzz::scratchFiles();
  require(std::set<std::string>(left.begin(), left.end()) == names, what + " left files behind");
}

void removeScratch(std::initializer_list<const char*> names) {
  for (const char* n : names) std::filesystem::remove(path(n));
}

// `a` and `b` loaded at one address hold the same bytes in every section of `a`.
void requireSameSections(const PeImage& a, const PeImage& b, uint64_t base, const std::string& what) {
  if (a.sizeOfImage() > kLoadLimit || b.sizeOfImage() > kLoadLimit) return;
  const std::vector<uint8_t> ma = a.loadedAt(base), mb = b.loadedAt(base);
  for (const zelkformat::PeSection& s : a.sections()) {
    require(uint64_t{s.rva} + s.extent() <= ma.size() && uint64_t{s.rva} + s.extent() <= mb.size() &&
                std::equal(ma.begin() + s.rva, ma.begin() + s.rva + s.extent(), mb.begin() + s.rva),
            what + ": section " + s.name + " loads to other bytes");
  }
}

void requireSameImage(const PeImage& original, const PeImage& te) {
  require(te.isTe(), "zelk te wrote an image that does not read as TE");
  require(te.machine() == original.machine() && te.entryRva() == original.entryRva() &&
              te.preferredBase() == original.preferredBase() && te.isPe32Plus() == original.isPe32Plus(),
          "the TE image reads back with another machine, entry point or base");
  require(te.relocations() == original.relocations(), "the TE image reads back with other relocation sites");
  require(te.sections().size() == original.sections().size(), "the TE image reads back with other sections");
  for (size_t i = 0; i < te.sections().size(); ++i) {
    const zelkformat::PeSection &a = original.sections()[i], &b = te.sections()[i];
    require(a.name == b.name && a.rva == b.rva && a.virtualSize == b.virtualSize && a.rawSize == b.rawSize &&
                a.characteristics == b.characteristics,
            "the TE image reads back with section " + a.name + " changed");
  }
  requireSameSections(original, te, original.isPe32Plus() ? 0x100000000ull : 0x00800000u, "the TE image");
}

// A volume for one more PEIM of `machine`: its header (file system 3, so
// large files fit; data alignment up to 16 MiB), then a PEIM whose TE
// section header names the machine and places the volume at kVolumeBase,
// then `room` erased bytes.
Bytes volumeFor(uint16_t machine, bool polarity, uint64_t room) {
  namespace te = zelkformat::te;
  constexpr uint32_t kHeader = 0x48, kBlock = 0x1000;
  constexpr uint32_t kStubBody = kHeader + zelkfw::ffs::kFileHeaderSize + zelkfw::ffs::kSectionHeaderSize;
  te::Header stub{};
  stub.signature = te::kSignature;
  stub.machine = machine;
  stub.strippedSize = te::kHeaderSize;
  stub.imageBase = kVolumeBase + kStubBody;
  Bytes body(sizeof stub);
  std::memcpy(body.data(), &stub, sizeof stub);
  const Bytes anchor = zelkfw::buildFile(*zelkfw::Guid::parse("A5A5A5A5-0000-4000-8000-00000000A5A5"), zelkfw::ffs::kTypePeim, 0,
                                         zelkfw::buildSection(zelkfw::ffs::kSectionTe, body), polarity);
  const uint64_t length = (kHeader + anchor.size() + 8 + room + kBlock - 1) / kBlock * kBlock;
  Bytes v(length, polarity ? 0xFF : 0x00);
  std::fill(v.begin(), v.begin() + kHeader, 0);
  std::copy(zelkfw::kFfs3FileSystem.bytes.begin(), zelkfw::kFfs3FileSystem.bytes.end(), v.begin() + 0x10);
  zelkfw::putLe(v, 0x20, length, 8);
  zelkfw::putLe(v, 0x28, zelkfw::fv::kSignature, 4);
  zelkfw::putLe(v, 0x2C, (polarity ? zelkfw::fv::kAttribErasePolarity : 0) | (24u << 16), 4);
  zelkfw::putLe(v, 0x30, kHeader, 2);
  v[0x37] = 2;  // revision
  zelkfw::putLe(v, 0x38, length / kBlock, 4);
  zelkfw::putLe(v, 0x3C, kBlock, 4);
  uint16_t sum = 0;
  for (uint32_t i = 0; i < kHeader; i += 2) sum = static_cast<uint16_t>(sum + (v[i] | v[i + 1] << 8));
  zelkfw::putLe(v, 0x32, static_cast<uint16_t>(0x10000 - sum), 2);
  std::copy(anchor.begin(), anchor.end(), v.begin() + kHeader);
  return v;
}

// zelk fv insert of the PEIM zelk ffs wrote for `image`.
void checkInsert(const PeImage& image, const Bytes& peim, bool polarity) {
  zelkfw::FileHeader h = zelkfw::readFileHeader(zelkfw::View(peim), 0, false);
  const uint64_t room = 2 * uint64_t{zelkfw::fileDataAlignment(h.attributes)} + peim.size() + 0x100;
  zelkfuzz::writeFile(path("host.fd"), volumeFor(image.machine(), polarity, room));
  zelkfuzz::CommandRun run =
      zelkfuzz::runCommand("fv", {"fv", "insert", path("host.fd"), path("out.ffs"), "-o", path("out.fd")});
  if (run.status != 0) {
    // The one refusal the volume made here cannot rule out: an image too large for any place below 4 GiB.
    require(run.status == zelktool::kExitProblems && run.message.find("beyond 4 GiB") != std::string::npos &&
                uint64_t{image.sizeOfImage()} + kVolumeBase > 0xFFFFFFFFu - room - 0x1000,
            "fv insert refused the PEIM zelk ffs wrote: " + run.message);
    return;
  }
  std::smatch m;
  require(std::regex_search(run.out, m, std::regex(" at offset 0x([0-9A-Fa-f]+).*, image at 0x([0-9A-Fa-f]+)")),
          "fv insert does not say where it put the PEIM: " + run.out);
  const uint64_t offset = std::stoull(m[1], nullptr, 16), address = std::stoull(m[2], nullptr, 16);
  std::optional<Bytes> out = zelkfuzz::readFile(path("out.fd"));
  require(out.has_value(), "fv insert succeeded without writing its output");
  std::unique_ptr<zelkfw::Firmware> fw;
  try {
    fw = std::make_unique<zelkfw::Firmware>(*out);
  } catch (const std::exception& e) {
    zelkfuzz::fault(std::string("the image fv insert wrote does not parse: ") + e.what());
  }
  const zelkfw::Volume& v = *fw->volumes().at(0);
  auto placed = std::find_if(v.files.begin(), v.files.end(), [&](const zelkfw::File& f) { return f.offset == offset; });
  require(placed != v.files.end() && placed->checksumsOk, "no valid file where fv insert says it put the PEIM");
  std::optional<Bytes> body;
  for (const zelkfw::Section& s : placed->sections) {
    if (s.header.type == zelkfw::ffs::kSectionPe32 || s.header.type == zelkfw::ffs::kSectionTe) {
      body = Bytes(s.bytes.span().begin() + s.header.headerSize, s.bytes.span().end());
    }
  }
  require(body.has_value(), "the PEIM fv insert placed holds no image section");
  std::unique_ptr<PeImage> rebased;
  try {
    rebased = std::make_unique<PeImage>(*body);
  } catch (const zelkformat::PeError& e) {
    zelkfuzz::fault(std::string("the image fv insert placed does not parse: ") + e.what());
  }
  require(rebased->preferredBase() == address, "the image fv insert placed is not based where it says");
  requireSameSections(image, *rebased, address, "the image fv insert placed");
  removeScratch({"host.fd", "out.fd"});
}

// zelk ffs of the image at `input`, parsed as `image` (null: the library
// refuses it); true when it wrapped the image.
bool checkFfs(const char* input, const PeImage* image, bool depex, bool polarity, std::set<std::string> keep) {
  std::vector<std::string> args{"ffs", path(input), "-o", path("out.ffs")};
  if (depex) args.insert(args.end(), {"--depex-ppi", "8663E771-52F6-49FB-B345-DB93965E6CAB"});
  zelkfuzz::CommandRun run = zelkfuzz::runCommand("fv", args);
  if (run.status != 0) {
    require(run.status == zelktool::kExitProblems, "ffs refused with status " + std::to_string(run.status) + ": " +
                                                       run.message);
    requireOnly(keep, "a refused ffs");
    return false;
  }
  require(image != nullptr, "ffs wrapped an image the library refuses");
  std::optional<Bytes> peim = zelkfuzz::readFile(path("out.ffs"));
  require(peim.has_value(), "ffs succeeded without writing its output");
  checkInsert(*image, *peim, polarity);
  removeScratch({"out.ffs"});
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return -1;
  const bool withSection = data[0] & 1, depex = data[0] & 2, polarity = !(data[0] & 4);
  const std::span<const uint8_t> file(data + 1, size - 1);
  zelkfuzz::writeFile(path("in.efi"), file);

  std::unique_ptr<PeImage> image;
  try {
    image = std::make_unique<PeImage>(Bytes(file.begin(), file.end()));
  } catch (const zelkformat::PeError&) {
  } catch (const std::exception& e) {
    zelkfuzz::fault(std::string("the image parse threw an exception that is not PeError: ") + e.what());
  }

  std::vector<std::string> args{"te", path("in.efi"), "-o", path("out.te")};
  if (withSection) args.insert(args.end(), {"--section", path("out.sec")});
  zelkfuzz::CommandRun te = zelkfuzz::runCommand("te", args);
  std::unique_ptr<PeImage> teImage;
  if (te.status != 0) {
    require(te.status == zelktool::kExitProblems, "te refused with status " + std::to_string(te.status) + ": " +
                                                      te.message);
    require(te.message.find("internal") == std::string::npos, "te: " + te.message);
    requireOnly({"in.efi"}, "a refused te");
  } else {
    require(image != nullptr && !image->isTe(), "te converted an image that is not a usable PE32 image");
    std::optional<Bytes> out = zelkfuzz::readFile(path("out.te"));
    require(out.has_value(), "te succeeded without writing its output");
    try {
      teImage = std::make_unique<PeImage>(*out);
    } catch (const zelkformat::PeError& e) {
      zelkfuzz::fault(std::string("the TE image zelk te wrote does not read back: ") + e.what());
    }
    requireSameImage(*image, *teImage);
    if (withSection) {
      std::optional<Bytes> section = zelkfuzz::readFile(path("out.sec"));
      require(section && *section == zelkfw::buildSection(zelkfw::ffs::kSectionTe, *out),
              "the TE section is not the TE image behind a TE section header");
      removeScratch({"out.sec"});
    }
  }

  const bool wrapped = checkFfs("in.efi", image.get(), depex, polarity,
                                teImage ? std::set<std::string>{"in.efi", "out.te"} : std::set<std::string>{"in.efi"});
  require(!teImage || wrapped, "te converted an image that ffs refuses");
  if (teImage) {
    checkFfs("out.te", teImage.get(), depex, polarity, {"in.efi", "out.te"});
    removeScratch({"out.te"});
  }
  return 0;
}
