// The fatal-code halt: a marker on port 0xE0, the code on port 0x80, then the
// code scrolling through port 0x80 one byte step every 2.5 seconds, without
// end. Only processor instructions and this stack frame are used here: no PEI
// service, no trace, no global data.
#include "pei/cpu/Cpu.h"
#include "pei/diag/Diag.h"

namespace {

constexpr UINT32 CPUID_EXTENDED_SIGNATURE = 0x80000001;
constexpr UINT32 MSR_PSTATE_STATUS = 0xC0010063;
constexpr UINT32 MSR_PSTATE_DEFINITION_0 = 0xC0010064;
constexpr UINT64 HZ_PER_MHZ = 1000000;
constexpr UINT32 DIRECT_ENCODING_MHZ_PER_UNIT = 5;
constexpr UINT32 US_PER_SECOND = 1000000;
// One scroll step lasts 2.5 s: Hz x 5 / 2 ticks of the time-stamp counter,
// exactly. A clock of at most 0xFFF x 5 MHz keeps Hz x 5 far below 2^64.
constexpr UINT32 STEP_TICKS_PER_HZ_NUMERATOR = 5;
constexpr UINT32 STEP_TICKS_PER_HZ_DENOMINATOR = 2;
static_assert(FATAL_SCROLL_STEP_US * STEP_TICKS_PER_HZ_DENOMINATOR == US_PER_SECOND * STEP_TICKS_PER_HZ_NUMERATOR);

// Value turned left by Bits (1 to 63).
constexpr UINT64 RotateLeft(UINT64 Value, UINT32 Bits) { return Value << Bits | Value >> (64 - Bits); }

// Family bits 11:8 all ones and extended family 0x0B or above: the P-state
// definition holds the frequency directly, in units of 5 MHz.
bool UsesDirectEncoding(UINT32 Signature) {
  return (Signature & 0xF00) == 0xF00 && (Signature & 0x0FF00000) >= 0x00B00000;
}

UINT32 RatioEncodingMhz(UINT64 Definition) {
  // Both fields lie in the low 32 bits.
  UINT32 Fid = static_cast<UINT32>(Definition) & 0xFF;
  UINT32 Did = (static_cast<UINT32>(Definition) >> 8) & 0x3F;
  if (Did == 0) {
    return 0;
  }
  if (Did < 8 || Did > 60) {
    return Fid * 25;
  }
  return (Fid * 200) / Did;
}

}  // namespace

// The image folds it into the four places that report a code: each then
// calls HaltWithCode itself, or with the halt built out does nothing.
extern "C" VOID ReportFatalCode(FatalCode Code) {
  if (!FatalHaltEnabled) {
    return;
  }
  HaltWithCode(Code);
}

extern "C" BOOLEAN HaltWithCode(FatalCode Code) {
  CpuIoWrite16(FATAL_MARKER_PORT, FATAL_MARKER);
  CpuIoWrite32(FATAL_CODE_PORT, Code);
  if (EnvironmentProbe() != 0) {
    return FALSE;
  }
  // 0xDEAD in bits 63:48, the code in bits 47:16. Six 8-bit turns and one
  // 16-bit turn bring it back to where it started.
  UINT64 Display = static_cast<UINT64>(FATAL_MARKER) << 48 | static_cast<UINT64>(Code) << 16;
  for (;;) {
    for (int Step = 0; Step < 6; ++Step) {
      Display = RotateLeft(Display, 8);
      CpuIoWrite32(FATAL_CODE_PORT, static_cast<UINT32>(Display));
      WaitTscTicks(GetCoreClockHz() * STEP_TICKS_PER_HZ_NUMERATOR / STEP_TICKS_PER_HZ_DENOMINATOR);
    }
    Display = RotateLeft(Display, 16);
  }
}

extern "C" UINT16 EnvironmentProbe(VOID) { return CpuCpuidSiProbe(ENVIRONMENT_PROBE_LEAF, ENVIRONMENT_PROBE_EBX); }

extern "C" UINT64 GetCoreClockHz(VOID) {
  CPUID_REGISTERS Registers;
  CpuCpuid(CPUID_EXTENDED_SIGNATURE, &Registers);
  UINT32 PState = static_cast<UINT32>(CpuReadMsr(MSR_PSTATE_STATUS)) & 0x7;
  UINT64 Definition = CpuReadMsr(MSR_PSTATE_DEFINITION_0 + PState);
  // The direct encoding counts units of 5 MHz: at most 0xFFF x 5 MHz.
  UINT32 Mhz = UsesDirectEncoding(Registers.Eax) ? (static_cast<UINT32>(Definition) & 0xFFF) * DIRECT_ENCODING_MHZ_PER_UNIT
                                                 : RatioEncodingMhz(Definition);
  return Mhz * HZ_PER_MHZ;
}

extern "C" VOID WaitTscTicks(UINT64 Ticks) {
  UINT64 End = CpuReadTsc() + Ticks;
  while (CpuReadTsc() <= End) {
    CpuPause();
  }
}
