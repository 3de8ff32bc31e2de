// What the tool fuzz targets share: ending the run on a finding, capturing
// standard output, and running a zelk command as main() would.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/zelk/BlockAnalysis.h"

namespace zelkfuzz {

// A finding: prints what was wrong and aborts, so libFuzzer keeps the input.
[[noreturn]] void fault(const std::string& what);
inline void require(bool ok, const std::string& what) {
  if (!ok) fault(what);
}

// The outcome of one zelk command, as main() would end it.
struct CommandRun {
  int status = 0;       // 0, or the ToolError's status
  std::string message;  // the ToolError's message
  std::string out;      // what the command wrote to standard output
};
// Registers the tool's commands of `family` ("fv" with ffs, "pack", "te") on a fresh
// command line and runs `args` (without the program name). Anything that
// ends the command other than a ToolError is a finding: the commands turn
// every problem with a file into one.
CommandRun runCommand(const std::string& family, const std::vector<std::string>& args);

// A directory of this process for the files the commands read and write;
// removed at exit.
const std::string& scratchDirectory();
void writeFile(const std::string& path, std::span<const uint8_t> bytes);
std::optional<std::vector<uint8_t>> readFile(const std::string& path);
// The names in the scratch directory.
std::vector<std::string> scratchFiles();

// Analyses `dump` at `base`, writes the text and JSON reports and checks
// what every analysis must hold: entries whose type header lies in the dump
// and whose span lies in the block (Size), in walk order, each found by
// entryAt; the JSON writable (no text that is not UTF-8), listing the same
// entries; the text naming the verdict.
zelktool::Analysis analyzeAndCheck(std::span<const uint8_t> dump, uint32_t base);

}  // namespace zelkfuzz
