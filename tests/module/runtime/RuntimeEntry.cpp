// The runtime image built for the tests: the runtime support of pei/base/,
// the HOB lookup of pei/search/ and the fatal report of pei/diag/ with every
// routine kept, so that the routines the module image leaves out (none of
// its code calls them, or it folds them into their callers) are still called
// by name on the code the compiler made of them. The table below refers to
// each of them (and gives the image the base relocations every image has);
// the build keeps it with /INCLUDE.
#include "pei/base/BaseLib.h"
#include "pei/diag/Diag.h"
#include "pei/search/ZelkLib.h"

extern "C" {
VOID *memcpy(VOID *Destination, CONST VOID *Source, UINTN Length);
VOID *memmove(VOID *Destination, CONST VOID *Source, UINTN Length);
VOID *memset(VOID *Destination, int Value, UINTN Length);
#if defined(__i386__) || defined(_M_IX86)
// Called with their own convention; only their addresses are taken here.
VOID _aulldiv(VOID) __asm__("__aulldiv");
VOID _aullrem(VOID) __asm__("__aullrem");
VOID _alldiv(VOID) __asm__("__alldiv");
VOID _allrem(VOID) __asm__("__allrem");
#endif

extern CONST VOID *CONST RuntimeRoutines[];
CONST VOID *CONST RuntimeRoutines[] = {
    reinterpret_cast<CONST VOID *>(CopyMem),   reinterpret_cast<CONST VOID *>(MultU64x64),
    reinterpret_cast<CONST VOID *>(LShiftU64), reinterpret_cast<CONST VOID *>(RShiftU64),
    reinterpret_cast<CONST VOID *>(LRotU64),   reinterpret_cast<CONST VOID *>(DivU64x64Remainder),
    reinterpret_cast<CONST VOID *>(memcpy),    reinterpret_cast<CONST VOID *>(memmove),
    reinterpret_cast<CONST VOID *>(memset),    reinterpret_cast<CONST VOID *>(FindGuidExtensionHob),
    reinterpret_cast<CONST VOID *>(ReportFatalCode),
#if defined(__i386__) || defined(_M_IX86)
    reinterpret_cast<CONST VOID *>(_aulldiv),  reinterpret_cast<CONST VOID *>(_aullrem),
    reinterpret_cast<CONST VOID *>(_alldiv),   reinterpret_cast<CONST VOID *>(_allrem),
#endif
};

EFI_STATUS EFIAPI _ModuleEntryPoint(VOID *FileHandle, CONST VOID *PeiServices) { return EFI_SUCCESS; }
}
