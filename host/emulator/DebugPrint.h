// The formatter behind the emulator's debug-print PPI: the message a
// Print(Filter, Format, VA_LIST) call makes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelkemu {

// The arguments a VA_LIST designates, taken in order. Each read returns
// false when the guest memory behind it cannot be read (the reader has then
// failed the run).
class VaArguments {
 public:
  virtual ~VaArguments() = default;
  virtual bool next32(uint32_t& value) = 0;  // a UINT32 or INT32
  virtual bool next64(uint64_t& value) = 0;  // a UINT64
};

// Formats `format` with "%x" (UINT32, hexadecimal), "%d" (INT32), "%lx"
// (UINT64, hexadecimal) and "%%". Returns nullopt when an argument could not
// be read, or when a directive is not one of these (`error` then says which).
std::optional<std::string> formatMessage(std::string_view format, VaArguments& arguments, std::string& error);

}  // namespace zelkemu
