// The module image in the emulated PEI phase, as the tests drive it.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/emulator/Machine.h"
#include "host/emulator/ModuleSession.h"
#include "host/emulator/Platform.h"
#include "host/format/Builders.h"
#include "host/format/PeImage.h"
#include "host/format/MemberCatalogue.h"
#include "pei/pi/PiBase.h"
#include "Ppi/ZelkService.h"
#include "tests/support/CaseName.h"
#include "tests/support/Images.h"

namespace zelktest {

using zelkemu::Arg;
using zelkemu::Budget;
using zelkemu::CallResult;
using zelkemu::Machine;
using zelkemu::Outcome;
using zelkformat::Bytes;

// An untouched pointer-sized output: `preset` in each of its bytes.
inline uint64_t presetWord(uint8_t preset = 0xAA) {
  uint64_t word = 0;
  for (unsigned i = 0; i < wordSize(); ++i) word = word << 8 | preset;
  return word;
}

zelkemu::GuidBytes servicePpiGuid();

// Positions of the members in the table, from the member catalogue.
enum Member : unsigned {
  kGetTundInstanceLum = zelkformat::positionOf("GetTundInstanceLum"),
  kGetTundRecoveryFlag = zelkformat::positionOf("GetTundRecoveryFlag"),
  kGetDimmCfgUpdatedFlag = zelkformat::positionOf("GetDimmCfgUpdatedFlag"),
  kGetTier1Value = zelkformat::positionOf("GetTier1Value"),
  kGetTier2Value = zelkformat::positionOf("GetTier2Value"),
  kGetTier3Value = zelkformat::positionOf("GetTier3Value"),
  kGetTier4Value = zelkformat::positionOf("GetTier4Value"),
  kGetSettingsByte = zelkformat::positionOf("GetSettingsByte"),
  kGetBlockTrailerByte = zelkformat::positionOf("GetBlockTrailerByte"),
  kGetBlock = zelkformat::positionOf("GetBlock"),
  kGetKeyedSetByte0 = zelkformat::positionOf("GetKeyedSetByte0"),
  kGetFixedValue = zelkformat::positionOf("GetFixedValue"),
  kGetKeyedSetByte1 = zelkformat::positionOf("GetKeyedSetByte1"),
  kGetKeyedRecord = zelkformat::positionOf("GetKeyedRecord"),
  kGetSettingsWord0 = zelkformat::positionOf("GetSettingsWord0"),
  kGetSettingsWord1 = zelkformat::positionOf("GetSettingsWord1"),
  kGetValueById = zelkformat::positionOf("GetValueById"),
  kGetListHeaderDword = zelkformat::positionOf("GetListHeaderDword"),
  kGetListRecord = zelkformat::positionOf("GetListRecord"),
  kGetGroup7Word = zelkformat::positionOf("GetGroup7Word"),
  kUnsupportedService = zelkformat::positionOf("UnsupportedService"),
  kCopyKeyedRecordData = zelkformat::positionOf("CopyKeyedRecordData"),
};

// Fill of the sentinel bytes around every output variable.
constexpr uint8_t kGuard = zelkemu::GuardedOutputs::kGuard;
constexpr uint32_t kGuardSize = zelkemu::GuardedOutputs::kGuardSize;

// One module image in one emulated machine: dispatched (by default), with a
// debug-print PPI, the test processor (whose fatal halt can run) and the
// probe answering 0.
class Module {
 public:
  struct Options {
    bool debugPrint = true;
    bool dispatch = true;
    bool noHalt = false;  // the image built with the fatal halt switched off
    bool te = false;      // the TE image made from the module image
    zelkemu::Layout layout{};
    // Another image built from the module's sources, with its map, in place
    // of the module image (tests/module's runtime image); not to be
    // dispatched.
    const zelkformat::PeImage* image = nullptr;
    const zelkformat::LinkerMap* map = nullptr;
  };
  Module();
  explicit Module(Options options);

  Machine& machine() { return session_->machine(); }
  const Machine& machine() const { return session_->machine(); }

  // Maps `bytes` as the block at `address` (default: the layout's block base)
  // and a HOB list whose info HOB points at it. Returns the block's address,
  // which on X64 may lie above 4 GiB.
  uint64_t useBlock(const zelkformat::Block& block, std::optional<uint64_t> address = std::nullopt);
  uint64_t useBlockBytes(const Bytes& bytes, std::optional<uint64_t> address = std::nullopt);
  // Maps the block so that its last byte is the last byte of a mapped page
  // and the page after it is unmapped, so that a one-byte over-read faults;
  // the HOB list is the same as useBlock's. Returns the block's address.
  uint64_t useBlockEndingAtPage(const zelkformat::Block& block);
  // Maps `hobs` as the HOB list (the block stays as it is).
  uint64_t useHobList(const zelkformat::HobList& hobs);
  // Maps `bytes` as the HOB list, for lists altered after they were built, at
  // `address` (any alignment; default: the layout's HOB base).
  uint64_t useHobListBytes(const Bytes& bytes, std::optional<uint64_t> address = std::nullopt);
  uint64_t blockAddress() const { return session_->blockAddress(); }
  uint64_t hobAddress() const { return session_->hobAddress(); }

  // Calls a member through the installed table, or a routine by its map
  // name, after clearing the logs; checks afterwards that the block, the HOB
  // list, the image and every guard are intact.
  CallResult member(unsigned position, std::initializer_list<Arg> args, Budget budget = {});
  CallResult routine(std::string_view name, std::initializer_list<Arg> args, Budget budget = {},
                     uint32_t calleePops = 0);

  // An output variable of `size` bytes preset to `preset`, between guards.
  uint64_t out(uint32_t size, uint8_t preset = zelkemu::GuardedOutputs::kPreset);
  // The texts that the debug-print PPI received since the last call began.
  std::vector<std::string> texts() const;

 private:
  void expectIntact() const;

  std::unique_ptr<zelkemu::ModuleSession> session_;
};

// The texts of the successful instance search of (group, type, instance)
// for the entry at `entry`, which is the only entry of its group and type.
std::vector<std::string> searchTrace(const Module& module, uint32_t group, uint32_t type, uint32_t instance,
                                     std::vector<uint64_t> entries, uint64_t found);

// The texts of an instance search of (group, type, instance) that collected
// the entries at `entries` and then failed. With none collected, the walk's
// "ZelkEntry NOT found" and the instance search's "No entry found" close it;
// otherwise (none of the instance, or the instance twice and the fatal report
// returned) it ends with the count.
std::vector<std::string> failedSearchTrace(const Module& module, uint32_t group, uint32_t type, uint32_t instance,
                                           std::vector<uint64_t> entries);
// The same with entries below 4 GiB.
inline std::vector<std::string> failedSearchTrace(const Module& module, uint32_t group, uint32_t type,
                                                  uint32_t instance, const std::vector<uint32_t>& entries) {
  return failedSearchTrace(module, group, type, instance, std::vector<uint64_t>(entries.begin(), entries.end()));
}

// The first `length` bytes of `entry` as an entry of their own: same group,
// data type and instance, TypeSize `length`.
zelkformat::Entry truncatedEntry(const zelkformat::Entry& entry, uint32_t length);

// `entry` with every payload byte (from 0x30 on) set to the low byte of its
// own offset, so that a byte read back names the offset it came from.
zelkformat::Entry patternedEntry(zelkformat::Entry entry);

// An entry of a group that no member reads, every byte after its type header
// `fill`; placed after an entry, it makes an over-read see non-zero bytes.
zelkformat::Entry fillerEntry(uint32_t length, uint8_t fill = 0xA5);

std::string hex(uint64_t value);

// On X64, 4 GiB bounds nothing: rows whose IA-32 answer comes from the end of
// the 32-bit address space find the X64 image reading on above 4 GiB. True
// when the run stopped at a read of unmapped memory at or above 4 GiB.
bool readPast4GiB(const CallResult& r);

}  // namespace zelktest
