// A run of the image as text, for call and demo: the outcome, the outputs
// the member left, the port writes and the trace messages.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "host/zelk/Emulation.h"

namespace zelktool {

// "EFI_SUCCESS (0x00000000)" (the status at the image's width), "halted with
// FATAL_...", "fault: ...".
std::string outcomeText(const RunReport& run);
// The fatal code shown on the ports, when the run raised one.
std::optional<uint32_t> fatalCodeOf(const RunReport& run);
// "0xE0<-0xDEAD 0x80<-0x20320161 ..." for the run's port writes.
std::string portText(const RunReport& run);
// "[DEFAULT] text" lines, each without its final newline.
std::vector<std::string> traceLines(const RunReport& run);
// The outputs of a member's run by name, "untouched", a value, an address
// in the block or the image (a pointer), the bytes a buffer got and which
// keyed record's Data they are; a warning for each output whose guards were
// overwritten.
void describeOutputs(const Session& session, const std::vector<OutputValue>& values, RunReport& run);

// "InstanceId=0 Tier1=2 Key0=0xA": numbers below 10 in decimal, others in hex.
std::string argumentText(const ToolMember& member, const std::vector<uint32_t>& inputs);
// "TundInstance=0x03 ..." for the outputs of a run.
std::string outputText(const RunReport& run);
// The trace lines of a run, the first behind `label`.
void printTraces(std::ostream& out, const std::string& label, const RunReport& run, const std::string& indent = "");
// Status (or halt), outputs, port writes, warnings and, with `trace`, traces.
void printRun(std::ostream& out, const RunReport& run, bool trace, uint16_t probe);

}  // namespace zelktool
