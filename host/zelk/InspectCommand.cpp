// zelk inspect BLOCK: a dump judged as the module judges it.
#include <fmt/format.h>

#include <iostream>
#include <memory>
#include <string>

#include "host/emulator/Mode.h"
#include "host/format/PeImage.h"
#include "host/zelk/BlockAnalysis.h"
#include "host/zelk/Commands.h"
#include "host/zelk/Emulation.h"
#include "host/zelk/MessageText.h"
#include "host/zelk/ToolSupport.h"

namespace zelktool {

namespace {

struct InspectOptions {
  std::string block;
  bool json = false;
  // Kept as text so that empty can mean not given while "0" remains a valid address.
  std::string base;
};

void runInspect(const InspectOptions& o) {
  Bytes dump = readInput(o.block);
  uint32_t base = defaultBlockAddress(dump.size());
  if (!o.base.empty()) {
    std::optional<uint64_t> parsed = parseNumber(o.base, 0xFFFFFFFFu);
    if (!parsed) {
      usageError("--base: expected an address 0..0xFFFFFFFF, got \"" + shortened(o.base) + "\"");
    }
    base = static_cast<uint32_t>(*parsed);
  }
  std::string source = o.block == "-" ? "standard input" : o.block;
  // Judged as the IA-32 image judges it: the bounds are those of 4 GiB.
  Analysis analysis = analyzeBlock(dump, base, *zelkemu::modeOfMachine(zelkformat::pe::kMachineI386));
  if (o.json) {
    // A JSON string holds UTF-8 only; a file name need not be.
    std::cout << toJson(analysis, utf8Escaped(source)).dump(2) << "\n";
  } else {
    printAnalysis(std::cout, analysis, source);
  }
  setExitStatus(analysis.usable() ? kExitOk : kExitProblems);
}

}  // namespace

void registerInspectCommand(CLI::App& app) {
  // Shared with the callback, which runs after this function has returned; the options bound below
  // write into the same object.
  auto o = std::make_shared<InspectOptions>();
  CLI::App* cmd = app.add_subcommand(
      "inspect",
      "Show an output-block dump as the module reads it: the header, every entry the walk reaches (offset,\n"
      "group, data type, instance, size, the entry type's name and its fields), and every problem the\n"
      "module would meet. Exit 0 for a usable block (warnings allowed), 1 for a block with problems,\n"
      "2 for a usage error or an unreadable file.");
  cmd->add_option("BLOCK", o->block, "the dump: a file, or - for standard input")->required();
  cmd->add_flag("--json", o->json, "print the same as JSON");
  cmd->add_option("--base", o->base,
                  "the address the block lies at, for the 4 GiB limits (default 0x00200000, where call places it; "
                  "0x10000000 for a dump above 1020 KiB)");
  cmd->callback([o] { runInspect(*o); });
}

}  // namespace zelktool
