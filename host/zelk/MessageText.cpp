#include "host/zelk/MessageText.h"

#include <algorithm>
#include <cstdint>

namespace zelktool {

namespace {

// The length of the well-formed UTF-8 sequence at `at`, 0 for none (a stray
// continuation byte, an overlong form, a surrogate, a value above U+10FFFF,
// a sequence cut by the end).
size_t sequenceAt(std::string_view s, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t b = byte(at);
  if (b < 0x80) return 1;
  size_t length;
  uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() - at < length) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return length;
}

void appendEscaped(std::string& out, uint8_t b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out += "\\x";
  out += kDigits[b >> 4];
  out += kDigits[b & 0xF];
}

// `bytes` with every byte that is not part of a well-formed UTF-8 sequence,
// and with `controls` every control character too, written as \xNN.
std::string escaped(std::string_view bytes, bool controls) {
  std::string out;
  for (size_t at = 0; at < bytes.size();) {
    const uint8_t b = static_cast<uint8_t>(bytes[at]);
    const size_t n = controls && (b < 0x20 || b == 0x7F) ? 0 : sequenceAt(bytes, at);
    if (n != 0) {
      out.append(bytes.substr(at, n));
      at += n;
    } else {
      appendEscaped(out, b);
      ++at;
    }
  }
  return out;
}

}  // namespace

std::string shortened(std::string_view text, size_t max) {
  if (text.size() <= max) return escaped(text, true);
  size_t cut = max;
  // Back over continuation bytes to the start of the sequence the cut falls in.
  while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
  return escaped(text.substr(0, cut), true) + "... (" + std::to_string(text.size()) + " bytes)";
}

std::string withLongWordsShortened(std::string_view message, size_t max) {
  std::string out;
  for (size_t at = 0; at < message.size();) {
    const size_t end = std::min(message.find(' ', at), message.size());
    out += shortened(message.substr(at, end - at), max);
    if (end < message.size()) out += ' ';
    at = end + 1;
  }
  return out;
}

std::string utf8Escaped(std::string_view bytes) { return escaped(bytes, false); }

}  // namespace zelktool
