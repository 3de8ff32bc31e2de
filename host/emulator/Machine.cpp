// The engine: one x86 processor running the module's code, in flat protected
// mode for an IA-32 image or in 64-bit mode for an X64 image, the instructions it plays itself (RDMSR, RDTSC, PAUSE,
// WRMSR, CPUID, port I/O), the traps into the PEI services and the call
// frame around each run. Memory lives in MemoryMap, the services in
// PeiServices.
#include "host/emulator/Machine.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "host/emulator/MemoryMap.h"
#include "host/emulator/PeiServices.h"

namespace zelkemu {
namespace {

constexpr uint8_t kStackPaint = 0xA5;
constexpr uint32_t kStackHeadroom = 64;  // bytes left free above the argument slots
constexpr uint32_t kIdtLimit = 0x7FF;
constexpr uint32_t kShadowSpace = 32;  // X64: the callee's home for its four register arguments

// X64: the general registers a callee must give back as it got them, in the
// order of calleeSavedSentinelX64; XMM6-XMM15 are given back too.
constexpr int kCalleeSavedX64[] = {UC_X86_REG_RBX, UC_X86_REG_RBP, UC_X86_REG_RDI, UC_X86_REG_RSI,
                                   UC_X86_REG_R12, UC_X86_REG_R13, UC_X86_REG_R14, UC_X86_REG_R15};
constexpr const char* kCalleeSavedNamesX64[] = {"RBX", "RBP", "RDI", "RSI", "R12", "R13", "R14", "R15"};
constexpr uint64_t calleeSavedSentinel(size_t i) { return calleeSavedSentinelX64(static_cast<unsigned>(i)); }
constexpr int kXmmX64[16] = {UC_X86_REG_XMM0,  UC_X86_REG_XMM1,  UC_X86_REG_XMM2,  UC_X86_REG_XMM3,
                             UC_X86_REG_XMM4,  UC_X86_REG_XMM5,  UC_X86_REG_XMM6,  UC_X86_REG_XMM7,
                             UC_X86_REG_XMM8,  UC_X86_REG_XMM9,  UC_X86_REG_XMM10, UC_X86_REG_XMM11,
                             UC_X86_REG_XMM12, UC_X86_REG_XMM13, UC_X86_REG_XMM14, UC_X86_REG_XMM15};
constexpr unsigned kFirstCalleeSavedXmm = 6;
// X64: the volatile general registers and their poison, poisoned after every
// service and Print (RAX apart: it carries a service's status).
struct VolatileX64 {
  int id;
  uint64_t RegisterPoisonX64::*poison;
};
constexpr VolatileX64 kVolatileX64[] = {{UC_X86_REG_RCX, &RegisterPoisonX64::rcx}, {UC_X86_REG_RDX, &RegisterPoisonX64::rdx},
                                        {UC_X86_REG_R8, &RegisterPoisonX64::r8},   {UC_X86_REG_R9, &RegisterPoisonX64::r9},
                                        {UC_X86_REG_R10, &RegisterPoisonX64::r10}, {UC_X86_REG_R11, &RegisterPoisonX64::r11}};
// X64: the argument registers in order.
constexpr int kArgRegsX64[] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9};
constexpr uint32_t kDirectionFlag = 0x400;
constexpr uint32_t kProbeLeaf = 0xBACCD00B;
constexpr uint32_t kProbeEbx = 2;

// The registers a callee gives back as it found them.
struct CalleeSaved {
  int id;
  const char* name;
  uint32_t RegisterPoison::*poison;
};
constexpr CalleeSaved kCalleeSaved[] = {{UC_X86_REG_EBX, "EBX", &RegisterPoison::ebx},
                                        {UC_X86_REG_ESI, "ESI", &RegisterPoison::esi},
                                        {UC_X86_REG_EDI, "EDI", &RegisterPoison::edi},
                                        {UC_X86_REG_EBP, "EBP", &RegisterPoison::ebp}};

enum SiteKind : uint8_t { kNoSite = 0, kSiteRdmsr, kSiteRdtsc, kSitePause, kSiteWrmsr };

const char* vectorName(uint32_t v) {
  static constexpr const char* names[] = {"#DE", "#DB", "NMI", "#BP", "#OF", "#BR", "#UD", "#NM", "#DF", "CSO",
                                          "#TS", "#NP", "#SS", "#GP", "#PF", "?",   "#MF", "#AC", "#MC", "#XM"};
  return v < std::size(names) ? names[v] : "software interrupt";
}

}  // namespace

struct Machine::Impl {
  using Region = MemoryMap::Region;
  enum class Stop { None, Instructions, PortWrites, Trap };

  Layout layout;
  bool x64 = false;        // an X64 image in 64-bit mode
  unsigned wordSize = 4;   // bytes of a pointer, a UINTN and a stack slot
  std::optional<LinkerMap> map;
  std::vector<PeSection> sections;
  uint32_t entryRva = 0;
  uint32_t imageSize = 0;
  uc_engine* uc = nullptr;
  std::unique_ptr<MemoryMap> memory;
  std::unique_ptr<PeiServices> services;

  Region* image = nullptr;
  Region* servicesPage = nullptr;
  Region* stack = nullptr;
  Region* scratch = nullptr;
  Region* hob = nullptr;
  Region* block = nullptr;
  std::vector<Region*> extras;
  std::vector<uint8_t> sites;  // SiteKind per image offset

  uint32_t stubBase = 0;
  uint32_t trap = 0;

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
  std::map<uint32_t, Cpuid> cpuid;
  uint16_t probeAnswer = 0;
  std::map<uint32_t, uint64_t> msrs;
  uint64_t tscValue = 0;
  uint64_t tscStep = 1;
  uint64_t pauses = 0;
  std::vector<PortWrite> ports;
  std::function<void(const PortWrite&)> portHook;

  ~Impl() {
    services.reset();
    memory.reset();
    if (uc) uc_close(uc);
  }

  uint32_t reg(int id) const {
    uint32_t v = 0;
    uc_reg_read(uc, id, &v);
    return v;
  }
  void setReg(int id, uint32_t v) { uc_reg_write(uc, id, &v); }
  uint64_t reg64(int id) const {
    uint64_t v = 0;
    uc_reg_read(uc, id, &v);
    return v;
  }
  void setReg64(int id, uint64_t v) { uc_reg_write(uc, id, &v); }
  // An XMM register of the 64-bit mode, both halves.
  Xmm xmm(unsigned n) const {
    uint64_t v[2] = {};
    uc_reg_read(uc, kXmmX64[n], v);
    return {v[0], v[1]};
  }
  void setXmm(unsigned n, Xmm x) {
    uint64_t v[2] = {x.low, x.high};
    check(uc_reg_write(uc, kXmmX64[n], v), "XMM register");
  }
  // A 32-bit result of an instruction: in 64-bit mode the upper half of the
  // full register is cleared, as the processor does.
  void setResult32(int id32, int id64, uint32_t v) {
    if (x64) setReg64(id64, v);
    else setReg(id32, v);
  }
  uint64_t pc() const { return x64 ? reg64(UC_X86_REG_RIP) : reg(UC_X86_REG_EIP); }
  void setPc(uint64_t v) {
    if (x64) setReg64(UC_X86_REG_RIP, v);
    else setReg(UC_X86_REG_EIP, static_cast<uint32_t>(v));
  }
  const char* pcName() const { return x64 ? "RIP" : "EIP"; }

  void failRun(std::string what) {
    if (fault.empty()) fault = std::move(what) + ", " + pcName() + " " + hex32(pc());
    uc_emu_stop(uc);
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
        setResult32(UC_X86_REG_EAX, UC_X86_REG_RAX, static_cast<uint32_t>(tscValue));
        setResult32(UC_X86_REG_EDX, UC_X86_REG_RDX, static_cast<uint32_t>(tscValue >> 32));
        tscValue += tscStep;
        setPc(address + 2);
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
        setResult32(UC_X86_REG_EAX, UC_X86_REG_RAX, static_cast<uint32_t>(it->second));
        setResult32(UC_X86_REG_EDX, UC_X86_REG_RDX, static_cast<uint32_t>(it->second >> 32));
        setPc(address + 2);
        return;
      }
      case kSiteWrmsr:
        if (a != 0x0F || b != 0x30) return;
        failRun("WRMSR of MSR " + hex32(reg(UC_X86_REG_ECX)) + " (EDX:EAX " + hex32(reg(UC_X86_REG_EDX)) + ":" +
                hex32(reg(UC_X86_REG_EAX)) + ") at " + hex32(address) + " is not emulated");
        return;
    }
  }

  // ---- traps into the services -------------------------------------------------

  // A trap on IA-32: the parameters in the stack slots above the return
  // address, a UINT64 in two of them.
  struct StackCall : ServiceCall {
    Impl& m;
    uint32_t esp;
    uint32_t next;
    explicit StackCall(Impl& m) : m(m), esp(m.reg(UC_X86_REG_ESP)), next(esp + 4) {}
    bool slots(void* out, unsigned count, const char* what) {
      if (m.memory->peek(next, out, 4 * count)) {
        next += 4 * count;
        return true;
      }
      fail(std::string(what) + ": cannot read " + std::to_string(4 * count) + " bytes at " + hex32(next) + " (" +
           m.memory->describe(next) + ")");
      return false;
    }
    bool nextWord(uint64_t& value, const char* what) override {
      uint32_t v;
      if (!slots(&v, 1, what)) return false;
      value = v;
      return true;
    }
    bool next64(uint64_t& value, const char* what) override { return slots(&value, 2, what); }
    uint64_t returnAddress() override {
      uint32_t caller = 0;
      m.memory->peek(esp, &caller, 4);
      return caller;
    }
    void fail(std::string what) override { m.failRun(std::move(what)); }
  };

  // A trap on X64 (Microsoft x64 convention): the first four parameters in
  // RCX, RDX, R8 and R9, the rest in the stack slots above the 32 bytes of
  // shadow space; every parameter, a UINT64 included, takes one of them.
  struct RegisterCall : ServiceCall {
    Impl& m;
    uint64_t rsp;
    unsigned index = 0;
    explicit RegisterCall(Impl& m) : m(m), rsp(m.reg64(UC_X86_REG_RSP)) {}
    bool nextWord(uint64_t& value, const char* what) override {
      if (index < std::size(kArgRegsX64)) {
        value = m.reg64(kArgRegsX64[index++]);
        return true;
      }
      const uint64_t at = rsp + 8 + kShadowSpace + 8 * (index - std::size(kArgRegsX64));
      if (m.memory->peek(at, &value, 8)) {
        ++index;
        return true;
      }
      fail(std::string(what) + ": cannot read 8 bytes at " + hex32(at) + " (" + m.memory->describe(at) + ")");
      return false;
    }
    bool next64(uint64_t& value, const char* what) override { return nextWord(value, what); }
    uint64_t returnAddress() override {
      uint64_t caller = 0;
      m.memory->peek(rsp, &caller, 8);
      return caller;
    }
    void fail(std::string what) override { m.failRun(std::move(what)); }
  };

  // A service or Print is entered with the direction flag clear. On IA-32 it
  // leaves the registers it may use (EAX, ECX, EDX) as garbage unless it
  // answers in them; it keeps EBX, ESI, EDI and EBP, which no handler writes.
  // On X64 it is entered with RSP 8 below a 16-byte boundary (the caller
  // aligned it before the call), answers in RAX and leaves RCX, RDX,
  // R8-R11, XMM0-XMM5 (and RAX after Print) as garbage and its shadow space
  // overwritten; it keeps RBX, RBP, RDI, RSI, R12-R15 and XMM6-XMM15, which
  // no handler writes.
  void onStub(unsigned index) {
    const auto callee = [index] {
      return index == kPrintStub ? std::string("the debug-print PPI's Print")
                                 : "PEI service " + std::string(serviceName(static_cast<PeiService>(index)));
    };
    if (reg(UC_X86_REG_EFLAGS) & kDirectionFlag) {
      failRun("direction flag set at the call of " + callee());
      return;
    }
    if (x64) {
      const uint64_t rsp = reg64(UC_X86_REG_RSP);
      if ((rsp & 15) != 8) {
        failRun("RSP " + hex32(rsp) + " at the call of " + callee() +
                " is not 16-byte aligned below the return address (RSP mod 16 is " + std::to_string(rsp & 15) +
                ", the caller must make it 8)");
        return;
      }
      RegisterCall call(*this);
      const auto result = services->dispatch(index, call);
      if (!fault.empty()) return;
      setReg64(UC_X86_REG_RAX, result ? *result : kPoisonX64.rax);
      for (const auto& v : kVolatileX64) setReg64(v.id, kPoisonX64.*v.poison);
      for (unsigned n = 0; n < kFirstCalleeSavedXmm; ++n) setXmm(n, {kXmmPoisonX64, kXmmPoisonX64});
      uint8_t shadow[kShadowSpace];
      std::memset(shadow, kShadowPoisonX64, sizeof shadow);
      if (memory->writableByGuest(rsp + 8, sizeof shadow)) memory->poke(rsp + 8, shadow, sizeof shadow);
      return;
    }
    StackCall call(*this);
    const auto result = services->dispatch(index, call);
    if (!fault.empty()) return;
    setReg(UC_X86_REG_EAX, result ? status::ia32(*result) : kPoison.eax);
    setReg(UC_X86_REG_ECX, kPoison.ecx);
    setReg(UC_X86_REG_EDX, kPoison.edx);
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
                       m->memory->describe(address) + ")";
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
    if (m->portHook) m->portHook(m->ports.back());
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
    if (leaf == kProbeLeaf) {
      // The probe's inputs: EBX = 2 and SI cleared before the instruction.
      const uint32_t ebx = m->reg(UC_X86_REG_EBX), esi = m->reg(UC_X86_REG_ESI);
      if (ebx != kProbeEbx || (esi & 0xFFFF) != 0) {
        m->failRun("probe CPUID " + hex32(leaf) + " with EBX " + hex32(ebx) + " and SI " + hex32(esi & 0xFFFF) +
                   " at " + hex32(m->lastPc) + "; it needs EBX 2 and SI 0");
        return 1;
      }
      if (const auto it = m->cpuid.find(leaf); it != m->cpuid.end()) answer = it->second;
      if (m->probeAnswer != 0) {
        // Only SI changes; the rest of ESI (RSI) stays.
        if (m->x64) m->setReg64(UC_X86_REG_RSI, (m->reg64(UC_X86_REG_RSI) & ~uint64_t{0xFFFF}) | m->probeAnswer);
        else m->setReg(UC_X86_REG_ESI, (m->reg(UC_X86_REG_ESI) & 0xFFFF0000u) | m->probeAnswer);
      }
    } else if (const auto it = m->cpuid.find(leaf); it != m->cpuid.end()) {
      answer = it->second;
    } else {
      m->failRun("CPUID of unscripted leaf " + hex32(leaf) + " (ECX " + hex32(m->reg(UC_X86_REG_ECX)) + ") at " +
                 hex32(m->lastPc));
      return 1;
    }
    m->setResult32(UC_X86_REG_EAX, UC_X86_REG_RAX, answer.eax);
    m->setResult32(UC_X86_REG_EBX, UC_X86_REG_RBX, answer.ebx);
    m->setResult32(UC_X86_REG_ECX, UC_X86_REG_RCX, answer.ecx);
    m->setResult32(UC_X86_REG_EDX, UC_X86_REG_RDX, answer.edx);
    return 1;
  }

  // ---- construction -----------------------------------------------------------

  void build(const PeImage& pe) {
    if (pe.machine() == pe::kMachineX64 && pe.isPe32Plus()) {
      x64 = true;
      wordSize = 8;
    } else if (pe.machine() != pe::kMachineI386 || pe.isPe32Plus()) {
      throw std::invalid_argument("image machine " + hex32(pe.machine()) +
                                  " is neither IA-32 (a PE32 image) nor X64 (a PE32+ image)");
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

    check(uc_open(UC_ARCH_X86, x64 ? UC_MODE_64 : UC_MODE_32, &uc), "uc_open");
    memory = std::make_unique<MemoryMap>(uc, x64 ? kAddressLimitX64 : kAddressLimit);
    memory->onHostWrite([this](Region& r, uint64_t address, size_t n) {
      if (&r == image) rescan(static_cast<uint32_t>(address - r.base), n);
      if (&r == stack) stackDirtyFrom = std::min(stackDirtyFrom, static_cast<uint32_t>(address));
    });

    stack = memory->map("stack", layout.stackBase, layout.stackSize, UC_PROT_READ | UC_PROT_WRITE);
    memory->setGuardPage(uint64_t{layout.stackBase} - kPage);
    image = memory->map("image", layout.imageBase, alignUp(imageSize), UC_PROT_READ | UC_PROT_EXEC);
    const auto loaded = pe.loadedAt(layout.imageBase);
    std::copy(loaded.begin(), loaded.end(), image->mem.get());
    sites.assign(imageSize, kNoSite);
    rescan(0, imageSize);

    servicesPage = memory->map("services", layout.servicesBase, PeiServices::kPageSize, UC_PROT_READ | UC_PROT_EXEC);
    if (layout.idtBase < kPage + wordSize) {
      throw std::invalid_argument("IDT base " + hex32(layout.idtBase) + " too low");
    }
    const uint64_t idtSlot = uint64_t{layout.idtBase} - wordSize;
    if (const Region* r = memory->regionAt(idtSlot); r && r != servicesPage) {
      throw std::invalid_argument("the slot below the IDT at " + hex32(idtSlot) + " lies in the " + r->name);
    }
    if (!memory->regionAt(idtSlot)) memory->map("IDT page", alignDown(idtSlot), kPage, UC_PROT_READ);
    scratch = memory->map("scratch", layout.scratchBase, layout.scratchSize, UC_PROT_READ | UC_PROT_WRITE);

    services = std::make_unique<PeiServices>(*memory, wordSize);
    services->build(*servicesPage);
    stubBase = services->stubBase();
    trap = services->trap();
    const uint64_t cell = services->pointerCell();
    if (!memory->poke(idtSlot, &cell, wordSize)) throw std::logic_error("IDT slot unmapped");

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

  // ---- calls --------------------------------------------------------------------

  // One argument as an X64 register or stack slot: a UINT64 whole, anything
  // narrower in the low half with `x64High` above it.
  static uint64_t slotX64(const Arg& a) {
    if (a.slots.size() >= 2) return uint64_t{a.slots[0]} | uint64_t{a.slots[1]} << 32;
    return (a.slots.empty() ? 0 : uint64_t{a.slots[0]}) | uint64_t{a.x64High} << 32;
  }

  // What the caller finds broken on return: a callee-saved register changed
  // or the direction flag left set. Empty when nothing is.
  std::string conventionOnReturn() const {
    std::string broken;
    // X64's callee-saved registers are checked against their sentinels in run().
    for (const auto& c : x64 ? std::span<const CalleeSaved>() : std::span<const CalleeSaved>(kCalleeSaved)) {
      const uint32_t v = reg(c.id);
      if (v == kPoison.*c.poison) continue;
      broken += std::string(broken.empty() ? "" : "; ") + c.name + " " + hex32(v) + " on return, the caller's was " +
                hex32(kPoison.*c.poison);
    }
    if (reg(UC_X86_REG_EFLAGS) & kDirectionFlag) {
      broken += std::string(broken.empty() ? "" : "; ") + "direction flag set on return";
    }
    if (!broken.empty()) broken += std::string(" (") + pcName() + " " + hex32(pc()) + ")";
    return broken;
  }

  CallResult run(uint32_t address, std::span<const Arg> args, Budget budget) {
    size_t slots = 0;
    if (x64) {
      // Shadow space for four, then one slot for each argument after the fourth.
      slots = std::max<size_t>(args.size(), std::size(kArgRegsX64));
    } else {
      for (const auto& a : args) slots += a.slots.size();
    }
    const uint64_t top = uint64_t{layout.stackBase} + layout.stackSize;
    if (slots * wordSize + kStackHeadroom + wordSize > layout.stackSize) {
      throw std::invalid_argument("too many argument slots");
    }
    const uint32_t firstArg = static_cast<uint32_t>((top - kStackHeadroom - wordSize * slots) & ~uint64_t{15});
    const uint32_t retSlot = firstArg - wordSize;

    // Repaint what the previous run may have changed, then lay out the frame.
    std::fill(stack->mem.get() + (stackDirtyFrom - stack->base), stack->mem.get() + stack->size, kStackPaint);
    uint8_t* frame = stack->mem.get() + (retSlot - stack->base);
    const uint64_t trapAddress = trap;
    std::memcpy(frame, &trapAddress, wordSize);
    uint64_t argRegs[std::size(kArgRegsX64)] = {};
    if (x64) {
      // The first four in registers, their shadow slots left painted; the
      // rest above the shadow space.
      for (size_t i = 0; i < args.size(); ++i) {
        const uint64_t v = slotX64(args[i]);
        if (i < std::size(kArgRegsX64)) argRegs[i] = v;
        else std::memcpy(frame + 8 + 8 * i, &v, 8);
      }
    } else {
      size_t k = 0;
      for (const auto& a : args) {
        for (uint32_t s : a.slots) std::memcpy(frame + 4 + 4 * k++, &s, 4);
      }
    }

    executed = 0;
    instructionBudget = budget.instructions;
    portBudget = budget.portWrites;
    portWritesThisCall = 0;
    stop = Stop::None;
    fault.clear();
    lastPc = address;

    if (x64) {
      // Every general register is set: the callee-saved ones to sentinels
      // checked after the return, the argument registers to the arguments,
      // the rest to poison; XMM6-XMM15 to sentinels, XMM0-XMM5 to poison.
      static constexpr int ids[] = {UC_X86_REG_RAX, UC_X86_REG_R10, UC_X86_REG_R11, UC_X86_REG_RSP,
                                    UC_X86_REG_RFLAGS, UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8,
                                    UC_X86_REG_R9};
      const uint64_t unused[] = {kPoisonX64.rcx, kPoisonX64.rdx, kPoisonX64.r8, kPoisonX64.r9};
      for (size_t i = args.size(); i < std::size(kArgRegsX64); ++i) argRegs[i] = unused[i];
      uint64_t values[] = {kPoisonX64.rax, kPoisonX64.r10, kPoisonX64.r11, retSlot, 0x2,
                           argRegs[0],     argRegs[1],     argRegs[2],     argRegs[3]};
      void* ptrs[std::size(ids)];
      for (size_t i = 0; i < std::size(ids); ++i) ptrs[i] = &values[i];
      check(uc_reg_write_batch(uc, const_cast<int*>(ids), ptrs, static_cast<int>(std::size(ids))), "registers");
      for (size_t i = 0; i < std::size(kCalleeSavedX64); ++i) setReg64(kCalleeSavedX64[i], calleeSavedSentinel(i));
      for (unsigned n = 0; n < std::size(kXmmX64); ++n) {
        setXmm(n, n < kFirstCalleeSavedXmm ? Xmm{kXmmPoisonX64, kXmmPoisonX64} : xmmSentinelX64(n));
      }
    } else {
      static constexpr int ids[] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                                    UC_X86_REG_ESI, UC_X86_REG_EDI, UC_X86_REG_EBP, UC_X86_REG_ESP,
                                    UC_X86_REG_EFLAGS};
      uint32_t values[] = {kPoison.eax, kPoison.ecx, kPoison.edx, kPoison.ebx, kPoison.esi,
                           kPoison.edi, kPoison.ebp, retSlot,     0x2};
      void* ptrs[std::size(ids)];
      for (size_t i = 0; i < std::size(ids); ++i) ptrs[i] = &values[i];
      check(uc_reg_write_batch(uc, const_cast<int*>(ids), ptrs, static_cast<int>(std::size(ids))), "registers");
    }
    uc_x86_mmr idtr{0, layout.idtBase, kIdtLimit, 0};
    check(uc_reg_write(uc, UC_X86_REG_IDTR, &idtr), "IDTR");

    const uc_err err = uc_emu_start(uc, address, 0, 0, 0);  // page 0 is never mapped: no end address

    CallResult r;
    r.eax = reg(UC_X86_REG_EAX);
    r.ecx = reg(UC_X86_REG_ECX);
    r.edx = reg(UC_X86_REG_EDX);
    // IA-32: EAX widened, bit 31 moved to bit 63. X64: RAX is the status.
    r.status = x64 ? reg64(UC_X86_REG_RAX) : (r.eax & 0x7FFFFFFFu) | (uint64_t{r.eax >> 31} << 63);
    r.value64 = x64 ? r.status : uint64_t{r.edx} << 32 | r.eax;
    r.instructions = executed;
    const uint64_t eip = pc();
    const uint64_t esp = x64 ? reg64(UC_X86_REG_RSP) : reg(UC_X86_REG_ESP);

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
      memory->peek(eip, bytes, sizeof bytes);
      char b[64];
      std::snprintf(b, sizeof b, " (bytes %02x %02x %02x %02x)", bytes[0], bytes[1], bytes[2], bytes[3]);
      r.fault = std::string(err == UC_ERR_INSN_INVALID ? "invalid instruction (#UD)" : uc_strerror(err)) + " at " +
                hex32(eip) + b + ", " + pcName() + " " + hex32(eip);
    } else if (stop == Stop::PortWrites) {
      r.outcome = Outcome::PortWriteBudget;
    } else if (stop == Stop::Instructions) {
      r.outcome = Outcome::InstructionBudget;
    } else if (stop == Stop::Trap || eip == trap) {
      const uint64_t expectedEsp = uint64_t{firstArg} + budget.calleePops;
      r.outcome = esp == expectedEsp ? Outcome::Returned : Outcome::StackUnbalanced;
      if (esp != expectedEsp) {
        r.fault = std::string(x64 ? "RSP " : "ESP ") + hex32(esp) + " after return, expected " + hex32(expectedEsp);
      }
      for (size_t i = 0; x64 && r.outcome == Outcome::Returned && i < std::size(kCalleeSavedX64); ++i) {
        const uint64_t now = reg64(kCalleeSavedX64[i]);
        if (now != calleeSavedSentinel(i)) {
          r.outcome = Outcome::Fault;
          r.fault = std::string("callee-saved register ") + kCalleeSavedNamesX64[i] + " is " + hex32(now) +
                    " after return, was " + hex32(calleeSavedSentinel(i));
        }
      }
      for (unsigned n = kFirstCalleeSavedXmm; x64 && r.outcome == Outcome::Returned && n < std::size(kXmmX64); ++n) {
        const Xmm now = xmm(n), was = xmmSentinelX64(n);
        if (now != was) {
          r.outcome = Outcome::Fault;
          r.fault = "callee-saved register XMM" + std::to_string(n) + " is " + hex32(now.high) + ":" +
                    hex32(now.low) + " after return, was " + hex32(was.high) + ":" + hex32(was.low);
        }
      }
      if (r.returned()) r.fault = conventionOnReturn();
      if (!r.fault.empty()) r.outcome = r.returned() ? Outcome::Fault : r.outcome;
    } else {
      r.outcome = Outcome::InstructionBudget;
      r.fault = "halted by HLT at " + hex32(lastPc) + ", " + pcName() + " " + hex32(eip);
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
bool Machine::x64() const { return impl_->x64; }
unsigned Machine::wordSize() const { return impl_->wordSize; }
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
  MemoryMap::Region* old = m.hob;
  m.hob = nullptr;
  m.memory->unmap(old);
  m.hob = m.memory->mapBytes("HOB list", m.layout.hobBase, bytes);
  m.services->setHobList(m.layout.hobBase);
  return m.layout.hobBase;
}

uint64_t Machine::setBlock(std::span<const uint8_t> bytes, uint64_t address) {
  Impl& m = *impl_;
  MemoryMap::Region* old = m.block;
  m.block = nullptr;
  m.memory->setKeptUnmapped(0, 0);
  m.memory->unmap(old);
  m.block = m.memory->mapBytes("block", address, bytes);
  return address;
}

uint32_t Machine::setBlockEndingAtPage(std::span<const uint8_t> bytes) {
  Impl& m = *impl_;
  const uint64_t pages = std::max<uint64_t>(1, alignUp(bytes.size()) / kPage);
  const uint64_t end = uint64_t{m.layout.blockBase} + pages * kPage;
  MemoryMap::Region* old = m.block;
  m.block = nullptr;
  m.memory->setKeptUnmapped(0, 0);
  m.memory->unmap(old);
  m.memory->checkFree(end, kPage, "page after the block");
  m.block = m.memory->mapBytes("block", end - bytes.size(), bytes);
  if (m.block->base + uint64_t{m.block->size} != end) throw std::logic_error("block does not end at its page");
  m.memory->setKeptUnmapped(end, kPage);
  return static_cast<uint32_t>(end - bytes.size());
}

void Machine::mapReadOnly(uint64_t address, std::span<const uint8_t> bytes) {
  impl_->extras.push_back(impl_->memory->mapBytes("read-only region", address, bytes));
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

void Machine::write(uint64_t address, std::span<const uint8_t> bytes) {
  if (!impl_->memory->poke(address, bytes.data(), bytes.size())) {
    throw std::out_of_range("write of " + std::to_string(bytes.size()) + " bytes at " + hex32(address) +
                            " touches unmapped memory");
  }
}

void Machine::write32(uint64_t address, uint32_t value) {
  uint8_t b[4];
  std::memcpy(b, &value, 4);
  write(address, b);
}

std::vector<uint8_t> Machine::read(uint64_t address, size_t size) const {
  std::vector<uint8_t> out(size);
  if (!impl_->memory->peek(address, out.data(), size)) {
    throw std::out_of_range("read of " + std::to_string(size) + " bytes at " + hex32(address) +
                            " touches unmapped memory");
  }
  return out;
}

uint8_t Machine::read8(uint64_t address) const { return read(address, 1)[0]; }

uint16_t Machine::read16(uint64_t address) const {
  uint16_t v;
  std::memcpy(&v, read(address, 2).data(), 2);
  return v;
}

uint32_t Machine::read32(uint64_t address) const {
  uint32_t v;
  std::memcpy(&v, read(address, 4).data(), 4);
  return v;
}

uint64_t Machine::read64(uint64_t address) const {
  uint64_t v;
  std::memcpy(&v, read(address, 8).data(), 8);
  return v;
}

uint64_t Machine::readWord(uint64_t address) const {
  uint64_t v = 0;
  std::memcpy(&v, read(address, impl_->wordSize).data(), impl_->wordSize);
  return v;
}

uint32_t Machine::peiServices() const { return impl_->services->pointerCell(); }

void Machine::setServiceStatus(PeiService service, uint64_t status) { impl_->services->setStatus(service, status); }
void Machine::clearServiceStatus(PeiService service) { impl_->services->clearStatus(service); }
void Machine::setDebugPrint(bool installed) { impl_->services->setDebugPrint(installed); }
const std::vector<InstalledPpi>& Machine::ppis() const { return impl_->services->ppis(); }

std::optional<InstalledPpi> Machine::findPpi(const GuidBytes& guid, unsigned instance) const {
  return impl_->services->find(guid, instance);
}

unsigned Machine::serviceCalls(PeiService service) const { return impl_->services->calls(service); }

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
void Machine::onPortWrite(std::function<void(const PortWrite&)> hook) { impl_->portHook = std::move(hook); }
const std::vector<TraceLine>& Machine::traces() const { return impl_->services->traces(); }

void Machine::clearLogs() {
  impl_->ports.clear();
  impl_->services->clearLogs();
  impl_->pauses = 0;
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
              {Arg::u32(fileHandle), Arg::u32(peiServices.value_or(impl_->services->pointerCell()))}, budget);
}

CallResult Machine::callMember(const GuidBytes& guid, unsigned position, std::initializer_list<Arg> args,
                               Budget budget) {
  const auto ppi = impl_->services->find(guid, 0);
  if (!ppi) throw std::out_of_range("callMember: the PPI is not installed");
  const uint32_t at = ppi->ppi + impl_->wordSize * position;
  return call(impl_->x64 ? static_cast<uint32_t>(read64(at)) : read32(at), args, budget);
}

}  // namespace zelkemu
