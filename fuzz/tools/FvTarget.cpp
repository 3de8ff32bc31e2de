// zelk_fuzz_fv: firmware images through the firmware-volume library and the
// zelk fv commands.
//
// Input: an 8-byte header, then the image (so the image's 8-byte file
// boundaries stay 8-byte boundaries of the input):
//   byte 0      what to insert, modulo 4: nothing; the module's PEIM; the
//               module's PEIM and a second PEIM of it under another name;
//               the file made of the input's last N bytes
//   byte 1      --volume: below 0x80 the volume (modulo 16), else the default
//   bytes 4-7   N (little-endian), at most the image's length
//
// Every input: the library parses the image; zelk fv list runs on it and
// must succeed exactly when the parse does and meets no fault and skips no
// damaged volume header, naming every volume; every
// volume, file and section lies inside its container, in order; a volume
// header the library skips as damaged and every fault it records are shown
// and make fv list exit 1. With a file
// to insert: zelk fv insert either refuses with the tool's error and leaves
// no file behind, or writes an image of the same length that parses again
// with the same volumes, the files placed where it says, valid, the old
// files of the volume unchanged, the same execution address, and the
// top-level volumes that do not hold the volume unchanged. A refusal that
// says "internal" is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "fuzz/tools/Check.h"
#include "host/format/PeImage.h"
#include "host/fv/Ffs.h"
#include "host/fv/Fv.h"
#include "host/fv/FvQueries.h"
#include "host/zelk/ToolSupport.h"

namespace {

using zelkfuzz::require;
using zelkfw::Bytes;

std::string path(const char* name) { return zelkfuzz::scratchDirectory() + "/" + name; }

void checkSections(const std::vector<zelkfw::Section>& sections, uint64_t listSize, const std::string& where) {
  uint64_t previous = 0;
  for (const zelkfw::Section& s : sections) {
    std::string which = where + " / section at " + zelkfw::hexText(s.offset);
    require(s.offset % 4 == 0, which + " is not on a 4-byte boundary");
    require(s.offset >= previous, which + " overlaps the section before it");
    require(s.offset <= listSize && listSize - s.offset >= s.header.size, which + " runs past its list");
    require(s.bytes.size() == s.header.size, which + " has bytes other than its size");
    require(s.header.size >= s.header.headerSize, which + " is shorter than its header");
    previous = s.offset + s.header.size;
    checkSections(s.children, s.inner.size(), which);
  }
}

void checkVolumes(const zelkfw::Firmware& fw) {
  for (size_t i = 0; i < fw.volumes().size(); ++i) {
    const zelkfw::Volume& v = *fw.volumes()[i];
    std::string which = "volume " + std::to_string(i);
    require(v.index == static_cast<int>(i), which + " has index " + std::to_string(v.index));
    require(v.headerLength <= v.length(), which + " has a header longer than itself");
    require(v.freeOffset <= v.length(), which + " has free space starting past its end");
    uint64_t previous = 0;
    for (const zelkfw::File& f : v.files) {
      std::string file = which + " / file at " + zelkfw::hexText(f.offset);
      require(f.offset % 8 == 0, file + " is not on an 8-byte boundary");
      require(f.offset >= previous && f.offset >= v.headerLength, file + " overlaps what is before it");
      require(f.offset <= v.length() && v.length() - f.offset >= f.header.size, file + " runs past its volume");
      require(f.bytes.size() == f.header.size, file + " has bytes other than its size");
      require(f.header.size >= f.header.headerSize, file + " is shorter than its header");
      require(f.offset + f.header.size <= v.freeOffset, file + " reaches into the free space");
      previous = f.offset + f.header.size;
      checkSections(f.sections, f.header.dataSize(), file);
    }
  }
}

// The indexes of `v` and of every volume inside its sections.
void collect(const zelkfw::Volume& v, std::set<int>& out);
void collect(const std::vector<zelkfw::Section>& sections, std::set<int>& out) {
  for (const zelkfw::Section& s : sections) {
    if (s.volume) collect(*s.volume, out);
    collect(s.children, out);
  }
}
void collect(const zelkfw::Volume& v, std::set<int>& out) {
  out.insert(v.index);
  for (const zelkfw::File& f : v.files) collect(f.sections, out);
  for (const std::shared_ptr<zelkfw::Volume>& inner : v.inFreeSpace) collect(*inner, out);
}

const zelkfw::File* fileAt(const zelkfw::Volume& v, uint64_t offset) {
  for (const zelkfw::File& f : v.files) {
    if (f.offset == offset) return &f;
  }
  return nullptr;
}

// Writes the module's PEIM and a second PEIM of it under another name (and a
// dependency on a PPI) to the scratch directory, once per process.
void writeModulePeims() {
  static const bool written = [] {
    zelkformat::PeImage image = zelkformat::PeImage::fromFile(ZELK_IMAGE_PATH);
    zelkfw::Guid other = *zelkfw::Guid::parse("5B0C7D4E-9A61-4F28-8E3D-2C17A9B6F401");
    zelkfuzz::writeFile(path("peim1.ffs"), zelkfw::buildPeimFile(image, {zelkfw::kZelkLumPeiFileGuid, "ZelkLumPei", {}}));
    zelkfuzz::writeFile(path("peim2.ffs"), zelkfw::buildPeimFile(image, {other, "ZelkLumPeiTwo", {other}}));
    return true;
  }();
  (void)written;
}

void checkInsert(const zelkfw::Firmware& before, std::span<const uint8_t> image, const std::vector<std::string>& files,
                 int volumeArg) {
  std::vector<std::string> args{"fv", "insert", path("in.fd")};
  for (const std::string& f : files) args.push_back(f);
  args.insert(args.end(), {"-o", path("out.fd")});
  if (volumeArg >= 0) args.insert(args.end(), {"--volume", std::to_string(volumeArg)});
  zelkfuzz::CommandRun run = zelkfuzz::runCommand("fv", args);

  std::set<std::string> expected{"in.fd", "peim1.ffs", "peim2.ffs"};
  if (std::filesystem::exists(path("tail.ffs"))) expected.insert("tail.ffs");
  if (run.status != 0) {
    require(run.status == zelktool::kExitProblems, "fv insert refused with status " + std::to_string(run.status) +
                                                       ": " + run.message);
    require(run.message.find("internal") == std::string::npos, "fv insert: " + run.message);
    std::vector<std::string> left = zelkfuzz::scratchFiles();
    require(std::set<std::string>(left.begin(), left.end()) == expected,
            "fv insert refused but left files behind: " + run.message);
    return;
  }
  std::optional<Bytes> out = zelkfuzz::readFile(path("out.fd"));
  require(out.has_value(), "fv insert succeeded without writing its output");
  std::filesystem::remove(path("out.fd"));
  std::vector<std::string> left = zelkfuzz::scratchFiles();
  require(std::set<std::string>(left.begin(), left.end()) == expected, "fv insert left a temporary file behind");
  require(out->size() == image.size(), "fv insert changed the image's length");

  std::smatch m;
  require(std::regex_search(run.out, m, std::regex("^volume ([0-9]+) executes at 0x([0-9A-Fa-f]+)")),
          "fv insert does not say which volume it filled: " + run.out);
  int index = std::stoi(m[1]);
  uint64_t base = std::stoull(m[2], nullptr, 16);
  require(index >= 0 && static_cast<size_t>(index) < before.volumes().size(), "fv insert names no volume of the image");
  require(volumeArg < 0 || volumeArg == index, "fv insert filled a volume other than the one named");
  const zelkfw::Volume& ov = *before.volumes()[index];

  std::unique_ptr<zelkfw::Firmware> after;
  try {
    after = std::make_unique<zelkfw::Firmware>(*out);
  } catch (const std::exception& e) {
    zelkfuzz::fault(std::string("the image fv insert wrote does not parse: ") + e.what());
  }
  checkVolumes(*after);
  require(after->volumes().size() == before.volumes().size(), "the written image has another number of volumes");
  const zelkfw::Volume& nv = *after->volumes()[index];
  require(nv.length() == ov.length(), "the filled volume changed its length");
  try {
    require(zelkfw::executionBase(nv) == base && zelkfw::executionBase(ov) == base,
            "the filled volume's execution address changed");
  } catch (const zelkfw::FormatError& e) {
    zelkfuzz::fault(std::string("the filled volume has no execution address: ") + e.what());
  }
  for (const zelkfw::File& f : ov.files) {
    const zelkfw::File* g = fileAt(nv, f.offset);
    require(g != nullptr && std::equal(f.bytes.span().begin(), f.bytes.span().end(), g->bytes.span().begin(),
                                       g->bytes.span().end()),
            "file " + f.header.name.text() + " at " + zelkfw::hexText(f.offset) + " changed");
  }
  std::regex placedLine(" at offset 0x([0-9A-Fa-f]+)");
  size_t placed = 0;
  for (auto it = std::sregex_iterator(run.out.begin(), run.out.end(), placedLine); it != std::sregex_iterator(); ++it) {
    const zelkfw::File* g = fileAt(nv, std::stoull((*it)[1], nullptr, 16));
    require(g != nullptr && g->checksumsOk && zelkfw::stateIsValid(g->header.state) &&
                g->header.type == zelkfw::ffs::kTypePeim,
            "no valid PEIM where fv insert says it put one");
    ++placed;
  }
  require(placed == files.size(), "fv insert reports " + std::to_string(placed) + " placed files for " +
                                      std::to_string(files.size()));
  for (size_t t = 0; t < before.topLevel().size(); ++t) {
    const zelkfw::Volume& top = *before.topLevel()[t];
    std::set<int> inside;
    collect(top, inside);
    if (inside.count(index)) continue;
    require(std::equal(top.bytes.span().begin(), top.bytes.span().end(), out->begin() + top.offset),
            "fv insert changed a top-level volume that does not hold the volume it filled");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return -1;
  writeModulePeims();
  const unsigned what = data[0] % 4;
  const int volumeArg = data[1] < 0x80 ? data[1] % 16 : -1;
  std::span<const uint8_t> image(data + 8, size - 8);
  std::span<const uint8_t> tail;
  if (what == 3) {
    uint64_t n = static_cast<uint64_t>(data[4]) | static_cast<uint64_t>(data[5]) << 8 |
                 static_cast<uint64_t>(data[6]) << 16 | static_cast<uint64_t>(data[7]) << 24;
    n = std::min<uint64_t>(n, image.size());
    tail = image.subspan(image.size() - n);
    image = image.first(image.size() - n);
  }
  zelkfuzz::writeFile(path("in.fd"), image);
  std::filesystem::remove(path("tail.ffs"));

  std::unique_ptr<zelkfw::Firmware> fw;
  std::string parseError;
  try {
    fw = std::make_unique<zelkfw::Firmware>(Bytes(image.begin(), image.end()));
  } catch (const zelkfw::FormatError& e) {
    parseError = e.what();
  } catch (const std::exception& e) {
    zelkfuzz::fault(std::string("the parse threw an exception that is not FormatError: ") + e.what());
  }

  zelkfuzz::CommandRun list = zelkfuzz::runCommand("fv", {"fv", "list", path("in.fd")});
  if (!fw) {
    require(list.status == zelktool::kExitProblems, "fv list of an image the library refuses ended with status " +
                                                        std::to_string(list.status) + " (" + parseError + ")");
    return 0;
  }
  if (fw->rejected().empty() && fw->faults().empty()) {
    require(list.status == 0, "fv list refused an image the library parses: " + list.message);
  } else {
    require(list.status == zelktool::kExitProblems, "fv list of an image with a damaged volume header or a fault "
                                                    "ended with status " + std::to_string(list.status));
    size_t shown = 0;
    for (size_t at = 0; (at = list.out.find("Damaged volume at ", at)) != std::string::npos; ++at) ++shown;
    require(shown == fw->rejected().size(), "fv list does not show every damaged volume header");
    for (const zelkfw::Fault& f : fw->faults()) {
      require(list.out.find("damaged: " + f.what) != std::string::npos, "fv list does not show the fault " + f.text());
    }
  }
  checkVolumes(*fw);
  for (size_t i = 0; i < fw->volumes().size(); ++i) {
    require(list.out.find("Volume " + std::to_string(i) + " at ") != std::string::npos,
            "fv list does not show volume " + std::to_string(i));
  }

  std::vector<std::string> files;
  if (what == 1 || what == 2) files.push_back(path("peim1.ffs"));
  if (what == 2) files.push_back(path("peim2.ffs"));
  if (what == 3) {
    zelkfuzz::writeFile(path("tail.ffs"), tail);
    files.push_back(path("tail.ffs"));
  }
  if (!files.empty()) checkInsert(*fw, image, files, volumeArg);
  return 0;
}
