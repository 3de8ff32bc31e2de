// Whole-buffer reads and writes on the pipe between the replay and the host
// runner. Both return false when the other end closed or failed.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace zelkfuzz {

inline bool readAll(int fd, void* to, size_t n) {
  auto* p = static_cast<uint8_t*>(to);
  while (n != 0) {
    ssize_t got = read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

inline bool writeAll(int fd, const void* from, size_t n) {
  const auto* p = static_cast<const uint8_t*>(from);
  while (n != 0) {
    ssize_t put = write(fd, p, n);
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

}  // namespace zelkfuzz
