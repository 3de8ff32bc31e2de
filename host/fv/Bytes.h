// Bounds-checked little-endian access to untrusted firmware bytes: the format
// library's reader, where a read that does not fit throws FormatError naming
// what was being read and where.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/format/Bytes.h"

namespace zelkfw {

using Bytes = zelkformat::Bytes;
using zelkformat::putLe;

// Thrown for firmware input that is malformed or cannot be used; what() is a
// message for the user.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string hexText(uint64_t value);

// What a reader of untrusted bytes gives: the value, or the fault that
// stopped it, a sentence about the record at its offset in what holds it.
// The walker that called it adds the place (volume, file, sections) once.
template <typename T>
struct Read {
  std::optional<T> value;
  std::string fault;
  Read(T v) : value(std::move(v)) {}
  static Read failed(std::string why) {
    Read r;
    r.fault = std::move(why);
    return r;
  }
  explicit operator bool() const { return value.has_value(); }
  const T& operator*() const { return *value; }
  const T* operator->() const { return &*value; }
  // The value; throws FormatError with the fault when there is none.
  T take() && {
    if (!value) throw FormatError(fault);
    return std::move(*value);
  }

 private:
  Read() = default;
};

class View {
 public:
  View() = default;
  View(std::span<const uint8_t> bytes) : reader_(bytes) {}
  size_t size() const { return reader_.size(); }
  const uint8_t* data() const { return reader_.data(); }
  std::span<const uint8_t> span() const { return reader_.span(); }
  bool holds(uint64_t offset, uint64_t width) const { return reader_.holds(offset, width); }
  // Why `width` bytes at `offset` cannot be read, or nullopt when they can.
  std::optional<std::string> overrun(uint64_t offset, uint64_t width, const char* what) const {
    if (holds(offset, width)) return std::nullopt;
    return std::string(what) + " at offset " + hexText(offset) + " (" + hexText(width) +
           " bytes) runs past the end of its container (" + hexText(size()) + " bytes)";
  }
  void need(uint64_t offset, uint64_t width, const char* what) const {
    if (std::optional<std::string> why = overrun(offset, width, what)) throw FormatError(*why);
  }
  uint64_t read(uint64_t offset, unsigned width, const char* what) const {
    need(offset, width, what);
    return *reader_.read(offset, width);
  }
  uint8_t u8(uint64_t offset, const char* what) const { return static_cast<uint8_t>(read(offset, 1, what)); }
  uint16_t u16(uint64_t offset, const char* what) const { return static_cast<uint16_t>(read(offset, 2, what)); }
  uint32_t u24(uint64_t offset, const char* what) const { return static_cast<uint32_t>(read(offset, 3, what)); }
  uint32_t u32(uint64_t offset, const char* what) const { return static_cast<uint32_t>(read(offset, 4, what)); }
  uint64_t u64(uint64_t offset, const char* what) const { return read(offset, 8, what); }
  View sub(uint64_t offset, uint64_t length, const char* what) const {
    need(offset, length, what);
    return View(*reader_.sub(offset, length));
  }

 private:
  zelkformat::ByteReader reader_;
};

inline void append(Bytes& out, std::span<const uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

constexpr uint64_t alignUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

}  // namespace zelkfw
