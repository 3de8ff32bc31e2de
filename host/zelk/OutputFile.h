// Writing a command's output files whole or not at all.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zelktool {

struct OutputBytes {
  std::string path;
  std::span<const uint8_t> bytes;
};

// Writes each output to its path through a temporary file created
// exclusively beside it (a fresh random name, O_CREAT|O_EXCL|O_NOFOLLOW, so a
// file or symbolic link planted at any name is never opened), with the mode
// 0666 less the umask. Only when every temporary is written are they renamed
// over their paths, in the order given; on a failure before that every
// temporary is removed and every earlier file stays as it was.
//
// A path that names a FIFO or a character device (also through a symbolic
// link: /dev/stdout, /dev/null) is written into as it is, after every
// temporary is written, and never replaced; a block device or a directory is
// refused. Two outputs that name the same file are refused before anything
// is written.
//
// Failures throw ToolError(kExitUsage): "cannot write PATH: reason".
void writeOutputFiles(std::span<const OutputBytes> outputs);
void writeOutputFile(const std::string& path, std::span<const uint8_t> bytes);

}  // namespace zelktool
