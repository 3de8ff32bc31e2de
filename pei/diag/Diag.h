// Trace channel, PEI Services pointer and the fatal-code halt.
#pragma once

#include "pei/pi/PiBase.h"
#include "pei/pi/PiPei.h"

constexpr UINT64 TRACE_DEFAULT = 0x0000000080000000ULL;
constexpr UINT64 TRACE_RECORD_SCAN = 0x0004000000000000ULL;

// {8663E771-52F6-49FB-B345-DB93965E6CAB}
extern "C" inline constexpr EFI_GUID DebugPrintPpiGuid = {0x8663E771, 0x52F6, 0x49FB,
                                               {0xB3, 0x45, 0xDB, 0x93, 0x96, 0x5E, 0x6C, 0xAB}};

// VA_LIST: the address of the first variable argument; its slots are as wide
// as a UINTN (4 bytes on IA-32, 8 on X64). "%x" and "%d" take the low 32 bits
// of a slot, "%lx" 64 bits.
typedef __builtin_va_list VA_LIST;

// The directive of the messages that print an address: "%x" on IA-32, where
// an address is 32 bits, "%lx" on X64, so that the whole address shows.
#if defined(__i386__) || defined(_M_IX86)
#define ZELK_ADDRESS_DIRECTIVE "x"
#else
#define ZELK_ADDRESS_DIRECTIVE "lx"
#endif

typedef VOID(EFIAPI *DEBUG_PRINT_PPI_PRINT)(UINT64 Filter, CONST CHAR8 *Format, VA_LIST Arguments);

// Only the first member is called.
struct DEBUG_PRINT_PPI {
  DEBUG_PRINT_PPI_PRINT Print;
};

// A 16-bit file code in the upper half, the site in the lower half. The codes
// are fixed values, whatever the layout of the sources that raise them.
typedef UINT32 FatalCode;

constexpr UINT32 FILE_CODE_DRIVER = 0x2071;
constexpr UINT32 FILE_CODE_ZELKLIB = 0x2032;

constexpr FatalCode MakeFatalCode(UINT32 FileCode, UINT32 Site) { return (FileCode << 16) | (Site & 0xFFFF); }

constexpr FatalCode FATAL_INSTALL_FAILED = MakeFatalCode(FILE_CODE_DRIVER, 0x0094);
constexpr FatalCode FATAL_VERSION_UNSUPPORTED = MakeFatalCode(FILE_CODE_ZELKLIB, 0x0161);
constexpr FatalCode FATAL_ZERO_SIZE_ENTRY = MakeFatalCode(FILE_CODE_ZELKLIB, 0x0177);
constexpr FatalCode FATAL_DUPLICATE_INSTANCE = MakeFatalCode(FILE_CODE_ZELKLIB, 0x0241);
static_assert(FATAL_INSTALL_FAILED == 0x20710094);
static_assert(FATAL_VERSION_UNSUPPORTED == 0x20320161);
static_assert(FATAL_ZERO_SIZE_ENTRY == 0x20320177);
static_assert(FATAL_DUPLICATE_INSTANCE == 0x20320241);

// Build option: TRUE in the module. A test image is built with it FALSE.
#ifndef ZELK_FATAL_HALT_ENABLED
#define ZELK_FATAL_HALT_ENABLED 1
#endif
constexpr BOOLEAN FatalHaltEnabled = ZELK_FATAL_HALT_ENABLED ? TRUE : FALSE;

constexpr UINT16 FATAL_MARKER = 0xDEAD;
constexpr UINT16 FATAL_MARKER_PORT = 0xE0;
constexpr UINT16 FATAL_CODE_PORT = 0x80;
constexpr UINT32 FATAL_SCROLL_STEP_US = 2500000;
constexpr UINT32 ENVIRONMENT_PROBE_LEAF = 0xBACCD00B;

extern "C" {
// The PEI Services pointer kept in the pointer-sized slot just below the IDT
// base (4 bytes on IA-32, 8 on X64). Read anew at every call.
CONST EFI_PEI_SERVICES **GetPeiServicesTablePointer(VOID);

// Hands the message to the debug-print PPI when one is installed; otherwise
// drops it. Reads neither the filter nor the format.
VOID DebugTrace(UINT64 Filter, CONST CHAR8 *Format, ...);
// DebugTrace with the filter TRACE_DEFAULT.
VOID TraceDefault(CONST CHAR8 *Format, ...);

// Returns only when the halt is disabled or the environment probe answers
// non-zero; otherwise shows the code on the diagnostic ports forever.
VOID ReportFatalCode(FatalCode Code);
BOOLEAN HaltWithCode(FatalCode Code);
UINT16 EnvironmentProbe(VOID);
// The core clock of the current P-state in Hz; 0 for a ratio encoding with
// divisor ID 0.
UINT64 GetCoreClockHz(VOID);
// Returns once the time-stamp counter reads strictly above its start + Ticks.
VOID WaitTscTicks(UINT64 Ticks);
}
