/*
 * Wraps one Unicorn engine and turns what goes wrong inside it into a single failure text per run.
 * startRun clears the counters and the old failure before the engine starts. While it runs, the
 * memory and interrupt hooks end in fail, which keeps the first text and stops the engine; the
 * caller then reads stopped(), fault() and executed(). The hooks receive the Core's own address as
 * their user pointer, so the object must stay where it was built.
 */
#include "host/emulator/Core.h"

#include <iterator>

namespace zelkemu {
namespace {

constexpr int kXmm[16] = {UC_X86_REG_XMM0,  UC_X86_REG_XMM1,  UC_X86_REG_XMM2,  UC_X86_REG_XMM3,
                          UC_X86_REG_XMM4,  UC_X86_REG_XMM5,  UC_X86_REG_XMM6,  UC_X86_REG_XMM7,
                          UC_X86_REG_XMM8,  UC_X86_REG_XMM9,  UC_X86_REG_XMM10, UC_X86_REG_XMM11,
                          UC_X86_REG_XMM12, UC_X86_REG_XMM13, UC_X86_REG_XMM14, UC_X86_REG_XMM15};

const char* vectorName(uint32_t v) {
  // The position is the vector number, so 13 gives "#GP"; vectors from 20 up lie past the table
  // and count as software interrupts.
  static constexpr const char* names[] = {"#DE", "#DB", "NMI", "#BP", "#OF", "#BR", "#UD", "#NM", "#DF", "CSO",
                                          "#TS", "#NP", "#SS", "#GP", "#PF", "?",   "#MF", "#AC", "#MC", "#XM"};
  return v < std::size(names) ? names[v] : "software interrupt";
}

}  // namespace

Core::Core(const Mode& mode) : mode_(mode) {
  check(uc_open(UC_ARCH_X86, static_cast<uc_mode>(mode.engineMode), &uc_), "uc_open");
  memory_ = std::make_unique<MemoryMap>(uc_, mode);
  uc_hook h;
  // A begin (1) above the end (0) makes the hook cover the whole address space.
  check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&onBadMemory), this, 1, 0), "memory hook");
  check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&onInterrupt), this, 1, 0), "interrupt hook");
}

Core::~Core() {
  // The memory map was built on the engine handle, so it goes while the handle is still open.
  memory_.reset();
  if (uc_) uc_close(uc_);
}

uint64_t Core::regById(int id) const {
  // Zeroed first because the engine fills only the register's own width: a read of EAX leaves the
  // upper four bytes as they are here.
  uint64_t v = 0;
  uc_reg_read(uc_, id, &v);
  return v;
}

// The engine takes as many bytes as the register has, the low ones of `value`
// (the host is little-endian, as the guest is).
void Core::setRegById(int id, uint64_t value) { uc_reg_write(uc_, id, &value); }

uint64_t Core::reg(Register r) const { return regById(mode_.registers[static_cast<unsigned>(r)]); }

void Core::setReg(Register r, uint64_t value) { setRegById(mode_.registers[static_cast<unsigned>(r)], value); }

uint64_t Core::flags() const { return regById(mode_.flags); }

Xmm Core::xmm(unsigned n) const {
  uint64_t v[2] = {};
  uc_reg_read(uc_, kXmm[n], v);
  return {v[0], v[1]};
}

void Core::setXmm(unsigned n, Xmm value) {
  uint64_t v[2] = {value.low, value.high};
  check(uc_reg_write(uc_, kXmm[n], v), "XMM register");
}

uint64_t Core::pc() const { return regById(mode_.pc); }
void Core::setPc(uint64_t value) { setRegById(mode_.pc, value); }

void Core::startRun(uint64_t address, uint64_t instructions) {
  executed_ = 0;
  budget_ = instructions;
  stop_ = Stop::None;
  fault_.clear();
  lastPc_ = address;
}

void Core::stop(Stop why) {
  stop_ = why;
  uc_emu_stop(uc_);
}

void Core::fail(std::string what) {
  // Leaves stop_ alone, so a failure shows only in fault(), which has to be tested before
  // stopped().
  if (fault_.empty()) fault_ = std::move(what) + ", " + pcName() + " " + hex32(pc());
  uc_emu_stop(uc_);
}

bool Core::onBadMemory(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t value, void* user) {
  auto* core = static_cast<Core*>(user);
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
                     core->memory_->describe(address) + ")";
  if (type == UC_MEM_WRITE_PROT || type == UC_MEM_WRITE_UNMAPPED) {
    // Cuts the value to the bytes stored: size 1 gives the mask 0xFF. Size 8 is handled apart
    // because shifting a 64-bit value by 64 is undefined.
    text += " value " + hex32(static_cast<uint64_t>(value) & (size >= 8 ? ~0ull : (1ull << (8 * size)) - 1));
  }
  core->fail(std::move(text));
  // False tells the engine the access stays unresolved, so uc_emu_start returns an error besides
  // the text recorded here.
  return false;
}

void Core::onInterrupt(uc_engine*, uint32_t vector, void* user) {
  auto* core = static_cast<Core*>(user);
  // Names the instruction count() last took, since the instruction pointer that fail appends may
  // already have moved on.
  core->fail("interrupt " + std::to_string(vector) + " (" + vectorName(vector) + ") raised by the instruction at " +
             hex32(core->lastPc_));
}

}  // namespace zelkemu
