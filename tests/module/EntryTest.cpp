// The module's entry on the real image: what it traces, what it installs and
// what it does when the install fails.
#include <gtest/gtest.h>

#include "ZelkDiagnostics.h"
#include "tests/support/CaseName.h"
#include "tests/support/Harness.h"

namespace zelktest {
namespace {

using zelktest::PrintTo;  // cases print as their names
using zelkemu::PeiService;
using zelkemu::PortWrite;

// Given to setServiceStatus before the entry is called, so that InstallPpi fails with it. The
// tests expect this status never to reach the caller: the entry still returns EFI_SUCCESS.
constexpr uint32_t kOutOfResources = 0x80000009;
// Nonzero but without the error bit, so the entry has to treat it as success. The WarningIsSuccess
// case would fail if the module compared the status with zero.
constexpr uint32_t kWarnUnknownGlyph = 0x00000001;

// Compared as a whole vector, so a missing, extra or reordered trace fails the test.
const std::vector<std::string> kInstalled = {"ZelkLumPeiDriverEntry >>\n", "\tInstall PPI\n",
                                             "ZelkLumPeiDriverEntry <<\n"};
// The last text appears only when the failure report returns. When it halts, the run ends after
// the first three, which is why the halt test compares just that prefix.
const std::vector<std::string> kInstallFailed = {"ZelkLumPeiDriverEntry >>\n", "\tInstall PPI\n",
                                                 "InstallPpi fail\n", "ZelkLumPeiDriverEntry <<\n"};

// With dispatch off the entry has not run yet when the Module is returned. A test can therefore
// set a service status or probe answer first, then call the entry itself and look at its result.
Module undispatched(bool debugPrint = true, bool noHalt = false, bool te = false) {
  Module::Options options;
  options.dispatch = false;
  options.debugPrint = debugPrint;
  options.noHalt = noHalt;
  options.te = te;
  return Module(options);
}

// The entry runs the same from the PE32 image and from the TE image made of it.
struct Image {
  const char* name;
  bool te;
};
constexpr Image kPe32{"Pe32", false};
constexpr Image kTe{"Te", true};

class Entry : public testing::TestWithParam<Image> {
 protected:
  bool te() const { return GetParam().te; }
  const zelkformat::PeImage& image() const { return te() ? moduleTeImage() : moduleImage(); }
  Module::Options options() const {
    Module::Options o;
    o.te = te();
    return o;
  }
  Module undispatched(bool debugPrint = true) const { return zelktest::undispatched(debugPrint, false, te()); }
};

INSTANTIATE_TEST_SUITE_P(Images, Entry, testing::Values(kPe32, kTe), CaseName());

bool inside(std::pair<uint32_t, uint32_t> section, uint32_t address, uint32_t size = 1) {
  return address >= section.first && section.first + section.second - address >= size;
}

TEST_P(Entry, InstallsThePpiAndTracesEntryAndExit) {
  Module module = undispatched();
  CallResult entry = module.machine().callEntry();
  ASSERT_TRUE(entry.returned()) << entry.fault;
  EXPECT_EQ(entry.status, EFI_SUCCESS);
  EXPECT_EQ(module.texts(), kInstalled);
  for (const zelkemu::TraceLine& line : module.machine().traces()) {
    // The filter is checked in two halves because it is 64 bits wide. A 32-bit 0x80000000 that was
    // sign-extended on its way would pass the low check but leave 0xFFFFFFFF in the upper half.
    EXPECT_EQ(static_cast<uint32_t>(line.filter), 0x80000000u) << line.text;
    EXPECT_EQ(static_cast<uint32_t>(line.filter >> 32), 0u) << line.text;
  }
  EXPECT_EQ(module.machine().serviceCalls(PeiService::InstallPpi), 1u);
  EXPECT_TRUE(module.machine().portWrites().empty());
}

TEST_P(Entry, DescriptorAndTableAreConstantDataOfTheImage) {
  Module module(options());
  Machine& m = module.machine();
  // Code and constants share the image's one section besides the
  // relocations, which is not writable.
  auto text = m.section(".text");
  EXPECT_THROW(m.section(".rdata"), std::out_of_range);
  EXPECT_THROW(m.section(".data"), std::out_of_range);

  // An ASSERT must follow, since the rest of the test dereferences the optional.
  auto installed = m.findPpi(servicePpiGuid());
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(installed->flags, 0x80000010u);
  EXPECT_EQ(installed->descriptor, m.symbol("ZelkServicePpiDescriptor"));
  EXPECT_EQ(installed->ppi, m.symbol("ZelkServicePpi"));
  EXPECT_TRUE(inside(text, installed->descriptor, 12));
  EXPECT_TRUE(inside(text, installed->guid, 16));
  EXPECT_TRUE(inside(text, installed->ppi, ZELK_SERVICE_PPI_MEMBER_COUNT * wordSize()));
  // In memory order, so the bytes read back from the image compare directly, without swapping any
  // field.
  const zelkemu::GuidBytes guid = {0x4F, 0x5C, 0x72, 0x7D, 0x1D, 0x2A, 0xDC, 0x4A,
                                   0x8F, 0x21, 0x91, 0xE8, 0xAB, 0x9D, 0x93, 0x60};
  EXPECT_EQ(installed->guidBytes, guid);
  Bytes inMemory = m.read(installed->guid, 16);
  EXPECT_TRUE(std::equal(inMemory.begin(), inMemory.end(), guid.begin()));
  EXPECT_EQ(m.ppis().size(), 2u) << "the debug-print PPI and the module's";

  // Listed in table order, because callers reach a member by its position. GetFixedValue is entry
  // 11, so its pointer lies 44 bytes into the table with 4-byte words and 88 with 8-byte words.
  // Reordering the table breaks the match even if the functions are unchanged.
  const char* members[] = {"GetTundInstanceLum", "GetTundRecoveryFlag", "GetDimmCfgUpdatedFlag", "GetTier1Value",
                           "GetTier2Value",      "GetTier3Value",       "GetTier4Value",         "GetSettingsByte",
                           "GetBlockTrailerByte", "GetBlock",           "GetKeyedSetByte0",      "GetFixedValue",
                           "GetKeyedSetByte1",   "GetKeyedRecord",      "GetSettingsWord0",      "GetSettingsWord1",
                           "GetValueById",       "GetListHeaderDword",  "GetListRecord",         "GetGroup7Word",
                           "UnsupportedService", "CopyKeyedRecordData"};
  // Stops the build when the table's member count changes without this list, which the loop below
  // indexes up to that count.
  static_assert(std::size(members) == ZELK_SERVICE_PPI_MEMBER_COUNT);
  for (unsigned n = 0; n < ZELK_SERVICE_PPI_MEMBER_COUNT; ++n) {
    uint64_t pointer = m.readWord(installed->ppi + wordSize() * n);
    EXPECT_TRUE(inside(text, pointer)) << "member " << n;
    EXPECT_EQ(pointer, m.symbol(members[n])) << "member " << n;
  }
}

TEST_P(Entry, EntryPointIsTheDriverEntry) {
  Module module = undispatched();
  EXPECT_EQ(module.machine().symbol("_ModuleEntryPoint"), module.machine().symbol("ZelkLumPeiDriverEntry"));
  // The header holds an address relative to the image, so the load base is added before comparing
  // it with the symbol's absolute address.
  EXPECT_EQ(image().entryRva() + module.machine().imageBase(), module.machine().symbol("ZelkLumPeiDriverEntry"));
  EXPECT_EQ(image().machine(), onX64() ? 0x8664 : 0x14C);
  EXPECT_EQ(image().isPe32Plus(), onX64());
  EXPECT_EQ(image().subsystem(), 11);
  EXPECT_FALSE(image().hasImports());
  // With no writable section, the module cannot keep state in global variables of its own image.
  for (const zelkformat::PeSection& s : image().sections()) {
    EXPECT_FALSE(s.writable()) << s.name;
  }
  EXPECT_FALSE(image().relocations().empty());
}

// The PPI table holds absolute addresses, so loading at another base works only if the relocations
// are applied to it. A new Module is loaded for each base; calling a member then shows that code
// runs there too, though its result is not compared.
TEST_P(Entry, RelocatedImageWorksAtAnyBase) {
  for (uint32_t base : {0x00800000u, 0x00A00000u, 0x7FFF0000u}) {
    Module::Options o = options();
    o.layout.imageBase = base;
    Module module(o);
    auto installed = module.machine().findPpi(servicePpiGuid());
    ASSERT_TRUE(installed.has_value()) << hex(base);
    EXPECT_EQ(installed->ppi, base + *moduleMap().rva("ZelkServicePpi")) << hex(base);
    CallResult fixed = module.member(kGetFixedValue, {Arg::u32(0), Arg::u32(module.out(1))});
    EXPECT_TRUE(fixed.returned()) << fixed.fault;
  }
}

TEST_P(Entry, WithoutDebugPrintNothingIsPrintedAndThePpiIsInstalled) {
  Module module = undispatched(/*debugPrint=*/false);
  CallResult entry = module.machine().callEntry();
  ASSERT_TRUE(entry.returned()) << entry.fault;
  EXPECT_EQ(entry.status, EFI_SUCCESS);
  EXPECT_TRUE(module.machine().traces().empty());
  EXPECT_TRUE(module.machine().findPpi(servicePpiGuid()).has_value());
  // Every trace still looked for the debug-print PPI.
  EXPECT_EQ(module.machine().serviceCalls(PeiService::LocatePpi), 3u);
}

struct InstallCase {
  // Becomes part of the test's name, so it must be unique and hold only characters GoogleTest
  // accepts there.
  const char* name;
  EFI_STATUS status;
  // Both failing cases use a nonzero answer, 1 and 0xFFFF, and the report then returns. The halt
  // test sets no answer and ends up in the scroll instead.
  uint16_t probe;
  bool installed;
  std::vector<std::string> texts;
  // Expected writes in order. Port, width and value are compared; the fourth initializer is not.
  std::vector<PortWrite> ports;
};

class InstallOutcome : public testing::TestWithParam<std::tuple<InstallCase, Image>> {};

TEST_P(InstallOutcome, EntryAlwaysSucceeds) {
  const InstallCase& c = std::get<0>(GetParam());
  Module module = undispatched(true, false, std::get<1>(GetParam()).te);
  module.machine().setServiceStatus(PeiService::InstallPpi, c.status);
  module.machine().setProbeAnswer(c.probe);
  CallResult entry = module.machine().callEntry(0xFFFFFFFF);
  ASSERT_TRUE(entry.returned()) << entry.fault;
  EXPECT_EQ(entry.status, EFI_SUCCESS);
  EXPECT_EQ(module.texts(), c.texts);
  EXPECT_EQ(module.machine().findPpi(servicePpiGuid()).has_value(), c.installed);
  ASSERT_EQ(module.machine().portWrites().size(), c.ports.size());
  for (size_t i = 0; i < c.ports.size(); ++i) {
    EXPECT_EQ(module.machine().portWrites()[i].port, c.ports[i].port) << i;
    EXPECT_EQ(module.machine().portWrites()[i].width, c.ports[i].width) << i;
    EXPECT_EQ(module.machine().portWrites()[i].value, c.ports[i].value) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Entry, InstallOutcome,
    testing::Combine(testing::Values(
        InstallCase{"Success", EFI_SUCCESS, 0, true, kInstalled, {}},
        InstallCase{"WarningIsSuccess", kWarnUnknownGlyph, 0, true, kInstalled, {}},
        InstallCase{"FailureReportReturns",
                    kOutOfResources,
                    1,
                    false,
                    kInstallFailed,
                    {{0xE0, 2, 0xDEAD, 0}, {0x80, 4, 0x20710094, 0}}},
        InstallCase{"FailureWithInvalidParameter",
                    EFI_INVALID_PARAMETER,
                    0xFFFF,
                    false,
                    kInstallFailed,
                    {{0xE0, 2, 0xDEAD, 0}, {0x80, 4, 0x20710094, 0}}}),
                     testing::Values(kPe32, kTe)),
    [](const testing::TestParamInfo<std::tuple<InstallCase, Image>>& info) {
      return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
    });

// Built as PE32 only: the image with the halt switched off has no TE form.
TEST(EntryNoHalt, FailedInstallWithHaltDisabledWritesNoPort) {
  // No probe answer is set, as in the halt test, yet here the entry gets through to its exit
  // trace.
  Module module = undispatched(true, /*noHalt=*/true);
  module.machine().setServiceStatus(PeiService::InstallPpi, kOutOfResources);
  CallResult entry = module.machine().callEntry();
  ASSERT_TRUE(entry.returned()) << entry.fault;
  EXPECT_EQ(entry.status, EFI_SUCCESS);
  EXPECT_EQ(module.texts(), kInstallFailed);
  EXPECT_TRUE(module.machine().portWrites().empty());
}

TEST_P(Entry, FailedInstallHaltsScrollingTheCode) {
  Module module = undispatched();
  module.machine().setServiceStatus(PeiService::InstallPpi, kOutOfResources);
  Budget budget;
  // The scroll does not end by itself, so the budget of 14 writes is what stops the run, and
  // running out of it is the expected outcome.
  budget.portWrites = 2 + 12;  // the announcement and two passes of the scroll
  CallResult entry = module.machine().callEntry(0, std::nullopt, budget);
  EXPECT_EQ(entry.outcome, Outcome::PortWriteBudget) << entry.fault;
  // The exit message is never traced.
  EXPECT_EQ(module.texts(), std::vector<std::string>(kInstallFailed.begin(), kInstallFailed.begin() + 3));

  const auto& ports = module.machine().portWrites();
  ASSERT_EQ(ports.size(), 14u);
  EXPECT_EQ(ports[0].port, 0xE0);
  EXPECT_EQ(ports[0].width, 2u);
  EXPECT_EQ(ports[0].value, 0xDEADu);
  EXPECT_EQ(ports[1].port, 0x80);
  EXPECT_EQ(ports[1].width, 4u);
  EXPECT_EQ(ports[1].value, 0x20710094u);
  // A four-byte window moving over the code 0x20710094, two zero bytes and 0xDEAD, repeated. Each
  // step shifts left by one byte and takes in the next: 0x0000DEAD, 0x00DEAD20, 0xDEAD2071. The
  // sixth value is the whole code again, after which the pass restarts at 0x940000DE.
  const uint32_t pass[] = {0x940000DE, 0x0000DEAD, 0x00DEAD20, 0xDEAD2071, 0xAD207100, 0x20710094};
  // 3 GHz for 2.5 s: each value stays 7.5e9 ticks at least; the virtual
  // counter moves 1e9 a read, so the wait overshoots by less than two reads.
  constexpr uint64_t kWait = 7'500'000'000ULL;
  for (size_t i = 0; i < 12; ++i) {
    const PortWrite& w = ports[2 + i];
    EXPECT_EQ(w.port, 0x80) << i;
    EXPECT_EQ(w.width, 4u) << i;
    EXPECT_EQ(w.value, pass[i % 6]) << i;
    if (i > 0) {
      // ports[1 + i] is the write just before w. The first scroll value is left out, as its
      // predecessor belongs to the announcement. In steps of 1e9, seven fall short of the wait and
      // eight exceed it, still below the limit of 9.5e9.
      uint64_t apart = w.tsc - ports[1 + i].tsc;
      EXPECT_GE(apart, kWait) << i;
      EXPECT_LT(apart, kWait + 2'000'000'000ULL) << i;
    }
  }
  // Shows that the wait loop executes the pause instruction while it polls the counter.
  EXPECT_GT(module.machine().pauseCount(), 0u);
}

// The emulator holds X64 code to the Microsoft x64 convention: a routine that
// returns with a callee-saved register (general or XMM) changed fails the
// run, one that saves and restores it, or changes only volatile ones, does
// not. Checked with code written over a member.
TEST(Entry, X64CalleeSavedRegistersAreChecked) {
  if (!onX64()) GTEST_SKIP() << "the IA-32 convention is checked by the IA-32 runs";
  struct Case {
    const char* name;
    Bytes code;
    const char* fault;  // nullptr: returns
  };
  // Each routine ends in 0xC3, a near return, so the check made on return is reached. SavesRbx
  // wraps the same move as ClobbersRbx in a push (0x53) and a pop (0x5B), so only the restoring
  // differs between the two.
  const Case cases[] = {
      {"ClobbersRbx", {0x48, 0xC7, 0xC3, 0x01, 0x00, 0x00, 0x00, 0xC3}, "callee-saved register RBX"},
      {"ClobbersR12", {0x49, 0xC7, 0xC4, 0x01, 0x00, 0x00, 0x00, 0xC3}, "callee-saved register R12"},
      {"SavesRbx", {0x53, 0x48, 0xC7, 0xC3, 0x01, 0x00, 0x00, 0x00, 0x5B, 0xC3}, nullptr},
      {"ClobbersXmm6", {0x66, 0x0F, 0xEF, 0xF6, 0xC3}, "callee-saved register XMM6"},  // pxor %xmm6, %xmm6
      {"ClobbersVolatileXmm5", {0x66, 0x0F, 0xEF, 0xED, 0xC3}, nullptr},                // pxor %xmm5, %xmm5
      {"ClobbersVolatileR10", {0x49, 0xC7, 0xC2, 0x01, 0x00, 0x00, 0x00, 0xC3}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Module for each case, so code written over the member does not carry over to the next
    // one.
    Module module;
    Machine& m = module.machine();
    m.write(m.symbol("UnsupportedService"), c.code);
    CallResult r = m.callSymbol("UnsupportedService", {});
    if (c.fault == nullptr) {
      EXPECT_TRUE(r.returned()) << r.fault;
    } else {
      EXPECT_EQ(r.outcome, Outcome::Fault);
      // Searches for a substring, so the fault text may say more than the register's name.
      EXPECT_NE(r.fault.find(c.fault), std::string::npos) << r.fault;
    }
  }
}

}  // namespace
}  // namespace zelktest
