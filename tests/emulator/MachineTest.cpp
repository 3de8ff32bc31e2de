#include "host/emulator/Machine.h"
#include "host/emulator/Ia32Convention.h"
#include "tests/emulator/GuestFixture.h"
#include "tests/support/CaseName.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cstring>
#include <functional>

namespace zelkemu {
namespace {

using zelktest::PrintTo;  // cases print as their names

// Lays the words out in guest byte order, lowest byte first: 0x12345678 becomes 78 56 34 12.
std::vector<uint8_t> bytesOf(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
  }
  return out;
}

// Neighbouring bytes differ by 7 modulo 256. As 7 is odd, 256 bytes in a row are all different, so
// data shifted by a few bytes shows up in a comparison. The first byte is the seed itself.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + 7 * i);
  return v;
}

// kGuidA and kGuidB must equal the GUIDs under which the guest's entry installs GuestTableA and
// GuestTableB. The bytes are in memory order. kGuidC is one that the entry does not install.
constexpr GuidBytes kGuidA = {0x7C, 0x5A, 0x3E, 0x1D, 0x4D, 0x2B, 0x6E, 0x4F,
                              0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7};
constexpr GuidBytes kGuidB = {0x6D, 0x7C, 0x8B, 0x9A, 0x4F, 0x5E, 0x3B, 0x4A,
                              0x91, 0x82, 0x73, 0x64, 0x55, 0x46, 0x37, 0x28};
constexpr GuidBytes kGuidC = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// GuestWalk's result, computed on the host.
uint32_t hostWalk(uint32_t count) {
  // Unsigned arithmetic wraps at 2^32 just as the guest's 32-bit registers do. A count of 0 skips
  // the loop and gives 0.
  uint32_t x = 0x12345678, acc = 0;
  for (uint32_t i = 0; i < count; ++i) {
    x = x * 1664525u + 1013904223u;
    // The shift and add multiply acc by 33.
    acc = ((acc << 5) + acc) ^ (x + (i * 3 + 1));
  }
  return acc;
}

// Base of the plain tests and of the parameterised suites below. They share the static image_ and
// map_ of GuestFixture<Ia32Guest>, which are loaded again at the start of each suite.
class MachineTest : public GuestFixture<Ia32Guest> {
 protected:
  uint32_t sym(const char* name) const { return m.symbol(name); }
  uint32_t ps() const { return m.peiServices(); }
  // An unknown name throws std::out_of_range instead of giving a CallResult.
  CallResult run(const char* name, std::initializer_list<Arg> args = {}, Budget budget = {}) {
    return m.callSymbol(name, args, budget);
  }
  // Lays out PPI descriptors {flags, guid, ppi} in scratch memory.
  uint32_t descriptors(const std::vector<std::array<uint32_t, 3>>& list) {
    // A descriptor is three 32-bit words, so entry i sits at 12 * i. The terminator is not added
    // here: the caller sets that flag, or leaves it out on purpose.
    const uint32_t at = m.allocScratch(static_cast<uint32_t>(12 * list.size()));
    for (size_t i = 0; i < list.size(); ++i) {
      m.write(at + 12 * static_cast<uint32_t>(i), bytesOf({list[i][0], list[i][1], list[i][2]}));
    }
    return at;
  }
  // Each call makes a new copy in scratch memory, so two calls with the same bytes give different
  // addresses. The LocatePpi test relies on that.
  uint32_t guid(const GuidBytes& g) {
    const uint32_t at = m.allocScratch(16);
    m.write(at, g);
    return at;
  }

};

// The needles are looked for as substrings, in no particular order. Failures here are not fatal,
// so a mismatch still prints the fault text and the test goes on.
void expectFault(const CallResult& r, std::initializer_list<std::string> needles) {
  EXPECT_EQ(r.outcome, Outcome::Fault) << r.fault;
  for (const auto& p : needles) EXPECT_NE(r.fault.find(p), std::string::npos) << "'" << p << "' not in: " << r.fault;
}

// ---- loading --------------------------------------------------------------------

TEST_F(MachineTest, ImageIsRelocatedToItsBase) {
  // The default machine must load at the default layout's base.
  EXPECT_EQ(m.imageBase(), Layout{}.imageBase);
  EXPECT_EQ(m.imageSize(), image_->sizeOfImage());
  EXPECT_EQ(m.read16(m.imageBase()), 0x5A4D);
  // GuestPointers holds two absolute addresses in the image's data. They equal the symbols'
  // run-time addresses only if relocation added the load base to them.
  EXPECT_EQ(m.read32(sym("GuestPointers")), sym("GuestRdataWord"));
  EXPECT_EQ(m.read32(sym("GuestPointers") + 4), sym("GuestWalkTable") + 8);
  // The same for an address that sits in code: the routine returns it, and the word behind it must
  // be the expected constant.
  const auto r = run("GuestRdataAddress");
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.value32(), sym("GuestRdataWord"));
  EXPECT_EQ(m.read32(r.value32()), 0x5EED1234u);
}

TEST_F(MachineTest, SymbolsAndSections) {
  // A symbol's address is the load base plus its RVA in the map.
  EXPECT_EQ(sym("GuestSum"), m.imageBase() + map_->rva("_GuestSum").value());
  EXPECT_EQ(sym("_GuestSum"), sym("GuestSum"));
  EXPECT_THROW(sym("NoSuchRoutine"), std::out_of_range);
  EXPECT_THROW(run("NoSuchRoutine"), std::out_of_range);
  const auto [text, size] = m.section(".text");
  EXPECT_EQ(text, m.imageBase() + image_->section(".text")->rva);
  EXPECT_EQ(size, image_->section(".text")->virtualSize);
  EXPECT_THROW(m.section(".data"), std::out_of_range);
  // Without a map the machine has sections but no symbols.
  Machine bare(*image_);
  EXPECT_THROW(bare.symbol("GuestSum"), std::out_of_range);
}

TEST_F(MachineTest, ImageOtherThanIa32IsRefused) {
  auto bytes = image_->file();
  // The DOS header's word at 0x3C locates the PE signature; two of its bytes are enough while that
  // offset is below 64 KiB. The machine type follows the 4-byte signature, hence the + 4 below.
  const uint32_t lfanew = bytes[0x3C] | bytes[0x3D] << 8;
  bytes[lfanew + 4] = 0x64;  // 0x8664
  bytes[lfanew + 5] = 0x86;
  EXPECT_THROW(Machine(zelkformat::PeImage(bytes)), std::invalid_argument);
}

struct BadLayout {
  const char* name;
  std::function<void(Layout&)> change;
};

// MachineTest already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base. The suites below do the same.
class MachineLayout : public MachineTest, public ::testing::WithParamInterface<BadLayout> {};

TEST_P(MachineLayout, IsRefused) {
  // Starts from the defaults, with which m itself was built, so a refusal is due to the single
  // change.
  Layout l;
  GetParam().change(l);
  EXPECT_THROW(Machine(*image_, std::nullopt, l), std::invalid_argument);
}

// The PeiServices pointer occupies the 4 bytes below idtBase, so IdtSlotInTheStack puts it at
// stackBase + 0xFC and IdtSlotInTheImage at imageBase + 0xFFC. The guard page is the one just
// below stackBase. ScratchPast4GiB ends at 0xFFF00000 + 0x200000 = 0x100100000, 1 MiB too far.
INSTANTIATE_TEST_SUITE_P(
    Layouts, MachineLayout,
    ::testing::Values(BadLayout{"UnalignedImage", [](Layout& l) { l.imageBase += 0x10; }},
                      BadLayout{"UnalignedStackSize", [](Layout& l) { l.stackSize = 0x10010; }},
                      BadLayout{"ScratchOverStack", [](Layout& l) { l.scratchBase = l.stackBase; }},
                      BadLayout{"ImageOnGuardPage", [](Layout& l) { l.imageBase = l.stackBase - 0x1000; }},
                      BadLayout{"ServicesOnPage0", [](Layout& l) { l.servicesBase = 0; }},
                      BadLayout{"IdtSlotInTheStack", [](Layout& l) { l.idtBase = l.stackBase + 0x100; }},
                      BadLayout{"IdtSlotInTheImage", [](Layout& l) { l.idtBase = l.imageBase + 0x1000; }},
                      BadLayout{"ScratchPast4GiB", [](Layout& l) { l.scratchBase = 0xFFF00000; l.scratchSize = 0x200000; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MachineTest, OtherLayoutIsHonoured) {
  Layout l;
  l.imageBase = 0xFFF00000;
  l.servicesBase = 0x00050000;
  // Not page aligned, which is allowed here: the slot below it is at 0x000607FC, read back
  // directly further down.
  l.idtBase = 0x00060800;
  Machine other(*image_, *map_, l);
  EXPECT_EQ(other.symbol("GuestSum"), 0xFFF00000 + map_->rva("GuestSum").value());
  // Relocation has to follow the new base as well, not just the symbol lookup.
  EXPECT_EQ(other.read32(other.symbol("GuestPointers")), other.symbol("GuestRdataWord"));
  auto r = other.callSymbol("GuestIdtBase", {});
  EXPECT_EQ(r.value32(), 0x00060800u);
  r = other.callSymbol("GuestServicesFromIdt", {});
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.value32(), other.peiServices());
  EXPECT_EQ(other.read32(0x000607FC), other.peiServices());
  // The slot may also share the services page.
  l.idtBase = l.servicesBase + 0x1000;
  // The slot is now at 0x00051000 - 4 = 0x00050FFC, the last word of the page at servicesBase.
  Machine shared(*image_, *map_, l);
  EXPECT_EQ(shared.callSymbol("GuestServicesFromIdt", {}).value32(), shared.peiServices());
}

// ---- memory protection ------------------------------------------------------------

struct ReadOnlyTarget {
  const char* name;
  std::function<uint32_t(Machine&)> address;
};

class MachineWrite : public MachineTest, public ::testing::WithParamInterface<ReadOnlyTarget> {};

// GuestStore's store instruction sits at +8.
TEST_P(MachineWrite, IntoReadOnlyMemoryFailsTheRun) {
  // This call may map the target, so it has to come before the first read of that address.
  const uint32_t target = GetParam().address(m);
  const auto before = m.read32(target);
  const auto r = run("GuestStore", {Arg::u32(target), Arg::u32(0xDEADBEEF)});
  // The EIP in the message is that of the store itself, not of the instruction after it.
  expectFault(r, {"write to read-only memory at " + hex(target), "EIP " + hex(sym("GuestStore") + 8)});
  // The refused store must leave memory as it was.
  EXPECT_EQ(m.read32(target), before);
}

// The targets cover each kind of memory the module may read but not write. BlockAtPageEnd picks
// the last word of its 64 bytes. ServicesTable follows the cell at peiServices() to the table and
// skips the 24-byte header to reach the first service pointer, while PeiServicesCell is the cell
// itself.
INSTANTIATE_TEST_SUITE_P(
    Regions, MachineWrite,
    ::testing::Values(
        ReadOnlyTarget{"ImageRdata", [](Machine& m) { return m.symbol("GuestRdataWord"); }},
        ReadOnlyTarget{"ImageText", [](Machine& m) { return m.symbol("GuestSum"); }},
        ReadOnlyTarget{"ImageHeaders", [](Machine& m) { return m.imageBase() + 0x40; }},
        ReadOnlyTarget{"HobList", [](Machine& m) { return m.setHobList(pattern(64, 1)) + 8; }},
        ReadOnlyTarget{"Block", [](Machine& m) { return m.setBlock(pattern(64, 2), 0x00200010) + 4; }},
        ReadOnlyTarget{"BlockAtPageEnd",
                       [](Machine& m) { return m.setBlockEndingAtPage(pattern(64, 3)) + 60; }},
        ReadOnlyTarget{"ExtraRegion",
                       [](Machine& m) {
                         // The region is 32 bytes long, so the address returned, 0x10 into it,
                         // lies inside.
                         m.mapReadOnly(0x00600000, pattern(32, 4));
                         return 0x00600010u;
                       }},
        ReadOnlyTarget{"ServicesTable", [](Machine& m) { return m.read32(m.peiServices()) + 24; }},
        ReadOnlyTarget{"PeiServicesCell", [](Machine& m) { return m.peiServices(); }},
        ReadOnlyTarget{"IdtSlot", [](Machine& m) { return m.layout().idtBase - 4; }}),
    [](const auto& info) { return std::string(info.param.name); });

// Here the address comes from the module's own code rather than from an argument, and the fault
// also names the region as the image.
TEST_F(MachineTest, ModuleWriteIntoItsOwnRdataFails) {
  const auto r = run("GuestPokeRdata");
  expectFault(r, {"write to read-only memory at " + hex(sym("GuestRdataWord")), "image"});
  EXPECT_EQ(m.read32(sym("GuestRdataWord")), 0x5EED1234u);
}

// Counterpart of the refusals above: the same routine may store into scratch memory, which stands
// for memory the caller owns.
TEST_F(MachineTest, WritesToCallerMemorySucceed) {
  const uint32_t out = m.allocScratch(4, 0xEE);
  auto r = run("GuestStore", {Arg::u32(out), Arg::u32(0x01020304)});
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(m.read32(out), 0x01020304u);
}

struct Unmapped {
  const char* name;
  std::function<uint32_t(Machine&)> address;
  const char* where;
};

class MachineUnmapped : public MachineTest, public ::testing::WithParamInterface<Unmapped> {};

// GuestLoad's load instruction sits at +4.
TEST_P(MachineUnmapped, ReadFailsTheRun) {
  // A GuestLoad reads 4 bytes. The message must carry the exact target and the load's own EIP.
  const uint32_t target = GetParam().address(m);
  const auto r = run("GuestLoad", {Arg::u32(target)});
  expectFault(r, {"read of unmapped memory at " + hex(target), GetParam().where, "EIP " + hex(sym("GuestLoad") + 4)});
}

// Page0End is the last word of page 0. AfterImage rounds the image size up to a page, since the
// rest of the last page is mapped too: a size of 0x2345 gives 0x3000. Top reads the last 4 bytes
// below 4 GiB, so the access itself does not wrap.
INSTANTIATE_TEST_SUITE_P(
    Addresses, MachineUnmapped,
    ::testing::Values(
        Unmapped{"Null", [](Machine&) { return 0u; }, "page 0"},
        Unmapped{"Page0End", [](Machine&) { return 0xFFCu; }, "page 0"},
        Unmapped{"StackGuard", [](Machine& m) { return m.layout().stackBase - 4; }, "stack guard page"},
        Unmapped{"AfterScratch", [](Machine& m) { return m.layout().scratchBase + m.layout().scratchSize; },
                 "unmapped"},
        Unmapped{"AfterImage", [](Machine& m) { return m.imageBase() + ((m.imageSize() + 0xFFF) & ~0xFFFu); },
                 "unmapped"},
        Unmapped{"HobBaseWithoutList", [](Machine& m) { return m.layout().hobBase; }, "unmapped"},
        Unmapped{"Top", [](Machine&) { return 0xFFFFFFFCu; }, "unmapped"}),
    [](const auto& info) { return std::string(info.param.name); });

// The sizes lie on both sides of a page. 10000 bytes need three pages, 12288 bytes, so that block
// starts 2288 bytes into its first page. Each pass replaces the block of the pass before.
TEST_F(MachineTest, BlockEndingAtPageFaultsOneBytePastItsEnd) {
  for (size_t size : {size_t{1}, size_t{100}, size_t{4096}, size_t{4097}, size_t{10000}}) {
    SCOPED_TRACE(size);
    const auto bytes = pattern(size, static_cast<uint8_t>(size));
    const uint32_t at = m.setBlockEndingAtPage(bytes);
    const uint32_t end = at + static_cast<uint32_t>(size);
    // The block's end is a page boundary, which is what makes an overrun by a single byte fault.
    EXPECT_EQ(end % 0x1000, 0u);
    EXPECT_EQ(m.read(at, size), bytes);
    // The last byte is still readable, and one byte further must fault at exactly end.
    auto r = run("GuestLoad8", {Arg::u32(end - 1)});
    ASSERT_TRUE(r.returned()) << r.fault;
    EXPECT_EQ(r.value32(), bytes.back());
    r = run("GuestLoad8", {Arg::u32(end)});
    expectFault(r, {"read of unmapped memory at " + hex(end)});
    // Three bytes of this 4-byte read are mapped and the fourth is not. The address reported for
    // such a straddling read is left open here.
    r = run("GuestLoad", {Arg::u32(end - 3)});
    expectFault(r, {"read of unmapped memory"});
  }
}

TEST_F(MachineTest, BlockAnywhereUpToTheTopOfTheAddressSpace) {
  struct Case {
    uint32_t address;
    size_t size;
  };
  // The third case fills the last page below 4 GiB and the fourth its last 16 bytes. The fifth
  // crosses a page boundary, with 2 bytes in one page and 14 in the next.
  for (const auto c : {Case{0x00200000, 16}, Case{0x00234567, 0x2345}, Case{0xFFFFF000, 0x1000},
                       Case{0xFFFFFFF0, 16}, Case{0xFFFFEFFE, 0x10}}) {
    SCOPED_TRACE(hex(c.address));
    const auto bytes = pattern(c.size, 0x31);
    EXPECT_EQ(m.setBlock(bytes, c.address), c.address);
    // For a block that ends at 4 GiB the sum wraps to 0, and taking off 4 gives 0xFFFFFFFC, which
    // is the address wanted.
    const uint32_t last = c.address + static_cast<uint32_t>(c.size) - 4;
    const auto r = run("GuestLoad", {Arg::u32(last)});
    ASSERT_TRUE(r.returned()) << r.fault;
    uint32_t expected;
    // The last word need not be aligned within the host's buffer, so it is copied rather than read
    // through a cast pointer.
    std::memcpy(&expected, bytes.data() + c.size - 4, 4);
    EXPECT_EQ(r.value32(), expected);
    EXPECT_EQ(m.read8(c.address & ~0xFFFu), c.address % 0x1000 == 0 ? bytes[0] : 0);  // zero around the block
  }
}

TEST_F(MachineTest, BlockReplacementUnmapsTheOldOne) {
  m.setBlock(pattern(16, 1), 0x00250000);
  // Shows that the old block was readable, so the fault further down is due to the replacement.
  ASSERT_TRUE(run("GuestLoad", {Arg::u32(0x00250000)}).returned());
  m.setBlock(pattern(16, 2), 0x00270000);
  expectFault(run("GuestLoad", {Arg::u32(0x00250000)}), {"read of unmapped memory at 0x00250000"});
  const auto r = run("GuestLoad8", {Arg::u32(0x00270000)});
  // The pattern's first byte is its seed, 2, which tells the new block from the old one.
  EXPECT_EQ(r.value32(), 2u);
}

TEST_F(MachineTest, BlockPlacementIsChecked) {
  const auto bytes = pattern(16, 1);
  // 0xFFFFFFF8 + 16 would end 8 bytes past 4 GiB.
  EXPECT_THROW(m.setBlock(bytes, 0xFFFFFFF8), std::invalid_argument);  // passes 4 GiB
  EXPECT_THROW(m.setBlock(bytes, 0x00000100), std::invalid_argument);  // page 0
  EXPECT_THROW(m.setBlock(bytes, m.imageBase() + 0x10), std::invalid_argument);
  EXPECT_THROW(m.setBlock(bytes, m.layout().stackBase - 0x10), std::invalid_argument);  // guard page
  m.setBlockEndingAtPage(bytes);
  // 16 bytes fit in one page, so this is the page right behind the block. Mapping something there
  // would let an overrun of the block go unnoticed, and the machine refuses it.
  const uint32_t after = m.layout().blockBase + 0x1000;
  EXPECT_THROW(m.mapReadOnly(after, bytes), std::invalid_argument);
}

TEST_F(MachineTest, FetchOutsideCodeFailsTheRun) {
  // 0x90 is NOP, so the bytes are valid code and the failure can come only from the page's
  // protection.
  const uint32_t data = m.allocScratch(16, 0x90);
  expectFault(run("GuestJump", {Arg::u32(data)}), {"instruction fetch from non-executable memory at " + hex(data)});
  m.setHobList(std::vector<uint8_t>(16, 0x90));
  expectFault(run("GuestJump", {Arg::u32(m.layout().hobBase)}), {"non-executable", "HOB list"});
  expectFault(run("GuestJump", {Arg::u32(0x10)}), {"instruction fetch from unmapped memory at 0x00000010"});
}

// A bad address used by the host code is a mistake in the test and throws, whereas a guest's bad
// access ends up in the CallResult.
TEST_F(MachineTest, HostAccessToUnmappedMemoryThrows) {
  EXPECT_THROW(m.read32(0), std::out_of_range);
  EXPECT_THROW(m.write32(0x00007000, 1), std::out_of_range);
  // Starts 2 bytes before the end of scratch memory, so half of the 4 bytes are out of range.
  EXPECT_THROW(m.read(m.layout().scratchBase + m.layout().scratchSize - 2, 4), std::out_of_range);
  m.write32(m.layout().scratchBase, 0x11223344);
  // The upper half of the 64-bit value is the next scratch word and is masked off.
  EXPECT_EQ(m.read64(m.layout().scratchBase) & 0xFFFFFFFF, 0x11223344u);
}

TEST_F(MachineTest, ScratchIsABumpAllocator) {
  const uint32_t a = m.allocScratch(5, 0xAB);
  const uint32_t b = m.allocScratch(3);
  EXPECT_EQ(a, m.layout().scratchBase);
  // 5 bytes took up 16: allocations start on 16-byte steps.
  EXPECT_EQ(b, a + 16);
  EXPECT_EQ(m.read(a, 5), std::vector<uint8_t>(5, 0xAB));
  EXPECT_EQ(m.read(b, 3), std::vector<uint8_t>(3, 0));
  // The whole size no longer fits once something has been allocated. After resetScratch it does,
  // again from the base.
  EXPECT_THROW(m.allocScratch(m.layout().scratchSize), std::length_error);
  m.resetScratch();
  EXPECT_EQ(m.allocScratch(m.layout().scratchSize, 1), m.layout().scratchBase);
}

TEST_F(MachineTest, WriteIntoCodeTakesEffect) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(run("GuestSum", {Arg::u32(4)}).value32(), 10u);  // translated and cached
  // GuestSum's first instruction becomes `rdtsc; ret` (a new site) padded with nops.
  m.setTsc(0x4242, 1);
  // The host may write where the guest may not. The bytes are rdtsc, ret and nop, and the code
  // already translated from the old bytes must not be used again.
  m.write(sym("GuestSum"), std::vector<uint8_t>{0x0F, 0x31, 0xC3, 0x90});
  const auto r = run("GuestSum", {Arg::u32(4)});
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.value32(), 0x4242u);
  // rdtsc and ret; the nop is not reached.
  EXPECT_EQ(r.instructions, 2u);
  // The same bytes written back restore the routine.
  const auto original = image_->loadedAt(m.imageBase());
  // loadedAt gives the image as relocated to this base, so its bytes are the ones in guest memory
  // before the change.
  m.write(sym("GuestSum"), std::span<const uint8_t>(original.data() + (sym("GuestSum") - m.imageBase()), 4));
  EXPECT_EQ(run("GuestSum", {Arg::u32(4)}).value32(), 10u);
  // One step past 0x4242: the patched routine read the counter once, and the restored one did not
  // touch it.
  EXPECT_EQ(m.tsc(), 0x4243u);
}

// ---- calls --------------------------------------------------------------------------

TEST_F(MachineTest, InstructionCountIsExact) {
  for (uint32_t n : {1u, 2u, 10u, 1000u, 100000u}) {
    SCOPED_TRACE(n);
    const auto r = run("GuestSum", {Arg::u32(n)});
    ASSERT_TRUE(r.returned()) << r.fault;
    // Computed in 64 bits before it is cut to 32. For n = 100000 the sum is 5000050000, which
    // leaves 705082704 in EAX.
    EXPECT_EQ(r.value32(), static_cast<uint32_t>(uint64_t{n} * (n + 1) / 2));
    // Three instructions per pass and three outside the loop, so n = 10 gives 33.
    EXPECT_EQ(r.instructions, 3u + 3u * n);
  }
}

// GuestSpin does not end by itself, so the count equals the budget each time; a budget of 0 runs
// nothing.
TEST_F(MachineTest, InstructionBudgetStopsExactly) {
  for (uint64_t budget : {0ull, 1ull, 2ull, 1000ull}) {
    SCOPED_TRACE(budget);
    const auto r = run("GuestSpin", {}, Budget{budget});
    EXPECT_EQ(r.outcome, Outcome::InstructionBudget);
    EXPECT_EQ(r.instructions, budget);
  }
  // GuestSum(1000) needs 3 + 3 * 1000 = 3003 instructions. A budget of exactly that many lets it
  // return, and one less stops it short of its last instruction.
  EXPECT_TRUE(run("GuestSum", {Arg::u32(1000)}, Budget{3003}).returned());
  const auto r = run("GuestSum", {Arg::u32(1000)}, Budget{3002});
  EXPECT_EQ(r.outcome, Outcome::InstructionBudget);
  EXPECT_EQ(r.instructions, 3002u);
}

// A halted processor would not go on, so the run ends at once with the budget outcome although the
// budget isn't used up. HLT is counted as the second instruction, and the fault text says where it
// stands.
TEST_F(MachineTest, HaltNeverReturns) {
  const auto r = run("GuestHalt");
  EXPECT_EQ(r.outcome, Outcome::InstructionBudget);
  EXPECT_NE(r.fault.find("HLT at " + hex(sym("GuestHalt") + 1)), std::string::npos) << r.fault;
  EXPECT_EQ(r.instructions, 2u);
  // The halt must not carry over into the next run.
  const auto next = run("GuestSum", {Arg::u32(3)});
  ASSERT_TRUE(next.returned()) << next.fault;
  EXPECT_EQ(next.value32(), 6u);
}

TEST_F(MachineTest, UnbalancedStackIsReported) {
  // The routine returns with its argument already removed, while the default expects the caller to
  // do that.
  auto r = run("GuestPopsArgument", {Arg::u32(7)});
  EXPECT_EQ(r.outcome, Outcome::StackUnbalanced);
  EXPECT_NE(r.fault.find("ESP"), std::string::npos);
  r = run("GuestLeavesWord");
  EXPECT_EQ(r.outcome, Outcome::StackUnbalanced);
  // A callee that removes its own arguments is balanced when the caller says so.
  Budget pops;
  // calleePops is the number of argument bytes the routine takes off the stack itself, here one
  // 4-byte slot.
  pops.calleePops = 4;
  EXPECT_TRUE(run("GuestPopsArgument", {Arg::u32(7)}, pops).returned());
  // GuestAdd leaves its arguments in place, so with calleePops at 4 its ESP is the wrong one.
  EXPECT_EQ(run("GuestAdd", {Arg::u32(1), Arg::u32(2)}, pops).outcome, Outcome::StackUnbalanced);
  // The same routine shapes with the stack left right return normally.
  EXPECT_TRUE(run("GuestAdd", {Arg::u32(1), Arg::u32(2)}).returned());
}

TEST_F(MachineTest, ArgumentsArePushedRightToLeft) {
  const auto r = m.call(sym("GuestAdd"), {Arg::u32(0x10000000), Arg::u32(0x00000203)});
  ASSERT_TRUE(r.returned());
  EXPECT_EQ(r.value32(), 0x10000203u);
  const uint32_t out = m.allocScratch(4);
  // Arg::u8 fills the low byte and takes the upper three from its second argument, as a caller
  // that pushes a byte may leave anything there. GuestStore takes the address first and the value
  // second, so arguments pushed in the wrong order would not reach out.
  const std::vector<Arg> args = {Arg::u32(out), Arg::u8(0x7F, 0xABCDEF00)};
  ASSERT_TRUE(m.call(sym("GuestStore"), std::span<const Arg>(args)).returned());
  EXPECT_EQ(m.read32(out), 0xABCDEF7Fu);  // the whole slot, garbage bytes included
}

TEST_F(MachineTest, RegistersStartPoisoned) {
  const uint32_t out = m.allocScratch(24, 0xEE);
  // Leave other values in EAX and EDX first.
  m.setMsr(0x10, 0xFFFFFFFFFFFFFFFFull);
  ASSERT_TRUE(run("GuestRdmsr", {Arg::u32(0x10)}).returned());
  ASSERT_TRUE(run("GuestRegisters", {Arg::u32(out)}).returned());
  // The words are EBX, ECX, EDX, ESI, EDI and EBP, in that order; EAX is not among them.
  EXPECT_EQ(m.read(out, 24), bytesOf({0xA5A50EBB, 0xA5A50ECC, 0xA5A50EDD, 0xA5A5E551, 0xA5A5ED11, 0xA5A5EB99}));
  const auto r = run("GuestFlags");
  // Bit 1 of EFLAGS reads as 1 on x86, so 0x2 means that the other flags, the direction flag among
  // them, start clear.
  EXPECT_EQ(r.value32(), 0x2u);
  EXPECT_EQ(m.reg(Register::Cx), 0xA5A50ECCu);  // untouched by the routine
}

// ---- the calling convention ---------------------------------------------------------

struct BrokenConvention {
  const char* routine;
  std::vector<std::string> needles;
  friend void PrintTo(const BrokenConvention& c, std::ostream* os) { *os << '"' << c.routine << '"'; }
};

class MachineConvention : public MachineTest, public ::testing::WithParamInterface<BrokenConvention> {};

// The needles are a vector here, which expectFault's initializer_list can't take, so its checks
// are repeated.
TEST_P(MachineConvention, BrokenOnReturnFailsTheRun) {
  const auto r = run(GetParam().routine);
  std::vector<std::string> needles = GetParam().needles;
  // The registers are compared once the routine has returned, so the fault's EIP is the return
  // address in the services page and not an address in the routine.
  needles.push_back("EIP " + hex(m.layout().servicesBase + 0x280));  // at the return address
  EXPECT_EQ(r.outcome, Outcome::Fault) << r.fault;
  for (const auto& p : needles) EXPECT_NE(r.fault.find(p), std::string::npos) << "'" << p << "' not in: " << r.fault;
}

// The expected values are what the routines leave behind: EDI is its poison 0xa5a5ed11 plus 1, and
// ESI has lost its lower half. EBP's new value is left open. The last case requires one fault to
// name both registers.
INSTANTIATE_TEST_SUITE_P(
    Registers, MachineConvention,
    ::testing::Values(
        BrokenConvention{"GuestClobbersEbx", {"EBX 0x00000001 on return, the caller's was 0xa5a50ebb"}},
        BrokenConvention{"GuestClobbersEsi", {"ESI 0xa5a50000 on return, the caller's was 0xa5a5e551"}},
        BrokenConvention{"GuestClobbersEdi", {"EDI 0xa5a5ed12 on return"}},
        BrokenConvention{"GuestClobbersEbp", {"EBP 0x", "the caller's was 0xa5a5eb99"}},
        BrokenConvention{"GuestLeavesDirectionSet", {"direction flag set on return"}},
        BrokenConvention{"GuestClobbersEbxAndEdi", {"EBX 0x00000000 on return", "EDI 0x00000000 on return"}}),
    [](const auto& info) { return std::string(info.param.routine); });

// EBX, ESI, EDI and EBP may be used if they are restored before the return. ECX and EDX belong to
// the callee, so their new values, 5 and 6, are accepted.
TEST_F(MachineTest, CalleeSavedRegistersGivenBackPass) {
  const auto r = run("GuestUsesAllRegisters");
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.value32(), 3u);
  EXPECT_EQ(m.reg(Register::Cx), 5u);
  EXPECT_EQ(m.reg(Register::Dx), 6u);
}

// The address a module calls for `service`, or Print's when nullopt.
uint32_t stubOf(Machine& m, std::optional<PeiService> service) {
  // Print is the first word of the PPI's interface. The PPI has to be installed first, because
  // findPpi gives no entry to follow otherwise.
  if (!service) return m.read32(m.findPpi(kDebugPrintPpiGuid)->ppi);
  // The first read fetches the table's address from the cell. Service pointers follow the 24-byte
  // header, so LocatePpi, the third, is at 24 + 2 * 4 = 32.
  return m.read32(m.read32(m.peiServices()) + 24 + 4 * static_cast<unsigned>(*service));
}

struct OutCall {
  const char* name;
  std::optional<PeiService> service;  // nullopt: Print
  const char* callee;                 // as the fault names it
};

class MachineOutCall : public MachineTest, public ::testing::WithParamInterface<OutCall> {
 protected:
  // GuestCallFive and its variants calling the callee with arguments it
  // accepts: GetHobList(PeiServices, &out), LocatePpi(PeiServices, &guid, 0,
  // NULL, &out) or Print(filter, "ok", NULL).
  CallResult callThrough(const char* routine) {
    // Both have to be in place before the call: stubOf finds Print through the PPI, LocatePpi
    // searches for that same PPI, and GetHobList succeeds only when there is a list.
    m.setDebugPrint(true);
    m.setHobList(pattern(16, 1));
    const uint32_t out = m.allocScratch(4);
    // Five words are passed whichever callee is used, and the ones it does not take stay 0. The
    // default fits GetHobList.
    std::array<uint32_t, 5> a = {ps(), out, 0, 0, 0};
    if (!GetParam().service) {
      const uint32_t text = m.allocScratch(3);
      m.write(text, std::vector<uint8_t>{'o', 'k', 0});
      // The filter is 64 bits wide and fills two slots, low half first, so the text comes third
      // and the null argument list fourth.
      a = {0x40, 0, text, 0, 0};
    } else if (*GetParam().service == PeiService::LocatePpi) {
      a = {ps(), guid(kDebugPrintPpiGuid), 0, 0, out};
    }
    return run(routine, {Arg::u32(stubOf(m, GetParam().service)), Arg::u32(a[0]), Arg::u32(a[1]), Arg::u32(a[2]),
                         Arg::u32(a[3]), Arg::u32(a[4])});
  }
  // Print is not a service and has no call count; each of its calls shows up as a trace.
  size_t callsSeen() const {
    return GetParam().service ? m.serviceCalls(*GetParam().service) : m.traces().size();
  }
};

// The flag is checked on entry to the callee, before the call is counted or carried out.
TEST_P(MachineOutCall, WithTheDirectionFlagSetFailsTheRun) {
  const auto r = callThrough("GuestCallWithDirectionSet");
  expectFault(r, {std::string("direction flag set at the call of ") + GetParam().callee});
  EXPECT_EQ(callsSeen(), 0u);
}

// The callee keeps EBX, ESI, EDI and EBP: the guest routine around the call
// leaves them alone, so its return passes only when the callee gave them back.
TEST_P(MachineOutCall, ReturnsWithScratchRegistersPoisoned) {
  auto r = callThrough("GuestCallKeepingScratch");
  ASSERT_TRUE(r.returned()) << r.fault;
  // The guest routine returns the ECX it finds after the call, which must be poison: a module may
  // not count on ECX or EDX to outlive a call.
  EXPECT_EQ(r.value32(), kPoison.ecx);
  EXPECT_EQ(m.reg(Register::Dx), kPoison.edx);
  EXPECT_EQ(callsSeen(), 1u);
  // EAX: the status of a service, poison after Print, which returns nothing.
  r = callThrough("GuestCallFive");
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.value32(), GetParam().service ? status::Success : kPoison.eax);
  EXPECT_EQ(m.reg(Register::Dx), kPoison.edx);
  // Counts add up over both runs, as the logs are not cleared in between.
  EXPECT_EQ(callsSeen(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Callees, MachineOutCall,
                         ::testing::Values(OutCall{"GetHobList", PeiService::GetHobList, "PEI service GetHobList"},
                                           OutCall{"LocatePpi", PeiService::LocatePpi, "PEI service LocatePpi"},
                                           OutCall{"Print", std::nullopt, "the debug-print PPI's Print"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The high half, 0x01234567, comes back in EDX and the low half in EAX.
TEST_F(MachineTest, ReturnsEdxEax) {
  m.setMsr(0x10, 0x0123456789ABCDEFull);
  const auto r = run("GuestRdmsr", {Arg::u32(0x10)});
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.value, 0x0123456789ABCDEFull);
}

// The small depth at the end follows a deep one and shows that the measure starts over with each
// run; 40000 spans several pages.
TEST_F(MachineTest, StackDepthIsTheLowestByteWritten) {
  for (uint32_t depth : {1u, 4u, 100u, 4096u, 40000u, 8u}) {
    SCOPED_TRACE(depth);
    const auto r = run("GuestTouchStack", {Arg::u32(depth)});
    ASSERT_TRUE(r.returned()) << r.fault;
    EXPECT_EQ(r.stackDepth, depth);
  }
  const auto r = run("GuestSum", {Arg::u32(5)});
  // GuestSum has an argument and a return address on the stack and still counts as 0, so the depth
  // begins below them.
  EXPECT_EQ(r.stackDepth, 0u);
}

// The argument and the return address already use part of the stack, so a depth of the full stack
// size reaches below stackBase.
TEST_F(MachineTest, StackOverflowHitsTheGuardPage) {
  const auto r = run("GuestTouchStack", {Arg::u32(m.layout().stackSize)});
  expectFault(r, {"write to unmapped memory", "stack guard page"});
}

TEST_F(MachineTest, EntryInstallsTheGuestPpis) {
  const auto r = m.callEntry();
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.value32(), status::Success);
  EXPECT_EQ(m.serviceCalls(PeiService::InstallPpi), 1u);
  ASSERT_EQ(m.ppis().size(), 2u);
  const auto& a = m.ppis()[0];
  EXPECT_EQ(a.descriptor, sym("GuestPpiList"));
  EXPECT_EQ(a.flags, kPpiFlagPpi);
  EXPECT_EQ(a.guid, sym("GuestGuidA"));
  EXPECT_EQ(a.guidBytes, kGuidA);
  EXPECT_EQ(a.ppi, sym("GuestTableA"));
  const auto& b = m.ppis()[1];
  // The list is one array, so the second descriptor lies 12 bytes after the first.
  EXPECT_EQ(b.descriptor, sym("GuestPpiList") + 12);
  EXPECT_EQ(b.flags, kPpiFlagPpi | kPpiFlagTerminateList);
  EXPECT_EQ(b.guidBytes, kGuidB);
  EXPECT_EQ(b.ppi, sym("GuestTableB"));
  ASSERT_TRUE(m.findPpi(kGuidB));
  EXPECT_EQ(m.findPpi(kGuidB)->ppi, sym("GuestTableB"));
  // The second argument picks an instance; B was installed once, so there is instance 0 but no
  // instance 1.
  EXPECT_FALSE(m.findPpi(kGuidB, 1));
  EXPECT_FALSE(m.findPpi(kGuidC));
}

TEST_F(MachineTest, EntryGetsFileHandleAndPeiServices) {
  // The second argument replaces the PeiServices pointer. The entry reads through it, so a null
  // one faults at address 0 before anything is installed.
  const auto r = m.callEntry(0x1234, 0x00000000);
  expectFault(r, {"read of unmapped memory at 0x00000000"});
  EXPECT_TRUE(m.ppis().empty());
}

TEST_F(MachineTest, CallMemberUsesTheInstalledTable) {
  // The table is found through the installed PPIs, so nothing can be called before the entry has
  // run.
  EXPECT_THROW(m.callMember(kGuidA, 0, {}), std::out_of_range);
  ASSERT_TRUE(m.callEntry().returned());
  // Member 0 adds its two arguments, and member 1 is the walk that hostWalk recomputes on the
  // host.
  auto r = m.callMember(kGuidA, 0, {Arg::u32(40), Arg::u32(2)});
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.value32(), 42u);
  for (uint32_t n : {0u, 1u, 256u}) {
    r = m.callMember(kGuidA, 1, {Arg::u32(n)});
    ASSERT_TRUE(r.returned()) << r.fault;
    EXPECT_EQ(r.value32(), hostWalk(n)) << n;
  }
  EXPECT_THROW(m.callMember(kGuidC, 0, {}), std::out_of_range);
}

// ---- PEI Services through IDTR ----------------------------------------------------

TEST_F(MachineTest, PeiServicesSitBelowTheIdt) {
  auto r = run("GuestIdtBase");
  EXPECT_EQ(r.value32(), m.layout().idtBase);
  r = run("GuestServicesFromIdt");
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.value32(), ps());
  const uint32_t table = m.read32(ps());
  EXPECT_EQ(m.read64(table), 0x5652455320494550ull);  // "PEI SERV"
  const uint32_t headerSize = m.read32(table + 12);
  // The header size field covers the service pointers too, which is also the length that the
  // checksum runs over.
  EXPECT_EQ(headerSize, 24u + 4u * static_cast<unsigned>(PeiService::Count));
  // CRC32 of the table with its CRC field zero.
  auto bytes = m.read(table, headerSize);
  // The CRC32 field follows 8 bytes of signature, 4 of revision and 4 of size, hence offset 16. It
  // counts as zero because it can't cover its own value.
  std::memset(bytes.data() + 16, 0, 4);
  uint32_t c = 0xFFFFFFFF;
  for (uint8_t b : bytes) {
    c ^= b;
    // Bit by bit CRC32. 0u - (c & 1u) is all ones when the low bit is set and 0 otherwise, so the
    // polynomial is applied only for a set bit. The final inversion is in the comparison below.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  EXPECT_EQ(m.read32(table + 16), ~c);
  std::vector<uint32_t> stubs;
  for (unsigned i = 0; i < static_cast<unsigned>(PeiService::Count); ++i) {
    const uint32_t stub = m.read32(table + 24 + 4 * i);
    // 0xC3 is RET, so a stub goes straight back to its caller. The stubs have to differ, since the
    // address is what tells one service from another.
    EXPECT_EQ(m.read8(stub), 0xC3) << i;
    EXPECT_EQ(std::count(stubs.begin(), stubs.end(), stub), 0) << i;
    stubs.push_back(stub);
  }
}

struct InstallCase {
  const char* name;
  std::vector<uint32_t> flags;
  uint32_t status;
};

class MachineInstall : public MachineTest, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(MachineInstall, WalksToTheTerminatorOrInstallsNothing) {
  const auto& flags = GetParam().flags;
  std::vector<std::array<uint32_t, 3>> list;
  std::vector<uint32_t> guids;
  for (size_t i = 0; i < flags.size(); ++i) {
    GuidBytes g = kGuidC;
    // Gives each descriptor a GUID of its own, so that a mix-up between entries is noticed.
    g[0] = static_cast<uint8_t>(i);
    guids.push_back(guid(g));
    list.push_back({flags[i], guids.back(), 0x00A00000u + static_cast<uint32_t>(i)});
  }
  const uint32_t at = descriptors(list);
  const auto r = run("GuestInstall", {Arg::u32(ps()), Arg::u32(at)});
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.value32(), GetParam().status);
  // A rejected list leaves nothing behind, not even the valid descriptors ahead of the bad one.
  if (GetParam().status != status::Success) {
    EXPECT_TRUE(m.ppis().empty());
    return;
  }
  ASSERT_EQ(m.ppis().size(), flags.size());
  for (size_t i = 0; i < flags.size(); ++i) {
    const auto& p = m.ppis()[i];
    EXPECT_EQ(p.descriptor, at + 12 * i);
    EXPECT_EQ(p.flags, flags[i]);
    EXPECT_EQ(p.guid, guids[i]);
    EXPECT_EQ(p.guidBytes[0], i);
    EXPECT_EQ(p.ppi, 0x00A00000u + i);
  }
}

// Each descriptor needs bit 0x10, and 0x80000000 marks the last one. 0x30 passes because extra
// bits are allowed beside 0x10, while 0x80000020 ends the list but lacks it. The terminator is
// checked like the others.
INSTANTIATE_TEST_SUITE_P(
    Lists, MachineInstall,
    ::testing::Values(InstallCase{"One", {0x80000010}, status::Success},
                      InstallCase{"Three", {0x10, 0x30, 0x80000010}, status::Success},
                      InstallCase{"NotifyOnly", {0x80000020}, status::InvalidParameter},
                      InstallCase{"MissingPpiBitInTheMiddle", {0x10, 0x00, 0x80000010}, status::InvalidParameter},
                      InstallCase{"MissingPpiBitOnTheTerminator", {0x10, 0x80000000}, status::InvalidParameter}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MachineTest, InstallPpiOfANullListIsInvalid) {
  const auto r = run("GuestInstall", {Arg::u32(ps()), Arg::u32(0)});
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.value32(), status::InvalidParameter);
}

TEST_F(MachineTest, InstallPpiWithoutTerminatorFailsTheRun) {
  const uint32_t g = guid(kGuidC);
  // 300 valid entries without a terminator are enough to reach the walk's limit. That fails the
  // run instead of returning a status, and nothing gets installed.
  std::vector<std::array<uint32_t, 3>> list(300, {kPpiFlagPpi, g, 0x1000});
  const auto r = run("GuestInstall", {Arg::u32(ps()), Arg::u32(descriptors(list))});
  expectFault(r, {"TERMINATE_LIST"});
  EXPECT_TRUE(m.ppis().empty());
}

// First the descriptor itself can't be read, then a readable descriptor points to a GUID that
// can't. The fault names which of the two it was.
TEST_F(MachineTest, InstallPpiReadingUnmappedMemoryFailsTheRun) {
  expectFault(run("GuestInstall", {Arg::u32(ps()), Arg::u32(0x00007000)}), {"InstallPpi", "0x00007000"});
  const uint32_t at = descriptors({{0x80000010, 0x00007100, 0}});
  expectFault(run("GuestInstall", {Arg::u32(ps()), Arg::u32(at)}), {"InstallPpi GUID", "0x00007100"});
  EXPECT_TRUE(m.ppis().empty());
}

TEST_F(MachineTest, LocatePpiFindsTheInstanceByGuidBytes) {
  ASSERT_TRUE(m.callEntry().returned());
  // A second PPI under the GUID that the entry already used, which makes it instance 1.
  const uint32_t second = descriptors({{0x80000010, guid(kGuidA), 0x00ABC000}});
  ASSERT_EQ(run("GuestInstall", {Arg::u32(ps()), Arg::u32(second)}).value32(), status::Success);
  const uint32_t query = guid(kGuidA);  // same bytes, another address
  struct Case {
    uint32_t instance;
    uint32_t status, descriptor, ppi;
  };
  // With two PPIs installed, instances 0 and 1 are found in order of installation. 2 is just past
  // the end, and 0xFFFFFFFF would expose an index that wraps. When nothing is found, both output
  // words keep their 0xEE fill.
  for (const auto c : {Case{0, status::Success, sym("GuestPpiList"), sym("GuestTableA")},
                       Case{1, status::Success, second, 0x00ABC000}, Case{2, status::NotFound, 0xEEEEEEEE, 0xEEEEEEEE},
                       Case{0xFFFFFFFF, status::NotFound, 0xEEEEEEEE, 0xEEEEEEEE}}) {
    SCOPED_TRACE(c.instance);
    const uint32_t out = m.allocScratch(8, 0xEE);
    const auto r = run("GuestLocate", {Arg::u32(ps()), Arg::u32(query), Arg::u32(c.instance), Arg::u32(out),
                                       Arg::u32(out + 4)});
    ASSERT_TRUE(r.returned()) << r.fault;
    EXPECT_EQ(r.value32(), c.status);
    EXPECT_EQ(m.read32(out), c.descriptor);
    EXPECT_EQ(m.read32(out + 4), c.ppi);
  }
  // One call for each case; neither the entry nor the extra installation uses LocatePpi.
  EXPECT_EQ(m.serviceCalls(PeiService::LocatePpi), 4u);
}

TEST_F(MachineTest, LocatePpiDescriptorMayBeNull) {
  ASSERT_TRUE(m.callEntry().returned());
  const uint32_t out = m.allocScratch(4, 0xEE);
  // The fourth argument is the optional descriptor output, passed as null, and the interface
  // pointer must still be written.
  const auto r = run("GuestLocate", {Arg::u32(ps()), Arg::u32(guid(kGuidB)), Arg::u32(0), Arg::u32(0), Arg::u32(out)});
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.value32(), status::Success);
  EXPECT_EQ(m.read32(out), sym("GuestTableB"));
}

TEST_F(MachineTest, LocatePpiWritingIntoReadOnlyMemoryFailsTheRun) {
  ASSERT_TRUE(m.callEntry().returned());
  const uint32_t g = guid(kGuidB);
  // The service writes on the module's behalf, so the module's protection applies to the output
  // pointer as well.
  auto r = run("GuestLocate", {Arg::u32(ps()), Arg::u32(g), Arg::u32(0), Arg::u32(0), Arg::u32(sym("GuestRdataWord"))});
  expectFault(r, {"LocatePpi *Ppi", hex(sym("GuestRdataWord")), "not writable"});
  // Unlike the descriptor output, the interface output may not be null.
  r = run("GuestLocate", {Arg::u32(ps()), Arg::u32(g), Arg::u32(0), Arg::u32(0), Arg::u32(0)});
  expectFault(r, {"LocatePpi *Ppi", "0x00000000"});
  EXPECT_EQ(m.read32(sym("GuestRdataWord")), 0x5EED1234u);
}

TEST_F(MachineTest, GetHobListHandsOutTheList) {
  const uint32_t out = m.allocScratch(4, 0xEE);
  // Without a list the service reports NotAvailableYet and leaves the output word alone.
  auto r = run("GuestHobList", {Arg::u32(ps()), Arg::u32(out)});
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.value32(), status::NotAvailableYet);
  EXPECT_EQ(m.read32(out), 0xEEEEEEEEu);

  // 5000 bytes take two pages, and the last byte is read from the second.
  const auto first = pattern(5000, 9);
  EXPECT_EQ(m.setHobList(first), m.layout().hobBase);
  r = run("GuestHobList", {Arg::u32(ps()), Arg::u32(out)});
  EXPECT_EQ(r.value32(), status::Success);
  EXPECT_EQ(m.read32(out), m.layout().hobBase);
  EXPECT_EQ(run("GuestLoad8", {Arg::u32(m.layout().hobBase + 4999)}).value32(), first[4999]);

  const auto second = pattern(16, 0x40);
  m.setHobList(second);
  EXPECT_EQ(m.read(m.layout().hobBase, 16), second);
  // Offset 4999 was on the first list's second page. The new list fits in one page, so the old
  // second page has to be gone.
  expectFault(run("GuestLoad8", {Arg::u32(m.layout().hobBase + 4999)}), {"read of unmapped memory"});
  EXPECT_EQ(m.serviceCalls(PeiService::GetHobList), 2u);
}

// A list placed at any address, up to the last bytes below 4 GiB, is handed
// out there; the old one is unmapped.
TEST_F(MachineTest, GetHobListHandsOutAListAtAnyAddress) {
  const uint32_t out = m.allocScratch(4, 0xEE);
  for (const uint32_t at : {0x00100FFEu, 0xFFFFFFFDu, 0x00123456u}) {
    SCOPED_TRACE(hex(at));
    const auto bytes = pattern(3, 0x21);
    EXPECT_EQ(m.setHobList(bytes, at), at);
    const auto r = run("GuestHobList", {Arg::u32(ps()), Arg::u32(out)});
    ASSERT_TRUE(r.returned()) << r.fault;
    EXPECT_EQ(r.value32(), status::Success);
    EXPECT_EQ(m.read32(out), at);
    EXPECT_EQ(run("GuestLoad8", {Arg::u32(at + 2)}).value32(), bytes[2]);
    EXPECT_EQ(m.read8(at & ~0xFFFu), at % 0x1000 == 0 ? bytes[0] : 0);  // zero around the list
  }
  expectFault(run("GuestLoad8", {Arg::u32(0x00100FFE)}), {"read of unmapped memory"});
  EXPECT_THROW(m.setHobList(pattern(4, 1), 0xFFFFFFFD), std::invalid_argument);  // passes 4 GiB
}

TEST_F(MachineTest, ServicesNotPlayedFailTheRunByName) {
  for (unsigned i = 0; i < static_cast<unsigned>(PeiService::Count); ++i) {
    const auto service = static_cast<PeiService>(i);
    // These three are carried out by the emulator. Calling another one fails the run, and the
    // message gives its name and its index in the table.
    if (service == PeiService::InstallPpi || service == PeiService::LocatePpi || service == PeiService::GetHobList) {
      continue;
    }
    SCOPED_TRACE(std::string(serviceName(service)));
    const auto r = run("GuestCallService", {Arg::u32(ps()), Arg::u32(i)});
    expectFault(r, {"PEI service " + std::string(serviceName(service)) + " (#" + std::to_string(i) + ")"});
    // The call is counted although it failed the run.
    EXPECT_EQ(m.serviceCalls(service), 1u);
  }
  EXPECT_EQ(serviceName(PeiService::GetBootMode), "GetBootMode");
  EXPECT_EQ(serviceName(PeiService::FreePages), "FreePages");
}

struct Override {
  const char* name;
  PeiService service;
  uint32_t status;
  bool withHob;
  uint32_t expected;
  bool outWritten;
  ServiceWork work = ServiceWork::UnlessFailing;
};

class MachineOverride : public MachineTest, public ::testing::WithParamInterface<Override> {};

TEST_P(MachineOverride, ChangesWhatTheServiceReturns) {
  const auto& c = GetParam();
  if (c.withHob) m.setHobList(pattern(8, 1));
  m.setServiceStatus(c.service, c.status, c.work);
  const uint32_t out = m.allocScratch(4, 0xEE);
  CallResult r;
  switch (c.service) {
    case PeiService::GetHobList:
      r = run("GuestHobList", {Arg::u32(ps()), Arg::u32(out)});
      break;
    case PeiService::LocatePpi:
      ASSERT_TRUE(m.callEntry().returned());
      r = run("GuestLocate", {Arg::u32(ps()), Arg::u32(guid(c.withHob ? kGuidA : kGuidC)), Arg::u32(0), Arg::u32(0),
                              Arg::u32(out)});
      break;
    case PeiService::InstallPpi:
      r = m.callEntry();
      EXPECT_EQ(m.ppis().size(), c.outWritten ? 2u : 0u);
      break;
    default:
      r = run("GuestCallService", {Arg::u32(ps()), Arg::u32(static_cast<unsigned>(c.service))});
      break;
  }
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.value32(), c.expected);
  if (c.service == PeiService::GetHobList || c.service == PeiService::LocatePpi) {
    EXPECT_EQ(m.read32(out) != 0xEEEEEEEE, c.outWritten);
  }
  m.clearServiceStatus(c.service);
  if (c.service == PeiService::GetHobList) {
    EXPECT_EQ(run("GuestHobList", {Arg::u32(ps()), Arg::u32(out)}).value32(),
              c.withHob ? status::Success : status::NotAvailableYet);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, MachineOverride,
    ::testing::Values(
        Override{"HobListFailure", PeiService::GetHobList, status::Unsupported, true, status::Unsupported, false},
        Override{"HobListWarning", PeiService::GetHobList, 0x00000004, true, 0x00000004, true},
        Override{"HobListWarningButNoList", PeiService::GetHobList, 0x00000004, false, status::NotAvailableYet, false},
        // A failing service that stores its output all the same.
        Override{"HobListFailureThatStillWorks", PeiService::GetHobList, status::Unsupported, true,
                 status::Unsupported, true, ServiceWork::Always},
        Override{"HobListFailureThatStillWorksButNoList", PeiService::GetHobList, status::Unsupported, false,
                 status::NotAvailableYet, false, ServiceWork::Always},
        Override{"LocateFailureThatStillWorks", PeiService::LocatePpi, status::OutOfResources, true,
                 status::OutOfResources, true, ServiceWork::Always},
        Override{"LocateFailure", PeiService::LocatePpi, status::OutOfResources, true, status::OutOfResources, false},
        Override{"LocateWarningFound", PeiService::LocatePpi, 0x00000002, true, 0x00000002, true},
        Override{"LocateWarningNotFound", PeiService::LocatePpi, 0x00000002, false, status::NotFound, false},
        Override{"InstallFailure", PeiService::InstallPpi, status::OutOfResources, false, status::OutOfResources,
                 false},
        Override{"InstallWarning", PeiService::InstallPpi, 0x00000003, false, 0x00000003, true},
        Override{"UnplayedServiceFailure", PeiService::GetBootMode, status::NotFound, false, status::NotFound, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MachineTest, ServiceCountsClearWithTheLogs) {
  run("GuestHobList", {Arg::u32(ps()), Arg::u32(m.allocScratch(4))});
  EXPECT_EQ(m.serviceCalls(PeiService::GetHobList), 1u);
  m.clearLogs();
  EXPECT_EQ(m.serviceCalls(PeiService::GetHobList), 0u);
}

// ---- debug print ------------------------------------------------------------------

TEST_F(MachineTest, DebugPrintIsOffUntilInstalled) {
  EXPECT_FALSE(m.findPpi(kDebugPrintPpiGuid));
  auto r = run("GuestPrintRaw", {Arg::u32(ps()), Arg::u64(1), Arg::u32(sym("GuestSampleFormat")), Arg::u32(0)});
  ASSERT_TRUE(r.returned()) << r.fault;
  // The routine looks the PPI up through LocatePpi and passes on the status when it is missing.
  EXPECT_EQ(r.value32(), status::NotFound);
  m.setDebugPrint(true);
  // Repeated on purpose: switching it on twice must not install a second PPI.
  m.setDebugPrint(true);
  EXPECT_EQ(m.ppis().size(), 1u);
  ASSERT_TRUE(m.findPpi(kDebugPrintPpiGuid));
  EXPECT_EQ(m.read(m.findPpi(kDebugPrintPpiGuid)->guid, 16),
            std::vector<uint8_t>(kDebugPrintPpiGuid.begin(), kDebugPrintPpiGuid.end()));
  m.setDebugPrint(false);
  EXPECT_FALSE(m.findPpi(kDebugPrintPpiGuid));
  // With the PPI removed, the guest's trace call comes to nothing.
  run("GuestTraceSample", {Arg::u32(ps())});
  EXPECT_TRUE(m.traces().empty());
}

TEST_F(MachineTest, DebugPrintFromAVariadicCall) {
  m.setDebugPrint(true);
  const auto r = run("GuestTraceSample", {Arg::u32(ps())});
  ASSERT_TRUE(r.returned()) << r.fault;
  ASSERT_EQ(m.traces().size(), 1u);
  EXPECT_EQ(m.traces()[0].filter, 0x8000004000000040ull);
  EXPECT_EQ(m.traces()[0].format, "v=%x l=%lx d=%d %% end");
  // %lx takes two argument words. Were it to take one, %d would show the upper half 0x11223344 and
  // not -42.
  EXPECT_EQ(m.traces()[0].text, "v=beef l=1122334455667788 d=-42 % end");
  m.clearLogs();
  EXPECT_TRUE(m.traces().empty());
}

// The hook sees each message as Print records it, while the run goes on,
// and may write guest memory; an empty function removes it.
TEST_F(MachineTest, TraceHookSeesEachMessageDuringTheRun) {
  m.setDebugPrint(true);
  const uint32_t seen = m.allocScratch(4, 0);
  std::vector<TraceLine> lines;
  m.onTrace([&](const TraceLine& line) {
    lines.push_back(line);
    EXPECT_EQ(m.traces().size(), lines.size());
    m.write32(seen, m.read32(seen) + 1);
  });
  ASSERT_TRUE(run("GuestTraceSample", {Arg::u32(ps())}).returned());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "v=beef l=1122334455667788 d=-42 % end");
  EXPECT_EQ(lines[0].filter, m.traces()[0].filter);
  EXPECT_EQ(m.read32(seen), 1u);
  m.onTrace({});
  ASSERT_TRUE(run("GuestTraceSample", {Arg::u32(ps())}).returned());
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(m.read32(seen), 1u);
  EXPECT_EQ(m.traces().size(), 2u);
}

// slots are the 32-bit words of the argument list, in memory order.
struct FormatCase {
  const char* format;
  std::vector<uint32_t> slots;
  const char* text;
  friend void PrintTo(const FormatCase& c, std::ostream* os) { *os << '"' << c.format << '"'; }
};

class MachinePrint : public MachineTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(MachinePrint, FormatsFromTheVaList) {
  m.setDebugPrint(true);
  const std::string format = GetParam().format;
  // Scratch memory is zero unless told otherwise, so the extra byte ends the string.
  const uint32_t f = m.allocScratch(static_cast<uint32_t>(format.size() + 1));
  m.write(f, std::vector<uint8_t>(format.begin(), format.end()));
  // The extra word keeps the allocation from being empty when a format takes no arguments.
  const uint32_t va = m.allocScratch(static_cast<uint32_t>(4 * GetParam().slots.size() + 4));
  for (size_t i = 0; i < GetParam().slots.size(); ++i) m.write32(va + 4 * static_cast<uint32_t>(i), GetParam().slots[i]);
  const auto r = run("GuestPrintRaw", {Arg::u32(ps()), Arg::u64(0x0000000100000002ull), Arg::u32(f), Arg::u32(va)});
  ASSERT_TRUE(r.returned()) << r.fault;
  ASSERT_EQ(m.traces().size(), 1u);
  EXPECT_EQ(m.traces()[0].filter, 0x0000000100000002ull);
  EXPECT_EQ(m.traces()[0].format, format);
  EXPECT_EQ(m.traces()[0].text, GetParam().text);
}

// A %lx value has its low word first, so {2, 3} prints as 300000002. The longest case takes 1,
// then 0xFFFFFFFE as -2, then those two words, and its last %x must get the fifth word, 0xC.
// Hexadecimal output has no leading zeros.
INSTANTIATE_TEST_SUITE_P(Formats, MachinePrint,
                         ::testing::Values(FormatCase{"%x", {0}, "0"}, FormatCase{"%x", {0xFFFFFFFF}, "ffffffff"},
                                           FormatCase{"%x", {0x00ABCDEF}, "abcdef"},
                                           FormatCase{"%d", {7}, "7"}, FormatCase{"%d", {0xFFFFFFFF}, "-1"},
                                           FormatCase{"%d", {0x80000000}, "-2147483648"},
                                           FormatCase{"%lx", {0x89ABCDEF, 0x01234567}, "123456789abcdef"},
                                           FormatCase{"%lx", {5, 0}, "5"},
                                           FormatCase{"%lx", {0, 0xFFFFFFFF}, "ffffffff00000000"},
                                           FormatCase{"100%%", {}, "100%"}, FormatCase{"plain text", {}, "plain text"},
                                           FormatCase{"", {}, ""},
                                           FormatCase{"%x-%d-%lx|%x", {1, 0xFFFFFFFE, 2, 3, 0xC}, "1--2-300000002|c"},
                                           FormatCase{"[%d]\n", {12345}, "[12345]\n"}));

TEST_F(MachineTest, DebugPrintFormatLimits) {
  m.setDebugPrint(true);
  auto print = [&](uint32_t format, uint32_t va) {
    return run("GuestPrintRaw", {Arg::u32(ps()), Arg::u64(0), Arg::u32(format), Arg::u32(va)});
  };
  // 4095 characters plus the terminating NUL make 4096 bytes, the longest format accepted. The
  // argument list may be null here because no conversion reads from it.
  const std::string longest(4095, 'y');
  const uint32_t ok = m.allocScratch(4096);
  m.write(ok, std::vector<uint8_t>(longest.begin(), longest.end()));
  auto r = print(ok, 0);
  ASSERT_TRUE(r.returned()) << r.fault;
  ASSERT_EQ(m.traces().size(), 1u);
  EXPECT_EQ(m.traces()[0].text, longest);

  // 4100 bytes without a NUL: memory is readable throughout, so the length limit is what stops the
  // run.
  const uint32_t unterminated = m.allocScratch(4100, 'z');
  expectFault(print(unterminated, 0), {"no NUL within 4096"});

  // A format running into unmapped memory: the last bytes of the block, no NUL.
  const uint32_t tail = m.setBlockEndingAtPage(std::vector<uint8_t>(8, 'q'));
  expectFault(print(tail, 0), {"Print: format at " + hex(tail), "unreadable at " + hex(tail + 8)});
  expectFault(print(0, 0), {"Print: format at 0x00000000"});

  const uint32_t fmt = m.allocScratch(4);
  m.write(fmt, std::vector<uint8_t>{'%', 'x', 0});
  expectFault(print(fmt, 0x00007000), {"Print argument", "0x00007000"});
  m.write(fmt, std::vector<uint8_t>{'%', 's', 0});
  expectFault(print(fmt, m.allocScratch(4)), {"unsupported conversion \"%s\""});
  // The failed calls left no trace; the one entry is from the longest format.
  EXPECT_EQ(m.traces().size(), 1u);
}

// ---- ports --------------------------------------------------------------------------

TEST_F(MachineTest, PortWritesAreRecordedWithWidthAndCounter) {
  m.setTsc(500, 0);
  ASSERT_TRUE(run("GuestOut", {Arg::u32(0x12345678)}).returned());
  const std::vector<PortWrite> expected = {
      {0xE0, 1, 0x78, 500}, {0x80, 2, 0x5678, 500}, {0x80, 4, 0x12345678, 500}, {0x402, 1, 0x78, 500}};
  EXPECT_EQ(m.portWrites(), expected);
  m.setTsc(1000, 10);
  ASSERT_TRUE(run("GuestOutTimed").returned());
  ASSERT_EQ(m.portWrites().size(), 6u);
  // The routine writes the low byte of a counter reading. The first reading is 1000 and moves the
  // counter on to 1010, which is what the log holds at the time of the write.
  EXPECT_EQ(m.portWrites()[4], (PortWrite{0x80, 1, 1000 & 0xFF, 1010}));
  EXPECT_EQ(m.portWrites()[5], (PortWrite{0x80, 1, 1010 & 0xFF, 1020}));
  m.clearLogs();
  EXPECT_TRUE(m.portWrites().empty());
}

// The first reading, 0x1010, is written as 0x10. The hook then sets the counter to 0x2020 + 0x10 =
// 0x2030, so the next write is 0x30 with the counter at 0x2031. The entry is made before the hook
// runs, or it would show the hook's counter.
TEST_F(MachineTest, PortWriteHookScriptsWhatComesNext) {
  m.setTsc(0x1010, 1);
  std::vector<PortWrite> seen;
  m.onPortWrite([&](const PortWrite& w) {
    seen.push_back(w);
    m.setTsc(0x2020 + w.value, 1);
  });
  ASSERT_TRUE(run("GuestOutTimed").returned());
  // The second counter read sees the value the hook set after the first write.
  const std::vector<PortWrite> expected = {{0x80, 1, 0x10, 0x1011}, {0x80, 1, 0x30, 0x2031}};
  EXPECT_EQ(m.portWrites(), expected);
  EXPECT_EQ(seen, expected);
  // An empty function removes the hook, so seen stays at two entries.
  m.onPortWrite({});
  ASSERT_TRUE(run("GuestOutTimed").returned());
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(MachineTest, PortWriteBudgetStopsTheRun) {
  struct Case {
    size_t budget;
    uint32_t writes;
    Outcome outcome;
    uint32_t eax;
  };
  // The run stops at the write that uses up the budget, before the guest counts it: with 3
  // allowed, the values 0, 1 and 2 are recorded and EAX is still 2. A budget of 5 therefore stops
  // a routine that makes 5 writes, and 6 lets it return. With 0 the first write stops the run
  // unrecorded.
  for (const auto c : {Case{0, 5, Outcome::PortWriteBudget, 0}, Case{1, 5, Outcome::PortWriteBudget, 0},
                       Case{3, 5, Outcome::PortWriteBudget, 2}, Case{5, 5, Outcome::PortWriteBudget, 4},
                       Case{6, 5, Outcome::Returned, 5}}) {
    SCOPED_TRACE(c.budget);
    m.clearLogs();
    Budget b;
    b.portWrites = c.budget;
    const auto r = run("GuestOutCount", {Arg::u32(c.writes)}, b);
    EXPECT_EQ(r.outcome, c.outcome) << r.fault;
    EXPECT_EQ(r.value32(), c.eax);
    const size_t recorded = std::min<size_t>(c.budget, c.writes);
    ASSERT_EQ(m.portWrites().size(), recorded);
    for (size_t i = 0; i < recorded; ++i) EXPECT_EQ(m.portWrites()[i].value, i);
  }
}

// Ports have no scripted input, so an IN can't be answered.
TEST_F(MachineTest, PortReadFailsTheRun) {
  expectFault(run("GuestIn"), {"port read (IN)", "port 0x00000060", hex(sym("GuestIn"))});
}

// ---- CPUID ----------------------------------------------------------------------------

TEST_F(MachineTest, CpuidAnswersScriptedLeaves) {
  m.setCpuid(0, {0x16, 0x756E6547, 0x6C65746E, 0x49656E69});
  m.setCpuid(0x80000008, {0x3030, 0, 0, 0});
  const uint32_t out = m.allocScratch(16);
  struct Case {
    uint32_t leaf;
    Cpuid answer;
  };
  for (const auto c : {Case{0, {0x16, 0x756E6547, 0x6C65746E, 0x49656E69}}, Case{0x80000008, {0x3030, 0, 0, 0}}}) {
    SCOPED_TRACE(c.leaf);
    // The second argument goes along as the subleaf; answers are scripted by leaf alone, so it
    // makes no difference.
    ASSERT_TRUE(run("GuestCpuid", {Arg::u32(c.leaf), Arg::u32(5), Arg::u32(out)}).returned());
    EXPECT_EQ(m.read32(out), c.answer.eax);
    EXPECT_EQ(m.read32(out + 4), c.answer.ebx);
    EXPECT_EQ(m.read32(out + 8), c.answer.ecx);
    EXPECT_EQ(m.read32(out + 12), c.answer.edx);
  }
  expectFault(run("GuestCpuid", {Arg::u32(1), Arg::u32(0), Arg::u32(out)}), {"CPUID of unscripted leaf 0x00000001"});
}

// GuestProbe stores EAX, EBX, ECX, EDX and ESI after the CPUID. An answer of 0 leaves ESI as it
// was. Another answer replaces its lower half and keeps the upper: 0xABCD0000 with 0x5A5A becomes
// 0xABCD5A5A.
TEST_F(MachineTest, ProbeLeafSetsSiOnlyWhenAnswered) {
  struct Case {
    uint16_t answer;
    uint32_t esiIn, esiOut;
  };
  for (const auto c : {Case{0, 0xABCD0000, 0xABCD0000}, Case{0x5A5A, 0xABCD0000, 0xABCD5A5A},
                       Case{0xFFFF, 0, 0x0000FFFF}, Case{1, 0xFFFF0000, 0xFFFF0001}}) {
    SCOPED_TRACE(c.answer);
    m.setProbeAnswer(c.answer);
    const uint32_t out = m.allocScratch(20, 0xEE);
    const auto r = run("GuestProbe", {Arg::u32(c.esiIn), Arg::u32(2), Arg::u32(out)});
    ASSERT_TRUE(r.returned()) << r.fault;
    EXPECT_EQ(r.value32(), c.esiOut);
    EXPECT_EQ(m.read(out, 16), std::vector<uint8_t>(16, 0));  // EAX..EDX = 0
    EXPECT_EQ(m.read32(out + 16), c.esiOut);
  }
  // The probe's leaf can also be scripted like an ordinary one, and then the four registers come
  // from the script instead of being zero.
  m.setCpuid(0xBACCD00B, {0x0A, 0x0B, 0x0C, 0x0D});
  const uint32_t out = m.allocScratch(20);
  ASSERT_TRUE(run("GuestProbe", {Arg::u32(0), Arg::u32(2), Arg::u32(out)}).returned());
  EXPECT_EQ(m.read(out, 16), bytesOf({0x0A, 0x0B, 0x0C, 0x0D}));
}

TEST_F(MachineTest, ProbeNeedsEbx2AndSiCleared) {
  struct Case {
    uint32_t esi, ebx;
    const char* needle;  // nullptr: accepted
  };
  // EBX is compared in full, so 0x102 is refused although its low byte is 2. Of ESI just the lower
  // 16 bits have to be 0, which is why 0xFFFF0000 passes.
  for (const auto c : {Case{0xFFFF0000, 2, nullptr}, Case{0x00000001, 2, "SI 0x00000001"},
                       Case{0x00008000, 2, "SI 0x00008000"}, Case{0, 0, "EBX 0x00000000"},
                       Case{0, 0x00000102, "EBX 0x00000102"}, Case{0, 0x80000002, "EBX 0x80000002"}}) {
    SCOPED_TRACE(hex(c.esi) + " " + hex(c.ebx));
    m.setProbeAnswer(0x1234);
    const uint32_t out = m.allocScratch(20, 0xEE);
    const auto r = run("GuestProbe", {Arg::u32(c.esi), Arg::u32(c.ebx), Arg::u32(out)});
    if (!c.needle) {
      ASSERT_TRUE(r.returned()) << r.fault;
      EXPECT_EQ(r.value32(), (c.esi & 0xFFFF0000u) | 0x1234);
      continue;
    }
    expectFault(r, {"probe CPUID 0xbaccd00b", c.needle, "it needs EBX 2 and SI 0"});
    EXPECT_EQ(m.read32(out + 16), 0xEEEEEEEEu);  // stopped at the CPUID
  }
}

// ---- MSR, TSC, PAUSE ------------------------------------------------------------------

TEST_F(MachineTest, RdmsrGivesScriptedValues) {
  m.setMsr(0x1B, 0xFEE00900);
  // Has bits in both halves, so EDX is checked as well as EAX.
  m.setMsr(0xC0000080, 0xFFFFFFFF00000001ull);
  for (const auto [index, value] : {std::pair<uint32_t, uint64_t>{0x1B, 0xFEE00900},
                                    std::pair<uint32_t, uint64_t>{0xC0000080, 0xFFFFFFFF00000001ull}}) {
    const auto r = run("GuestRdmsr", {Arg::u32(index)});
    ASSERT_TRUE(r.returned()) << r.fault;
    EXPECT_EQ(r.value, value);
    EXPECT_EQ(r.instructions, 3u);
  }
  const auto r = run("GuestRdmsrPlusOne", {Arg::u32(0x1B)});
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.value32(), 0xFEE00901u);  // the add after the emulated RDMSR ran once
  EXPECT_EQ(r.instructions, 4u);
}

// An MSR without a scripted value fails the run at the instruction itself, so a guest can't go on
// with an invented value.
TEST_F(MachineTest, UnscriptedMsrFailsTheRun) {
  expectFault(run("GuestRdmsr", {Arg::u32(0x3A)}),
              {"RDMSR of unscripted MSR 0x0000003a", "EIP " + hex(sym("GuestRdmsr") + 4)});
  expectFault(run("GuestWrmsr"), {"WRMSR of MSR 0x0000001b", "not emulated"});
}

TEST_F(MachineTest, RdtscReadsTheVirtualCounter) {
  struct Case {
    uint64_t start, step;
    uint32_t reads;
  };
  // A reading returns the counter and then adds the step. Start 100, step 7 and 3 reads give 114
  // last and leave 121. Starting at 0xFFFFFFFF, the second reading carries into EDX.
  for (const auto c : {Case{0, 1, 1}, Case{100, 7, 3}, Case{0xFFFFFFFF, 1, 2}, Case{5, 0, 4}, Case{1, 1000, 500}}) {
    SCOPED_TRACE(c.start);
    m.setTsc(c.start, c.step);
    const auto r = run("GuestRdtscLoop", {Arg::u32(c.reads)});
    ASSERT_TRUE(r.returned()) << r.fault;
    EXPECT_EQ(r.value, c.start + (c.reads - 1) * c.step);
    EXPECT_EQ(m.tsc(), c.start + c.reads * c.step);
    EXPECT_EQ(r.instructions, 2u + 3u * c.reads);
  }
}

TEST_F(MachineTest, CounterDefaultsToZeroStepOne) {
  const auto r = run("GuestRdtscLoop", {Arg::u32(2)});
  EXPECT_EQ(r.value32(), 1u);
  EXPECT_EQ(m.tsc(), 2u);
}

// Five passes of three instructions each, with one before and two after, make 18; PAUSE counts as
// an instruction like any other.
TEST_F(MachineTest, PauseIsCountedAndRuns) {
  const auto r = run("GuestPause", {Arg::u32(5)});
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.value32(), 0x600Du);
  EXPECT_EQ(m.pauseCount(), 5u);
  EXPECT_EQ(r.instructions, 1u + 3u * 5u + 2u);
  m.clearLogs();
  EXPECT_EQ(m.pauseCount(), 0u);
}

// The constant 0x90F3310F lies in memory as 0F 31 F3 90, the encodings of RDTSC and PAUSE. As part
// of another instruction they are data, so neither the counter nor the pause count may move.
TEST_F(MachineTest, BytePairsInsideOtherInstructionsAreLeftAlone) {
  m.setTsc(77, 1);
  const auto r = run("GuestEmbeddedPairs");
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.value32(), 0x90F3310Fu);
  EXPECT_EQ(r.instructions, 3u);
  EXPECT_EQ(m.pauseCount(), 0u);
  EXPECT_EQ(m.tsc(), 77u);
}

// The constant's bytes begin with 0F 31. With argument 0 they are loaded as a number; with 1 the
// routine runs them as code, so the same bytes must act as RDTSC this time. The first run must not
// settle how they are treated.
TEST_F(MachineTest, InstructionStartingInsideAnotherIsEmulated) {
  m.setTsc(0x55, 1);
  auto r = run("GuestOverlap", {Arg::u32(0)});
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.value32(), 0x9090310Fu);
  EXPECT_EQ(r.instructions, 5u);
  EXPECT_EQ(m.tsc(), 0x55u);
  r = run("GuestOverlap", {Arg::u32(1)});
  ASSERT_TRUE(r.returned()) << r.fault;
  EXPECT_EQ(r.value32(), 0x55u);
  EXPECT_EQ(r.instructions, 8u);
  EXPECT_EQ(m.tsc(), 0x56u);
}

// ---- instruction faults ----------------------------------------------------------------

struct Trap {
  const char* routine;
  uint32_t offset;  // of the faulting instruction
  const char* what;
  friend void PrintTo(const Trap& c, std::ostream* os) { *os << '"' << c.routine << '"'; }
};

class MachineTrap : public MachineTest, public ::testing::WithParamInterface<Trap> {};

TEST_P(MachineTrap, FailsTheRunWithTheAddress) {
  const auto r = run(GetParam().routine);
  expectFault(r, {GetParam().what, hex(sym(GetParam().routine) + GetParam().offset), "EIP 0x"});
  // The machine must be usable again after the fault.
  EXPECT_TRUE(run("GuestSum", {Arg::u32(2)}).returned());
}

// INT 21h is shown in decimal as 33. The offsets are nonzero where other instructions come before
// the one that traps.
INSTANTIATE_TEST_SUITE_P(Instructions, MachineTrap,
                         ::testing::Values(Trap{"GuestInt3", 0, "interrupt 3 (#BP)"},
                                           Trap{"GuestUd2", 0, "invalid instruction (#UD)"},
                                           Trap{"GuestInt21", 0, "interrupt 33"},
                                           Trap{"GuestDivideByZero", 9, "interrupt 0 (#DE)"},
                                           Trap{"GuestBadSelector", 4, "interrupt 13 (#GP)"}),
                         [](const auto& info) { return std::string(info.param.routine); });

}  // namespace
}  // namespace zelkemu
