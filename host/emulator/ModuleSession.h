// One ZelkLumPei image in one emulated machine, as the tool, the tests, the
// bench and the fuzz replay run it: the machine with the debug-print PPI (or
// without), the test processor and the probe's answer; the entry point
// dispatched as the PEI Foundation dispatches it; the block and the HOB list
// that names it; output variables between guards; members called by their
// place in the installed ZelkServicePpi; and the check that a call left the
// block, the HOB list, the image and every guard as they were.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/format/LinkerMap.h"
#include "host/emulator/Machine.h"
#include "host/emulator/Platform.h"
#include "host/format/PeImage.h"

namespace zelkemu {

class ModuleSession {
 public:
  struct Options {
    bool debugPrint = true;  // the debug-print PPI installed
    uint16_t probe = 0;      // the environment probe's answer: non-zero lets a fatal report return
    Layout layout{};
  };

  // Loads the image into a new machine scripted with the test processor;
  // throws what Machine's constructor throws. Nothing is dispatched yet.
  ModuleSession(const zelkformat::PeImage& image, std::optional<zelkformat::LinkerMap> map, Options options);
  ModuleSession(const ModuleSession&) = delete;
  ModuleSession& operator=(const ModuleSession&) = delete;

  Machine& machine() { return machine_; }
  const Machine& machine() const { return machine_; }

  // The image's entry point with the emulator's PEI Services table, after
  // clearing the logs.
  CallResult dispatch(Budget budget = {});
  // The ZelkServicePpi the entry point installed, if it did.
  std::optional<InstalledPpi> servicePpi() const;
  // The address member `position` of the installed table holds; throws
  // std::out_of_range when the PPI is not installed.
  uint64_t memberAddress(unsigned position) const;

  // ---- the block and the HOB list ----------------------------------------
  // Each maps its bytes (Machine::setBlock and the like), replacing the
  // earlier ones, and keeps them for damage(); each returns the address.
  uint64_t placeBlock(std::span<const uint8_t> bytes, uint64_t address);
  // The block's last byte the last byte of a mapped page, the page after it
  // unmapped: a one-byte over-read faults.
  uint64_t placeBlockEndingAtPage(std::span<const uint8_t> bytes);
  uint64_t placeHobList(std::span<const uint8_t> bytes, std::optional<uint64_t> address = std::nullopt);
  // A HOB list at the layout's HOB base whose info HOB names the block
  // placed last (Supported 1, ZelkSize `size`, by default the block's).
  uint64_t placeInfoHobList(std::optional<uint32_t> size = std::nullopt);
  uint64_t blockAddress() const { return blockAddress_; }
  uint64_t hobAddress() const { return hobAddress_; }
  const std::vector<uint8_t>& block() const { return block_; }

  // Output variables in the scratch region, each between guards.
  GuardedOutputs& outputs() { return outputs_; }
  const GuardedOutputs& outputs() const { return outputs_; }

  // Member `position` through the installed table, after clearing the
  // logs; throws std::out_of_range when the PPI is not installed.
  CallResult callMember(unsigned position, std::span<const Arg> args, Budget budget = {});
  CallResult callMember(unsigned position, std::initializer_list<Arg> args, Budget budget = {});

  // What the calls so far changed that no call may: "the block changed",
  // "the HOB list changed", "the image changed", "a guard around output 1
  // at 0x00400030 was overwritten". Empty when nothing is.
  std::vector<std::string> damage() const;

 private:
  Machine machine_;
  std::vector<uint8_t> loadedImage_;
  std::vector<uint8_t> block_;
  std::vector<uint8_t> hobs_;
  uint64_t blockAddress_ = 0;
  uint64_t hobAddress_ = 0;
  GuardedOutputs outputs_;
};

}  // namespace zelkemu
