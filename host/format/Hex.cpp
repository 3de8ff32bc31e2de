/*
 * Turns numbers, byte runs and GUIDs into hexadecimal text through fixed local buffers, and reads
 * such text back digit by digit. Formatting cannot fail; parsing answers nullopt for text it
 * refuses, and parseHex strips a prefix and leaves the rest to parseHexDigits.
 */
#include "host/format/Hex.h"

#include <cstdio>
#include <cstring>

namespace zelkformat {

// `digits` is a minimum, so a longer value is not cut: hex(0x12345, 4) gives "0x12345".
std::string hex(uint64_t value, int digits, HexCase letters) {
  char text[32];
  std::snprintf(text, sizeof text, letters == HexCase::Upper ? "0x%0*llX" : "0x%0*llx", digits,
                static_cast<unsigned long long>(value));
  return text;
}

std::string hexDigits(uint64_t value, HexCase letters) {
  char text[24];
  std::snprintf(text, sizeof text, letters == HexCase::Upper ? "%llX" : "%llx", static_cast<unsigned long long>(value));
  return text;
}

// The separator goes before each byte but the first, so none trails. Bytes 10 11 12 with `max` 2
// give "10 11 ...".
std::string hexBytes(std::span<const uint8_t> bytes, size_t max, const char* separator, HexCase letters) {
  std::string out;
  size_t shown = bytes.size() < max ? bytes.size() : max;
  for (size_t i = 0; i < shown; ++i) {
    char text[4];
    std::snprintf(text, sizeof text, letters == HexCase::Upper ? "%02X" : "%02x", bytes[i]);
    if (i != 0) {
      out += separator;
    }
    out += text;
  }
  if (shown < bytes.size()) {
    out += separator;
    out += "...";
  }
  return out;
}

// Data1 to Data3 print as numbers, so on a little-endian host the leading memory bytes 78 56 34 12
// appear as "12345678"; Data4 prints in memory order.
std::string guidText(const EFI_GUID& g) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// Copying avoids reading an EFI_GUID through a pointer that may not be aligned for it.
std::string guidText(std::span<const uint8_t, 16> bytes) {
  EFI_GUID g;
  std::memcpy(&g, bytes.data(), sizeof g);
  return guidText(g);
}

std::optional<uint64_t> parseHexDigits(std::string_view digits, size_t maxDigits, uint64_t max) {
  if (digits.empty() || digits.size() > maxDigits) {
    return std::nullopt;
  }
  uint64_t value = 0;
  for (char c : digits) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // value * 16 + digit <= max, checked without overflow.
    if (value > (max - digit) / 16) {
      return std::nullopt;
    }
    value = value * 16 + digit;
  }
  return value;
}

// A bare "0x" leaves no digits and gives nullopt.
std::optional<uint64_t> parseHex(std::string_view text, uint64_t max) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
  }
  return parseHexDigits(text, SIZE_MAX, max);
}

}  // namespace zelkformat
