// The module's fatal codes and what the diagnostic ports show for them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zelktool {

struct FatalCodeInfo {
  uint32_t code;
  const char* name;      // "FATAL_VERSION_UNSUPPORTED"
  const char* raisedBy;  // the routine that raises it
  const char* meaning;
};

// The four codes, in ascending order of value.
std::span<const FatalCodeInfo> fatalCodes();
const FatalCodeInfo* findFatalCode(uint32_t code);

// The unit of a file code: "output-block access", "module entry", or "" when
// the module has no such unit; and the constant's name ("FILE_CODE_ZELKLIB").
const char* fileCodeUnit(uint32_t fileCode);
const char* fileCodeName(uint32_t fileCode);

// What port 0x80 shows after the marker: [0] the code as first written, then
// [1..6] the six values of one scroll pass (the last equals the code again).
std::array<uint32_t, 7> displaySequence(uint32_t code);

// Steps 1 to 6 of the scroll at which some code would show `value` (for step
// 2 every code does), each with the codes of the module consistent with it.
struct ScrollMatch {
  unsigned step;
  std::string pattern;                      // what the step shows, e.g. "0xDEAD, then the code's upper half"
  std::vector<const FatalCodeInfo*> codes;  // known codes that show `value` at this step
};
std::vector<ScrollMatch> scrollMatches(uint32_t value);

}  // namespace zelktool
