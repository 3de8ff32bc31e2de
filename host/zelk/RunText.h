// Printing runs of the image, shared by call and demo.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "host/zelk/Emulation.h"

namespace zelktool {

// "InstanceId=0 Tier1=2 Key0=0xA": numbers below 10 in decimal, others in hex.
std::string argumentText(const MemberSpec& member, const std::vector<uint32_t>& inputs);
// "TundInstance=0x03 ..." for the outputs of a run.
std::string outputText(const RunReport& run);
// The trace lines of a run, the first behind `label`.
void printTraces(std::ostream& out, const std::string& label, const RunReport& run, const std::string& indent = "");
// Status (or halt), outputs, port writes, warnings and, with `trace`, traces.
void printRun(std::ostream& out, const RunReport& run, bool trace, uint16_t probe);

}  // namespace zelktool
