// zelk_fuzz_tool_seeds DIR [PLATFORM...]: writes the generated seeds of the
// tool fuzz targets (fuzz/tools) into DIR/fv, DIR/block, DIR/pack and
// DIR/image, from the synthetic platforms of the firmware tests, the fixture
// builders and the module's images; and from each installed PLATFORM image
// (Debian's /usr/share/OVMF/*.fd) the images of a few of its PEIMs, found by
// the tool's own firmware-volume library.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "host/format/Builders.h"
#include "host/fv/Fv.h"
#include "tests/support/Harness.h"
#include "tests/fv/Synthetic.h"

namespace {

using Bytes = std::vector<uint8_t>;

void write(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The header of fuzz/tools/FvTarget.cpp: what to insert, --volume, the
// length of the trailing file.
Bytes fvInput(uint8_t what, uint8_t volume, const Bytes& image, const Bytes& tail = {}) {
  Bytes out{what, volume, 0, 0};
  for (unsigned i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(tail.size() >> (8 * i)));
  out.insert(out.end(), image.begin(), image.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

Bytes blockInput(uint32_t base, const Bytes& dump) {
  Bytes out;
  for (unsigned i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(base >> (8 * i)));
  out.insert(out.end(), dump.begin(), dump.end());
  return out;
}

// The volume (of erase polarity 1) cut after its last file, to a whole
// number of blocks with at least 0x100 erased bytes left: the length field,
// the block map's count of blocks and the header checksum redone, so the
// seeds hold no long erased tail.
Bytes shortened(Bytes volume) {
  uint32_t blockLength = fwtest::le(volume, 0x3C, 4);
  uint64_t used = static_cast<uint64_t>(
      std::find_if(volume.rbegin(), volume.rend(), [](uint8_t b) { return b != 0xFF; }).base() - volume.begin());
  uint64_t length = (used + 0x100 + blockLength - 1) / blockLength * blockLength;
  if (length >= volume.size()) return volume;
  volume.resize(length);
  fwtest::put(volume, 0x20, length, 8);
  fwtest::put(volume, 0x38, length / blockLength, 4);
  fwtest::put(volume, 0x32, 0, 2);
  uint32_t headerLength = fwtest::le(volume, 0x30, 2);
  uint16_t sum = 0;
  for (uint32_t i = 0; i < headerLength; i += 2) sum = static_cast<uint16_t>(sum + fwtest::le(volume, i, 2));
  fwtest::put(volume, 0x32, static_cast<uint16_t>(0x10000 - sum), 2);
  return volume;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The header byte of fuzz/tools/ImageTarget.cpp: bit 0 --section, bit 1
// --depex-ppi, bit 2 a volume of erase polarity 0.
Bytes imageInput(uint8_t options, std::span<const uint8_t> image) {
  Bytes out(1 + image.size(), options);
  std::copy(image.begin(), image.end(), out.begin() + 1);
  return out;
}

// The PEIMs of an installed platform whose images seed the image target:
// small ones, PE32 or TE as the platform built them.
constexpr const char* kInstalledPeims[] = {"StatusCodeHandlerPei", "ReportStatusCodeRouterPei", "TpmMmioSevDecryptPei",
                                           "FaultTolerantWritePei"};

void writeInstalledSeeds(const std::filesystem::path& dir, const std::string& platform) {
  std::ifstream in(platform, std::ios::binary);
  zelkfw::Firmware fw(Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  const std::string stem = std::filesystem::path(platform).stem().string();
  for (const zelkfw::Volume* v : fw.volumes()) {
    for (const zelkfw::File& f : v->files) {
      if (f.header.type != zelkfw::ffs::kTypePeim ||
          std::find(std::begin(kInstalledPeims), std::end(kInstalledPeims), f.uiName) == std::end(kInstalledPeims)) {
        continue;
      }
      for (const zelkfw::Section& s : f.sections) {
        if (s.header.type != zelkfw::ffs::kSectionPe32 && s.header.type != zelkfw::ffs::kSectionTe) continue;
        write(dir / ("image/seed-installed-" + stem + "-" + f.uiName),
              imageInput(0, s.bytes.span().subspan(s.header.headerSize)));
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: zelk_fuzz_tool_seeds DIR [PLATFORM...]\n");
    return 2;
  }
  std::filesystem::path dir(argv[1]);
  for (const char* sub : {"fv", "block", "pack", "image"}) std::filesystem::create_directories(dir / sub);
  for (int i = 2; i < argc; ++i) writeInstalledSeeds(dir, argv[i]);
  write(dir / "image/seed-module", imageInput(3, zelktest::moduleImage().file()));
  write(dir / "image/seed-module-te", imageInput(4, zelktest::moduleTeImage().file()));

  // A PEI volume with room for two more PEIMs of the module; the outer
  // volume cut after its one file.
  fwtest::Platform p = fwtest::platform(0x5000);
  p.image = shortened(p.image);
  fwtest::Platform tight = fwtest::tightPlatform();
  tight.image = shortened(tight.image);
  Bytes peim = fwtest::rebasedPeim(fwtest::guid("44444444-5555-6666-7777-888888888888"), 0, fwtest::kPeiBase);
  write(dir / "fv/seed-platform-list", fvInput(0, 0xFF, p.image));
  write(dir / "fv/seed-platform-insert", fvInput(1, 0xFF, p.image));
  write(dir / "fv/seed-platform-insert-two", fvInput(2, 0xFF, p.image));
  write(dir / "fv/seed-platform-insert-volume-1", fvInput(1, 1, p.image));
  write(dir / "fv/seed-platform-insert-volume-2", fvInput(1, 2, p.image));
  write(dir / "fv/seed-platform-insert-file", fvInput(3, 0xFF, p.image, peim));
  write(dir / "fv/seed-tight-insert", fvInput(1, 0xFF, tight.image));
  write(dir / "fv/seed-pei-volume-insert", fvInput(1, 0xFF, p.peiVolume));
  write(dir / "fv/seed-pei-volume-insert-file", fvInput(3, 0xFF, p.peiVolume, peim));

  Bytes sample = zelkformat::sampleBlock().bytes();
  write(dir / "block/seed-sample", blockInput(0x00200000, sample));
  write(dir / "block/seed-sample-near-4g", blockInput(0xFFFFF000, sample));

  write(dir / "pack/seed-empty", text("{}"));
  write(dir / "pack/seed-header", text(R"({"header": {"signature": "ZELK", "version": 5, "size": "0x40",
    "offsetOfFirstEntry": 24, "gap": 8, "tail": 16}, "entries": []})"));
  write(dir / "pack/seed-raw-entries", text(R"({"entries": [
    {"group": 9, "dataType": "0x2", "instance": 1, "size": 24, "fill": "0xAB",
     "bytes": [{"offset": 16, "data": "01 02 03"}, {"offset": 20, "data": [4, "0x05", "06 07"]}]},
    {"type": "GeneralRecord", "typeSize": 0},
    {"group": 1, "dataType": 1, "size": 16, "bytes": [{"offset": 16, "data": {"fill": 1, "count": 0}}]}]})"));
  write(dir / "pack/seed-plain-entries", text(R"({"entries": [
    {"type": "GeneralRecord", "instance": 1}, {"type": "SettingsRecord", "instance": "0x12345678"},
    {"group": 3, "dataType": 3, "instance": 4294967295, "tier1Records": 2}, {"type": "KeyedRecordSet", "records": 1}]})"));
  write(dir / "pack/seed-typed-entries", text(R"(// comments are allowed
{"entries": [
  {"type": "KeyedRecordSet", "records": 2},
  {"type": "TierTable", "tier1Records": 1, "instance": 2},
  {"type": "ListRecord", "fill": 255},
  {"type": "SlotRecordSet"}, {"type": "Group7Record"}, {"type": "BlockRecord", "size": 40}]})"));
  return 0;
}
