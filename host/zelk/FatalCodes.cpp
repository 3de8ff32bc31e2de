#include "host/zelk/FatalCodes.h"

#include "ZelkDiagnostics.h"
#include "pei/diag/TraceTexts.h"

namespace zelktool {

namespace {

constexpr FatalCodeInfo kCodes[] = {
    {ZELK_FATAL_VERSION_UNSUPPORTED, "FATAL_VERSION_UNSUPPORTED", "WylKivGetZelkEntry",
     "a search found an output block whose Version is below 5 (after the trace \"" ZELK_TEXT_VERSION_UNSUPPORTED
     "\\n\"); every member that reads the block halts here; when the report returns, the search "
     "answers EFI_UNSUPPORTED and the member EFI_NOT_FOUND"},
    {ZELK_FATAL_ZERO_SIZE_ENTRY, "FATAL_ZERO_SIZE_ENTRY", "WylKivGetZelkEntry",
     "the entry walk met an entry whose TypeSize is 0; when the report returns, the walk ends and the "
     "search fails (EFI_VOLUME_CORRUPTED, \"" ZELK_TEXT_BLOCK_INVALID "\\n\")"},
    {ZELK_FATAL_DUPLICATE_INSTANCE, "FATAL_DUPLICATE_INSTANCE", "WylKivGetZelkEntryInstance",
     "two or more entries of the requested group and data type carry the requested InstanceId; when the "
     "report returns, the search answers EFI_UNSUPPORTED"},
    {ZELK_FATAL_INSTALL_FAILED, "FATAL_INSTALL_FAILED", "ZelkLumPeiDriverEntry",
     "the module's entry could not install ZelkServicePpi: InstallPpi returned a failure (after the trace "
     "\"" ZELK_TEXT_INSTALL_FAILED "\\n\"); no consumer can reach the members"},
};

// The count must lie in 1 to 63: with 0 the right shift would be by 64, which is undefined. The
// caller here passes 8.
uint64_t rotl64(uint64_t value, unsigned bits) { return (value << bits) | (value >> (64 - bits)); }

}  // namespace

std::span<const FatalCodeInfo> fatalCodes() { return kCodes; }

const FatalCodeInfo* findFatalCode(uint32_t code) {
  for (const FatalCodeInfo& info : kCodes) {
    if (info.code == code) {
      return &info;
    }
  }
  return nullptr;
}

// Compares the whole constant, so the argument must be a file code and not a full fatal code. The
// empty string marks an unknown one, so the result can be printed without a null check.
const char* fileCodeUnit(uint32_t fileCode) {
  switch (fileCode) {
    case ZELK_FILE_CODE_ZELKLIB:
      return "output-block access";
    case ZELK_FILE_CODE_DRIVER:
      return "module entry";
    default:
      return "";
  }
}

const char* fileCodeName(uint32_t fileCode) {
  switch (fileCode) {
    case ZELK_FILE_CODE_ZELKLIB:
      return "FILE_CODE_ZELKLIB";
    case ZELK_FILE_CODE_DRIVER:
      return "FILE_CODE_DRIVER";
    default:
      return "";
  }
}

// The marker sits in the top 16 bits, the code in the next 32 and zeros in the low 16; each step
// rotates left by one byte and shows the low 32 bits. For marker 0xDEAD and code 0x20320161 the
// steps are 0x610000DE, 0x0000DEAD, 0x00DEAD20, 0xDEAD2032, 0xAD203201 and 0x20320161.
std::array<uint32_t, 7> displaySequence(uint32_t code) {
  std::array<uint32_t, 7> shown{};
  shown[0] = code;
  uint64_t v = (static_cast<uint64_t>(ZELK_FATAL_MARKER) << 48) | (static_cast<uint64_t>(code) << 16);
  for (unsigned step = 1; step <= 6; ++step) {
    v = rotl64(v, 8);
    shown[step] = static_cast<uint32_t>(v);
  }
  return shown;
}

// One value can fit two steps: 0xAD0000DE passes the masks of step 1 and step 5. Matches come in
// step order, and those of steps 1 to 5 may carry an empty code list.
std::vector<ScrollMatch> scrollMatches(uint32_t value) {
  // What each step holds, as a mask of the bits fixed by the marker and the
  // zero fill, and the value of those bits.
  struct Step {
    uint32_t mask;
    uint32_t fixed;
    const char* pattern;
  };
  // Indexed by step number, so entry 0 is a placeholder that the loop skips. The masks follow the
  // layout built in displaySequence and must change together with it.
  static constexpr Step kSteps[7] = {
      {0, 0, ""},
      {0x00FFFFFF, 0x000000DE, "the code's low byte, then 0x0000 and 0xDE"},
      {0xFFFFFFFF, 0x0000DEAD, "0x0000 and the marker 0xDEAD only: every code shows it"},
      {0xFFFFFF00, 0x00DEAD00, "0x00, the marker 0xDEAD, then the code's top byte"},
      {0xFFFF0000, 0xDEAD0000, "the marker 0xDEAD, then the code's upper half (its file code)"},
      {0xFF000000, 0xAD000000, "0xAD, then the code's upper three bytes"},
      {0x00000000, 0x00000000, "the code itself"},
  };
  std::vector<ScrollMatch> matches;
  for (unsigned step = 1; step <= 6; ++step) {
    if ((value & kSteps[step].mask) != kSteps[step].fixed) {
      continue;
    }
    ScrollMatch match{step, kSteps[step].pattern, {}};
    for (const FatalCodeInfo& info : kCodes) {
      if (displaySequence(info.code)[step] == value) {
        match.codes.push_back(&info);
      }
    }
    // Step 6 fits every value; keep it only when a code shows it.
    if (step != 6 || !match.codes.empty()) {
      matches.push_back(std::move(match));
    }
  }
  return matches;
}

}  // namespace zelktool
