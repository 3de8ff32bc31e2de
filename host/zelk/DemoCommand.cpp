// zelk demo: the sample block, the image dispatched, and all 22 members called
// through the installed table as a consumer calls them.
#include <fmt/format.h>

#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

#include "host/zelk/RunText.h"
#include "host/zelk/Commands.h"
#include "host/zelk/Emulation.h"
#include "host/zelk/ToolSupport.h"

#include "host/format/Builders.h"
#include "pei/pi/PiBase.h"
#include "Ppi/ZelkService.h"

namespace zelktool {

namespace {

// The inputs of each member's call on the sample block, in table order.
const std::vector<std::vector<uint32_t>>& demoInputs() {
  // runDemo indexes these rows by member position, so a new member needs its row at the same
  // place. Each row must also have as many values as the member has inputs, or Session::call
  // throws.
  static const std::vector<std::vector<uint32_t>> kInputs = {
      {},                      // 0 GetTundInstanceLum
      {},                      // 1 GetTundRecoveryFlag
      {},                      // 2 GetDimmCfgUpdatedFlag
      {0, 2},                  // 3 GetTier1Value
      {0, 1, 1},               // 4 GetTier2Value
      {0, 2, 1, 7},            // 5 GetTier3Value
      {0, 1, 1, 7, 1},         // 6 GetTier4Value
      {0, 5},                  // 7 GetSettingsByte
      {0},                     // 8 GetBlockTrailerByte
      {0},                     // 9 GetBlock
      {0},                     // 10 GetKeyedSetByte0
      {0},                     // 11 GetFixedValue
      {0},                     // 12 GetKeyedSetByte1
      {0, 2},                  // 13 GetKeyedRecord
      {0},                     // 14 GetSettingsWord0
      {0},                     // 15 GetSettingsWord1
      {0, 11},                 // 16 GetValueById
      {0},                     // 17 GetListHeaderDword
      {0, 3},                  // 18 GetListRecord
      {0},                     // 19 GetGroup7Word
      {},                      // 20 UnsupportedService
      {0, 0x0A, 0x0B, 0x0C, 0x400},  // 21 CopyKeyedRecordData
  };
  return kInputs;
}

// Copies the bytes into a real EFI_GUID instead of casting the pointer, which avoids alignment and
// aliasing trouble. The integer fields come out right on a little-endian host, the byte order of
// the guest.
std::string guidText(const zelkemu::GuidBytes& bytes) {
  EFI_GUID guid;
  std::memcpy(&guid, bytes.data(), sizeof guid);
  return zelkformat::guidText(guid);
}

// Places the sample block, dispatches the image, checks the installed table against the map and
// then calls the members one by one in the same session. A member that halts does not stop the
// loop; it only lowers the count that decides the exit status.
void runDemo(bool trace) {
  Session session(imagePaths(), Session::Options{});
  Bytes block = zelkformat::sampleBlock().bytes();
  session.placeBlock(block, defaultBlockAddress(block.size()));

  std::cout << "ZelkLumPei in the emulated PEI phase, with the sample block\n\n";
  RunReport entry = session.dispatch();
  std::cout << fmt::format("dispatch  the entry point {} {} returned {}\n", hex(session.entryAddress(), 8),
                           session.mapName(session.entryAddress()), outcomeText(entry));
  printTraces(std::cout, "", entry, "  ");
  std::optional<zelkemu::InstalledPpi> ppi = session.servicePpi();
  // Everything below reads through `ppi`, so a missing PPI has to end the command here, even when
  // the entry point returned.
  if (!entry.result.returned() || !ppi) {
    std::cout << "ZelkServicePpi is not installed\n";
    setExitStatus(kExitProblems);
    return;
  }
  std::vector<std::string> flags;
  // The known bits are tested one by one. Any other bit that is set shows only in the hexadecimal
  // value printed beside the names.
  if (ppi->flags & zelkemu::kPpiFlagPpi) {
    flags.push_back("PPI");
  }
  if (ppi->flags & zelkemu::kPpiFlagTerminateList) {
    flags.push_back("TERMINATE_LIST");
  }
  std::cout << fmt::format("installed descriptor {} {}\n", hex(ppi->descriptor, 8), session.describeAddress(ppi->descriptor));
  std::cout << fmt::format("  flags  {} ({})\n", hex(ppi->flags, 8), fmt::join(flags, " | "));
  std::cout << fmt::format("  GUID   {} at {} {}\n", guidText(ppi->guidBytes), hex(ppi->guid, 8),
                           session.describeAddress(ppi->guid));
  std::cout << fmt::format("  table  {} {}, {} members:\n", hex(ppi->ppi, 8), session.describeAddress(ppi->ppi),
                           ZELK_SERVICE_PPI_MEMBER_COUNT);
  for (const ToolMember& m : toolMembers()) {
    // Table slots are as wide as the image's pointers: member 16 lies at table + 0x40 on IA-32 and
    // at table + 0x80 on X64.
    uint64_t address = session.machine().readWord(ppi->ppi + session.machine().wordSize() * m.position);
    std::string name = session.mapName(address);
    // The map's names as the target decorates them: a leading underscore on
    // IA-32, none on X64.
    const std::string want = session.machine().mode().symbolPrefix + std::string(m.name);
    bool matches = false;
    // mapName joins the symbols that share an address with " = ", so the name is compared piece by
    // piece. For "_A = _B" the pieces are [0, 2) and [5, 7); then `at` becomes 10, past the size
    // of 7, and the loop ends. Comparing whole pieces matters: a substring search for "_GetBlock"
    // would also accept "_GetBlockTrailerByte".
    for (size_t at = 0; at <= name.size();) {
      const size_t end = std::min(name.find(" = ", at), name.size());
      matches = matches || name.compare(at, end - at, want) == 0;
      // 3 is the length of " = ". After the last piece this always steps past the end of the name,
      // which is what stops the loop. An empty name gets one pass and matches nothing.
      at = end + 3;
    }
    // A name that differs from the expected one is pointed out in the row but does not change the
    // exit status.
    std::cout << fmt::format("    {:>2}  {}  {}{}\n", m.position, hex(address, 8), name.empty() ? "(no map name)" : name,
                             matches ? "" : fmt::format("  (expected {})", want));
  }

  std::cout << fmt::format("\nblock     the sample block: {} bytes at {}; info HOB Supported 1, ZelkSize {}\n",
                           hex(block.size()), hex(session.blockAddress(), 8), hex(block.size()));
  std::cout << "calls     each member through the installed table, by position\n";
  std::cout << fmt::format("  {:>3}  {:<21}  {:<56}  {:<15}  {}\n", "pos", "member", "arguments", "status", "outputs");
  unsigned returned = 0;
  for (const ToolMember& m : toolMembers()) {
    const std::vector<uint32_t>& inputs = demoInputs()[m.position];
    RunReport run = session.call(m, inputs);
    // A status exists only if the member returned. Otherwise the column tells how the run ended,
    // and the outputs column shows the port writes instead. statusBytes gives the status width,
    // which differs between the two modes.
    std::string status = run.result.returned() ? statusName(run.result.status, run.statusBytes) : outcomeText(run);
    // Counts returns, not successes: a member that returns an error status is included.
    returned += run.result.returned() ? 1 : 0;
    std::cout << fmt::format("  {:>3}  {:<21}  {:<56}  {:<15}  {}\n", m.position, m.name, argumentText(m, inputs), status,
                             run.result.returned() ? outputText(run) : portText(run));
    for (const std::string& w : run.warnings) {
      std::cout << "       warning: " << w << "\n";
    }
    if (trace) {
      for (const std::string& line : traceLines(run)) {
        std::cout << "         " << line << "\n";
      }
    }
  }
  std::cout << fmt::format("\n{} of {} calls returned\n", returned, ZELK_SERVICE_PPI_MEMBER_COUNT);
  setExitStatus(returned == ZELK_SERVICE_PPI_MEMBER_COUNT ? kExitOk : kExitProblems);
}

}  // namespace

void registerDemoCommand(CLI::App& app) {
  // Shared with the callback, because the parser fills the flag only after this function has
  // returned.
  auto trace = std::make_shared<bool>(false);
  CLI::App* cmd = app.add_subcommand(
      "demo",
      "Run the module image on the built-in sample block (one entry of every type the members read): dispatch\n"
      "it, show what it installed (descriptor flags, GUID, table and the 22 member addresses with their map\n"
      "names), then call every member through the installed table as a consumer would and print a table of\n"
      "position, member, arguments, status and decoded outputs. Exit 0 when every call returned.");
  cmd->add_flag("--trace", *trace, "print each call's trace messages, as the debug-print PPI received them, behind its row");
  // Stored in the global options because imagePaths() looks there when runDemo builds its session.
  // An image named with --image takes precedence over this flag.
  cmd->add_flag("--x64", globalOptions().x64,
                "run the X64 image (ZelkLumPeiX64.efi, found as the IA-32 one is) in 64-bit mode instead of the IA-32 one");
  cmd->callback([trace] { runDemo(*trace); });
}

}  // namespace zelktool
