// The processor layer of cpu/Cpu.h for the host build: IDTR points at the
// fake IDT (the PEI Services pointer sits below its base), port writes are
// recorded, and the environment probe answers non-zero so that a fatal report
// returns to the module after its two port writes. The scroll loop of the
// halt, the only user of the other instructions, is never to be entered.
#include "pei/cpu/Cpu.h"
#include "fuzz/FakePei.h"
#include "ZelkDiagnostics.h"

extern "C" {

VOID CpuReadIdtr(IA32_DESCRIPTOR* Idtr) {
  Idtr->Limit = 8 * 32 - 1;
  Idtr->Base = fakepei::idtBase();
}

VOID CpuIoWrite16(UINT16 Port, UINT16 Value) { fakepei::state().ports.push_back({Port, 2, Value}); }

VOID CpuIoWrite32(UINT16 Port, UINT32 Value) { fakepei::state().ports.push_back({Port, 4, Value}); }

UINT16 CpuCpuidSiProbe(UINT32 Leaf, UINT32 Ebx) {
  if (Leaf != ZELK_ENVIRONMENT_PROBE_LEAF || Ebx != ZELK_ENVIRONMENT_PROBE_EBX) fakepei::fail("the probe was called with other registers");
  return 1;
}

VOID CpuCpuid(UINT32, CPUID_REGISTERS*) { fakepei::fail("CPUID outside the probe: the halt's scroll loop runs"); }

UINT64 CpuReadMsr(UINT32) { fakepei::fail("RDMSR: the halt's scroll loop runs"); }

UINT64 CpuReadTsc(VOID) { fakepei::fail("RDTSC: the halt's scroll loop runs"); }

VOID CpuPause(VOID) { fakepei::fail("PAUSE: the halt's scroll loop runs"); }
}
