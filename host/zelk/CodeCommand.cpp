// zelk code VALUE: a fatal code, or a value of its scrolling display, explained.
#include <fmt/format.h>

#include <iostream>
#include <string>

#include "host/zelk/Commands.h"
#include "host/zelk/FatalCodes.h"
#include "host/zelk/MessageText.h"
#include "host/zelk/ToolSupport.h"

#include "ZelkDiagnostics.h"

namespace zelktool {

namespace {

// Splits the code into its halves: for 20320161 the file code is 0x2032 and the line is 0x0161,
// printed as 353 as well.
void explainCode(std::ostream& out, const FatalCodeInfo& info) {
  uint32_t fileCode = info.code >> 16;
  uint32_t site = info.code & 0xFFFF;
  auto shown = displaySequence(info.code);
  out << fmt::format("{} {}\n", hex(info.code, 8), info.name);
  out << fmt::format("  unit     {} {} ({})\n", hex(fileCode, 4), fileCodeUnit(fileCode), fileCodeName(fileCode));
  out << fmt::format("  line     {} ({}), in {}\n", hex(site, 4), site, info.raisedBy);
  out << fmt::format("  means    {}\n", info.meaning);
  out << fmt::format("  display  port 0xE0 <- 0xDEAD, port 0x80 <- {}, then one value every 2.5 s:", hex(info.code, 8));
  // Starts at 1 so that the index equals the step number explain() prints. Each value is the one
  // before it moved left by a byte, with step 6 being the code again.
  for (unsigned step = 1; step <= 6; ++step) {
    out << " " << hex(shown[step], 8);
  }
  out << ", and the same six again without end\n";
}

// Tries the narrowest reading first: the code itself, then a value of the scrolling display, then
// just a known file code in the upper half. One consistent code is enough for exit 0, even when
// several fit.
int explain(std::ostream& out, uint32_t value) {
  bool explained = false;
  if (const FatalCodeInfo* info = findFatalCode(value)) {
    out << fmt::format("{} is the fatal code {}: port 0x80 shows it first, and again as step 6 of every pass\n",
                       hex(value, 8), info->name);
    explainCode(out, *info);
    return kExitOk;
  }
  for (const ScrollMatch& m : scrollMatches(value)) {
    // A shape without a code leaves `explained` unset, so unless another step matches, the value
    // still ends at the list of codes with exit 1.
    if (m.codes.empty()) {
      out << fmt::format("{} has the shape of scroll step {} ({}), but no code of this module shows it there\n",
                         hex(value, 8), m.step, m.pattern);
      continue;
    }
    // Set before the ambiguous case branches off, so that case also counts as explained.
    explained = true;
    if (m.codes.size() == 1) {
      out << fmt::format("{} is scroll step {} of {} {} ({})\n", hex(value, 8), m.step, hex(m.codes[0]->code, 8),
                         m.codes[0]->name, m.pattern);
    } else {
      // Some steps carry little or nothing of the code: step 2 is 0000DEAD whatever the code is,
      // and step 1 holds only its lowest byte. The candidates are listed without details, since
      // picking one would be arbitrary.
      out << fmt::format("{} is scroll step {} ({}): ambiguous, {} codes show it there; the next value tells them "
                         "apart\n",
                         hex(value, 8), m.step, m.pattern, m.codes.size());
      out << "  consistent with:\n";
      for (const FatalCodeInfo* info : m.codes) {
        out << fmt::format("    {} {:<26} {} line {}\n", hex(info->code, 8), info->name, fileCodeUnit(info->code >> 16),
                           hex(info->code & 0xFFFF, 4));
      }
      continue;
    }
    explainCode(out, *m.codes[0]);
  }
  if (explained) {
    return kExitOk;
  }
  uint32_t fileCode = value >> 16;
  // An unknown file code is expected to give an empty string; a null pointer would be dereferenced
  // here.
  if (*fileCodeUnit(fileCode) != '\0') {
    out << fmt::format("{}: file code {} is {} ({}), but line {} raises no fatal code in this module\n", hex(value, 8),
                       hex(fileCode, 4), fileCodeUnit(fileCode), fileCodeName(fileCode), hex(value & 0xFFFF, 4));
  } else {
    out << fmt::format("{} is neither a fatal code of this module nor a value its display shows\n", hex(value, 8));
  }
  out << "  the codes:";
  for (const FatalCodeInfo& info : fatalCodes()) {
    out << " " << hex(info.code, 8) << " " << info.name;
  }
  out << "\n";
  return kExitProblems;
}

}  // namespace

void registerCodeCommand(CLI::App& app) {
  auto value = std::make_shared<std::string>();
  CLI::App* cmd = app.add_subcommand(
      "code",
      "Explain a fatal code as the POST display shows it: the code itself (e.g. 20320161) or any of the\n"
      "six values it scrolls through (e.g. 610000DE, 0000DEAD, 00DEAD20, DEAD2032, AD203201). Prints the\n"
      "code's name, its unit (file code), its line and what it means; an ambiguous scroll value lists\n"
      "every code it is consistent with. Exit 0 when explained, 1 when the value matches no code.");
  cmd->add_option("VALUE", *value, "the value shown on port 0x80, in hexadecimal, with or without 0x")->required();
  cmd->callback([value] {
    // Digits are read as hexadecimal even without 0x, unlike the numbers of the call command. The
    // limit makes the cast to 32 bits below lossless.
    std::optional<uint64_t> parsed = zelkformat::parseHex(*value, 0xFFFFFFFFu);
    if (!parsed) {
      usageError("VALUE: expected up to eight hexadecimal digits, got \"" + shortened(*value) + "\"");
    }
    setExitStatus(explain(std::cout, static_cast<uint32_t>(*parsed)));
  });
}

}  // namespace zelktool
