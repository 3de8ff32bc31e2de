// What the two test PEIMs share: the PEI services they call beyond the
// module's three, the QEMU debug devices, a formatter for the log port, and
// the GUIDs they are packaged and wired with. Freestanding IA-32 only, and
// constant data only: the PEIMs execute in place from their volume.
#pragma once

#include "pei/pi/PiHob.h"
#include "pei/pi/PiPei.h"
#include "ZelkBlock.h"
#include "pei/diag/Diag.h"

namespace zelkqemu {

// The log: an isa-debugcon device of its own at this port, so that the
// platform's own console (0x402) stays apart.
constexpr UINT16 kLogPort = 0x403;
// isa-debug-exit: QEMU exits with status (value << 1) | 1.
constexpr UINT16 kExitPort = 0xF4;
constexpr UINT8 kExitPass = 0x10;  // QEMU exit status 33
constexpr UINT8 kExitFail = 0x11;  // QEMU exit status 35

typedef EFI_STATUS(EFIAPI *PEI_CREATE_HOB)(CONST EFI_PEI_SERVICES **PeiServices, UINT16 Type, UINT16 Length,
                                            VOID **Hob);

// The PEI Services table up to CreateHob, the 8th service after the header.
struct PeiServicesTable {
  EFI_TABLE_HEADER Hdr;
  EFI_PEI_INSTALL_PPI InstallPpi;
  VOID *ReInstallPpi;
  EFI_PEI_LOCATE_PPI LocatePpi;
  VOID *NotifyPpi;
  VOID *GetBootMode;
  VOID *SetBootMode;
  EFI_PEI_GET_HOB_LIST GetHobList;
  PEI_CREATE_HOB CreateHob;
};
static_assert(__builtin_offsetof(PeiServicesTable, InstallPpi) == 24 + 0 * 4);
static_assert(__builtin_offsetof(PeiServicesTable, LocatePpi) == 24 + 2 * 4);
static_assert(__builtin_offsetof(PeiServicesTable, GetHobList) == 24 + 6 * 4);
static_assert(__builtin_offsetof(PeiServicesTable, CreateHob) == 24 + 7 * 4);

inline CONST PeiServicesTable *Services(CONST EFI_PEI_SERVICES **PeiServices) {
  return reinterpret_cast<CONST PeiServicesTable *>(*PeiServices);
}

inline VOID OutByte(UINT16 Port, UINT8 Value) { __asm__ __volatile__("outb %0, %1" : : "a"(Value), "Nd"(Port)); }

[[noreturn]] inline VOID ExitQemu(UINT8 Code) {
  OutByte(kExitPort, Code);
  for (;;) {
    __asm__ __volatile__("cli; hlt");
  }
}

inline BOOLEAN SameGuid(CONST EFI_GUID *A, CONST EFI_GUID *B) {
  CONST UINT8 *a = reinterpret_cast<CONST UINT8 *>(A);
  CONST UINT8 *b = reinterpret_cast<CONST UINT8 *>(B);
  for (UINT32 i = 0; i < 16; ++i) {
    if (a[i] != b[i]) return FALSE;
  }
  return TRUE;
}

// Writes Format to the log port with the directives of the debug-print
// channel: %x (32 bits), %lx (64 bits, two slots, low first), %d (signed 32
// bits), %% and, for the PEIMs' own lines, %a (an ASCII string). Args points
// at the first variable argument.
inline VOID LogFormat(CONST CHAR8 *Format, CONST UINT32 *Args) {
  for (CONST CHAR8 *p = Format; *p != 0; ++p) {
    if (*p != '%') {
      OutByte(kLogPort, static_cast<UINT8>(*p));
      continue;
    }
    CHAR8 digits[24];
    UINT32 n = 0;
    ++p;
    if (*p == '%') {
      OutByte(kLogPort, '%');
      continue;
    }
    if (*p == 'a') {
      for (CONST CHAR8 *s = reinterpret_cast<CONST CHAR8 *>(*Args++); s != nullptr && *s != 0; ++s) {
        OutByte(kLogPort, static_cast<UINT8>(*s));
      }
      continue;
    }
    UINT64 value;
    BOOLEAN decimal = FALSE;
    if (*p == 'x') {
      value = *Args++;
    } else if (*p == 'd') {
      INT32 v = static_cast<INT32>(*Args++);
      if (v < 0) OutByte(kLogPort, '-');
      value = v < 0 ? 0u - static_cast<UINT32>(v) : static_cast<UINT32>(v);
      decimal = TRUE;
    } else if (p[0] == 'l' && p[1] == 'x') {
      ++p;
      value = Args[0] | static_cast<UINT64>(Args[1]) << 32;
      Args += 2;
    } else {
      OutByte(kLogPort, '?');
      if (*p == 0) return;
      continue;
    }
    // Digits without division helpers: hexadecimal by shifts, decimal of a
    // 32-bit value by repeated subtraction of powers of ten.
    if (decimal) {
      UINT32 v = static_cast<UINT32>(value);
      static constexpr UINT32 kPowers[] = {1000000000, 100000000, 10000000, 1000000, 100000,
                                           10000,      1000,      100,      10,      1};
      BOOLEAN started = FALSE;
      for (UINT32 i = 0; i < 10; ++i) {
        UINT32 d = 0;
        while (v >= kPowers[i]) {
          v -= kPowers[i];
          ++d;
        }
        if (d != 0 || started || i == 9) {
          digits[n++] = static_cast<CHAR8>('0' + d);
          started = TRUE;
        }
      }
    } else {
      do {
        UINT32 d = static_cast<UINT32>(value & 0xF);
        digits[n++] = static_cast<CHAR8>(d < 10 ? '0' + d : 'a' + d - 10);
        value >>= 4;
      } while (value != 0);
      for (UINT32 i = 0; i < n / 2; ++i) {
        CHAR8 t = digits[i];
        digits[i] = digits[n - 1 - i];
        digits[n - 1 - i] = t;
      }
    }
    for (UINT32 i = 0; i < n; ++i) OutByte(kLogPort, static_cast<UINT8>(digits[i]));
  }
}

// {4C7E2A19-9B3D-4F60-8E15-D2A64B0C7F31}: the GUID HOB whose data is the
// output block that the producer publishes.
inline constexpr EFI_GUID BlockCarrierHobGuid = {0x4C7E2A19, 0x9B3D, 0x4F60,
                                                 {0x8E, 0x15, 0xD2, 0xA6, 0x4B, 0x0C, 0x7F, 0x31}};

}  // namespace zelkqemu
