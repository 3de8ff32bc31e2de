// What the emulated PEI Foundation plays for the module: the services page
// (EFI_PEI_SERVICES, the pointer cell below the IDT points at, one trap stub
// per service, the debug-print PPI), the PPI database and the services the
// module calls, dispatched from the one list in PeiServiceList.h.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/emulator/MemoryMap.h"
#include "host/emulator/Types.h"

namespace zelkemu {

inline constexpr unsigned kServiceCount = static_cast<unsigned>(PeiService::Count);
inline constexpr unsigned kPrintStub = kServiceCount;  // stub index of the debug-print member
inline constexpr unsigned kStubCount = kServiceCount + 1;

// One trap into a stub, as the engine presents it to the service.
class ServiceCall {
 public:
  virtual ~ServiceCall() = default;
  // The call's parameters in order, PeiServices first for a PEI service; each
  // returns false after failing the run when it cannot be read.
  virtual bool nextWord(uint64_t& value, const char* what) = 0;  // a UINTN or a pointer
  virtual bool next64(uint64_t& value, const char* what) = 0;    // a UINT64
  virtual uint64_t returnAddress() = 0;
  virtual void fail(std::string what) = 0;
};

class PeiServices {
 public:
  static constexpr uint32_t kPageSize = kPage;

  // `wordSize` is the width of a pointer and a UINTN in the guest (4 on IA-32).
  PeiServices(MemoryMap& memory, unsigned wordSize) : memory_(memory), wordSize_(wordSize) {}

  // Lays out the services page in `page` (one page at `base`).
  void build(MemoryMap::Region& page);
  uint64_t table() const { return base_ + kTableOffset; }
  uint64_t pointerCell() const { return base_ + kPointerCellOffset; }
  uint64_t stubBase() const { return base_ + kStubOffset; }
  uint64_t trap() const { return base_ + kTrapOffset; }  // `hlt`: the return address of every call

  // Runs the service or Print behind stub `index`. Returns the status the
  // stub hands back (64 bits, error in bit 63), or nullopt when it hands back
  // nothing (Print) or the run failed.
  std::optional<uint64_t> dispatch(unsigned index, ServiceCall& call);

  // ---- the PPI database --------------------------------------------------
  const std::vector<InstalledPpi>& ppis() const { return ppiDb_; }
  std::optional<InstalledPpi> find(const GuidBytes& guid, unsigned instance) const;
  void setDebugPrint(bool installed);

  // ---- scripting ---------------------------------------------------------
  void setStatus(PeiService service, uint64_t status, ServiceWork work);
  void clearStatus(PeiService service);
  // GetHobList hands out `address`; nullopt: no list yet.
  void setHobList(std::optional<uint64_t> address) { hobList_ = address; }
  unsigned calls(PeiService service) const { return counts_.at(static_cast<unsigned>(service)); }
  const std::vector<TraceLine>& traces() const { return traces_; }
  // Called after every message Print records.
  void onTrace(std::function<void(const TraceLine&)> hook) { traceHook_ = std::move(hook); }
  void clearLogs();

 private:
  using Handler = std::optional<uint64_t> (PeiServices::*)(ServiceCall&);
  static const Handler kHandlers[kServiceCount];

  static constexpr uint32_t kTableOffset = 0x000;        // EFI_PEI_SERVICES
  static constexpr uint32_t kPointerCellOffset = 0x100;  // the EFI_PEI_SERVICES* the IDT slot points at
  static constexpr uint32_t kStubOffset = 0x200;         // one `ret` per service, then Print's
  static constexpr uint32_t kTrapOffset = 0x280;
  static constexpr uint32_t kDebugDescriptorOffset = 0x300;
  static constexpr uint32_t kDebugGuidOffset = 0x320;
  static constexpr uint32_t kDebugTableOffset = 0x340;
  static_assert(kStubOffset + kStubCount <= kTrapOffset);

  std::optional<uint64_t> installPpi(ServiceCall& call);
  std::optional<uint64_t> locatePpi(ServiceCall& call);
  std::optional<uint64_t> getHobList(ServiceCall& call);
  void print(ServiceCall& call);

  bool read(ServiceCall& call, uint64_t address, void* out, size_t size, const char* what);
  bool readWord(ServiceCall& call, uint64_t address, uint64_t& value, const char* what);
  bool writeWord(ServiceCall& call, uint64_t address, uint64_t value, const char* what);

  MemoryMap& memory_;
  unsigned wordSize_;
  uint64_t base_ = 0;
  std::vector<InstalledPpi> ppiDb_;
  // The status a service returns instead of its own, and whether a failure
  // status still lets it work.
  struct Override {
    uint64_t status;
    ServiceWork work;
  };
  std::array<std::optional<Override>, kServiceCount> status_{};
  std::array<unsigned, kStubCount> counts_{};
  std::optional<uint64_t> hobList_;
  std::vector<TraceLine> traces_;
  std::function<void(const TraceLine&)> traceHook_;
};

}  // namespace zelkemu
