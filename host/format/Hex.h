// Hexadecimal text of numbers, byte strings and GUIDs, for every host program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pei/pi/PiBase.h"

namespace zelkformat {

enum class HexCase { Upper, Lower };

// "0x1F"; with `digits`, zero-padded: hex(0x1F, 4) is "0x001F".
std::string hex(uint64_t value, int digits = 0, HexCase letters = HexCase::Upper);
// "1f", without the prefix.
std::string hexDigits(uint64_t value, HexCase letters = HexCase::Lower);

// "10 11 12": at most `max` bytes, each two digits, between them
// `separator`; when bytes are left out, the separator and "..." follow.
std::string hexBytes(std::span<const uint8_t> bytes, size_t max = SIZE_MAX, const char* separator = " ",
                     HexCase letters = HexCase::Upper);

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", upper case.
std::string guidText(const EFI_GUID& guid);
// The same text of the 16 bytes of a GUID as it lies in memory.
std::string guidText(std::span<const uint8_t, 16> bytes);

// The value of the hexadecimal `digits` (either case, no prefix); nullopt
// when there are none, when one is no hex digit, when there are more than
// `maxDigits` of them, or when the value exceeds `max`.
std::optional<uint64_t> parseHexDigits(std::string_view digits, size_t maxDigits = SIZE_MAX,
                                       uint64_t max = UINT64_MAX);
// The same after an optional "0x" or "0X".
std::optional<uint64_t> parseHex(std::string_view text, uint64_t max = UINT64_MAX);

}  // namespace zelkformat
