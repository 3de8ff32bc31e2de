/* Base types of the UEFI and PI interfaces as the module's own code sees
   them, valid C99 and C++. A platform's code brings its own base headers
   instead; every macro here stands aside for one that is already defined. */
#ifndef ZELK_PI_BASE_H_
#define ZELK_PI_BASE_H_

#include "ZelkLayoutCheck.h"

typedef unsigned char UINT8;
typedef unsigned short UINT16;
typedef unsigned int UINT32;
typedef unsigned long long UINT64;
typedef signed char INT8;
typedef signed short INT16;
typedef signed int INT32;
typedef signed long long INT64;
typedef unsigned char BOOLEAN;
typedef char CHAR8;
typedef unsigned short CHAR16;

#if defined(__i386__) || defined(_M_IX86)
typedef UINT32 UINTN;
typedef INT32 INTN;
#else
typedef UINT64 UINTN;
typedef INT64 INTN;
#endif

/* VA_LIST: the address of the first variable argument; its slots are as wide
   as a UINTN (4 bytes on IA-32, 8 on X64). "%x" and "%d" take the low 32 bits
   of one slot. "%lx" takes 64 bits: one slot on X64, two 32-bit slots on
   IA-32, low half first. */
typedef __builtin_va_list VA_LIST;

#ifndef VOID
#define VOID void
#endif
#ifndef CONST
#define CONST const
#endif
#ifndef IN
#define IN
#endif
#ifndef OUT
#define OUT
#endif
#ifndef OPTIONAL
#define OPTIONAL
#endif
#ifndef TRUE
#define TRUE ((BOOLEAN)1)
#endif
#ifndef FALSE
#define FALSE ((BOOLEAN)0)
#endif
#if !defined(NULL) && !defined(__cplusplus)
#define NULL ((VOID *)0)
#endif

ZELK_STATIC_ASSERT (sizeof (UINT16) == 2 && sizeof (UINT32) == 4 && sizeof (UINT64) == 8, FixedWidths);
ZELK_STATIC_ASSERT (sizeof (UINTN) == sizeof (VOID *), UintnHoldsAPointer);

#ifndef EFIAPI
#if defined(__i386__) || defined(_M_IX86)
#define EFIAPI __attribute__((cdecl))
#else
#define EFIAPI
#endif
#endif

/* A status is as wide as UINTN; failures have its top bit set. */
typedef UINTN EFI_STATUS;

#ifndef EFI_ERROR_BIT
#define EFI_ERROR_BIT ((EFI_STATUS)1 << (sizeof (EFI_STATUS) * 8 - 1))
#endif
#ifndef EFI_SUCCESS
#define EFI_SUCCESS ((EFI_STATUS)0)
#endif
#ifndef EFI_INVALID_PARAMETER
#define EFI_INVALID_PARAMETER (EFI_ERROR_BIT | 2)
#endif
#ifndef EFI_UNSUPPORTED
#define EFI_UNSUPPORTED (EFI_ERROR_BIT | 3)
#endif
#ifndef EFI_BUFFER_TOO_SMALL
#define EFI_BUFFER_TOO_SMALL (EFI_ERROR_BIT | 5)
#endif
#ifndef EFI_NOT_AVAILABLE_YET
#define EFI_NOT_AVAILABLE_YET (EFI_ERROR_BIT | 6)
#endif
#ifndef EFI_VOLUME_CORRUPTED
#define EFI_VOLUME_CORRUPTED (EFI_ERROR_BIT | 10)
#endif
#ifndef EFI_NOT_FOUND
#define EFI_NOT_FOUND (EFI_ERROR_BIT | 14)
#endif
#ifndef EFI_ERROR
#define EFI_ERROR(Status) (((EFI_STATUS)(Status) & EFI_ERROR_BIT) != 0)
#endif

typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;
ZELK_STATIC_ASSERT (sizeof (EFI_GUID) == 16, EfiGuidSize);

#endif
