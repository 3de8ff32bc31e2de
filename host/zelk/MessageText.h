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
// "... (N bytes)". Either way a control character (below 0x20, and 0x7F) or
// a byte that is not part of a well-formed UTF-8 sequence is shown as \xNN,
// so that no byte of the text can end the message (a NUL), move the cursor
// or colour the terminal.
std::string shortened(std::string_view text, size_t max = kMessageTextMax);

// Every run of characters other than spaces longer than `max` bytes in
// `message` cut short as shortened() cuts it: for a message of a library
// that repeats what it was given.
std::string withLongWordsShortened(std::string_view message, size_t max = kMessageTextMax);

// `bytes` with every byte that is not part of a well-formed UTF-8 sequence
// written as \xNN (upper-case hex digits); the rest unchanged.
std::string utf8Escaped(std::string_view bytes);

}  // namespace zelktool
