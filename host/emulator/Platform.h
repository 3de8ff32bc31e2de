// The emulated PEI platform that the tool, the tests and the bench run the
// module on, beyond what a new Machine plays: the test processor (whose
// fatal halt can run to its end), output variables between guard bytes with
// their check, and the HOB list that names a block through its info HOB.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "host/emulator/Machine.h"
#include "host/format/Builders.h"
#include "pei/pi/PiHob.h"

namespace zelkemu {

// A processor whose signature has the direct P-state encoding, in P-state 0
// at 0x258 × 5 MHz = 3 GHz, its time-stamp counter advancing 10^9 ticks a
// read, so that each wait of a fatal halt ends after a few reads.
struct TestProcessor {
  static constexpr uint32_t kSignatureLeaf = 0x80000001;
  static constexpr uint32_t kSignature = 0x00B00F00;  // EAX of kSignatureLeaf
  static constexpr uint32_t kPStateStatusMsr = 0xC0010063;
  static constexpr uint32_t kPStateDefinition0Msr = 0xC0010064;
  static constexpr uint64_t kPStateDefinition0 = 0x258;
  static constexpr uint64_t kTscStep = 1'000'000'000;
};
// Scripts the test processor into `machine` (the counter restarts at 0).
void useTestProcessor(Machine& machine);

// The info record the platform's info HOB carries.
struct InfoRecord {
  uint8_t supported = 1;
  uint32_t zelkSize = 0;
  uint64_t zelkAddr = 0;
};
// The handoff HOB that opens every list, and where the info record lies in it.
inline constexpr uint16_t kHandoffHobLength = 0x38;
inline constexpr uint32_t kInfoRecordOffset = kHandoffHobLength + sizeof(EFI_HOB_GUID_TYPE);
// A handoff HOB, the info HOB with `info` (none for nullopt), the end.
zelkformat::HobList infoHobList(std::optional<InfoRecord> info);
// The list that names a block of `size` bytes at `address` (Supported 1).
inline zelkformat::HobList infoHobList(uint64_t address, uint32_t size) {
  return infoHobList(InfoRecord{1, size, address});
}

// Output variables in the machine's scratch region, each preset and lying
// between two guards of kGuardSize bytes of kGuard, so that a write beyond
// an output shows in its guards.
class GuardedOutputs {
 public:
  static constexpr uint8_t kGuard = 0x5C;
  static constexpr uint32_t kGuardSize = 16;
  static constexpr uint8_t kPreset = 0xAA;

  struct Output {
    uint64_t address;
    uint32_t size;
  };

  explicit GuardedOutputs(Machine& machine) : machine_(machine) {}

  // A new output of `size` bytes, each `preset`; returns its address.
  // Throws std::length_error when the scratch region is used up.
  uint64_t add(uint32_t size, uint8_t preset = kPreset);
  const std::vector<Output>& outputs() const { return outputs_; }
  // True when both guards of output `index` still hold kGuard only.
  bool guardsIntact(size_t index) const;
  // Forgets every output and frees the scratch region for new ones.
  void reset();

 private:
  Machine& machine_;
  std::vector<Output> outputs_;
};

}  // namespace zelkemu
