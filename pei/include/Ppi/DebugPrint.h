/** @file
  The debug-print PPI, which another module installs and ZelkLumPei prints
  its trace messages through. ZelkLumPei locates it by
  gZelkDebugPrintPpiGuid at every message and calls only its first member,
  Print; when none is installed the message is dropped.

  Print receives the message's filter (ZELK_TRACE_* of ZelkDiagnostics.h),
  a constant format string ending in "\n" whose only directives are "%x" (the
  low 32 bits of a UINTN slot, hexadecimal), "%lx" (64 bits, hexadecimal) and
  "%d" (the low 32 bits, decimal), and a VA_LIST designating the first
  variable argument. Each "%x" or "%d" argument fills one slot as wide as a
  UINTN; a "%lx" argument fills one 8-byte slot on X64, but on IA-32 two
  32-bit slots, low half first, so that the argument after it begins 8 bytes
  further on. Its result is not used.

  The includer provides the UEFI base types (UINT64, CHAR8, VOID, CONST,
  EFI_GUID, VA_LIST, EFIAPI).
**/
#ifndef ZELK_DEBUG_PRINT_PPI_H_
#define ZELK_DEBUG_PRINT_PPI_H_

#include "ZelkLayoutCheck.h"

/* {8663E771-52F6-49FB-B345-DB93965E6CAB} */
#define ZELK_DEBUG_PRINT_PPI_GUID \
  { 0x8663E771, 0x52F6, 0x49FB, { 0xB3, 0x45, 0xDB, 0x93, 0x96, 0x5E, 0x6C, 0xAB } }

#ifdef __cplusplus
extern "C" {
#endif

extern EFI_GUID gZelkDebugPrintPpiGuid;

typedef struct _ZELK_DEBUG_PRINT_PPI ZELK_DEBUG_PRINT_PPI;

typedef VOID (EFIAPI *ZELK_DEBUG_PRINT)(UINT64 Filter, CONST CHAR8 *Format, VA_LIST Arguments);

/* Print first; a provider may add members after it, which are never called. */
struct _ZELK_DEBUG_PRINT_PPI {
  ZELK_DEBUG_PRINT    Print;
};

#ifdef __cplusplus
}
#endif

ZELK_STATIC_ASSERT (ZELK_OFFSET_OF (ZELK_DEBUG_PRINT_PPI, Print) == 0, DebugPrintPpiPrintFirst);

#if defined(__cplusplus) && __cplusplus >= 201703L
/* The GUID as a constant of the C++ code that includes this header. */
inline constexpr EFI_GUID ZelkDebugPrintPpiGuid = ZELK_DEBUG_PRINT_PPI_GUID;
#endif

#endif
