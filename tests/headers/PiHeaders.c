/* The module's own PI headers after a platform's macros: everything they
   define behind a guard must give way, and the rest must still compile. */
#include "PlatformMacros.h"
#include "pei/pi/PiBase.h"
#include "pei/pi/PiPei.h"
#include "pei/pi/PiHob.h"

ZELK_STATIC_ASSERT (sizeof (EFI_HOB_GUID_TYPE) == 0x18, PiUseGuidHob);
