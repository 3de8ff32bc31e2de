// Writing a command's output file whole or not at all.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zelktool {

// Writes `bytes` to `path` through a temporary file created exclusively
// beside it (a fresh random name, O_CREAT|O_EXCL|O_NOFOLLOW, so a file or
// symbolic link planted at any name is never opened), with the mode 0666 less
// the umask, renamed over `path` once every byte is written. On failure the
// temporary is removed, an earlier file at `path` stays as it was, and
// ToolError(kExitUsage) says "cannot write PATH: reason".
void writeOutputFile(const std::string& path, std::span<const uint8_t> bytes);

}  // namespace zelktool
