/*
 * Gives the commands one shared set of options and one exit status, bounded number parsing,
 * size-capped input reading and the text of EFI status values. The options and the status live in
 * function-local statics, so the last write wins. Unreadable or oversized input is thrown as
 * ToolError, while a bad number comes back as nullopt for the caller to report.
 */
#include "host/zelk/ToolSupport.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sys/stat.h>

#include "pei/pi/PiBase.h"
#include "host/zelk/Commands.h"

namespace zelktool {

namespace {

int& exitStatusSlot() {
  static int status = kExitOk;
  return status;
}

// Decimal digits; nullopt for anything else and for a value above `max`.
std::optional<uint64_t> parseDecimal(std::string_view text, uint64_t max) {
  if (text.empty()) {
    return std::nullopt;
  }
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Tested before the multiply: with max 255 and value 25, digit 5 gives 250 / 10 = 25 and is
    // accepted, digit 6 gives 249 / 10 = 24 and is refused.
    if (value > (max - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

bool hasHexPrefix(std::string_view text) {
  return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

}  // namespace

GlobalOptions& globalOptions() {
  static GlobalOptions options;
  return options;
}

void setExitStatus(int status) { exitStatusSlot() = status; }
int exitStatus() { return exitStatusSlot(); }

void usageError(const std::string& message) { throw ToolError(kExitUsage, message); }

// A leading zero does not mean octal: "010" is ten.
std::optional<uint64_t> parseNumber(std::string_view text, uint64_t max) {
  if (hasHexPrefix(text)) {
    return zelkformat::parseHexDigits(text.substr(2), SIZE_MAX, max);
  }
  return parseDecimal(text, max);
}

Bytes readInput(const std::string& path, size_t limit) {
  std::string shown = path == "-" ? "standard input" : path;
  Bytes bytes;
  if (path == "-") {
    std::cin >> std::noskipws;
    char c;
    while (std::cin.get(c)) {
      // Checked before the append, so exactly `limit` bytes pass and one more throws.
      if (bytes.size() == limit) {
        throw ToolError(kExitUsage, shown + ": larger than " + std::to_string(limit) + " bytes");
      }
      bytes.push_back(static_cast<uint8_t>(c));
    }
    return bytes;
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    throw ToolError(kExitUsage, "cannot read " + shown + ": " + std::strerror(errno));
  }
  // On Linux a directory opens for reading and fails only at the first read, so it is turned away
  // here with a clear reason.
  if (S_ISDIR(info.st_mode)) {
    throw ToolError(kExitUsage, "cannot read " + shown + ": it is a directory");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw ToolError(kExitUsage, "cannot read " + shown + ": " + std::strerror(errno));
  }
  char chunk[65536];
  // A short last read sets eof and fail, yet gcount still counts its bytes: 70000 bytes arrive as
  // 65536, then 4464.
  while (in) {
    in.read(chunk, sizeof chunk);
    size_t got = static_cast<size_t>(in.gcount());
    // The size never exceeds `limit` here, so the subtraction cannot wrap.
    if (got > limit - bytes.size()) {
      throw ToolError(kExitUsage, shown + ": larger than " + std::to_string(limit) + " bytes");
    }
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  // End of file sets only eof and fail; bad means a real I/O error.
  if (in.bad()) {
    throw ToolError(kExitUsage, "cannot read " + shown + ": read error");
  }
  return bytes;
}

std::string statusName(uint64_t status, unsigned bytes) {
  struct Name {
    uint64_t status;
    const char* name;
  };
  static constexpr Name kNames[] = {
      {EFI_SUCCESS, "EFI_SUCCESS"},
      {EFI_ERROR_BIT | 1, "EFI_LOAD_ERROR"},
      {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
      {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
      {EFI_ERROR_BIT | 4, "EFI_BAD_BUFFER_SIZE"},
      {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
      {EFI_NOT_AVAILABLE_YET, "EFI_NOT_AVAILABLE_YET"},
      {EFI_ERROR_BIT | 7, "EFI_DEVICE_ERROR"},
      {EFI_ERROR_BIT | 8, "EFI_WRITE_PROTECTED"},
      {EFI_ERROR_BIT | 9, "EFI_OUT_OF_RESOURCES"},
      {EFI_VOLUME_CORRUPTED, "EFI_VOLUME_CORRUPTED"},
      {EFI_ERROR_BIT | 11, "EFI_VOLUME_FULL"},
      {EFI_ERROR_BIT | 12, "EFI_NO_MEDIA"},
      {EFI_ERROR_BIT | 13, "EFI_MEDIA_CHANGED"},
      {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
      {EFI_ERROR_BIT | 15, "EFI_ACCESS_DENIED"},
      {EFI_ERROR_BIT | 18, "EFI_TIMEOUT"},
      {EFI_ERROR_BIT | 21, "EFI_ABORTED"},
      {EFI_ERROR_BIT | 26, "EFI_SECURITY_VIOLATION"},
  };
  // Matches the 64-bit form only; a status already narrowed to 0x8000000E finds no name.
  for (const Name& n : kNames) {
    if (n.status == status) {
      return n.name;
    }
  }
  return "status " + hex(nativeStatus(status, bytes), static_cast<int>(2 * bytes));
}

// Keeps the low 31 bits and moves bit 63 to bit 31: 0x800000000000000E becomes 0x8000000E. Widths
// other than 8 are treated as 4.
uint64_t nativeStatus(uint64_t status, unsigned bytes) {
  if (bytes == 8) return status;
  return static_cast<uint32_t>(status & 0x7FFFFFFFu) | (status >> 63 ? 0x80000000u : 0u);
}

std::string statusText(uint64_t status, unsigned bytes) {
  return statusName(status, bytes) + " (" + hex(nativeStatus(status, bytes), static_cast<int>(2 * bytes)) + ")";
}

}  // namespace zelktool
