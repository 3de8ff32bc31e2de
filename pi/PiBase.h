// Base types of the UEFI and PI interfaces as an IA-32 module sees them.
// Fixed-width only, so the host tools share the same definitions.
#pragma once

typedef unsigned char UINT8;
typedef unsigned short UINT16;
typedef unsigned int UINT32;
typedef unsigned long long UINT64;
typedef signed int INT32;
typedef signed long long INT64;
typedef unsigned char BOOLEAN;
typedef char CHAR8;
typedef void VOID;

static_assert(sizeof(UINT16) == 2 && sizeof(UINT32) == 4 && sizeof(UINT64) == 8, "fixed widths");

#if defined(__i386__) || defined(_M_IX86)
typedef UINT32 UINTN;
#define EFIAPI __attribute__((cdecl))
#else
typedef unsigned long UINTN;
#define EFIAPI
#endif

#define CONST const
#define IN
#define OUT
#define OPTIONAL

constexpr BOOLEAN TRUE = 1;
constexpr BOOLEAN FALSE = 0;

// The module is IA-32: a status is 32 bits wide, failures have the top bit set.
typedef UINT32 EFI_STATUS;

constexpr EFI_STATUS EFI_ERROR_BIT = 0x80000000u;
constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
constexpr EFI_STATUS EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5;
constexpr EFI_STATUS EFI_NOT_AVAILABLE_YET = EFI_ERROR_BIT | 6;
constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EFI_ERROR_BIT | 10;
constexpr EFI_STATUS EFI_NOT_FOUND = EFI_ERROR_BIT | 14;

constexpr bool EFI_ERROR(EFI_STATUS Status) { return (Status & EFI_ERROR_BIT) != 0; }

struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID is 16 bytes");
