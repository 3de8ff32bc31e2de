/*
 * Expands a format string in one pass, copying plain characters and pulling an argument from the
 * list for each conversion, so the width each one reads decides where the next begins.
 */
#include "host/emulator/DebugPrint.h"

#include <cstdio>

namespace zelkemu {

std::optional<std::string> formatMessage(std::string_view format, VaArguments& arguments, std::string& error) {
  std::string text;
  char buf[32];
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      text += format[i];
      continue;
    }
    const std::string_view rest = format.substr(i + 1);
    if (rest.starts_with("%")) {
      text += '%';
      i += 1;
    } else if (rest.starts_with("x") || rest.starts_with("d")) {
      uint32_t v;
      if (!arguments.next32(v)) return std::nullopt;
      if (rest[0] == 'x') std::snprintf(buf, sizeof buf, "%x", v);
      else std::snprintf(buf, sizeof buf, "%d", static_cast<int32_t>(v));
      // Skips the conversion letter; the loop's own increment skips the percent sign. "%lx"
      // therefore adds 2.
      text += buf;
      i += 1;
    } else if (rest.starts_with("lx")) {
      uint64_t v;
      if (!arguments.next64(v)) return std::nullopt;
      std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
      text += buf;
      i += 2;
    } else {
      // A lone "%" at the end also lands here, with an empty `rest`.
      error = "unsupported conversion \"%" + std::string(rest.substr(0, 2)) + "\" in format \"" +
              std::string(format) + "\"";
      return std::nullopt;
    }
  }
  return text;
}

}  // namespace zelkemu
