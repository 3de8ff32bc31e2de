#include "host/emulator/Machine.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace zelkemu {
namespace {

constexpr uint32_t kPage = 0x1000;
constexpr uint64_t kAddressLimit = uint64_t{1} << 32;

// Where things sit in the services region (one page at layout.servicesBase).
constexpr uint32_t kServicesSize = kPage;
constexpr uint32_t kTableOffset = 0x000;        // EFI_PEI_SERVICES
constexpr uint32_t kPointerCellOffset = 0x100;  // the EFI_PEI_SERVICES* the IDT slot points at
constexpr uint32_t kStubOffset = 0x200;         // one `ret` per service, then Print's
constexpr uint32_t kTrapOffset = 0x280;         // `hlt`: the return address of every call
constexpr uint32_t kDebugDescriptorOffset = 0x300;
constexpr uint32_t kDebugGuidOffset = 0x320;
constexpr uint32_t kDebugTableOffset = 0x340;

constexpr unsigned kServiceCount = static_cast<unsigned>(PeiService::Count);
constexpr unsigned kPrintStub = kServiceCount;  // stub index of the debug-print member
constexpr unsigned kStubCount = kServiceCount + 1;

constexpr unsigned kMaxDescriptors = 256;  // InstallPpi gives up on a list this long
constexpr size_t kFormatLimit = 4096;      // longest format string Print reads
constexpr uint8_t kStackPaint = 0xA5;
constexpr uint32_t kStackHeadroom = 64;    // bytes left free above the argument slots
constexpr uint32_t kIdtLimit = 0x7FF;

#pragma pack(push, 1)
struct TableHeader {
  uint64_t signature;
  uint32_t revision;
  uint32_t headerSize;
  uint32_t crc32;
  uint32_t reserved;
};
static_assert(sizeof(TableHeader) == 24);
static_assert(offsetof(TableHeader, headerSize) == 12);
static_assert(offsetof(TableHeader, crc32) == 16);

struct PpiDescriptor32 {
  uint32_t flags;
  uint32_t guid;
  uint32_t ppi;
};
static_assert(sizeof(PpiDescriptor32) == 12);
static_assert(offsetof(PpiDescriptor32, ppi) == 8);
#pragma pack(pop)

constexpr uint64_t kPeiServicesSignature = 0x5652455320494550ull;  // "PEI SERV"
constexpr uint32_t kPeiServicesRevision = 0x00010046;

enum SiteKind : uint8_t { kNoSite = 0, kSiteRdmsr, kSiteRdtsc, kSitePause, kSiteWrmsr };

constexpr const char* kServiceNames[kStubCount] = {
    "InstallPpi",         "ReInstallPpi",    "LocatePpi",         "NotifyPpi",       "GetBootMode",
    "SetBootMode",        "GetHobList",      "CreateHob",         "FfsFindNextVolume", "FfsFindNextFile",
    "FfsFindSectionData", "InstallPeiMemory", "AllocatePages",    "AllocatePool",    "CopyMem",
    "SetMem",             "ReportStatusCode", "ResetSystem",      "CpuIo",           "PciCfg",
    "FfsFindFileByName",  "FfsGetFileInfo",  "FfsGetVolumeInfo",  "RegisterForShadow", "FindSectionData3",
    "FfsGetFileInfo2",    "ResetSystem2",    "FreePages",         "Print"};
static_assert(kServiceNames[kStubCount - 1] != nullptr);

std::string hex32(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%08llx", static_cast<unsigned long long>(v));
  return buf;
}

uint32_t crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

uint64_t alignDown(uint64_t v) { return v & ~uint64_t{kPage - 1}; }
uint64_t alignUp(uint64_t v) { return (v + kPage - 1) & ~uint64_t{kPage - 1}; }

void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) throw std::runtime_error(std::string(what) + ": " + uc_strerror(err));
}

const char* vectorName(uint32_t v) {
  static constexpr const char* names[] = {"#DE", "#DB", "NMI", "#BP", "#OF", "#BR", "#UD", "#NM", "#DF", "CSO",
                                          "#TS", "#NP", "#SS", "#GP", "#PF", "?",   "#MF", "#AC", "#MC", "#XM"};
  return v < std::size(names) ? names[v] : "software interrupt";
}

}  // namespace

std::string_view serviceName(PeiService service) {
  const auto i = static_cast<unsigned>(service);
  return i < kStubCount ? kServiceNames[i] : "?";
}

struct Machine::Impl {
  struct Region {
    std::string name;
    uint32_t base;
    uint32_t size;
    uint32_t perms;
    std::unique_ptr<uint8_t[]> mem;
    bool contains(uint64_t a) const { return a >= base && a - base < size; }
  };

  enum class Stop { None, Instructions, PortWrites, Trap };

  Layout layout;
  std::optional<LinkerMap> map;
  std::vector<PeSection> sections;
  uint32_t entryRva = 0;
  uint32_t imageSize = 0;
  uc_engine* uc = nullptr;

  std::vector<std::unique_ptr<Region>> regions;
  Region* image = nullptr;
  Region* services = nullptr;
  Region* stack = nullptr;
  Region* scratch = nullptr;
  Region* hob = nullptr;
  Region* block = nullptr;
  std::vector<Region*> extras;
  std::pair<uint64_t, uint64_t> blockGap{0, 0};  // the unmapped page kept after setBlockEndingAtPage's block
  std::vector<uint8_t> sites;                     // SiteKind per image offset

  uint32_t stubBase = 0;
  uint32_t trap = 0;
  uint32_t peiServicesPointer = 0;

  // Run state, reset by every call.
  uint64_t executed = 0;
  uint64_t instructionBudget = 0;
  size_t portBudget = 0;
  size_t portWritesThisCall = 0;
  Stop stop = Stop::None;
  std::string fault;
  uint64_t lastPc = 0;
  uint32_t stackDirtyFrom = 0;  // lowest stack byte that may differ from the paint
  uint32_t scratchCursor = 0;

  // Emulated platform.
  std::vector<InstalledPpi> ppiDb;
  std::array<std::optional<uint32_t>, kServiceCount> serviceStatus{};
  std::array<unsigned, kStubCount> serviceCount{};
  std::map<uint32_t, Cpuid> cpuid;
  uint16_t probeAnswer = 0;
  std::map<uint32_t, uint64_t> msrs;
  uint64_t tscValue = 0;
  uint64_t tscStep = 1;
  uint64_t pauses = 0;
  std::vector<PortWrite> ports;
  std::vector<TraceLine> traces;

  ~Impl() {
    if (uc) uc_close(uc);
  }

  // ---- regions --------------------------------------------------------------

  Region* regionAt(uint64_t address) const {
    for (const auto& r : regions) {
      if (r->contains(address)) return r.get();
    }
    return nullptr;
  }

  std::string describe(uint64_t address) const {
    if (const Region* r = regionAt(address)) return r->name;
    if (address >= uint64_t{layout.stackBase} - kPage && address < layout.stackBase) return "stack guard page";
    if (address < kPage) return "page 0";
    return "unmapped";
  }

  // Throws std::invalid_argument when [base, base + size) may not be mapped.
  void checkFree(uint64_t base, uint64_t size, const std::string& name) const {
    if (size == 0 || base % kPage != 0 || size % kPage != 0) {
      throw std::invalid_argument(name + ": region " + hex32(base) + " + " + hex32(size) + " is not page aligned");
    }
    if (base > kAddressLimit || size > kAddressLimit - base) {
      throw std::invalid_argument(name + ": region " + hex32(base) + " + " + hex32(size) + " passes 4 GiB");
    }
    if (base < kPage) throw std::invalid_argument(name + ": page 0 stays unmapped");
    auto clash = [&](uint64_t b, uint64_t s) { return base < b + s && b < base + size; };
    for (const auto& r : regions) {
      if (clash(r->base, r->size)) {
        throw std::invalid_argument(name + " at " + hex32(base) + " overlaps " + r->name + " at " + hex32(r->base));
      }
    }
    if (stack && clash(uint64_t{layout.stackBase} - kPage, kPage)) {
      throw std::invalid_argument(name + " at " + hex32(base) + " covers the stack guard page");
    }
    if (blockGap.second != 0 && clash(blockGap.first, blockGap.second)) {
      throw std::invalid_argument(name + " at " + hex32(base) + " covers the page kept unmapped after the block");
    }
  }

  Region* mapRegion(std::string name, uint64_t base, uint64_t size, uint32_t perms) {
    checkFree(base, size, name);
    auto r = std::make_unique<Region>();
    r->name = std::move(name);
    r->base = static_cast<uint32_t>(base);
    r->size = static_cast<uint32_t>(size);
    r->perms = perms;
    r->mem = std::make_unique<uint8_t[]>(size);
    check(uc_mem_map_ptr(uc, base, size, perms, r->mem.get()), "uc_mem_map_ptr");
    regions.push_back(std::move(r));
    return regions.back().get();
  }

  void unmapRegion(Region* r) {
    if (!r) return;
    check(uc_mem_unmap(uc, r->base, r->size), "uc_mem_unmap");
    std::erase_if(regions, [&](const auto& p) { return p.get() == r; });
  }

  // Maps read-only pages covering [address, address + bytes.size()) with the
  // bytes at `address`.
  Region* mapBytes(std::string name, uint64_t address, std::span<const uint8_t> bytes) {
    if (address + bytes.size() > kAddressLimit) {
      throw std::invalid_argument(name + " at " + hex32(address) + " passes 4 GiB");
    }
    const uint64_t base = alignDown(address);
    const uint64_t end = std::max(alignUp(address + bytes.size()), base + kPage);
    Region* r = mapRegion(std::move(name), base, end - base, UC_PROT_READ);
    std::copy(bytes.begin(), bytes.end(), r->mem.get() + (address - base));
    return r;
  }

  // ---- guest memory as the emulated platform touches it ----------------------

  // Copies guest bytes; false when some byte is unmapped.
  bool peek(uint64_t address, void* out, size_t size) const {
    auto* dst = static_cast<uint8_t*>(out);
    while (size != 0) {
      const Region* r = regionAt(address);
      if (!r) return false;
      const size_t n = std::min<uint64_t>(size, r->base + uint64_t{r->size} - address);
      std::memcpy(dst, r->mem.get() + (address - r->base), n);
      dst += n;
      address += n;
      size -= n;
    }
    return true;
  }

  // Host-privileged write into any mapped memory; false when some byte is unmapped.
  bool poke(uint64_t address, const void* in, size_t size) {
    auto* src = static_cast<const uint8_t*>(in);
    while (size != 0) {
      Region* r = regionAt(address);
      if (!r) return false;
      const size_t n = std::min<uint64_t>(size, r->base + uint64_t{r->size} - address);
      std::memcpy(r->mem.get() + (address - r->base), src, n);
      if (r->perms & UC_PROT_EXEC) {
        // Whole pages: a sub-page range left a stale translation of the page's start behind.
        check(uc_ctl_remove_cache(uc, alignDown(address), alignUp(address + n)), "uc_ctl_remove_cache");
        if (r == image) rescan(static_cast<uint32_t>(address - r->base), n);
      }
      if (r == stack) stackDirtyFrom = std::min(stackDirtyFrom, static_cast<uint32_t>(address));
      src += n;
      address += n;
      size -= n;
    }
    return true;
  }

  void failRun(std::string what) {
    if (fault.empty()) {
      uint32_t eip = 0;
      uc_reg_read(uc, UC_X86_REG_EIP, &eip);
      fault = std::move(what) + ", EIP " + hex32(eip);
    }
    uc_emu_stop(uc);
  }

  // Reads for a service; fails the run and returns false when unmapped.
  bool guestRead(uint32_t address, void* out, size_t size, const char* what) {
    if (peek(address, out, size)) return true;
    failRun(std::string(what) + ": cannot read " + std::to_string(size) + " bytes at " + hex32(address) + " (" +
            describe(address) + ")");
    return false;
  }

  bool guestRead32(uint32_t address, uint32_t& v, const char* what) { return guestRead(address, &v, 4, what); }

  // Writes on behalf of the module: only where the module itself may write.
  bool guestWrite32(uint32_t address, uint32_t v, const char* what) {
    const Region* r = regionAt(address);
    if (!r || !(r->perms & UC_PROT_WRITE) || r->base + uint64_t{r->size} - address < 4) {
      failRun(std::string(what) + ": " + hex32(address) + " is not writable guest memory (" + describe(address) + ")");
      return false;
    }
    std::memcpy(r->mem.get() + (address - r->base), &v, 4);
    return true;
  }

  // ---- code sites -------------------------------------------------------------

  // Finds the byte pairs of RDMSR, RDTSC, WRMSR and PAUSE at every offset of
  // the executable sections overlapping [offset, offset + size).
  void rescan(uint32_t offset, size_t size) {
    const uint64_t from = offset == 0 ? 0 : offset - 1;  // a pair may start one byte before the change
    const uint64_t to = std::min<uint64_t>(uint64_t{offset} + size, sites.size());
    for (uint64_t o = from; o < to; ++o) sites[o] = kNoSite;
    for (const auto& s : sections) {
      if (!s.executable()) continue;
      const uint64_t end = uint64_t{s.rva} + (s.virtualSize != 0 ? s.virtualSize : s.rawSize);
      for (uint64_t o = std::max<uint64_t>(s.rva, from); o < to && o + 1 < end; ++o) {
        const uint8_t a = image->mem[o], b = image->mem[o + 1];
        if (a == 0x0F && b == 0x32) sites[o] = kSiteRdmsr;
        else if (a == 0x0F && b == 0x31) sites[o] = kSiteRdtsc;
        else if (a == 0x0F && b == 0x30) sites[o] = kSiteWrmsr;
        else if (a == 0xF3 && b == 0x90) sites[o] = kSitePause;
      }
    }
  }

  uint32_t reg(int id) const {
    uint32_t v = 0;
    uc_reg_read(uc, id, &v);
    return v;
  }
  void setReg(int id, uint32_t v) { uc_reg_write(uc, id, &v); }

  void onSite(uint64_t address, uint32_t size, uint8_t kind) {
    const uint32_t offset = static_cast<uint32_t>(address - image->base);
    if (size != 2 || offset + 1 >= imageSize) return;
    const uint8_t a = image->mem[offset], b = image->mem[offset + 1];
    switch (kind) {
      case kSitePause:
        if (a == 0xF3 && b == 0x90) ++pauses;
        return;
      case kSiteRdtsc: {
        if (a != 0x0F || b != 0x31) return;
        setReg(UC_X86_REG_EAX, static_cast<uint32_t>(tscValue));
        setReg(UC_X86_REG_EDX, static_cast<uint32_t>(tscValue >> 32));
        tscValue += tscStep;
        setReg(UC_X86_REG_EIP, static_cast<uint32_t>(address + 2));
        return;
      }
      case kSiteRdmsr: {
        if (a != 0x0F || b != 0x32) return;
        const uint32_t index = reg(UC_X86_REG_ECX);
        const auto it = msrs.find(index);
        if (it == msrs.end()) {
          failRun("RDMSR of unscripted MSR " + hex32(index) + " at " + hex32(address));
          return;
        }
        setReg(UC_X86_REG_EAX, static_cast<uint32_t>(it->second));
        setReg(UC_X86_REG_EDX, static_cast<uint32_t>(it->second >> 32));
        setReg(UC_X86_REG_EIP, static_cast<uint32_t>(address + 2));
        return;
      }
      case kSiteWrmsr:
        if (a != 0x0F || b != 0x30) return;
        failRun("WRMSR of MSR " + hex32(reg(UC_X86_REG_ECX)) + " (EDX:EAX " + hex32(reg(UC_X86_REG_EDX)) + ":" +
                hex32(reg(UC_X86_REG_EAX)) + ") at " + hex32(address) + " is not emulated");
        return;
    }
  }

  // ---- PEI services -----------------------------------------------------------

  void onStub(unsigned index) {
    ++serviceCount[index];
    const uint32_t esp = reg(UC_X86_REG_ESP);
    if (index == kPrintStub) {
      print(esp);
      return;
    }
    const auto override = serviceStatus[index];
    if (override && status::isError(*override)) {
      setReg(UC_X86_REG_EAX, *override);
      return;
    }
    uint32_t result;
    switch (static_cast<PeiService>(index)) {
      case PeiService::InstallPpi:
        if (!installPpi(esp, result)) return;
        break;
      case PeiService::LocatePpi:
        if (!locatePpi(esp, result)) return;
        break;
      case PeiService::GetHobList:
        if (!getHobList(esp, result)) return;
        break;
      default: {
        uint32_t caller = 0;
        peek(esp, &caller, 4);
        failRun(std::string("PEI service ") + kServiceNames[index] + " (#" + std::to_string(index) +
                ") is not emulated; called from " + hex32(caller));
        return;
      }
    }
    if (override && !status::isError(result)) result = *override;
    setReg(UC_X86_REG_EAX, result);
  }

  bool installPpi(uint32_t esp, uint32_t& result) {
    uint32_t list;
    if (!guestRead32(esp + 8, list, "InstallPpi argument")) return false;
    if (list == 0) {
      result = status::InvalidParameter;
      return true;
    }
    std::vector<InstalledPpi> pending;
    for (unsigned i = 0;; ++i) {
      if (i == kMaxDescriptors) {
        failRun("InstallPpi: no TERMINATE_LIST flag within " + std::to_string(kMaxDescriptors) +
                " descriptors from " + hex32(list));
        return false;
      }
      const uint32_t at = list + i * static_cast<uint32_t>(sizeof(PpiDescriptor32));
      PpiDescriptor32 d;
      if (!guestRead(at, &d, sizeof d, "InstallPpi descriptor")) return false;
      if (!(d.flags & kPpiFlagPpi)) {
        result = status::InvalidParameter;
        return true;
      }
      InstalledPpi p{at, d.flags, d.guid, {}, d.ppi};
      if (!guestRead(d.guid, p.guidBytes.data(), p.guidBytes.size(), "InstallPpi GUID")) return false;
      pending.push_back(p);
      if (d.flags & kPpiFlagTerminateList) break;
    }
    ppiDb.insert(ppiDb.end(), pending.begin(), pending.end());
    result = status::Success;
    return true;
  }

  bool locatePpi(uint32_t esp, uint32_t& result) {
    uint32_t a[4];  // Guid, Instance, Descriptor, Ppi
    if (!guestRead(esp + 8, a, sizeof a, "LocatePpi arguments")) return false;
    GuidBytes guid;
    if (!guestRead(a[0], guid.data(), guid.size(), "LocatePpi GUID")) return false;
    const auto found = find(guid, a[1]);
    if (!found) {
      result = status::NotFound;
      return true;
    }
    if (a[2] != 0 && !guestWrite32(a[2], found->descriptor, "LocatePpi *Descriptor")) return false;
    if (!guestWrite32(a[3], found->ppi, "LocatePpi *Ppi")) return false;
    result = status::Success;
    return true;
  }

  bool getHobList(uint32_t esp, uint32_t& result) {
    uint32_t out;
    if (!guestRead32(esp + 8, out, "GetHobList argument")) return false;
    if (!hob) {
      result = status::NotAvailableYet;
      return true;
    }
    if (!guestWrite32(out, layout.hobBase, "GetHobList *HobList")) return false;
    result = status::Success;
    return true;
  }

  std::optional<InstalledPpi> find(const GuidBytes& guid, unsigned instance) const {
    for (const auto& p : ppiDb) {
      if (p.guidBytes == guid && instance-- == 0) return p;
    }
    return std::nullopt;
  }

  // Print(UINT64 Filter, CONST CHAR8 *Format, VA_LIST Arguments)
  void print(uint32_t esp) {
    uint32_t a[4];  // filter low, filter high, format, arguments
    if (!guestRead(esp + 4, a, sizeof a, "Print arguments")) return;
    std::string format;
    for (uint32_t at = a[2];;) {
      if (format.size() == kFormatLimit) {
        failRun("Print: format at " + hex32(a[2]) + " has no NUL within " + std::to_string(kFormatLimit) + " bytes");
        return;
      }
      const Region* r = regionAt(at);
      if (!r) {
        failRun("Print: format at " + hex32(a[2]) + " is unreadable at " + hex32(at) + " (" + describe(at) + ")");
        return;
      }
      const size_t avail = std::min<uint64_t>(r->base + uint64_t{r->size} - at, kFormatLimit - format.size());
      const char* p = reinterpret_cast<const char*>(r->mem.get() + (at - r->base));
      const size_t n = strnlen(p, avail);
      format.append(p, n);
      if (n < avail) break;
      at += static_cast<uint32_t>(n);
    }
    std::string text;
    uint32_t va = a[3];
    auto slot = [&](uint32_t& v) { return guestRead32(va, v, "Print argument") && (va += 4, true); };
    char buf[32];
    for (size_t i = 0; i < format.size(); ++i) {
      if (format[i] != '%') {
        text += format[i];
        continue;
      }
      const std::string_view rest = std::string_view(format).substr(i + 1);
      uint32_t lo, hi;
      if (rest.starts_with("%")) {
        text += '%';
        i += 1;
      } else if (rest.starts_with("x")) {
        if (!slot(lo)) return;
        std::snprintf(buf, sizeof buf, "%x", lo);
        text += buf;
        i += 1;
      } else if (rest.starts_with("d")) {
        if (!slot(lo)) return;
        std::snprintf(buf, sizeof buf, "%d", static_cast<int32_t>(lo));
        text += buf;
        i += 1;
      } else if (rest.starts_with("lx")) {
        if (!slot(lo) || !slot(hi)) return;
        std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>((uint64_t{hi} << 32) | lo));
        text += buf;
        i += 2;
      } else {
        failRun("Print: unsupported conversion \"%" + std::string(rest.substr(0, 2)) + "\" in format \"" + format +
                "\"");
        return;
      }
    }
    traces.push_back({(uint64_t{a[1]} << 32) | a[0], std::move(format), std::move(text)});
  }

  // ---- engine callbacks -------------------------------------------------------

  // The only code hook: counts every instruction, enforces the budget and
  // dispatches the scanned RDMSR/RDTSC/PAUSE/WRMSR sites and the service stubs.
  // One hook for all of them because the engine walks its whole list of code
  // hooks for every instruction that any of them covers.
  //
  // The return to the trap address ends the run here, uncounted, instead of
  // through uc_emu_start's end address: the engine discards its translation
  // around that address at every start, which cost more than a short call.
  static void onCode(uc_engine* uc, uint64_t address, uint32_t size, void* user) {
    auto* m = static_cast<Impl*>(user);
    if (address == m->trap) {
      m->stop = Stop::Trap;
      uc_emu_stop(uc);
      return;
    }
    if (m->executed == m->instructionBudget) {
      m->stop = Stop::Instructions;
      uc_emu_stop(uc);
      return;
    }
    ++m->executed;
    m->lastPc = address;
    const uint64_t inImage = address - m->image->base;
    if (inImage < m->sites.size()) {
      if (const uint8_t kind = m->sites[inImage]) m->onSite(address, size, kind);
      return;
    }
    const uint64_t stub = address - m->stubBase;
    if (stub < kStubCount) m->onStub(static_cast<unsigned>(stub));
  }

  static bool onBadMemory(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t value, void* user) {
    auto* m = static_cast<Impl*>(user);
    const char* what = "invalid access";
    switch (type) {
      case UC_MEM_READ_UNMAPPED: what = "read of unmapped memory"; break;
      case UC_MEM_WRITE_UNMAPPED: what = "write to unmapped memory"; break;
      case UC_MEM_FETCH_UNMAPPED: what = "instruction fetch from unmapped memory"; break;
      case UC_MEM_WRITE_PROT: what = "write to read-only memory"; break;
      case UC_MEM_READ_PROT: what = "read of unreadable memory"; break;
      case UC_MEM_FETCH_PROT: what = "instruction fetch from non-executable memory"; break;
      default: break;
    }
    std::string text = std::string(what) + " at " + hex32(address) + " (" + std::to_string(size) + " bytes, " +
                       m->describe(address) + ")";
    if (type == UC_MEM_WRITE_PROT || type == UC_MEM_WRITE_UNMAPPED) {
      text += " value " + hex32(static_cast<uint64_t>(value) & (size >= 8 ? ~0ull : (1ull << (8 * size)) - 1));
    }
    m->failRun(std::move(text));
    return false;
  }

  static void onInterrupt(uc_engine*, uint32_t vector, void* user) {
    auto* m = static_cast<Impl*>(user);
    m->failRun("interrupt " + std::to_string(vector) + " (" + vectorName(vector) + ") raised by the instruction at " +
               hex32(m->lastPc));
  }

  static void onOut(uc_engine* uc, uint32_t port, int size, uint32_t value, void* user) {
    auto* m = static_cast<Impl*>(user);
    if (m->portWritesThisCall >= m->portBudget) {
      m->stop = Stop::PortWrites;
      uc_emu_stop(uc);
      return;
    }
    m->ports.push_back({static_cast<uint16_t>(port), static_cast<unsigned>(size), value, m->tscValue});
    if (++m->portWritesThisCall == m->portBudget) {
      m->stop = Stop::PortWrites;
      uc_emu_stop(uc);
    }
  }

  static uint32_t onIn(uc_engine*, uint32_t port, int size, void* user) {
    auto* m = static_cast<Impl*>(user);
    m->failRun("port read (IN) of " + std::to_string(size) + " bytes from port " + hex32(port) + " at " +
               hex32(m->lastPc));
    return 0;
  }

  static int onCpuid(uc_engine*, void* user) {
    auto* m = static_cast<Impl*>(user);
    const uint32_t leaf = m->reg(UC_X86_REG_EAX);
    Cpuid answer;
    if (leaf == 0xBACCD00Bu) {
      if (m->probeAnswer != 0) {
        m->setReg(UC_X86_REG_ESI, (m->reg(UC_X86_REG_ESI) & 0xFFFF0000u) | m->probeAnswer);
      }
    } else if (const auto it = m->cpuid.find(leaf); it != m->cpuid.end()) {
      answer = it->second;
    } else {
      m->failRun("CPUID of unscripted leaf " + hex32(leaf) + " (ECX " + hex32(m->reg(UC_X86_REG_ECX)) + ") at " +
                 hex32(m->lastPc));
      return 1;
    }
    m->setReg(UC_X86_REG_EAX, answer.eax);
    m->setReg(UC_X86_REG_EBX, answer.ebx);
    m->setReg(UC_X86_REG_ECX, answer.ecx);
    m->setReg(UC_X86_REG_EDX, answer.edx);
    return 1;
  }

  // ---- construction -----------------------------------------------------------

  void build(const PeImage& pe) {
    if (pe.machine() != pe::kMachineI386) {
      throw std::invalid_argument("image machine " + hex32(pe.machine()) + " is not IA-32");
    }
    if (pe.hasImports()) throw std::invalid_argument("image has an import directory; nothing resolves imports here");
    if (pe.sizeOfImage() == 0) throw std::invalid_argument("image has SizeOfImage 0");
    for (uint32_t v : {layout.imageBase, layout.servicesBase, layout.hobBase, layout.blockBase,
                       layout.stackBase, layout.stackSize, layout.scratchBase, layout.scratchSize}) {
      if (v % kPage != 0) throw std::invalid_argument("layout value " + hex32(v) + " is not page aligned");
    }
    if (layout.stackBase < 2 * kPage) throw std::invalid_argument("the stack's guard page would be page 0");
    if (layout.stackSize < kPage) throw std::invalid_argument("stack smaller than a page");
    sections = pe.sections();
    entryRva = pe.entryRva();
    imageSize = pe.sizeOfImage();

    check(uc_open(UC_ARCH_X86, UC_MODE_32, &uc), "uc_open");

    stack = mapRegion("stack", layout.stackBase, layout.stackSize, UC_PROT_READ | UC_PROT_WRITE);
    image = mapRegion("image", layout.imageBase, alignUp(imageSize), UC_PROT_READ | UC_PROT_EXEC);
    const auto loaded = pe.loadedAt(layout.imageBase);
    std::copy(loaded.begin(), loaded.end(), image->mem.get());
    sites.assign(imageSize, kNoSite);
    rescan(0, imageSize);

    services = mapRegion("services", layout.servicesBase, kServicesSize, UC_PROT_READ | UC_PROT_EXEC);
    if (layout.idtBase < kPage + 4) throw std::invalid_argument("IDT base " + hex32(layout.idtBase) + " too low");
    const uint64_t idtSlot = uint64_t{layout.idtBase} - 4;
    if (const Region* r = regionAt(idtSlot); r && r != services) {
      throw std::invalid_argument("the slot below the IDT at " + hex32(idtSlot) + " lies in the " + r->name);
    }
    if (!regionAt(idtSlot)) mapRegion("IDT page", alignDown(idtSlot), kPage, UC_PROT_READ);
    scratch = mapRegion("scratch", layout.scratchBase, layout.scratchSize, UC_PROT_READ | UC_PROT_WRITE);

    buildServices(static_cast<uint32_t>(idtSlot));

    std::fill_n(stack->mem.get(), stack->size, kStackPaint);
    stackDirtyFrom = layout.stackBase + layout.stackSize;

    uc_hook h;
    check(uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&onCode), this, 1, 0), "code hook");
    check(uc_hook_add(uc, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&onBadMemory), this, 1, 0), "memory hook");
    check(uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&onInterrupt), this, 1, 0), "interrupt hook");
    check(uc_hook_add(uc, &h, UC_HOOK_INSN, reinterpret_cast<void*>(&onOut), this, 1, 0, UC_X86_INS_OUT), "OUT hook");
    check(uc_hook_add(uc, &h, UC_HOOK_INSN, reinterpret_cast<void*>(&onIn), this, 1, 0, UC_X86_INS_IN), "IN hook");
    check(uc_hook_add(uc, &h, UC_HOOK_INSN, reinterpret_cast<void*>(&onCpuid), this, 1, 0, UC_X86_INS_CPUID),
          "CPUID hook");
  }

  void buildServices(uint32_t idtSlot) {
    const uint32_t base = layout.servicesBase;
    uint8_t* mem = services->mem.get();
    stubBase = base + kStubOffset;
    trap = base + kTrapOffset;
    peiServicesPointer = base + kPointerCellOffset;

    const uint32_t tableSize = sizeof(TableHeader) + 4 * kServiceCount;
    TableHeader header{kPeiServicesSignature, kPeiServicesRevision, tableSize, 0, 0};
    std::memcpy(mem + kTableOffset, &header, sizeof header);
    for (unsigned i = 0; i < kServiceCount; ++i) {
      const uint32_t stub = stubBase + i;
      std::memcpy(mem + kTableOffset + sizeof header + 4 * i, &stub, 4);
    }
    header.crc32 = crc32(mem + kTableOffset, tableSize);
    std::memcpy(mem + kTableOffset, &header, sizeof header);

    const uint32_t table = base + kTableOffset;
    std::memcpy(mem + kPointerCellOffset, &table, 4);
    std::memset(mem + kStubOffset, 0xC3, kStubCount);
    mem[kTrapOffset] = 0xF4;

    const PpiDescriptor32 debug{kPpiFlagPpi | kPpiFlagTerminateList, base + kDebugGuidOffset, base + kDebugTableOffset};
    std::memcpy(mem + kDebugDescriptorOffset, &debug, sizeof debug);
    std::memcpy(mem + kDebugGuidOffset, kDebugPrintPpiGuid.data(), kDebugPrintPpiGuid.size());
    const uint32_t printStub = stubBase + kPrintStub;
    std::memcpy(mem + kDebugTableOffset, &printStub, 4);

    if (!poke(idtSlot, &peiServicesPointer, 4)) throw std::logic_error("IDT slot unmapped");
  }

  // ---- calls --------------------------------------------------------------------

  CallResult run(uint32_t address, std::span<const Arg> args, Budget budget) {
    size_t slots = 0;
    for (const auto& a : args) slots += a.slots.size();
    const uint64_t top = uint64_t{layout.stackBase} + layout.stackSize;
    if (slots * 4 + kStackHeadroom + 4 > layout.stackSize) throw std::invalid_argument("too many argument slots");
    const uint32_t firstArg = static_cast<uint32_t>((top - kStackHeadroom - 4 * slots) & ~uint64_t{15});
    const uint32_t retSlot = firstArg - 4;

    // Repaint what the previous run may have changed, then lay out the frame.
    std::fill(stack->mem.get() + (stackDirtyFrom - stack->base), stack->mem.get() + stack->size, kStackPaint);
    uint8_t* frame = stack->mem.get() + (retSlot - stack->base);
    std::memcpy(frame, &trap, 4);
    size_t k = 0;
    for (const auto& a : args) {
      for (uint32_t s : a.slots) std::memcpy(frame + 4 + 4 * k++, &s, 4);
    }

    executed = 0;
    instructionBudget = budget.instructions;
    portBudget = budget.portWrites;
    portWritesThisCall = 0;
    stop = Stop::None;
    fault.clear();
    lastPc = address;

    static constexpr int ids[] = {UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX,
                                  UC_X86_REG_ESI, UC_X86_REG_EDI, UC_X86_REG_EBP, UC_X86_REG_ESP,
                                  UC_X86_REG_EFLAGS};
    uint32_t values[] = {0, 0, 0, 0, 0, 0, 0, retSlot, 0x2};
    void* ptrs[std::size(ids)];
    for (size_t i = 0; i < std::size(ids); ++i) ptrs[i] = &values[i];
    check(uc_reg_write_batch(uc, const_cast<int*>(ids), ptrs, static_cast<int>(std::size(ids))), "registers");
    uc_x86_mmr idtr{0, layout.idtBase, kIdtLimit, 0};
    check(uc_reg_write(uc, UC_X86_REG_IDTR, &idtr), "IDTR");

    const uc_err err = uc_emu_start(uc, address, 0, 0, 0);  // page 0 is never mapped: no end address

    CallResult r;
    r.eax = reg(UC_X86_REG_EAX);
    r.edx = reg(UC_X86_REG_EDX);
    r.status = (r.eax & 0x7FFFFFFFu) | (uint64_t{r.eax >> 31} << 63);
    r.instructions = executed;
    const uint32_t eip = reg(UC_X86_REG_EIP);
    const uint32_t esp = reg(UC_X86_REG_ESP);

    const uint8_t* mem = stack->mem.get();
    static const auto paint = [] {
      std::array<uint8_t, 256> a;
      a.fill(kStackPaint);
      return a;
    }();
    uint32_t lowest = 0;
    while (stack->size - lowest >= paint.size() && std::memcmp(mem + lowest, paint.data(), paint.size()) == 0) {
      lowest += paint.size();
    }
    while (lowest < stack->size && mem[lowest] == kStackPaint) ++lowest;
    const uint32_t lowestAddress = stack->base + lowest;
    r.stackDepth = lowestAddress < retSlot ? retSlot - lowestAddress : 0;
    stackDirtyFrom = std::min(lowestAddress, retSlot);

    if (!fault.empty()) {
      r.outcome = Outcome::Fault;
      r.fault = fault;
    } else if (err != UC_ERR_OK) {
      r.outcome = Outcome::Fault;
      uint8_t bytes[4] = {};
      peek(eip, bytes, sizeof bytes);
      char b[64];
      std::snprintf(b, sizeof b, " (bytes %02x %02x %02x %02x)", bytes[0], bytes[1], bytes[2], bytes[3]);
      r.fault = std::string(err == UC_ERR_INSN_INVALID ? "invalid instruction (#UD)" : uc_strerror(err)) + " at " +
                hex32(eip) + b + ", EIP " + hex32(eip);
    } else if (stop == Stop::PortWrites) {
      r.outcome = Outcome::PortWriteBudget;
    } else if (stop == Stop::Instructions) {
      r.outcome = Outcome::InstructionBudget;
    } else if (stop == Stop::Trap || eip == trap) {
      const uint32_t expectedEsp = firstArg + budget.calleePops;
      r.outcome = esp == expectedEsp ? Outcome::Returned : Outcome::StackUnbalanced;
      if (esp != expectedEsp) r.fault = "ESP " + hex32(esp) + " after return, expected " + hex32(expectedEsp);
    } else {
      r.outcome = Outcome::InstructionBudget;
      r.fault = "halted by HLT at " + hex32(lastPc) + ", EIP " + hex32(eip);
    }
    return r;
  }
};

// ---- Machine ------------------------------------------------------------------------

Machine::Machine(const PeImage& image, std::optional<LinkerMap> map, Layout layout) : impl_(std::make_unique<Impl>()) {
  impl_->layout = layout;
  impl_->map = std::move(map);
  impl_->build(image);
}

Machine::~Machine() = default;

const Layout& Machine::layout() const { return impl_->layout; }
uint32_t Machine::imageBase() const { return impl_->layout.imageBase; }
uint32_t Machine::imageSize() const { return impl_->imageSize; }

uint32_t Machine::symbol(std::string_view name) const {
  if (!impl_->map) throw std::out_of_range("no linker map to look up " + std::string(name));
  const auto rva = impl_->map->rva(name);
  if (!rva) throw std::out_of_range("the linker map has no symbol " + std::string(name));
  return impl_->layout.imageBase + *rva;
}

std::pair<uint32_t, uint32_t> Machine::section(std::string_view name) const {
  for (const auto& s : impl_->sections) {
    if (s.name == name) return {impl_->layout.imageBase + s.rva, s.virtualSize};
  }
  throw std::out_of_range("the image has no section " + std::string(name));
}

uint32_t Machine::setHobList(std::span<const uint8_t> bytes) {
  Impl& m = *impl_;
  Impl::Region* old = m.hob;
  m.hob = nullptr;
  m.unmapRegion(old);
  m.hob = m.mapBytes("HOB list", m.layout.hobBase, bytes);
  return m.layout.hobBase;
}

uint32_t Machine::setBlock(std::span<const uint8_t> bytes, uint32_t address) {
  Impl& m = *impl_;
  Impl::Region* old = m.block;
  m.block = nullptr;
  m.blockGap = {0, 0};
  m.unmapRegion(old);
  m.block = m.mapBytes("block", address, bytes);
  return address;
}

uint32_t Machine::setBlockEndingAtPage(std::span<const uint8_t> bytes) {
  Impl& m = *impl_;
  const uint64_t pages = std::max<uint64_t>(1, alignUp(bytes.size()) / kPage);
  const uint64_t end = uint64_t{m.layout.blockBase} + pages * kPage;
  Impl::Region* old = m.block;
  m.block = nullptr;
  m.blockGap = {0, 0};
  m.unmapRegion(old);
  m.checkFree(end, kPage, "page after the block");
  m.block = m.mapBytes("block", end - bytes.size(), bytes);
  if (m.block->base + uint64_t{m.block->size} != end) throw std::logic_error("block does not end at its page");
  m.blockGap = {end, kPage};
  return static_cast<uint32_t>(end - bytes.size());
}

void Machine::mapReadOnly(uint32_t address, std::span<const uint8_t> bytes) {
  impl_->extras.push_back(impl_->mapBytes("read-only region", address, bytes));
}

uint32_t Machine::allocScratch(uint32_t size, uint8_t fill) {
  Impl& m = *impl_;
  const uint32_t at = (m.scratchCursor + 15u) & ~15u;
  if (at > m.scratch->size || size > m.scratch->size - at) {
    throw std::length_error("scratch region exhausted: " + std::to_string(size) + " bytes wanted");
  }
  std::memset(m.scratch->mem.get() + at, fill, size);
  m.scratchCursor = at + size;
  return m.scratch->base + at;
}

void Machine::resetScratch() { impl_->scratchCursor = 0; }

void Machine::write(uint32_t address, std::span<const uint8_t> bytes) {
  if (!impl_->poke(address, bytes.data(), bytes.size())) {
    throw std::out_of_range("write of " + std::to_string(bytes.size()) + " bytes at " + hex32(address) +
                            " touches unmapped memory");
  }
}

void Machine::write32(uint32_t address, uint32_t value) {
  uint8_t b[4];
  std::memcpy(b, &value, 4);
  write(address, b);
}

std::vector<uint8_t> Machine::read(uint32_t address, size_t size) const {
  std::vector<uint8_t> out(size);
  if (!impl_->peek(address, out.data(), size)) {
    throw std::out_of_range("read of " + std::to_string(size) + " bytes at " + hex32(address) +
                            " touches unmapped memory");
  }
  return out;
}

uint8_t Machine::read8(uint32_t address) const { return read(address, 1)[0]; }

uint16_t Machine::read16(uint32_t address) const {
  uint16_t v;
  std::memcpy(&v, read(address, 2).data(), 2);
  return v;
}

uint32_t Machine::read32(uint32_t address) const {
  uint32_t v;
  std::memcpy(&v, read(address, 4).data(), 4);
  return v;
}

uint64_t Machine::read64(uint32_t address) const {
  uint64_t v;
  std::memcpy(&v, read(address, 8).data(), 8);
  return v;
}

uint32_t Machine::peiServices() const { return impl_->peiServicesPointer; }

void Machine::setServiceStatus(PeiService service, uint64_t status) {
  // A 64-bit status (error bit 63) is handed to the IA-32 module with its error bit at 31.
  const bool error = (status >> 63) != 0 || (status & 0x80000000u) != 0;
  impl_->serviceStatus.at(static_cast<unsigned>(service)) =
      static_cast<uint32_t>(status & 0x7FFFFFFFu) | (error ? 0x80000000u : 0u);
}

void Machine::clearServiceStatus(PeiService service) { impl_->serviceStatus.at(static_cast<unsigned>(service)).reset(); }

void Machine::setDebugPrint(bool installed) {
  Impl& m = *impl_;
  const uint32_t descriptor = m.layout.servicesBase + kDebugDescriptorOffset;
  std::erase_if(m.ppiDb, [&](const InstalledPpi& p) { return p.descriptor == descriptor; });
  if (installed) {
    m.ppiDb.push_back({descriptor, kPpiFlagPpi | kPpiFlagTerminateList, m.layout.servicesBase + kDebugGuidOffset,
                       kDebugPrintPpiGuid, m.layout.servicesBase + kDebugTableOffset});
  }
}

const std::vector<InstalledPpi>& Machine::ppis() const { return impl_->ppiDb; }

std::optional<InstalledPpi> Machine::findPpi(const GuidBytes& guid, unsigned instance) const {
  return impl_->find(guid, instance);
}

unsigned Machine::serviceCalls(PeiService service) const {
  return impl_->serviceCount.at(static_cast<unsigned>(service));
}

void Machine::setCpuid(uint32_t leaf, Cpuid answer) { impl_->cpuid[leaf] = answer; }
void Machine::setProbeAnswer(uint16_t si) { impl_->probeAnswer = si; }
void Machine::setMsr(uint32_t index, uint64_t value) { impl_->msrs[index] = value; }

void Machine::setTsc(uint64_t start, uint64_t step) {
  impl_->tscValue = start;
  impl_->tscStep = step;
}

uint64_t Machine::tsc() const { return impl_->tscValue; }
uint64_t Machine::pauseCount() const { return impl_->pauses; }
const std::vector<PortWrite>& Machine::portWrites() const { return impl_->ports; }
const std::vector<TraceLine>& Machine::traces() const { return impl_->traces; }

void Machine::clearLogs() {
  impl_->ports.clear();
  impl_->traces.clear();
  impl_->pauses = 0;
  impl_->serviceCount.fill(0);
}

CallResult Machine::call(uint32_t address, std::span<const Arg> args, Budget budget) {
  return impl_->run(address, args, budget);
}

CallResult Machine::call(uint32_t address, std::initializer_list<Arg> args, Budget budget) {
  return impl_->run(address, std::span<const Arg>(args.begin(), args.size()), budget);
}

CallResult Machine::callSymbol(std::string_view name, std::initializer_list<Arg> args, Budget budget) {
  return call(symbol(name), args, budget);
}

CallResult Machine::callEntry(uint32_t fileHandle, std::optional<uint32_t> peiServices, Budget budget) {
  return call(impl_->layout.imageBase + impl_->entryRva,
              {Arg::u32(fileHandle), Arg::u32(peiServices.value_or(impl_->peiServicesPointer))}, budget);
}

CallResult Machine::callMember(const GuidBytes& guid, unsigned position, std::initializer_list<Arg> args,
                               Budget budget) {
  const auto ppi = impl_->find(guid, 0);
  if (!ppi) throw std::out_of_range("callMember: the PPI is not installed");
  return call(read32(ppi->ppi + 4 * position), args, budget);
}

}  // namespace zelkemu
