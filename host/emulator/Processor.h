// The processor model: what the emulator plays of the processor itself.
// CPUID by scripted leaf (with the environment probe's inputs checked),
// RDMSR by scripted index, RDTSC from a virtual counter, PAUSE counted, OUT
// recorded against the run's port-write budget; WRMSR, IN and unscripted
// reads fail the run. RDMSR, RDTSC, WRMSR and PAUSE are found as byte pairs
// in the image's executable sections (their probe sites) and played when
// the processor reaches one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "host/emulator/Core.h"
#include "host/emulator/Types.h"
#include "host/format/PeImage.h"

namespace zelkemu {

class Processor {
 public:
  // Hooks CPUID, OUT and IN of the core's engine.
  explicit Processor(Core& core);
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  // The image whose sites are played: its mapped bytes and its sections.
  void attach(const MemoryMap::Region& image, std::vector<zelkformat::PeSection> sections, uint32_t imageSize);
  // Scans again after the bytes [offset, offset + size) of the image changed.
  void rescan(uint32_t offset, size_t size);
  // Whether `address` lies in the image. Runs for every instruction, as
  // atInstruction does: both kept inline.
  bool inImage(uint64_t address) const { return address - imageBase_ < siteCount_; }
  // The instruction at `address` (`size` bytes) of the image is about to
  // run: plays it when it is a site.
  void atInstruction(uint64_t address, uint32_t size) {
    if (const uint8_t kind = sites_[address - imageBase_]) onSite(address, size, kind);
  }

  // Starts a run that may record at most `portWrites` port writes.
  void startRun(size_t portWrites);

  // ---- scripting -----------------------------------------------------------------
  std::map<uint32_t, Cpuid> cpuid;
  uint16_t probeAnswer = 0;
  std::map<uint32_t, uint64_t> msrs;
  uint64_t tscValue = 0;
  uint64_t tscStep = 1;
  uint64_t pauses = 0;
  std::vector<PortWrite> ports;
  std::function<void(const PortWrite&)> portHook;

 private:
  void onSite(uint64_t address, uint32_t size, uint8_t kind);
  static void onOut(uc_engine*, uint32_t port, int size, uint32_t value, void* user);
  static uint32_t onIn(uc_engine*, uint32_t port, int size, void* user);
  static int onCpuid(uc_engine*, void* user);

  Core& core_;
  const MemoryMap::Region* image_ = nullptr;
  uint64_t imageBase_ = 0;
  uint64_t siteCount_ = 0;  // sites_.size()
  std::vector<zelkformat::PeSection> sections_;
  uint32_t imageSize_ = 0;
  std::vector<uint8_t> sites_;  // site kind per image offset
  size_t portBudget_ = 0;
  size_t portWritesThisRun_ = 0;
};

}  // namespace zelkemu
