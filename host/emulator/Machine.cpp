// The machine: the register and memory core (Core) in the image's mode
// (Mode), the processor model (Processor), the mode's calling convention
// (Convention) and the PEI services (PeiServices) put together around one
// image, with the call frame and the one code hook of every run.
#include "host/emulator/Machine.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "host/emulator/Convention.h"
#include "host/emulator/Core.h"
#include "host/emulator/MemoryMap.h"
#include "host/emulator/PeiServices.h"
#include "host/emulator/Processor.h"

namespace zelkemu {
namespace {

// Every stack byte starts as this value, and the stack depth of a run is measured down to the
// lowest byte that differs from it.
constexpr uint8_t kStackPaint = 0xA5;
constexpr uint32_t kStackHeadroom = 64;  // bytes left free above the argument slots
// An IDTR limit is the offset of the last byte, so 0x7FF spans 2048 bytes.
constexpr uint32_t kIdtLimit = 0x7FF;

}  // namespace

// Holds the parts of one machine and what lasts between its runs. The constructor only joins the
// parts; build() must follow before run(), as it maps the regions and sets the trap and stub
// addresses that the code hook compares against. The Region pointers come from the memory map
// inside core and are of no use once it is gone.
struct Machine::Impl {
  using Region = MemoryMap::Region;

  // The parts, in the order they are built and the reverse of the order
  // they are taken down: the core closes the engine last. The code hook
  // reaches the core and the processor directly, with no pointer between.
  Impl(const Mode& mode, Layout layout, std::optional<zelkformat::LinkerMap> map)
      : layout(layout), map(std::move(map)), core(mode), processor(core), convention(mode.convention()) {
    // The names are made once here, so that a stub call during a run passes a ready string instead
    // of building one.
    for (unsigned i = 0; i < kStubCount; ++i) {
      callees[i] = i == kPrintStub ? std::string("the debug-print PPI's Print")
                                   : "PEI service " + std::string(serviceName(static_cast<PeiService>(i)));
    }
  }

  Layout layout;
  std::optional<zelkformat::LinkerMap> map;
  std::vector<zelkformat::PeSection> sections;
  uint32_t entryRva = 0;
  uint32_t imageSize = 0;
  Core core;
  Processor processor;
  std::unique_ptr<Convention> convention;
  std::unique_ptr<PeiServices> services;
  std::array<std::string, kStubCount> callees;  // what a failure at each stub names

  Region* image = nullptr;
  Region* servicesPage = nullptr;
  Region* stack = nullptr;
  Region* scratch = nullptr;
  Region* hob = nullptr;
  Region* block = nullptr;
  std::vector<Region*> extras;

  uint64_t stubBase = 0;
  uint64_t trap = 0;
  // Lowered by host writes to the stack and set anew after each run; the next run repaints from
  // here to the top and leaves the rest, which is still paint.
  uint64_t stackDirtyFrom = 0;  // lowest stack byte that may differ from the paint
  // Offset in the scratch region of the first byte not yet handed out.
  uint32_t scratchCursor = 0;

  MemoryMap& memory() { return core.memory(); }

  // The only code hook: counts every instruction, enforces the budget and
  // dispatches the processor model's sites and the service stubs. One hook
  // for all of them because the engine walks its whole list of code hooks
  // for every instruction that any of them covers.
  //
  // The return to the trap address ends the run here, uncounted, instead of
  // through uc_emu_start's end address: the engine discards its translation
  // around that address at every start, which cost more than a short call.
  //
  // Nearly every instruction lies in the image: it is counted and looked up
  // among the sites first; the trap and the stubs lie outside it.
  static void onCode(uc_engine*, uint64_t address, uint32_t size, void* user) {
    auto* m = static_cast<Impl*>(user);
    if (m->processor.inImage(address)) {
      // With the budget used up, count has already stopped the engine, and the instruction's site
      // must not be played.
      if (m->core.count(address)) m->processor.atInstruction(address, size);
      return;
    }
    if (address == m->trap) {
      m->core.stop(Core::Stop::Trap);
      return;
    }
    if (!m->core.count(address)) return;
    // Stub i is the single address stubBase + i. An address below stubBase wraps to a huge
    // unsigned number and fails the comparison as well.
    const uint64_t stub = address - m->stubBase;
    if (stub < kStubCount) m->onStub(static_cast<unsigned>(stub));
  }

  void onStub(unsigned index) {
    // The convention finds the parameters and sets the registers on return, while the services
    // decide what the call does; the lambda joins the two, so neither depends on the other's
    // layout.
    convention->serviceStub(core, callees[index], [&](ServiceCall& call) { return services->dispatch(index, call); });
  }

  // Checks the image and the layout before the engine is opened.
  static void checkImage(const zelkformat::PeImage& pe, const Layout& layout) {
    if (pe.hasImports()) throw std::invalid_argument("image has an import directory; nothing resolves imports here");
    if (pe.sizeOfImage() == 0) throw std::invalid_argument("image has SizeOfImage 0");
    // These values become region bases and sizes, which must be whole pages. The IDT base is not
    // among them, because only the word below it is ever mapped.
    for (uint64_t v : {layout.imageBase, layout.servicesBase, layout.hobBase, layout.blockBase, layout.stackBase,
                       uint64_t{layout.stackSize}, layout.scratchBase, uint64_t{layout.scratchSize}}) {
      if (v % kPage != 0) throw std::invalid_argument("layout value " + hex32(v) + " is not page aligned");
    }
    // The guard page lies at stackBase - kPage. Page 0 has to stay unmapped, since run() passes 0
    // to the engine as an end address that is never reached.
    if (layout.stackBase < 2 * kPage) throw std::invalid_argument("the stack's guard page would be page 0");
    if (layout.stackSize < kPage) throw std::invalid_argument("stack smaller than a page");
  }

  void build(const zelkformat::PeImage& pe) {
    sections = pe.sections();
    entryRva = pe.entryRva();
    imageSize = pe.sizeOfImage();

    const unsigned wordSize = core.wordSize();
    // Set before anything is mapped. The region pointers are compared at the time of the write, so
    // a region counts as image or stack only once its member is assigned. A change to the image
    // makes the processor look for its sites again, and one to the stack widens the next repaint.
    memory().onHostWrite([this](Region& r, uint64_t address, size_t n) {
      if (&r == image) processor.rescan(static_cast<uint32_t>(address - r.base), n);
      if (&r == stack) stackDirtyFrom = std::min(stackDirtyFrom, address);
    });

    stack = memory().map("stack", layout.stackBase, layout.stackSize, UC_PROT_READ | UC_PROT_WRITE);
    memory().setGuardPage(layout.stackBase - kPage);
    // Mapped without write permission, so a routine that stores into its own image fails the run
    // as a write to read-only memory.
    image = memory().map("image", layout.imageBase, alignUp(imageSize), UC_PROT_READ | UC_PROT_EXEC);
    const auto loaded = pe.loadedAt(layout.imageBase);
    std::copy(loaded.begin(), loaded.end(), image->mem.get());
    // Attached only after the copy, so that the processor sees the loaded bytes.
    processor.attach(*image, sections, imageSize);

    servicesPage = memory().map("services", layout.servicesBase, PeiServices::kPageSize, UC_PROT_READ | UC_PROT_EXEC);
    // Keeps the slot below the IDT out of page 0: the lowest base accepted, kPage + wordSize, puts
    // the slot exactly at kPage.
    if (layout.idtBase < kPage + wordSize) {
      throw std::invalid_argument("IDT base " + hex32(layout.idtBase) + " too low");
    }
    // PEI code on IA-32 and X64 finds the PEI services pointer in the word just below the IDT.
    // With 4-byte words an IDT base of 0x10000 gives the slot 0xFFFC, in the page before the IDT.
    const uint64_t idtSlot = layout.idtBase - wordSize;
    // The slot may share the services page or lie in a page nobody has mapped yet; inside the
    // stack or the image it would overwrite their contents.
    if (const Region* r = memory().regionAt(idtSlot); r && r != servicesPage) {
      throw std::invalid_argument("the slot below the IDT at " + hex32(idtSlot) + " lies in the " + r->name);
    }
    // The guest may only read this page; the host fills the slot below through poke.
    if (!memory().regionAt(idtSlot)) memory().map("IDT page", alignDown(idtSlot), kPage, UC_PROT_READ);
    scratch = memory().map("scratch", layout.scratchBase, layout.scratchSize, UC_PROT_READ | UC_PROT_WRITE);

    services = std::make_unique<PeiServices>(memory(), wordSize);
    services->build(*servicesPage);
    stubBase = services->stubBase();
    trap = services->trap();
    const uint64_t cell = services->pointerCell();
    // Has to wait until the services page is built, as the cell's address is known only then.
    // Copying wordSize bytes takes the low ones of the 64-bit value.
    if (!memory().poke(idtSlot, &cell, wordSize)) throw std::logic_error("IDT slot unmapped");

    std::fill_n(stack->mem.get(), stack->size, kStackPaint);
    // One past the stack's last byte: nothing is dirty yet.
    stackDirtyFrom = layout.stackBase + layout.stackSize;

    uc_hook h;
    // Covers every address, so the trap and the stubs reach onCode as well as the image.
    check(uc_hook_add(core.engine(), &h, UC_HOOK_CODE, reinterpret_cast<void*>(&onCode), this, 1, 0), "code hook");
  }

  // Plays one call: lays out the frame and registers, runs the engine, then sorts the way it
  // stopped into an outcome. What the guest does wrong comes back in the result; exceptions are
  // left for arguments and settings the host cannot set up.
  CallResult run(uint64_t address, std::span<const Arg> args, Budget budget) {
    const unsigned wordSize = core.wordSize();
    const uint64_t frameBytes = convention->frameBytes(args);
    const uint64_t top = layout.stackBase + layout.stackSize;
    if (frameBytes + kStackHeadroom + wordSize > layout.stackSize) {
      throw std::invalid_argument("too many argument slots");
    }
    // Rounded down to 16 bytes, so that at entry the stack pointer is one word below a 16-byte
    // boundary, as after a CALL from an aligned caller. With the top at 0x90000 and two 4-byte
    // arguments on IA-32, 0x90000 - 64 - 8 = 0x8FFB8 becomes 0x8FFB0, and the return address goes
    // to 0x8FFAC.
    const uint64_t firstArg = (top - kStackHeadroom - frameBytes) & ~uint64_t{15};
    const uint64_t retSlot = firstArg - wordSize;

    // Repaint what the previous run may have changed, then lay out the frame.
    std::fill(stack->mem.get() + (stackDirtyFrom - stack->base), stack->mem.get() + stack->size, kStackPaint);
    uint8_t* frame = stack->mem.get() + (retSlot - stack->base);
    // The return address is the trap, so the routine's final RET lands where onCode ends the run.
    std::memcpy(frame, &trap, wordSize);
    convention->enter(core, frame + wordSize, args, retSlot);

    // Both budgets and the old failure are reset before the engine starts, so that the counts and
    // texts read below belong to this call alone.
    core.startRun(address, budget.instructions);
    processor.startRun(budget.portWrites);
    uc_x86_mmr idtr{0, layout.idtBase, kIdtLimit, 0};
    // Written for each run, so an IDT that an earlier routine loaded does not carry over.
    check(uc_reg_write(core.engine(), UC_X86_REG_IDTR, &idtr), "IDTR");

    // The last two zeros mean no time limit and no instruction limit in the engine; count() keeps
    // the budget instead.
    const uc_err err = uc_emu_start(core.engine(), address, 0, 0, 0);  // page 0 is never mapped: no end address

    CallResult r;
    // Read whatever the outcome; unless the routine returned, these are just the registers as they
    // stood when the engine stopped.
    r.value = convention->result(core);
    r.status = convention->status(r.value);
    r.instructions = core.executed();
    const uint64_t ip = core.pc();
    const uint64_t sp = core.reg(Register::Sp);

    // The lowest byte that is no longer paint: whole pages first, then
    // 256-byte pieces of the page that holds it, then bytes.
    const uint8_t* mem = stack->mem.get();
    static const auto paint = [] {
      std::array<uint8_t, kPage> a;
      a.fill(kStackPaint);
      return a;
    }();
    uint32_t lowest = 0;
    // Each pass stops at the first piece that holds a changed byte, and the next pass goes on from
    // there. With 4096-byte pages and the first change at offset 0x1234, the steps end at 0x1000,
    // then 0x1200, and the byte loop finds 0x1234. The size test keeps memcmp inside the stack.
    for (uint32_t piece : {kPage, 256u}) {
      while (stack->size - lowest >= piece && std::memcmp(mem + lowest, paint.data(), piece) == 0) lowest += piece;
    }
    while (lowest < stack->size && mem[lowest] == kStackPaint) ++lowest;
    const uint64_t lowestAddress = stack->base + lowest;
    // Counts the bytes used below the return address: with the return slot at 0x8FFAC and the
    // lowest change at 0x8FF8C the depth is 32. A routine that writes nothing below its return
    // address gets 0.
    r.stackDepth = lowestAddress < retSlot ? static_cast<uint32_t>(retSlot - lowestAddress) : 0;
    // The frame from the return slot up was written for this call, so it is repainted even if the
    // scan stopped higher.
    stackDirtyFrom = std::min(lowestAddress, retSlot);

    const Core::Stop stop = core.stopped();
    // Tested first, because a bad access also makes the engine return an error, and the recorded
    // text says more than the error code.
    if (!core.fault().empty()) {
      r.outcome = Outcome::Fault;
      r.fault = core.fault();
    } else if (err != UC_ERR_OK) {
      r.outcome = Outcome::Fault;
      // Zeroed so that the text has defined bytes to print even when the instruction pointer lies
      // in unmapped memory.
      uint8_t bytes[4] = {};
      memory().peek(ip, bytes, sizeof bytes);
      char b[64];
      std::snprintf(b, sizeof b, " (bytes %02x %02x %02x %02x)", bytes[0], bytes[1], bytes[2], bytes[3]);
      r.fault = std::string(err == UC_ERR_INSN_INVALID ? "invalid instruction (#UD)" : uc_strerror(err)) + " at " +
                hex32(ip) + b + ", " + core.pcName() + " " + hex32(ip);
    } else if (stop == Core::Stop::PortWrites) {
      r.outcome = Outcome::PortWriteBudget;
    } else if (stop == Core::Stop::Instructions) {
      r.outcome = Outcome::InstructionBudget;
    } else if (stop == Core::Stop::Trap || ip == trap) {
      // RET removes the return address, which leaves the stack pointer at the first argument. A
      // callee that removes its own arguments moves it further: calleePops of 8 expects firstArg +
      // 8.
      const uint64_t expectedSp = firstArg + budget.calleePops;
      if (sp != expectedSp) {
        r.outcome = Outcome::StackUnbalanced;
        r.fault = std::string(core.spName()) + " " + hex32(sp) + " after return, expected " + hex32(expectedSp);
      } else {
        // The saved registers and the direction flag are judged only after a balanced return, so a
        // stack error is reported as such and not as its consequences.
        r.fault = convention->brokenOnReturn(core);
        r.outcome = r.fault.empty() ? Outcome::Returned : Outcome::Fault;
      }
    } else {
      // No error, no stop reason and not at the trap: the engine ended by itself, as HLT makes it
      // do. The outcome is the one for a used-up budget, and the fault text tells the two apart.
      r.outcome = Outcome::InstructionBudget;
      r.fault = "halted by HLT at " + hex32(core.lastPc()) + ", " + core.pcName() + " " + hex32(ip);
    }
    return r;
  }
};

// ---- Machine ------------------------------------------------------------------------

Machine::Machine(const zelkformat::PeImage& image, std::optional<zelkformat::LinkerMap> map, Layout layout) {
  // The core keeps a reference to this mode and not a copy, so it has to outlive the machine.
  const Mode& mode = modeOf(image);
  Impl::checkImage(image, layout);
  impl_ = std::make_unique<Impl>(mode, layout, std::move(map));
  impl_->build(image);
}

// Defined here, where Impl is complete, because destroying impl_ needs its full type.
Machine::~Machine() = default;

const Layout& Machine::layout() const { return impl_->layout; }
const Mode& Machine::mode() const { return impl_->core.mode(); }
unsigned Machine::wordSize() const { return impl_->core.wordSize(); }
uint64_t Machine::imageBase() const { return impl_->layout.imageBase; }
uint32_t Machine::imageSize() const { return impl_->imageSize; }

// The map holds addresses relative to the image, so the layout's base is added. Both a machine
// without a map and an unknown name throw std::out_of_range.
uint64_t Machine::symbol(std::string_view name) const {
  if (!impl_->map) throw std::out_of_range("no linker map to look up " + std::string(name));
  const auto rva = impl_->map->rva(name);
  if (!rva) throw std::out_of_range("the linker map has no symbol " + std::string(name));
  return impl_->layout.imageBase + *rva;
}

std::pair<uint64_t, uint32_t> Machine::section(std::string_view name) const {
  for (const auto& s : impl_->sections) {
    // The first section of that name wins, and the size is the one in memory, not the one in the
    // file.
    if (s.name == name) return {impl_->layout.imageBase + s.rva, s.virtualSize};
  }
  throw std::out_of_range("the image has no section " + std::string(name));
}

uint64_t Machine::setHobList(std::span<const uint8_t> bytes, std::optional<uint64_t> address) {
  Impl& m = *impl_;
  const uint64_t at = address.value_or(m.layout.hobBase);
  MemoryMap::Region* old = m.hob;
  // Cleared before the old region goes, so that a throw from mapBytes leaves no pointer to an
  // unmapped region. Unmapping first also lets the new list take the same address.
  m.hob = nullptr;
  m.memory().unmap(old);
  m.hob = m.memory().mapBytes("HOB list", at, bytes);
  // The services learn the address only after the mapping has succeeded.
  m.services->setHobList(at);
  return at;
}

uint64_t Machine::setBlock(std::span<const uint8_t> bytes, uint64_t address) {
  Impl& m = *impl_;
  MemoryMap::Region* old = m.block;
  m.block = nullptr;
  // Gives up the page that setBlockEndingAtPage may have reserved, since the new block may need
  // it.
  m.memory().setKeptUnmapped(0, 0);
  m.memory().unmap(old);
  m.block = m.memory().mapBytes("block", address, bytes);
  return address;
}

// Places the bytes so that the last one ends a page and the page after it stays unmapped, which
// makes a read past the end fail the run. With 4096-byte pages, 100 bytes and a blockBase of
// 0x50000, the end is 0x51000 and the block starts at 0x50F9C.
uint64_t Machine::setBlockEndingAtPage(std::span<const uint8_t> bytes) {
  Impl& m = *impl_;
  const uint64_t pages = std::max<uint64_t>(1, alignUp(bytes.size()) / kPage);
  const uint64_t end = m.layout.blockBase + pages * kPage;
  MemoryMap::Region* old = m.block;
  m.block = nullptr;
  m.memory().setKeptUnmapped(0, 0);
  m.memory().unmap(old);
  // Checked before the block is mapped: a page already in use there would let an overrun pass
  // unnoticed.
  m.memory().checkFree(end, kPage, "page after the block");
  m.block = m.memory().mapBytes("block", end - bytes.size(), bytes);
  if (m.block->base + uint64_t{m.block->size} != end) throw std::logic_error("block does not end at its page");
  // Reserved last, so that later mappings cannot fill the page while this block is in place.
  m.memory().setKeptUnmapped(end, kPage);
  return end - bytes.size();
}

void Machine::mapReadOnly(uint64_t address, std::span<const uint8_t> bytes) {
  // These regions add up: unlike the HOB list and the block, a further call does not replace the
  // earlier one.
  impl_->extras.push_back(impl_->memory().mapBytes("read-only region", address, bytes));
}

uint64_t Machine::allocScratch(uint32_t size, uint8_t fill) {
  Impl& m = *impl_;
  // Rounds up to 16 bytes: a cursor of 20 gives 32.
  const uint32_t at = (m.scratchCursor + 15u) & ~15u;
  // The first test guards the second, as size - at would wrap for an offset past the end. A
  // request that does not fit throws and leaves the cursor where it was.
  if (at > m.scratch->size || size > m.scratch->size - at) {
    throw std::length_error("scratch region exhausted: " + std::to_string(size) + " bytes wanted");
  }
  std::memset(m.scratch->mem.get() + at, fill, size);
  m.scratchCursor = at + size;
  return m.scratch->base + at;
}

// Only the cursor goes back. The old bytes stay until allocScratch fills them again, and addresses
// handed out before will be handed out anew.
void Machine::resetScratch() { impl_->scratchCursor = 0; }

void Machine::write(uint64_t address, std::span<const uint8_t> bytes) {
  // A host write is not held to the guest's permissions, so it also reaches pages the guest can
  // only read.
  if (!impl_->memory().poke(address, bytes.data(), bytes.size())) {
    throw std::out_of_range("write of " + std::to_string(bytes.size()) + " bytes at " + hex32(address) +
                            " touches unmapped memory");
  }
}

void Machine::write32(uint64_t address, uint32_t value) {
  uint8_t b[4];
  // The host's byte order is the guest's, so the value is copied as it lies.
  std::memcpy(b, &value, 4);
  write(address, b);
}

std::vector<uint8_t> Machine::read(uint64_t address, size_t size) const {
  std::vector<uint8_t> out(size);
  // A range that cannot be read throws, so the fixed-width readers below can copy from the result
  // without checking its length.
  if (!impl_->memory().peek(address, out.data(), size)) {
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
  // Zeroed because on IA-32 only four bytes are copied, which leaves the upper half 0.
  uint64_t v = 0;
  std::memcpy(&v, read(address, wordSize()).data(), wordSize());
  return v;
}

// The address of the cell that holds the table pointer, the same value that build() stores below
// the IDT.
uint64_t Machine::peiServices() const { return impl_->services->pointerCell(); }

void Machine::setServiceStatus(PeiService service, uint64_t status, ServiceWork work) {
  impl_->services->setStatus(service, status, work);
}
void Machine::clearServiceStatus(PeiService service) { impl_->services->clearStatus(service); }
void Machine::setDebugPrint(bool installed) { impl_->services->setDebugPrint(installed); }
const std::vector<InstalledPpi>& Machine::ppis() const { return impl_->services->ppis(); }

std::optional<InstalledPpi> Machine::findPpi(const GuidBytes& guid, unsigned instance) const {
  return impl_->services->find(guid, instance);
}

unsigned Machine::serviceCalls(PeiService service) const { return impl_->services->calls(service); }

// This and the next setters write straight into the processor model, and clearLogs leaves their
// values in place.
void Machine::setCpuid(uint32_t leaf, Cpuid answer) { impl_->processor.cpuid[leaf] = answer; }
void Machine::setProbeAnswer(uint16_t si) { impl_->processor.probeAnswer = si; }
void Machine::setMsr(uint32_t index, uint64_t value) { impl_->processor.msrs[index] = value; }

void Machine::setTsc(uint64_t start, uint64_t step) {
  impl_->processor.tscValue = start;
  impl_->processor.tscStep = step;
}

uint64_t Machine::tsc() const { return impl_->processor.tscValue; }
uint64_t Machine::pauseCount() const { return impl_->processor.pauses; }
// Refers to the live log, which later runs extend and clearLogs empties; copy it to keep it.
const std::vector<PortWrite>& Machine::portWrites() const { return impl_->processor.ports; }
void Machine::onPortWrite(std::function<void(const PortWrite&)> hook) { impl_->processor.portHook = std::move(hook); }
const std::vector<TraceLine>& Machine::traces() const { return impl_->services->traces(); }
void Machine::onTrace(std::function<void(const TraceLine&)> hook) { impl_->services->onTrace(std::move(hook)); }

void Machine::clearLogs() {
  impl_->processor.ports.clear();
  impl_->services->clearLogs();
  impl_->processor.pauses = 0;
}

uint64_t Machine::reg(Register r) const { return impl_->core.reg(r); }

CallResult Machine::call(uint64_t address, std::span<const Arg> args, Budget budget) {
  return impl_->run(address, args, budget);
}

CallResult Machine::call(uint64_t address, std::initializer_list<Arg> args, Budget budget) {
  // The list's array lives until the call returns, so the span stays valid for the whole run.
  return impl_->run(address, std::span<const Arg>(args.begin(), args.size()), budget);
}

CallResult Machine::callSymbol(std::string_view name, std::initializer_list<Arg> args, Budget budget) {
  return call(symbol(name), args, budget);
}

CallResult Machine::callEntry(uint64_t fileHandle, std::optional<uint64_t> peiServices, Budget budget) {
  // Passes the two arguments of a PEIM entry point, the file handle and the services pointer; a
  // caller may put its own value, even a bad one, in place of the second.
  return call(impl_->layout.imageBase + impl_->entryRva,
              {Arg::pointer(fileHandle), Arg::pointer(peiServices.value_or(impl_->services->pointerCell()))}, budget);
}

// Calls a function through an installed PPI as a module would: takes the first instance with that
// GUID and treats the structure as an array of pointers.
CallResult Machine::callMember(const GuidBytes& guid, unsigned position, std::span<const Arg> args, Budget budget) {
  const auto ppi = impl_->services->find(guid, 0);
  if (!ppi) throw std::out_of_range("callMember: the PPI is not installed");
  // On X64, position 2 reads the pointer at offset 16. It is read from guest memory at each call,
  // so a member the guest has replaced since is the one that runs.
  return call(readWord(ppi->ppi + wordSize() * position), args, budget);
}

CallResult Machine::callMember(const GuidBytes& guid, unsigned position, std::initializer_list<Arg> args,
                               Budget budget) {
  return callMember(guid, position, std::span<const Arg>(args.begin(), args.size()), budget);
}

}  // namespace zelkemu
