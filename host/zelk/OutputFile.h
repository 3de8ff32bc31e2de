// Writing a command's output files whole or not at all.
#pragma once

#include <cstdint>
#include <ostream>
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
// temporary is removed and every earlier file stays as it was. A temporary
// is removed too when SIGINT, SIGTERM or SIGHUP ends the process while it
// exists (prepareOutputSignals).
//
// A path that names a FIFO or a character device (also through a symbolic
// link: /dev/null) is written into as it is, after every temporary is
// written, and never replaced; so is the standard output (isStandardOutput),
// written on the descriptor the tool was given. A block device or a
// directory is refused. Two outputs that name the same file are refused
// before anything is written.
//
// Failures throw ToolError(kExitUsage): "cannot write PATH: reason", the
// reason the system gave ("File too large" past a file size limit).
void writeOutputFiles(std::span<const OutputBytes> outputs);
void writeOutputFile(const std::string& path, std::span<const uint8_t> bytes);

// True for "-" and for a path that names the file the standard output is
// open on (/dev/stdout, /dev/fd/1, a link to either, or the file the shell
// redirected it to).
bool isStandardOutput(const std::string& path);
// The path as messages and reports name it: "standard output" for "-".
std::string shownPath(const std::string& path);
// Where a command that wrote `outputs` says what it wrote: standard error
// when one of them is the standard output, so that the report does not
// join the bytes written there; standard output otherwise.
std::ostream& reportStream(std::span<const OutputBytes> outputs);
std::ostream& reportStream(const std::string& path);

// Prepares the process for writing outputs, once, before any command runs:
// SIGXFSZ and SIGPIPE are ignored, so that a write past the file size limit
// fails with EFBIG ("File too large") and one into a closed pipe with EPIPE,
// each reported as the command's error; SIGINT, SIGTERM and SIGHUP (those
// not ignored when the tool started) first remove the temporaries that
// exist, then end the process with their default action.
void prepareOutputSignals();

}  // namespace zelktool
