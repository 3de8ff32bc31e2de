// What every command of the tool shares: exit statuses, the error that ends a
// command, number parsing, reading untrusted input files, status names and
// hexadecimal formatting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zelktool {

using Bytes = std::vector<uint8_t>;

// 0: done, or a usable block; 1: a block with problems, a run that did not
// return, a value that explains nothing; 2: a usage error or an unreadable file.
enum ExitStatus : int { kExitOk = 0, kExitProblems = 1, kExitUsage = 2 };

// Ends the command: main prints "zelk: <message>" on one line of stderr and
// exits with the status.
class ToolError : public std::runtime_error {
 public:
  ToolError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

[[noreturn]] void usageError(const std::string& message);

// "0x1F"/"0X1f" in hexadecimal, otherwise decimal digits; nullopt for
// anything else and for a value above `max`.
std::optional<uint64_t> parseNumber(std::string_view text, uint64_t max);
// Hexadecimal with or without "0x".
std::optional<uint64_t> parseHex(std::string_view text, uint64_t max);

// The largest dump or description the tool reads.
inline constexpr size_t kMaxInputBytes = 256u << 20;

// The whole file, or standard input for "-". Throws ToolError(kExitUsage)
// when it cannot be read or is larger than `limit`.
Bytes readInput(const std::string& path, size_t limit = kMaxInputBytes);

// "EFI_SUCCESS", "EFI_NOT_FOUND", ...; "status 0x80000020" when unnamed.
std::string statusName(uint64_t status);
// The status as the IA-32 module returns it in EAX (the error bit is bit 31).
uint32_t nativeStatus32(uint64_t status);
// "EFI_NOT_FOUND (0x8000000E)".
std::string statusText(uint64_t status);

// "0x1F"; with `digits`, zero-padded: hex(0x1F, 4) is "0x001F".
std::string hex(uint64_t value, int digits = 0);
// "10 11 12"; at most `max` bytes, then " ..." when there are more.
std::string hexBytes(std::span<const uint8_t> bytes, size_t max = SIZE_MAX);

// Little-endian reads of an untrusted buffer: nullopt when the field does
// not lie wholly inside it.
class ByteView {
 public:
  explicit ByteView(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  size_t size() const { return bytes_.size(); }
  bool holds(uint64_t offset, uint64_t width) const {
    return offset <= bytes_.size() && bytes_.size() - offset >= width;
  }
  std::optional<uint64_t> read(uint64_t offset, unsigned width) const;
  std::optional<uint8_t> u8(uint64_t offset) const;
  std::optional<uint16_t> u16(uint64_t offset) const;
  std::optional<uint32_t> u32(uint64_t offset) const;
  // Up to `length` bytes from `offset`, fewer where the buffer ends.
  std::span<const uint8_t> slice(uint64_t offset, uint64_t length) const;

 private:
  std::span<const uint8_t> bytes_;
};

}  // namespace zelktool
