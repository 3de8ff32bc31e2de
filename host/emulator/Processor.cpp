#include "host/emulator/Processor.h"

#include <algorithm>

namespace zelkemu {
namespace {

constexpr uint32_t kProbeLeaf = 0xBACCD00B;
constexpr uint32_t kProbeEbx = 2;

// kNoSite must stay 0, because atInstruction takes any nonzero map entry for a site.
enum SiteKind : uint8_t { kNoSite = 0, kSiteRdmsr, kSiteRdtsc, kSitePause, kSiteWrmsr };

}  // namespace

Processor::Processor(Core& core) : core_(core) {
  uc_engine* uc = core.engine();
  uc_hook h;
  // A range whose begin (1) lies above its end (0) makes the engine hook every address. The engine
  // keeps `this` as user data, so the object must stay in place while the hooks exist.
  check(uc_hook_add(uc, &h, UC_HOOK_INSN, reinterpret_cast<void*>(&onOut), this, 1, 0, UC_X86_INS_OUT), "OUT hook");
  check(uc_hook_add(uc, &h, UC_HOOK_INSN, reinterpret_cast<void*>(&onIn), this, 1, 0, UC_X86_INS_IN), "IN hook");
  check(uc_hook_add(uc, &h, UC_HOOK_INSN, reinterpret_cast<void*>(&onCpuid), this, 1, 0, UC_X86_INS_CPUID),
        "CPUID hook");
}

void Processor::attach(const MemoryMap::Region& image, std::vector<zelkformat::PeSection> sections, uint32_t imageSize) {
  image_ = &image;
  imageBase_ = image.base;
  sections_ = std::move(sections);
  imageSize_ = imageSize;
  sites_.assign(imageSize, kNoSite);
  siteCount_ = sites_.size();
  rescan(0, imageSize);
}

// Finds the byte pairs of RDMSR, RDTSC, WRMSR and PAUSE at every offset of
// the executable sections overlapping [offset, offset + size).
void Processor::rescan(uint32_t offset, size_t size) {
  const uint64_t from = offset == 0 ? 0 : offset - 1;  // a pair may start one byte before the change
  const uint64_t to = std::min<uint64_t>(uint64_t{offset} + size, sites_.size());
  // Old marks go first, so a pair that was overwritten does not linger. After a change of 4 bytes
  // at 0x1000, offsets 0xFFF to 0x1003 are cleared and scanned again.
  for (uint64_t o = from; o < to; ++o) sites_[o] = kNoSite;
  for (const auto& s : sections_) {
    if (!s.executable()) continue;
    // A section with virtual size 0 is taken to extend over its raw size.
    const uint64_t end = uint64_t{s.rva} + (s.virtualSize != 0 ? s.virtualSize : s.rawSize);
    for (uint64_t o = std::max<uint64_t>(s.rva, from); o < to && o + 1 < end; ++o) {
      const uint8_t a = image_->mem[o], b = image_->mem[o + 1];
      if (a == 0x0F && b == 0x32) sites_[o] = kSiteRdmsr;
      else if (a == 0x0F && b == 0x31) sites_[o] = kSiteRdtsc;
      else if (a == 0x0F && b == 0x30) sites_[o] = kSiteWrmsr;
      else if (a == 0xF3 && b == 0x90) sites_[o] = kSitePause;
    }
  }
}

void Processor::startRun(size_t portWrites) {
  portBudget_ = portWrites;
  portWritesThisRun_ = 0;
}

void Processor::onSite(uint64_t address, uint32_t size, uint8_t kind) {
  const uint64_t offset = address - image_->base;
  // The scan marks pairs without decoding, so a mark may lie on data or on the start of a longer
  // instruction. Only a two-byte instruction whose bytes, read again below, still match is played.
  if (size != 2 || offset + 1 >= imageSize_) return;
  const uint8_t a = image_->mem[offset], b = image_->mem[offset + 1];
  switch (kind) {
    case kSitePause:
      // The program counter stays put, so the engine still runs the PAUSE itself.
      if (a == 0xF3 && b == 0x90) ++pauses;
      return;
    case kSiteRdtsc: {
      if (a != 0x0F || b != 0x31) return;
      // The guest gets the value from before the step: a counter of 5,000,000,000 gives EAX
      // 0x2A05F200 and EDX 1.
      core_.setReg(Register::Ax, static_cast<uint32_t>(tscValue));
      core_.setReg(Register::Dx, static_cast<uint32_t>(tscValue >> 32));
      tscValue += tscStep;
      // Moving past the two bytes keeps the engine from running its own RDTSC over these results.
      core_.setPc(address + 2);
      return;
    }
    case kSiteRdmsr: {
      if (a != 0x0F || b != 0x32) return;
      const uint32_t index = static_cast<uint32_t>(core_.reg(Register::Cx));
      const auto it = msrs.find(index);
      if (it == msrs.end()) {
        core_.fail("RDMSR of unscripted MSR " + hex32(index) + " at " + hex32(address));
        return;
      }
      core_.setReg(Register::Ax, static_cast<uint32_t>(it->second));
      core_.setReg(Register::Dx, static_cast<uint32_t>(it->second >> 32));
      core_.setPc(address + 2);
      return;
    }
    case kSiteWrmsr:
      if (a != 0x0F || b != 0x30) return;
      core_.fail("WRMSR of MSR " + hex32(static_cast<uint32_t>(core_.reg(Register::Cx))) + " (EDX:EAX " +
                 hex32(static_cast<uint32_t>(core_.reg(Register::Dx))) + ":" +
                 hex32(static_cast<uint32_t>(core_.reg(Register::Ax))) + ") at " + hex32(address) +
                 " is not emulated");
      return;
  }
}

void Processor::onOut(uc_engine*, uint32_t port, int size, uint32_t value, void* user) {
  auto* p = static_cast<Processor*>(user);
  // With a budget of 0 the first write ends the run unrecorded; otherwise the check at the end
  // stops it right after the last permitted write.
  if (p->portWritesThisRun_ >= p->portBudget_) {
    p->core_.stop(Core::Stop::PortWrites);
    return;
  }
  p->ports.push_back({static_cast<uint16_t>(port), static_cast<unsigned>(size), value, p->tscValue});
  // The hook gets a reference into `ports`, which a later push_back may invalidate, so it must
  // copy what it keeps.
  if (p->portHook) p->portHook(p->ports.back());
  if (++p->portWritesThisRun_ == p->portBudget_) p->core_.stop(Core::Stop::PortWrites);
}

uint32_t Processor::onIn(uc_engine*, uint32_t port, int size, void* user) {
  auto* p = static_cast<Processor*>(user);
  p->core_.fail("port read (IN) of " + std::to_string(size) + " bytes from port " + hex32(port) + " at " +
                hex32(p->core_.lastPc()));
  // The hook has to return some value; the run has already failed.
  return 0;
}

int Processor::onCpuid(uc_engine*, void* user) {
  auto* p = static_cast<Processor*>(user);
  Core& core = p->core_;
  const uint32_t leaf = static_cast<uint32_t>(core.reg(Register::Ax));
  Cpuid answer;
  if (leaf == kProbeLeaf) {
    // The probe's inputs: EBX = 2 and SI cleared before the instruction.
    const uint32_t ebx = static_cast<uint32_t>(core.reg(Register::Bx));
    const uint64_t si = core.reg(Register::Si);
    if (ebx != kProbeEbx || (si & 0xFFFF) != 0) {
      core.fail("probe CPUID " + hex32(leaf) + " with EBX " + hex32(ebx) + " and SI " + hex32(si & 0xFFFF) + " at " +
                hex32(core.lastPc()) + "; it needs EBX 2 and SI 0");
      return 1;
    }
    // The probe leaf needs no script: without one, the default Cpuid is the answer.
    if (const auto it = p->cpuid.find(leaf); it != p->cpuid.end()) answer = it->second;
    // Only SI changes; the rest of ESI (RSI) stays.
    if (p->probeAnswer != 0) core.setReg(Register::Si, (si & ~uint64_t{0xFFFF}) | p->probeAnswer);
  } else if (const auto it = p->cpuid.find(leaf); it != p->cpuid.end()) {
    answer = it->second;
  } else {
    core.fail("CPUID of unscripted leaf " + hex32(leaf) + " (ECX " +
              hex32(static_cast<uint32_t>(core.reg(Register::Cx))) + ") at " + hex32(core.lastPc()));
    return 1;
  }
  // The four registers are written here, and the return value 1 makes the engine skip its own
  // CPUID, which would overwrite them.
  core.setReg(Register::Ax, answer.eax);
  core.setReg(Register::Bx, answer.ebx);
  core.setReg(Register::Cx, answer.ecx);
  core.setReg(Register::Dx, answer.edx);
  return 1;
}

}  // namespace zelkemu
