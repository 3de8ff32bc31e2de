// Trace channel, PEI Services pointer and the fatal-code halt.
#pragma once

#include "pei/pi/PiBase.h"
#include "pei/pi/PiPei.h"
#include "Ppi/DebugPrint.h"
#include "ZelkDiagnostics.h"

// The filters, fatal codes and ports as typed constants of the module; their
// values are those of the public header.
constexpr UINT64 TRACE_DEFAULT = ZELK_TRACE_DEFAULT;
constexpr UINT64 TRACE_RECORD_SCAN = ZELK_TRACE_RECORD_SCAN;

extern "C" inline constexpr EFI_GUID DebugPrintPpiGuid = ZELK_DEBUG_PRINT_PPI_GUID;

// The directive of the messages that print an address: "%x" on IA-32, where
// an address is 32 bits, "%lx" on X64, so that the whole address shows.
#if defined(__i386__) || defined(_M_IX86)
#define ZELK_ADDRESS_DIRECTIVE "x"
#else
#define ZELK_ADDRESS_DIRECTIVE "lx"
#endif

typedef UINT32 FatalCode;

constexpr FatalCode FATAL_INSTALL_FAILED = ZELK_FATAL_INSTALL_FAILED;
constexpr FatalCode FATAL_VERSION_UNSUPPORTED = ZELK_FATAL_VERSION_UNSUPPORTED;
constexpr FatalCode FATAL_ZERO_SIZE_ENTRY = ZELK_FATAL_ZERO_SIZE_ENTRY;
constexpr FatalCode FATAL_DUPLICATE_INSTANCE = ZELK_FATAL_DUPLICATE_INSTANCE;

// Build option: TRUE in the module. A test image is built with it FALSE.
#ifndef ZELK_FATAL_HALT_ENABLED
#define ZELK_FATAL_HALT_ENABLED 1
#endif
constexpr BOOLEAN FatalHaltEnabled = ZELK_FATAL_HALT_ENABLED ? TRUE : FALSE;

constexpr UINT16 FATAL_MARKER = ZELK_FATAL_MARKER;
constexpr UINT16 FATAL_MARKER_PORT = ZELK_FATAL_MARKER_PORT;
constexpr UINT16 FATAL_CODE_PORT = ZELK_FATAL_CODE_PORT;
constexpr UINT32 FATAL_SCROLL_STEP_US = ZELK_FATAL_SCROLL_STEP_US;
constexpr UINT32 ENVIRONMENT_PROBE_LEAF = ZELK_ENVIRONMENT_PROBE_LEAF;
constexpr UINT32 ENVIRONMENT_PROBE_EBX = ZELK_ENVIRONMENT_PROBE_EBX;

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
