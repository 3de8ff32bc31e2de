// zelk call BLOCK MEMBER [ARGS...]: one member of the real image, on a dump.
#include <fmt/format.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "host/zelk/RunText.h"
#include "host/zelk/Commands.h"
#include "host/zelk/Emulation.h"
#include "host/zelk/MessageText.h"
#include "host/zelk/ToolSupport.h"

namespace zelktool {

namespace {

// The command line as typed. Numbers stay text until parseInputs and runCall parse them, so an
// empty instance, probe or base means the option was not given, which a plain 0 could not express.
struct CallOptions {
  std::string block;
  std::string member;
  std::vector<std::string> args;
  std::string instance;
  std::string probe;
  std::string base;
  bool trace = false;
};

// Matches the typed arguments to the member's inputs by count. As many as there are inputs: taken
// in order. One fewer, for a member with an instance input: the instance is put in front, from
// --instance or as 0. So a member taking an instance and one other value reads "11" as {0, 11} and
// "3 11" as {3, 11}. The instance is taken to be inputs[0]. The code after each usageError counts
// on that call not coming back.
std::vector<uint32_t> parseInputs(const ToolMember& m, const CallOptions& o) {
  size_t instanceInputs = 0;
  for (const MemberInput& in : m.inputs) {
    instanceInputs += in.instance ? 1 : 0;
  }
  std::vector<std::string> texts;
  size_t others = m.inputs.size() - instanceInputs;
  // The two counts differ by one when the member has an instance input, so at most one branch
  // fits. Without such an input they are equal, and the second branch takes the arguments.
  if (o.args.size() == m.inputs.size() && instanceInputs == 1) {
    if (!o.instance.empty()) {
      // Two sources for one input are refused, not ranked, even when both give the same number.
      usageError(fmt::format("{}: {} given twice, as the first argument and as --instance", m.name, m.inputs[0].name));
    }
    texts = o.args;
  } else if (o.args.size() == others) {
    if (instanceInputs == 1) {
      texts.push_back(o.instance.empty() ? std::string("0") : o.instance);
    }
    texts.insert(texts.end(), o.args.begin(), o.args.end());
  } else {
    std::vector<std::string> names;
    for (const MemberInput& in : m.inputs) {
      if (!in.instance) {
        names.push_back(in.name);
      }
    }
    std::string takes = names.empty() ? std::string("no arguments") : fmt::format("{}", fmt::join(names, " "));
    if (instanceInputs == 1) {
      takes += fmt::format(" (and {} from --instance, default 0, or as the first argument)", m.inputs[0].name);
    }
    usageError(fmt::format("{} takes {}; got {} argument{}", m.name, takes, o.args.size(), o.args.size() == 1 ? "" : "s"));
  }
  std::vector<uint32_t> inputs;
  for (size_t i = 0; i < m.inputs.size(); ++i) {
    // The limit follows the input's kind, so 256 for a U8 input is refused here; Session::call
    // would otherwise cut it to 0 when it narrows the value.
    uint64_t max = m.inputs[i].kind == InputKind::U8 ? 0xFF : 0xFFFFFFFFu;
    std::optional<uint64_t> v = parseNumber(texts[i], max);
    if (!v) {
      usageError(fmt::format("{}: expected an integer 0..{}, got \"{}\"", m.inputs[i].name, max, shortened(texts[i])));
    }
    inputs.push_back(static_cast<uint32_t>(*v));
  }
  return inputs;
}

// Checks the member, its inputs and the probe before it reads the block or loads an image, so a
// mistyped command fails early. Only the upper limit of --base has to wait, because it depends on
// the mode of the loaded image.
void runCall(const CallOptions& o) {
  const ToolMember* member = findMember(o.member);
  if (member == nullptr) {
    usageError(fmt::format("MEMBER: no member \"{}\"; give a name (GetValueById, ...) or a position 0 to 21; "
                           "zelk call --help lists them",
                           shortened(o.member)));
  }
  std::vector<uint32_t> inputs = parseInputs(*member, o);
  uint16_t probe = 0;
  if (!o.probe.empty()) {
    std::optional<uint64_t> p = parseNumber(o.probe, 0xFFFF);
    if (!p) {
      usageError("--probe: expected an integer 0..65535, got \"" + shortened(o.probe) + "\"");
    }
    probe = static_cast<uint16_t>(*p);
  }
  Bytes block = readInput(o.block);
  std::optional<uint64_t> base;
  if (!o.base.empty()) {
    base = parseNumber(o.base, UINT64_MAX);
    if (!base) {
      usageError("--base: expected an address, got \"" + shortened(o.base) + "\"");
    }
  }

  Session session(imagePaths(), Session::Options{probe});
  // Any address a pointer of the image's mode holds: 32 bits on IA-32, 64 on X64.
  const zelkemu::Mode& mode = session.machine().mode();
  // The parse above admits 64 bits. 0x100000000 passes there, and is refused here when the image
  // is IA-32.
  if (base && *base > mode.lastAddress) {
    usageError(fmt::format("--base: expected an address 0..{} for the {} image, got \"{}\"", hex(mode.lastAddress),
                           mode.name, shortened(o.base)));
  }
  // placeBlock also lays down the info HOB list, so the block and its HOB are both in place when
  // the entry point runs.
  session.placeBlock(block, base.value_or(defaultBlockAddress(block.size())));
  RunReport entry = session.dispatch();
  // A dispatch that returned without installing the PPI counts as a failure too: Session::call
  // throws when there is no PPI.
  if (!entry.result.returned() || !session.servicePpi()) {
    std::cout << "dispatch  " << outcomeText(entry) << (session.servicePpi() ? "" : ", ZelkServicePpi not installed")
              << "\n";
    setExitStatus(kExitProblems);
    return;
  }
  if (o.trace) {
    printTraces(std::cout, "dispatch", entry);
  }
  // The empty test comes first because inputs[0] does not exist for a member without inputs. An
  // unused --instance earns a note only, and the call goes ahead.
  if (member->inputs.empty() || !member->inputs[0].instance) {
    if (!o.instance.empty()) {
      std::cout << fmt::format("note      {} has no InstanceId: --instance is not used\n", member->name);
    }
  }
  RunReport run = session.call(*member, inputs);
  std::cout << fmt::format("call      {} (member {}) {}\n", member->name, member->position, argumentText(*member, inputs));
  std::cout << fmt::format("block     {}: {} bytes at {}\n", o.block == "-" ? "standard input" : o.block,
                           hex(block.size()), hex(session.blockAddress(), 8));
  printRun(std::cout, run, o.trace, probe);
  // Only returning counts: a member that returns an error status still gives exit 0.
  setExitStatus(run.result.returned() ? kExitOk : kExitProblems);
}

// Built from the static member table, so the help text needs no image.
std::string memberList() {
  std::string text = "MEMBER is a name or a position:\n";
  for (const ToolMember& m : toolMembers()) {
    text += fmt::format("  {:>2}  {}\n", m.position, signatureOf(m));
  }
  return text;
}

}  // namespace

void registerCallCommand(CLI::App& app) {
  // The parser writes into these fields after this function has returned. The callback's copy of
  // the shared pointer keeps them alive until then.
  auto o = std::make_shared<CallOptions>();
  CLI::App* cmd = app.add_subcommand(
      "call",
      "Dispatch the real image in the emulated PEI phase with BLOCK behind its info HOB, then call one member\n"
      "through the installed ZelkServicePpi with the given inputs (outputs are allocated by the tool). Prints\n"
      "the status by name, the outputs and, with --trace, the module's trace messages. A member that halts\n"
      "is shown with its fatal code and port writes. Exit 0 when the member returned, 1 when it halted or\n"
      "faulted, 2 for a usage error or an unreadable file.");
  cmd->footer(memberList());
  cmd->add_option("BLOCK", o->block, "the block: a file, or - for standard input")->required();
  cmd->add_option("MEMBER", o->member, "the member's name (GetValueById) or position (16)")->required();
  cmd->add_option("ARGS", o->args,
                  "the member's inputs in order, numbers in decimal or 0x hex; InstanceId (or Ignored) may be left "
                  "out and given with --instance");
  cmd->add_flag("--trace", o->trace, "print the module's trace messages, as the debug-print PPI received them");
  cmd->add_option("--instance", o->instance, "the InstanceId (or Ignored) argument when ARGS leave it out (default 0)");
  cmd->add_option("--probe", o->probe,
                  "the environment probe's answer (default 0: a fatal report halts; non-zero: it returns)");
  cmd->add_option("--base", o->base,
                  "the address to place the block at (default 0x00200000; 0x10000000 above 1020 KiB); on the X64 "
                  "image also above 4 GiB");
  cmd->callback([o] { runCall(*o); });
}

}  // namespace zelktool
