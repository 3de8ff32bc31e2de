// The block builder behind zelk pack, for callers other than the command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "host/zelk/ToolSupport.h"

namespace zelktool {

struct PackedBlock {
  Bytes bytes;
  size_t entries = 0;
};

// The block that a description (JSON, comments allowed) asks for. A bad
// description throws ToolError(kExitUsage) whose message names the field at
// fault, or `source` when the text is not JSON; nothing else is thrown for
// any text.
PackedBlock packDescription(std::span<const uint8_t> text, const std::string& source);

}  // namespace zelktool
