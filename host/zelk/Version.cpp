#include "host/zelk/Version.h"

#include <cstddef>
#include <ctime>
#include <fstream>
#include <sstream>

#include "host/format/PeImage.h"
#include "host/fv/Fv.h"
#include "host/zelk/Emulation.h"
#include "host/zelk/ToolSupport.h"

#ifndef ZELK_TOOL_VERSION
#define ZELK_TOOL_VERSION "unknown"
#endif

namespace zelktool {

namespace {

std::string utc(uint32_t stamp) {
  std::time_t t = static_cast<std::time_t>(stamp);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

// The link's stamp in a linker map: " Timestamp is 6b2c42a0 (...)".
std::optional<uint32_t> mapStamp(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  for (int n = 0; n < 16 && std::getline(in, line); ++n) {
    size_t at = line.find("Timestamp is ");
    if (at == std::string::npos) continue;
    std::string digits = line.substr(at + 13);
    digits = digits.substr(0, digits.find(' '));
    if (std::optional<uint64_t> v = zelkformat::parseHex(digits, 0xFFFFFFFFu)) return static_cast<uint32_t>(*v);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::string versionText() {
  std::ostringstream out;
  out << "zelk " << ZELK_TOOL_VERSION << "\n";
  ImagePaths paths = imagePaths();
  Bytes image;
  try {
    image = readInput(paths.image, 64u << 20);
  } catch (const ToolError& e) {
    out << "image   " << e.what() << "\n";
    return out.str();
  }
  zelkformat::ByteReader view(image);
  std::optional<uint32_t> stamp;
  namespace pe = zelkformat::pe;
  if (view.u16(0) == pe::kDosMagic) {
    if (std::optional<uint32_t> at = view.u32(offsetof(pe::DosHeader, newHeaderOffset));
        at && view.u32(*at) == pe::kPeSignature) {
      stamp = view.u32(*at + 4 + offsetof(pe::CoffHeader, timeDateStamp));
    }
  }
  out << "image   " << paths.image << ": " << image.size() << " bytes, CRC-32 " << hex(zelkfw::crc32(image), 8);
  if (stamp) {
    out << ", linked " << utc(*stamp) << " (TimeDateStamp " << hex(*stamp, 8) << ")\n";
  } else {
    out << ", not a PE32 image\n";
  }
  std::optional<uint32_t> linked = mapStamp(paths.map);
  out << "map     " << paths.map << ": ";
  if (!linked) {
    out << "no link time found (missing or not a linker map)\n";
  } else if (stamp && *linked == *stamp) {
    out << "from the same link\n";
  } else {
    out << "from another link (" << utc(*linked) << ", Timestamp " << hex(*linked, 8) << ")\n";
  }
  return out.str();
}

}  // namespace zelktool
