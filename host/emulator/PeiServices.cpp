#include "host/emulator/PeiServices.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>

#include "host/emulator/DebugPrint.h"
#include "host/format/Crc32.h"
#include "pei/pi/PiPei.h"

namespace zelkemu {
namespace {

constexpr unsigned kMaxDescriptors = 256;  // InstallPpi gives up on a list this long
constexpr size_t kFormatLimit = 4096;      // longest format string Print reads

constexpr uint64_t kPeiServicesSignature = 0x5652455320494550ull;  // "PEI SERV"
constexpr uint32_t kPeiServicesRevision = 0x00010046;
// The header is copied byte for byte into guest memory, so the host's layout must be the guest's.
// The service pointers start right after these 24 bytes.
static_assert(sizeof(EFI_TABLE_HEADER) == 24);
static_assert(offsetof(EFI_TABLE_HEADER, CRC32) == 16);

// In list order with Print last, so a stub's index is also the index of its name.
constexpr std::string_view kNames[kStubCount] = {
#define ZELKEMU_NAME(name, handler) #name,
    ZELKEMU_PEI_SERVICES(ZELKEMU_NAME)
#undef ZELKEMU_NAME
    "Print"};

constexpr bool isError(uint64_t status) { return (status >> 63) != 0; }

}  // namespace

std::string_view serviceName(PeiService service) {
  const auto i = static_cast<unsigned>(service);
  return i < kStubCount ? kNames[i] : "?";
}

// The list uses this name for services without a handler. It converts to a null member pointer,
// which dispatch tests for, and must be declared before the list is expanded below.
constexpr std::nullptr_t Unplayed = nullptr;

const PeiServices::Handler PeiServices::kHandlers[kServiceCount] = {
#define ZELKEMU_HANDLER(name, handler) handler,
    ZELKEMU_PEI_SERVICES(ZELKEMU_HANDLER)
#undef ZELKEMU_HANDLER
};

void PeiServices::build(MemoryMap::Region& page) {
  base_ = page.base;
  uint8_t* mem = page.mem.get();
  const uint32_t tableSize = static_cast<uint32_t>(sizeof(EFI_TABLE_HEADER)) + wordSize_ * kServiceCount;
  EFI_TABLE_HEADER header{kPeiServicesSignature, kPeiServicesRevision, tableSize, 0, 0};
  std::memcpy(mem + kTableOffset, &header, sizeof header);
  for (unsigned i = 0; i < kServiceCount; ++i) {
    // Stubs are one byte apart, so the address called tells which service is meant. The pointer
    // for LocatePpi, index 2, sits 40 bytes into the table with 8-byte words and 32 bytes in with
    // 4-byte words.
    const uint64_t stub = stubBase() + i;
    std::memcpy(mem + kTableOffset + sizeof header + wordSize_ * i, &stub, wordSize_);
  }
  // The checksum covers the header itself with its CRC32 field still 0, so it is computed after
  // the pointers are in place, and the header is then written a second time.
  header.CRC32 = zelkformat::crc32(std::span<const uint8_t>(mem + kTableOffset, tableSize));
  std::memcpy(mem + kTableOffset, &header, sizeof header);

  const uint64_t tableAddress = table();
  std::memcpy(mem + kPointerCellOffset, &tableAddress, wordSize_);
  std::memset(mem + kStubOffset, 0xC3, kStubCount);  // ret
  mem[kTrapOffset] = 0xF4;                           // hlt

  // The same three words that installPpi reads from a guest's list: flags, GUID address, PPI
  // address. Writing them does not make the PPI locatable; setDebugPrint enters it in the
  // database.
  const uint64_t debug[3] = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                             base_ + kDebugGuidOffset, base_ + kDebugTableOffset};
  for (unsigned i = 0; i < 3; ++i) std::memcpy(mem + kDebugDescriptorOffset + wordSize_ * i, &debug[i], wordSize_);
  std::memcpy(mem + kDebugGuidOffset, kDebugPrintPpiGuid.data(), kDebugPrintPpiGuid.size());
  const uint64_t printStub = stubBase() + kPrintStub;
  std::memcpy(mem + kDebugTableOffset, &printStub, wordSize_);
}

std::optional<uint64_t> PeiServices::dispatch(unsigned index, ServiceCall& call) {
  ++counts_[index];
  if (index == kPrintStub) {
    print(call);
    return std::nullopt;
  }
  const auto override = status_[index];
  if (override && isError(override->status) && override->work == ServiceWork::UnlessFailing) return override->status;
  const Handler handler = kHandlers[index];
  if (!handler) {
    call.fail(std::string("PEI service ") + std::string(kNames[index]) + " (#" + std::to_string(index) +
              ") is not emulated; called from " + hex32(call.returnAddress()));
    return std::nullopt;
  }
  const auto result = (this->*handler)(call);
  if (result && override && !isError(*result)) return override->status;
  return result;
}

// ---- guest memory on behalf of a service -------------------------------------------

bool PeiServices::read(ServiceCall& call, uint64_t address, void* out, size_t size, const char* what) {
  // Reports the failure here, so a caller that gets false only has to return.
  if (memory_.peek(address, out, size)) return true;
  call.fail(std::string(what) + ": cannot read " + std::to_string(size) + " bytes at " + hex32(address) + " (" +
            memory_.describe(address) + ")");
  return false;
}

bool PeiServices::readWord(ServiceCall& call, uint64_t address, uint64_t& value, const char* what) {
  // With 4-byte words only the low half is filled in, so the upper half must be cleared first.
  value = 0;
  return read(call, address, &value, wordSize_, what);
}

// Only where the module itself may write.
bool PeiServices::writeWord(ServiceCall& call, uint64_t address, uint64_t value, const char* what) {
  if (!memory_.writableByGuest(address, wordSize_)) {
    call.fail(std::string(what) + ": " + hex32(address) + " is not writable guest memory (" +
              memory_.describe(address) + ")");
    return false;
  }
  // regionAt cannot return null here, because writableByGuest has just found the region holding
  // the whole word.
  std::memcpy(memory_.regionAt(address)->at(address), &value, wordSize_);
  return true;
}

// ---- the services ---------------------------------------------------------------------

// InstallPpi(PeiServices, PpiList): all descriptors up to the one with
// TERMINATE_LIST, or none when one lacks the PPI flag.
std::optional<uint64_t> PeiServices::installPpi(ServiceCall& call) {
  uint64_t services, list;
  // The first argument is read only to get to the next one; its value is not used.
  if (!call.nextWord(services, "InstallPpi argument") || !call.nextWord(list, "InstallPpi argument")) {
    return std::nullopt;
  }
  if (list == 0) return EFI_INVALID_PARAMETER;
  // Descriptors are gathered here and join the database only after the whole list has been read,
  // so a bad one in the middle installs none of them.
  std::vector<InstalledPpi> pending;
  const uint64_t descriptorSize = 3 * wordSize_;
  for (unsigned i = 0;; ++i) {
    // Stops a list that never ends. The flag may still be on descriptor 256, since the test comes
    // before the 257th is read.
    if (i == kMaxDescriptors) {
      call.fail("InstallPpi: no TERMINATE_LIST flag within " + std::to_string(kMaxDescriptors) +
                " descriptors from " + hex32(list));
      return std::nullopt;
    }
    const uint64_t at = list + i * descriptorSize;
    uint64_t flags, guid, ppi;
    if (!readWord(call, at, flags, "InstallPpi descriptor") ||
        !readWord(call, at + wordSize_, guid, "InstallPpi descriptor") ||
        !readWord(call, at + 2 * wordSize_, ppi, "InstallPpi descriptor")) {
      return std::nullopt;
    }
    if (!(flags & EFI_PEI_PPI_DESCRIPTOR_PPI)) return EFI_INVALID_PARAMETER;
    // The GUID bytes are copied now, so later lookups do not depend on the guest's memory. The
    // descriptor's address is kept because LocatePpi hands it back.
    InstalledPpi p{at, static_cast<uint32_t>(flags), guid, {}, ppi};
    if (!read(call, guid, p.guidBytes.data(), p.guidBytes.size(), "InstallPpi GUID")) return std::nullopt;
    pending.push_back(p);
    if (flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
  }
  ppiDb_.insert(ppiDb_.end(), pending.begin(), pending.end());
  return EFI_SUCCESS;
}

// LocatePpi(PeiServices, Guid, Instance, Descriptor OPTIONAL, Ppi).
std::optional<uint64_t> PeiServices::locatePpi(ServiceCall& call) {
  uint64_t a[5];  // PeiServices, Guid, Instance, Descriptor, Ppi
  for (uint64_t& v : a) {
    if (!call.nextWord(v, "LocatePpi arguments")) return std::nullopt;
  }
  GuidBytes guid;
  if (!read(call, a[1], guid.data(), guid.size(), "LocatePpi GUID")) return std::nullopt;
  const auto found = find(guid, static_cast<unsigned>(a[2]));
  if (!found) return EFI_NOT_FOUND;
  // Descriptor is optional and skipped when null. It is written before Ppi, so it stays written if
  // the Ppi write then fails.
  if (a[3] != 0 && !writeWord(call, a[3], found->descriptor, "LocatePpi *Descriptor")) return std::nullopt;
  if (!writeWord(call, a[4], found->ppi, "LocatePpi *Ppi")) return std::nullopt;
  return EFI_SUCCESS;
}

// GetHobList(PeiServices, HobList).
std::optional<uint64_t> PeiServices::getHobList(ServiceCall& call) {
  uint64_t services, out;
  if (!call.nextWord(services, "GetHobList argument") || !call.nextWord(out, "GetHobList argument")) {
    return std::nullopt;
  }
  // Without a HOB list the guest gets this status and its output pointer is left alone.
  if (!hobList_) return EFI_NOT_AVAILABLE_YET;
  if (!writeWord(call, out, *hobList_, "GetHobList *HobList")) return std::nullopt;
  return EFI_SUCCESS;
}

// Print(UINT64 Filter, CONST CHAR8 *Format, VA_LIST Arguments): records the
// message formatted from the VA_LIST.
void PeiServices::print(ServiceCall& call) {
  uint64_t filter, formatAddress, va;
  if (!call.next64(filter, "Print arguments") || !call.nextWord(formatAddress, "Print arguments") ||
      !call.nextWord(va, "Print arguments")) {
    return;
  }
  std::string format;
  for (uint64_t at = formatAddress;;) {
    if (format.size() == kFormatLimit) {
      call.fail("Print: format at " + hex32(formatAddress) + " has no NUL within " + std::to_string(kFormatLimit) +
                " bytes");
      return;
    }
    const MemoryMap::Region* r = memory_.regionAt(at);
    if (!r) {
      call.fail("Print: format at " + hex32(formatAddress) + " is unreadable at " + hex32(at) + " (" +
                memory_.describe(at) + ")");
      return;
    }
    const size_t avail = std::min<uint64_t>(r->base + uint64_t{r->size} - at, kFormatLimit - format.size());
    const char* p = reinterpret_cast<const char*>(r->at(at));
    const size_t n = strnlen(p, avail);
    format.append(p, n);
    if (n < avail) break;
    at += n;
  }

  // Every argument takes one slot of the guest's word size, a UINT64 at
  // least 8 bytes (two slots on IA-32).
  struct Slots : VaArguments {
    PeiServices& s;
    ServiceCall& call;
    uint64_t at;
    Slots(PeiServices& s, ServiceCall& call, uint64_t at) : s(s), call(call), at(at) {}
    bool next32(uint32_t& v) override {
      if (!s.read(call, at, &v, 4, "Print argument")) return false;
      at += s.wordSize_;
      return true;
    }
    bool next64(uint64_t& v) override {
      if (!s.read(call, at, &v, 8, "Print argument")) return false;
      at += std::max(8u, s.wordSize_);
      return true;
    }
  } slots(*this, call, va);
  std::string error;
  auto text = formatMessage(format, slots, error);
  if (!text) {
    if (!error.empty()) call.fail("Print: " + error);
    return;
  }
  traces_.push_back({filter, std::move(format), std::move(*text)});
  if (traceHook_) traceHook_(traces_.back());
}

// ---- database and scripting -----------------------------------------------------------

std::optional<InstalledPpi> PeiServices::find(const GuidBytes& guid, unsigned instance) const {
  for (const auto& p : ppiDb_) {
    // The count goes down only on a GUID match, since && skips it otherwise. Instance 1 therefore
    // passes over the first match and returns the second, in order of installation.
    if (p.guidBytes == guid && instance-- == 0) return p;
  }
  return std::nullopt;
}

void PeiServices::setDebugPrint(bool installed) {
  const uint64_t descriptor = base_ + kDebugDescriptorOffset;
  // Removing the entry first keeps repeated calls from adding it twice. It is recognised by its
  // descriptor address in the service page, so build must have set base_ before.
  std::erase_if(ppiDb_, [&](const InstalledPpi& p) { return p.descriptor == descriptor; });
  if (installed) {
    ppiDb_.push_back({descriptor,
                      static_cast<uint32_t>(EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST),
                      base_ + kDebugGuidOffset, kDebugPrintPpiGuid, base_ + kDebugTableOffset});
  }
}

void PeiServices::setStatus(PeiService service, uint64_t status, ServiceWork work) {
  // A status of the module's own width has its error bit at 31; either way it
  // is kept at 64 bits, error in bit 63.
  const bool error = isError(status) || (status & 0x80000000u) != 0;
  status_.at(static_cast<unsigned>(service)) = Override{(status & 0x7FFFFFFFu) | (error ? EFI_ERROR_BIT : 0), work};
}

void PeiServices::clearStatus(PeiService service) { status_.at(static_cast<unsigned>(service)).reset(); }

// Clears only the records of past calls. Installed PPIs and set statuses stay in force.
void PeiServices::clearLogs() {
  traces_.clear();
  counts_.fill(0);
}

}  // namespace zelkemu
