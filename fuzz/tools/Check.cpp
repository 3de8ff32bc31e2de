/*
 * Runs zelk commands and the block analysis inside the fuzzing process and turns any outcome they
 * must not have into an abort. A command runs on a new command line with std::cout captured, and a
 * ToolError counts as a normal result. The analysis is checked against its dump and against its
 * own two reports. Commands exchange files through one scratch directory, made on first use and
 * shared by the whole process.
 */
#include "fuzz/tools/Check.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <unistd.h>

#include "host/emulator/Mode.h"
#include "host/format/PeImage.h"
#include "host/zelk/Commands.h"
#include "host/zelk/ToolSupport.h"

namespace zelkfuzz {

// abort() runs no destructors, so the scratch directory is left behind after a finding.
void fault(const std::string& what) {
  std::fprintf(stderr, "zelk tool fuzz finding: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

namespace {

// Standard output of the command into a string for the time of a run.
class CaptureOut {
 public:
  // Only text sent through std::cout is caught; printf goes past it. The destructor puts the old
  // buffer back even when the command throws, as std::cout would otherwise point into a destroyed
  // stream.
  CaptureOut() : saved_(std::cout.rdbuf(text_.rdbuf())) {}
  ~CaptureOut() { std::cout.rdbuf(saved_); }
  std::string text() const { return text_.str(); }

 private:
  std::ostringstream text_;
  std::streambuf* saved_;
};

struct Scratch {
  std::string path;
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zelk-fuzz-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable, null-terminated buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) fault("cannot make a scratch directory");
    path = name.data();
  }
  ~Scratch() {
    // The error_code form keeps a failed removal from throwing out of a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

const std::string& scratchDirectory() {
  static Scratch scratch;
  return scratch.path;
}

void writeFile(const std::string& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closed before the test, so that an error in flushing the last bytes is noticed too.
  out.close();
  if (!out) fault("cannot write " + path);
}

// nullopt means the file could not be opened; an empty file gives an empty vector.
std::optional<std::vector<uint8_t>> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> scratchFiles() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(scratchDirectory())) {
    names.push_back(e.path().filename().string());
  }
  return names;
}

CommandRun runCommand(const std::string& family, const std::vector<std::string>& args) {
  CLI::App app{"zelk", "zelk"};
  app.require_subcommand(1);
  if (family == "fv") {
    zelktool::registerFirmwareCommands(app);
  } else if (family == "pack") {
    zelktool::registerPackCommand(app);
  } else if (family == "te") {
    zelktool::registerTeCommand(app);
  } else {
    fault("no command family " + family);
  }
  std::vector<std::string> argv{"zelk"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Taken once argv is complete, because adding strings could move the earlier ones and leave
  // these pointers dangling.
  std::vector<char*> pointers;
  for (std::string& a : argv) pointers.push_back(a.data());
  CommandRun run;
  CaptureOut capture;
  // The handlers go from special to general: CLI::ParseError is itself a std::exception and would
  // be reported wrongly if the last one came first.
  try {
    app.parse(static_cast<int>(pointers.size()), pointers.data());
  } catch (const zelktool::ToolError& e) {
    run.status = e.status();
    run.message = e.what();
  } catch (const CLI::ParseError& e) {
    fault(std::string("the command line was refused: ") + e.what());
  } catch (const std::exception& e) {
    fault(std::string("the command ended with an exception that is not the tool's error: ") + e.what());
  }
  run.out = capture.text();
  return run;
}

zelktool::Analysis analyzeAndCheck(std::span<const uint8_t> dump, uint32_t base) {
  zelktool::Analysis a;
  zelktool::Json json;
  std::string text;
  try {
    a = zelktool::analyzeBlock(dump, base, *zelkemu::modeOfMachine(zelkformat::pe::kMachineI386));
    json = zelktool::toJson(a, "fuzz input");
    std::ostringstream out;
    zelktool::printAnalysis(out, a, "fuzz input");
    text = out.str();
  } catch (const std::exception& e) {
    fault(std::string("the analysis threw: ") + e.what());
  }
  require(a.dumpSize == dump.size(), "dumpSize is not the dump's size");
  uint64_t previous = 0;
  for (size_t i = 0; i < a.entries.size(); ++i) {
    const zelktool::EntryInfo& e = a.entries[i];
    std::string which = "entry " + std::to_string(i) + " at " + zelktool::hex(e.offset);
    require(i == 0 || e.offset > previous, which + " is not after the entry before it");
    previous = e.offset;
    require(e.span <= e.typeSize, which + " has a span beyond its TypeSize");
    // The offset is compared first, so the subtraction cannot wrap. With Size 0x440, an entry at
    // 0x400 may span at most 0x40. Entries without a known Size are a finding.
    require(a.size && e.offset <= *a.size && *a.size - e.offset >= e.span, which + " has a span beyond Size");
    // A dump of 0x50 bytes allows an entry at 0x40 but not at 0x41.
    require(e.offset <= dump.size() && dump.size() - e.offset >= 16, which + " has a type header beyond the dump");
    // An entry with span 0 covers no byte, so it is not looked up.
    if (e.span > 0) require(a.entryAt(e.offset) == &e, which + " is not what entryAt finds at its offset");
  }
  std::string serial;
  try {
    serial = json.dump();
  } catch (const std::exception& e) {
    fault(std::string("the JSON report cannot be written: ") + e.what());
  }
  require(!serial.empty() && serial.front() == '{', "the JSON report is not an object");
  require(json["entries"].size() == a.entries.size(), "the JSON report lists another number of entries");
  require(json["usable"].get<bool>() == a.usable(), "the JSON report's usable differs");
  require(!text.empty() && text.find(a.verdict) != std::string::npos, "the text report does not give the verdict");
  return a;
}

}  // namespace zelkfuzz
