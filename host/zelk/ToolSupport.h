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

#include "host/format/Bytes.h"
#include "host/format/Hex.h"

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

// The largest dump or description the tool reads.
inline constexpr size_t kMaxInputBytes = 256u << 20;

// The whole file, or standard input for "-". Throws ToolError(kExitUsage)
// when it cannot be read or is larger than `limit`.
Bytes readInput(const std::string& path, size_t limit = kMaxInputBytes);

// A status (64 bits, error in bit 63) as a module whose EFI_STATUS has
// `bytes` bytes returns it: 4 on IA-32 (the error bit is bit 31), 8 on X64.
uint64_t nativeStatus(uint64_t status, unsigned bytes = 4);
// "EFI_SUCCESS", "EFI_NOT_FOUND", ...; "status 0x80000020" when unnamed
// (at the width of `bytes`).
std::string statusName(uint64_t status, unsigned bytes = 4);
// "EFI_NOT_FOUND (0x8000000E)"; "EFI_NOT_FOUND (0x800000000000000E)" for 8.
std::string statusText(uint64_t status, unsigned bytes = 4);

// "0x1F"; with `digits`, zero-padded: hex(0x1F, 4) is "0x001F".
inline std::string hex(uint64_t value, int digits = 0) { return zelkformat::hex(value, digits); }
// "10 11 12"; at most `max` bytes, then " ..." when there are more.
inline std::string hexBytes(std::span<const uint8_t> bytes, size_t max = SIZE_MAX) {
  return zelkformat::hexBytes(bytes, max);
}

}  // namespace zelktool
