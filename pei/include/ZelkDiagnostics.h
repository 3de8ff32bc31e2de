/** @file
  What ZelkLumPei shows of itself outside its PPI: the filters of its trace
  messages, its fatal codes and the diagnostic I/O ports the fatal-code halt
  writes them to, for platform code and tools that watch them.

  A fatal code is a 16-bit file code in its upper half and a site in its
  lower half; the values are fixed. The halt writes ZELK_FATAL_MARKER (16
  bits) to ZELK_FATAL_MARKER_PORT, then the code (32 bits) to
  ZELK_FATAL_CODE_PORT. Unless the environment probe (CPUID leaf
  ZELK_ENVIRONMENT_PROBE_LEAF with EBX ZELK_ENVIRONMENT_PROBE_EBX and SI
  cleared) leaves SI non-zero, it then never returns: the 64-bit value
  marker << 48 | code << 16 is rotated left by 8 bits six times and by 16 bits
  once per pass, and after each 8-bit turn its low 32 bits are written to
  ZELK_FATAL_CODE_PORT and ZELK_FATAL_SCROLL_STEP_US pass. When the probe
  answers non-zero, the halt returns and the caller goes on as its message
  describes.

  Constants only: no base type is needed.
**/
#ifndef ZELK_DIAGNOSTICS_H_
#define ZELK_DIAGNOSTICS_H_

#include "ZelkLayoutCheck.h"

/* The filters Print receives. Every message uses ZELK_TRACE_DEFAULT but one:
   the record scan of CopyKeyedRecordData ("%x %x %x\n": the set's TypeSize,
   the offset and the size of a record) uses ZELK_TRACE_RECORD_SCAN. */
#define ZELK_TRACE_DEFAULT      0x0000000080000000ULL
#define ZELK_TRACE_RECORD_SCAN  0x0004000000000000ULL

/* The file codes: the unit of the module that raises a code. */
#define ZELK_FILE_CODE_DRIVER   0x2071u
#define ZELK_FILE_CODE_ZELKLIB  0x2032u

#define ZELK_FATAL_CODE(FileCode, Site)  ((((FileCode) & 0xFFFFu) << 16) | ((Site) & 0xFFFFu))

/* InstallPpi of ZelkServicePpi failed at the module's entry. */
#define ZELK_FATAL_INSTALL_FAILED       ZELK_FATAL_CODE (ZELK_FILE_CODE_DRIVER, 0x0094u)
/* A search found a block whose Version is below ZELK_MIN_VERSION. */
#define ZELK_FATAL_VERSION_UNSUPPORTED  ZELK_FATAL_CODE (ZELK_FILE_CODE_ZELKLIB, 0x0161u)
/* The entry walk met an entry whose TypeSize is 0. */
#define ZELK_FATAL_ZERO_SIZE_ENTRY      ZELK_FATAL_CODE (ZELK_FILE_CODE_ZELKLIB, 0x0177u)
/* More than one entry carries the instance a member asked for. */
#define ZELK_FATAL_DUPLICATE_INSTANCE   ZELK_FATAL_CODE (ZELK_FILE_CODE_ZELKLIB, 0x0241u)

/* The diagnostic ports and the halt's display. */
#define ZELK_FATAL_MARKER_PORT       0xE0
#define ZELK_FATAL_CODE_PORT         0x80
#define ZELK_FATAL_MARKER            0xDEAD
#define ZELK_FATAL_SCROLL_STEP_US    2500000u
#define ZELK_ENVIRONMENT_PROBE_LEAF  0xBACCD00Bu
#define ZELK_ENVIRONMENT_PROBE_EBX   2u

ZELK_STATIC_ASSERT (ZELK_FATAL_INSTALL_FAILED == 0x20710094u, FatalInstallFailed);
ZELK_STATIC_ASSERT (ZELK_FATAL_VERSION_UNSUPPORTED == 0x20320161u, FatalVersionUnsupported);
ZELK_STATIC_ASSERT (ZELK_FATAL_ZERO_SIZE_ENTRY == 0x20320177u, FatalZeroSizeEntry);
ZELK_STATIC_ASSERT (ZELK_FATAL_DUPLICATE_INSTANCE == 0x20320241u, FatalDuplicateInstance);

#endif
