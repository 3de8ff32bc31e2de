#include "host/zelk/CallSupport.h"

#include <fmt/format.h>

#include "host/zelk/FatalCodes.h"

namespace zelktool {

namespace {

std::string number(uint32_t v) { return v < 10 ? std::to_string(v) : hex(v); }

}  // namespace

std::string argumentText(const MemberSpec& member, const std::vector<uint32_t>& inputs) {
  if (inputs.empty()) {
    return "-";
  }
  std::vector<std::string> parts;
  for (size_t i = 0; i < inputs.size(); ++i) {
    parts.push_back(fmt::format("{}={}", member.inputs[i].name, number(inputs[i])));
  }
  return fmt::format("{}", fmt::join(parts, " "));
}

std::string outputText(const RunReport& run) {
  if (run.outputs.empty()) {
    return "-";
  }
  std::vector<std::string> parts;
  for (const Output& o : run.outputs) {
    parts.push_back(o.name + "=" + o.text);
  }
  return fmt::format("{}", fmt::join(parts, " "));
}

void printTraces(std::ostream& out, const std::string& label, const RunReport& run, const std::string& indent) {
  std::vector<std::string> lines = traceLines(run);
  if (lines.empty()) {
    out << fmt::format("{}{:<9} (no trace message)\n", indent, label);
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    out << fmt::format("{}{:<9} {}\n", indent, i == 0 ? label : "", lines[i]);
  }
}

void printRun(std::ostream& out, const RunReport& run, bool trace, uint16_t probe) {
  std::optional<uint32_t> code = fatalCodeOf(run);
  if (code && run.result.returned()) {
    const FatalCodeInfo* info = findFatalCode(*code);
    out << fmt::format("fatal     {} {} reported; the probe answered {}, so the report returned\n", hex(*code, 8),
                       info != nullptr ? info->name : "(not a code of this module)", hex(probe));
  }
  out << "status    " << outcomeText(run) << "\n";
  if (!run.ports.empty()) {
    out << "ports     " << portText(run) << "\n";
  }
  if (run.result.returned()) {
    for (const Output& o : run.outputs) {
      out << fmt::format("{:<9} {}\n", o.name, o.text);
    }
  }
  for (const std::string& w : run.warnings) {
    out << "warning   " << w << "\n";
  }
  if (trace) {
    printTraces(out, "trace", run);
  }
}

}  // namespace zelktool
