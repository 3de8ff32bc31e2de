/*
 * Builds, parses and prints 16-byte GUIDs and maps a few known ones to readable names. Values
 * reach Guid::bytes from integer fields, from raw memory or from text, and all of these routes
 * must give the same byte order, because comparison is plain equality of the bytes. The name
 * lookups rest on that equality and return an empty string when nothing matches.
 */
#include "host/fv/Guid.h"

#include <cstdio>
#include <cstring>

namespace zelkfw {

namespace {

// Shifts by 8 * i store each integer field lowest byte first whatever the host's own byte order:
// 0x8C8CE578 becomes 78 E5 8C 8C. The last eight bytes are copied as given.
constexpr Guid make(uint32_t d1, uint16_t d2, uint16_t d3, std::array<uint8_t, 8> d4) {
  Guid g;
  for (int i = 0; i < 4; ++i) g.bytes[i] = static_cast<uint8_t>(d1 >> (8 * i));
  for (int i = 0; i < 2; ++i) g.bytes[4 + i] = static_cast<uint8_t>(d2 >> (8 * i));
  for (int i = 0; i < 2; ++i) g.bytes[6 + i] = static_cast<uint8_t>(d3 >> (8 * i));
  for (int i = 0; i < 8; ++i) g.bytes[8 + i] = d4[i];
  return g;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const Guid kFfs2FileSystem = make(0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3});
const Guid kFfs3FileSystem = make(0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A});
const Guid kLzmaSectionGuid = make(0xEE4E5898, 0x3914, 0x4259, {0x9D, 0x6E, 0xDC, 0x7B, 0xD7, 0x94, 0x03, 0xCF});
const Guid kCrc32SectionGuid = make(0xFC1BCDB0, 0x7D31, 0x49AA, {0x93, 0x6A, 0xA4, 0x60, 0x0D, 0x9D, 0xD0, 0x83});
const Guid kPeiAprioriFile = make(0x1B45CC0A, 0x156A, 0x428A, {0xAF, 0x62, 0x49, 0x86, 0x4D, 0xA0, 0xE6, 0xE6});
const Guid kDxeAprioriFile = make(0xFC510EE7, 0xFFDC, 0x11D4, {0xBD, 0x41, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81});
const Guid kVolumeTopFile = make(0x1BA0062E, 0xC779, 0x4582, {0x85, 0x66, 0x33, 0x6A, 0xE8, 0xF7, 0x8F, 0x09});
const Guid kSystemNvDataFileSystem =
    make(0xFFF12B8D, 0x7696, 0x4C8B, {0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50});
const Guid kZelkLumPeiFileGuid = make(0x3E6A1B27, 0x58C4, 0x4D0F, {0xA3, 0x9E, 0x7B, 0x2D, 0x61, 0xC0, 0xF8, 0x45});

Guid Guid::fromEfi(const EFI_GUID& guid) {
  Guid g;
  // Copies the in-memory layout of the structure, so the result agrees with make() on a
  // little-endian host.
  std::memcpy(g.bytes.data(), &guid, 16);
  return g;
}

Guid Guid::fromBytes(std::span<const uint8_t> sixteen) {
  Guid g;
  // A shorter span leaves the remaining bytes zero, and bytes past the sixteenth are ignored.
  std::memcpy(g.bytes.data(), sixteen.data(), sixteen.size() < 16 ? sixteen.size() : 16);
  return g;
}

std::optional<Guid> Guid::parse(std::string_view text) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  // The length is tested first, so the four dash positions are read only in a text of exactly 36
  // characters.
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    return std::nullopt;
  }
  std::string digits;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i != 8 && i != 13 && i != 18 && i != 23) digits.push_back(text[i]);
  }
  uint8_t raw[16];  // the bytes in text order
  for (size_t i = 0; i < 16; ++i) {
    int hi = hexDigit(digits[2 * i]);
    int lo = hexDigit(digits[2 * i + 1]);
    // A misplaced dash stays among the 32 collected characters and is refused here as a non-digit.
    if (hi < 0 || lo < 0) return std::nullopt;
    raw[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  Guid g;
  // The first three fields are stored little-endian.
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  // Text starting "8C8CE578" gives raw bytes 8C 8C E5 78, which the table reverses to 78 E5 8C 8C,
  // as make() stores them.
  for (int i = 0; i < 16; ++i) g.bytes[i] = raw[order[i]];
  return g;
}

std::string Guid::text() const {
  const auto& b = bytes;
  // The text takes 36 characters and a terminator, 37 of the 40 bytes.
  char out[40];
  std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[3], b[2],
                b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

bool Guid::allBytes(uint8_t value) const {
  for (uint8_t b : bytes) {
    if (b != value) return false;
  }
  return true;
}

std::string specialFileName(const Guid& name) {
  if (name == kPeiAprioriFile) return "PEI apriori file";
  if (name == kDxeAprioriFile) return "DXE apriori file";
  if (name == kVolumeTopFile) return "volume top file";
  return "";
}

std::string fileSystemName(const Guid& fileSystem) {
  if (fileSystem == kFfs2FileSystem) return "firmware file system 2";
  if (fileSystem == kFfs3FileSystem) return "firmware file system 3";
  if (fileSystem == kSystemNvDataFileSystem) return "system NV data";
  return "";
}

}  // namespace zelkfw
