// Little-endian bytes on the host: the one bounds-checked reader of untrusted
// buffers, and the writer the builders use.
//
// Every check is by subtraction from the limit (offset <= size and
// size - offset >= width), so no sum can wrap past it. A read that does not
// lie wholly inside the buffer answers nullopt; callers that must refuse such
// input wrap it with their own error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

namespace zelkformat {

using Bytes = std::vector<uint8_t>;

// True when [offset, offset + width) lies inside `limit` bytes: of a buffer,
// or of an extent that has none (an image's SizeOfImage).
inline bool fitsWithin(uint64_t limit, uint64_t offset, uint64_t width) {
  return offset <= limit && limit - offset >= width;
}

class ByteReader {
 public:
  ByteReader() = default;
  ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  size_t size() const { return bytes_.size(); }
  const uint8_t* data() const { return bytes_.data(); }
  std::span<const uint8_t> span() const { return bytes_; }
  bool holds(uint64_t offset, uint64_t width) const { return fitsWithin(bytes_.size(), offset, width); }
  // `width` (at most 8) bytes at `offset`, little-endian.
  std::optional<uint64_t> read(uint64_t offset, unsigned width) const {
    if (width > 8 || !holds(offset, width)) {
      return std::nullopt;
    }
    uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
      value |= static_cast<uint64_t>(bytes_[offset + i]) << (8 * i);
    }
    return value;
  }
  std::optional<uint8_t> u8(uint64_t offset) const { return narrow<uint8_t>(read(offset, 1)); }
  std::optional<uint16_t> u16(uint64_t offset) const { return narrow<uint16_t>(read(offset, 2)); }
  std::optional<uint32_t> u24(uint64_t offset) const { return narrow<uint32_t>(read(offset, 3)); }
  std::optional<uint32_t> u32(uint64_t offset) const { return narrow<uint32_t>(read(offset, 4)); }
  std::optional<uint64_t> u64(uint64_t offset) const { return read(offset, 8); }
  // Up to `length` bytes from `offset`, fewer where the buffer ends.
  std::span<const uint8_t> slice(uint64_t offset, uint64_t length) const {
    if (offset >= bytes_.size()) {
      return {};
    }
    uint64_t left = bytes_.size() - offset;
    return bytes_.subspan(offset, length < left ? length : left);
  }
  // Exactly `length` bytes from `offset`, or nullopt.
  std::optional<std::span<const uint8_t>> sub(uint64_t offset, uint64_t length) const {
    if (!holds(offset, length)) {
      return std::nullopt;
    }
    return bytes_.subspan(offset, length);
  }

 private:
  template <typename T>
  static std::optional<T> narrow(std::optional<uint64_t> v) {
    return v ? std::optional<T>(static_cast<T>(*v)) : std::nullopt;
  }
  std::span<const uint8_t> bytes_;
};

// Writes `width` bytes of `value` at `offset`; throws std::out_of_range when
// they do not lie inside `bytes`.
inline void putLe(Bytes& bytes, size_t offset, uint64_t value, unsigned width) {
  if (offset > bytes.size() || bytes.size() - offset < width) {
    throw std::out_of_range("putLe past the end of a buffer");
  }
  for (unsigned i = 0; i < width; ++i) {
    bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// The `width` bytes at `p`, little-endian; the caller has checked the bounds.
inline uint64_t getLe(const uint8_t* p, unsigned width) {
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    value |= static_cast<uint64_t>(p[i]) << (8 * i);
  }
  return value;
}

}  // namespace zelkformat
