/*
 * Sets up what surrounds a run of the module: a scripted processor, a HOB list that may carry an
 * info record, and output buffers in scratch memory whose guard bytes can be compared afterwards.
 */
#include "host/emulator/Platform.h"

namespace zelkemu {

void useTestProcessor(Machine& machine) {
  machine.setCpuid(TestProcessor::kSignatureLeaf, {TestProcessor::kSignature, 0, 0, 0});
  machine.setMsr(TestProcessor::kPStateStatusMsr, 0);
  machine.setMsr(TestProcessor::kPStateDefinition0Msr, TestProcessor::kPStateDefinition0);
  machine.setTsc(0, TestProcessor::kTscStep);
}

zelkformat::HobList infoHobList(std::optional<InfoRecord> info) {
  zelkformat::HobList hobs;
  hobs.generic(EFI_HOB_TYPE_HANDOFF, kHandoffHobLength);
  if (info) hobs.info(info->supported, info->zelkSize, info->zelkAddr);
  hobs.end();
  return hobs;
}

uint64_t GuardedOutputs::add(uint32_t size, uint8_t preset) {
  // One allocation holds guard, output and guard: a 4-byte output takes 36 bytes and starts 16
  // bytes in.
  const uint64_t zone = machine_.allocScratch(size + 2 * kGuardSize, kGuard);
  machine_.write(zone + kGuardSize, std::vector<uint8_t>(size, preset));
  outputs_.push_back({zone + kGuardSize, size});
  return zone + kGuardSize;
}

bool GuardedOutputs::guardsIntact(size_t index) const {
  const Output& o = outputs_.at(index);
  const std::vector<uint8_t> guard(kGuardSize, kGuard);
  return machine_.read(o.address - kGuardSize, kGuardSize) == guard && machine_.read(o.address + o.size, kGuardSize) == guard;
}

void GuardedOutputs::reset() {
  // Addresses returned by earlier add calls go stale here, since new outputs reuse the region.
  outputs_.clear();
  machine_.resetScratch();
}

}  // namespace zelkemu
