#include "host/zelk/RunText.h"

#include <fmt/format.h>

#include <algorithm>

#include "host/zelk/FatalCodes.h"

#include "host/format/Bytes.h"
#include "pei/pi/PiBase.h"
#include "ZelkBlock.h"
#include "ZelkDiagnostics.h"

namespace zelktool {

namespace {

using zelkemu::Outcome;

std::string number(uint32_t v) { return v < 10 ? std::to_string(v) : hex(v); }

constexpr uint8_t kPreset = zelkemu::GuardedOutputs::kPreset;  // every output before the call

}  // namespace

std::optional<uint32_t> fatalCodeOf(const RunReport& run) {
  for (size_t i = 0; i + 1 < run.ports.size(); ++i) {
    if (run.ports[i].port == ZELK_FATAL_MARKER_PORT && run.ports[i].value == ZELK_FATAL_MARKER &&
        run.ports[i + 1].port == ZELK_FATAL_CODE_PORT) {
      return run.ports[i + 1].value;
    }
  }
  return std::nullopt;
}

std::string outcomeText(const RunReport& run) {
  const zelkemu::CallResult& r = run.result;
  std::string code;
  if (auto c = fatalCodeOf(run)) {
    const FatalCodeInfo* info = findFatalCode(*c);
    code = fmt::format("fatal code {} {}", hex(*c, 8), info != nullptr ? info->name : "(not a code of this module)");
  }
  switch (r.outcome) {
    case Outcome::Returned:
      return statusText(r.status, run.statusBytes);
    case Outcome::PortWriteBudget:
      return fmt::format("halted with {} (stopped after {} port writes)", code.empty() ? "port writes" : code,
                         run.ports.size());
    case Outcome::InstructionBudget:
      return fmt::format("did not return within {} instructions{}{}", r.instructions,
                         code.empty() ? "" : ", after " + code, r.fault.empty() ? "" : ": " + r.fault);
    case Outcome::Fault:
      return "fault: " + r.fault;
    case Outcome::StackUnbalanced:
      return "returned " + statusText(r.status, run.statusBytes) + " with the stack unbalanced";
  }
  return "unknown outcome";
}

std::string portText(const RunReport& run) {
  std::vector<std::string> parts;
  for (const zelkemu::PortWrite& w : run.ports) {
    parts.push_back(fmt::format("{}<-{}", hex(w.port, 2), hex(w.value, static_cast<int>(2 * w.width))));
  }
  return fmt::format("{}", fmt::join(parts, " "));
}

std::vector<std::string> traceLines(const RunReport& run) {
  std::vector<std::string> lines;
  for (const zelkemu::TraceLine& t : run.traces) {
    std::string text = t.text;
    if (!text.empty() && text.back() == '\n') {
      text.pop_back();
    }
    std::string filter = t.filter == ZELK_TRACE_DEFAULT       ? "DEFAULT"
                         : t.filter == ZELK_TRACE_RECORD_SCAN ? "RECORD_SCAN"
                                                         : hex(t.filter, 16);
    lines.push_back(fmt::format("[{}] {}", filter, text));
  }
  return lines;
}

void describeOutputs(const Session& session, const std::vector<OutputValue>& values, RunReport& run) {
  const bool success = run.result.returned() && run.result.status == EFI_SUCCESS;
  const Bytes& block = session.block();
  for (const OutputValue& o : values) {
    const MemberOutput& out = *o.output;
    if (!o.guardsIntact) {
      run.warnings.push_back(fmt::format("the member wrote outside its output {}", out.name));
    }
    const Bytes& value = o.bytes;
    const uint32_t size = o.size;
    bool untouched = value == Bytes(size, kPreset);
    if (out.kind == OutputKind::Buffer) {
      size_t written = 0;
      for (size_t k = 0; k < value.size(); ++k) {
        if (value[k] != kPreset) {
          written = k + 1;
        }
      }
      if (written == 0) {
        run.outputs.push_back({out.name, fmt::format("untouched ({} bytes of {})", hex(size), hex(kPreset, 2))});
        continue;
      }
      // Which keyed record's Data the buffer now holds.
      uint32_t copied = std::min<uint32_t>(size, KEYED_RECORD_DATA_SIZE);
      std::string source;
      for (const EntryInfo& e : session.analysis().entries) {
        if (e.type == nullptr || e.type->id != zelkformat::EntryTypeId::KeyedRecordSet || e.span < KEYED_RECORDS_OFFSET) {
          continue;
        }
        uint32_t records = (e.span - KEYED_RECORDS_OFFSET) / KEYED_RECORD_SIZE;
        for (uint32_t r = 0; r < records && source.empty(); ++r) {
          uint64_t data = static_cast<uint64_t>(e.offset) + KEYED_RECORDS_OFFSET + r * KEYED_RECORD_SIZE +
                          ZELK_OFFSET_OF(KeyedRecord, Data);
          zelkformat::ByteReader view(block);
          if (view.holds(data, copied) && std::equal(value.begin(), value.begin() + copied, block.begin() + data)) {
            source = fmt::format(" = Data of KeyedRecords[{}] at {}", r,
                                 session.describeAddress(session.blockAddress() + data));
          }
        }
      }
      std::string rest = size > written ? fmt::format(", the {} bytes after them untouched", hex(size - written)) : "";
      run.outputs.push_back({out.name, fmt::format("{} bytes written: {}{}{}", hex(written),
                                                   hexBytes(std::span<const uint8_t>(value).first(written), 8), source,
                                                   rest)});
      continue;
    }
    if (untouched && !success) {
      run.outputs.push_back({out.name, "untouched"});
      continue;
    }
    uint64_t v = 0;
    for (size_t k = 0; k < value.size(); ++k) {
      v |= static_cast<uint64_t>(value[k]) << (8 * k);
    }
    run.outputs.push_back(
        {out.name, out.kind == OutputKind::Pointer ? session.describeAddress(v)
                                                   : hex(v, static_cast<int>(2 * size))});
  }
}

std::string argumentText(const ToolMember& member, const std::vector<uint32_t>& inputs) {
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
