// Text of untrusted origin in what the tool prints: cut short in messages,
// made UTF-8 where a JSON report carries it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelktool {

// The longest piece of untrusted text a message repeats.
inline constexpr size_t kMessageTextMax = 64;

// `text` as it is when it has at most `max` bytes; else its first bytes up to
// `max` (cut before a UTF-8 sequence, never inside one), then
// "... (N bytes)".
std::string shortened(std::string_view text, size_t max = kMessageTextMax);

// `bytes` with every byte that is not part of a well-formed UTF-8 sequence
// written as \xNN (upper-case hex digits); the rest unchanged.
std::string utf8Escaped(std::string_view bytes);

}  // namespace zelktool
