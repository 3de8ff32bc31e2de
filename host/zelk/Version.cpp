#include "host/zelk/Version.h"

#include <cstddef>
#include <sstream>

#include "host/format/LinkerMap.h"
#include "host/format/Crc32.h"
#include "host/format/MemberCatalogue.h"
#include "host/format/PeImage.h"
#include "host/zelk/Emulation.h"
#include "host/zelk/ToolSupport.h"

#ifndef ZELK_TOOL_VERSION
// Used when the build defines no version, so the report reads "zelk unknown".
#define ZELK_TOOL_VERSION "unknown"
#endif

namespace zelktool {

namespace {

// Whether the map describes this image: the same preferred base and entry
// point, and the member table the map names holding, member by member, the
// addresses the map gives the members. Empty when it does; otherwise the
// first difference.
std::string mapDisagreement(const zelkformat::PeImage& image, const zelkformat::LinkerMap& map) {
  if (map.preferredBase() != image.preferredBase()) {
    return "preferred load address " + hex(map.preferredBase(), 8) + ", the image's " + hex(image.preferredBase(), 8);
  }
  const std::optional<std::pair<uint16_t, uint32_t>> entry = map.entryPoint();
  const auto& sections = image.sections();
  if (!entry || entry->first == 0 || entry->first > sections.size()) return "no entry point in the map";
  const uint64_t entryRva = uint64_t{sections[entry->first - 1].rva} + entry->second;
  if (entryRva != image.entryRva()) {
    return "entry point " + hex(entryRva, 8) + " in the map, the image's " + hex(image.entryRva(), 8);
  }
  std::optional<uint32_t> table = map.rva("ZelkServicePpi");
  if (!table) return "no ZelkServicePpi in the map";
  const Bytes memory = image.loadedAt(image.preferredBase());
  const unsigned word = image.isPe32Plus() ? 8 : 4;
  for (const zelkformat::Member& member : zelkformat::kMembers) {
    std::optional<uint32_t> rva = map.rva(member.name);
    const uint64_t slot = uint64_t{*table} + uint64_t{word} * member.position;
    if (!rva) return std::string("no ") + member.name + " in the map";
    if (slot + word > memory.size()) return "ZelkServicePpi at " + hex(*table, 8) + " lies outside the image";
    uint64_t pointer = 0;
    for (unsigned i = 0; i < word; ++i) pointer |= uint64_t{memory[slot + i]} << (8 * i);
    if (pointer != image.preferredBase() + *rva) {
      return std::string(member.name) + " at " + hex(image.preferredBase() + *rva, 8) + " in the map, the table holds " +
             hex(pointer, 8);
    }
  }
  return "";
}

}  // namespace

std::string versionText() {
  std::ostringstream out;
  out << "zelk " << ZELK_TOOL_VERSION << "\n";
  ImagePaths paths = imagePaths();
  Bytes bytes;
  try {
    bytes = readInput(paths.image, 64u << 20);
  } catch (const ToolError& e) {
    out << "image   " << e.what() << "\n";
    return out.str();
  }
  out << "image   " << paths.image << ": " << bytes.size() << " bytes, CRC-32 " << hex(zelkformat::crc32(bytes), 8) << "\n";
  out << "map     " << paths.map << ": ";
  try {
    const zelkformat::PeImage image(bytes);
    const zelkformat::LinkerMap map = zelkformat::LinkerMap::fromFile(paths.map);
    const std::string difference = mapDisagreement(image, map);
    if (difference.empty()) {
      out << "describes this image (its base, entry point and member table)\n";
    } else {
      out << "describes another image (" << difference << ")\n";
    }
  } catch (const zelkformat::PeError& e) {
    out << "not compared: the image is not a PE32 image (" << e.what() << ")\n";
  } catch (const zelkformat::MapError& e) {
    out << "not a linker map (" << e.what() << ")\n";
  }
  return out.str();
}

}  // namespace zelktool
