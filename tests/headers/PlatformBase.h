/* A stand-in for a platform's own base headers: the same UEFI names the
   Zelk headers expect, spelled the way a platform spells them (different
   token sequences from pei/pi, so any redefinition by the headers under test
   is a -Wmacro-redefined error). */
#ifndef PLATFORM_BASE_H_
#define PLATFORM_BASE_H_

typedef unsigned char UINT8;
typedef unsigned short UINT16;
typedef unsigned int UINT32;
typedef unsigned long long UINT64;
typedef signed char INT8;
typedef short INT16;
typedef int INT32;
typedef long long INT64;
typedef UINT8 BOOLEAN;
typedef char CHAR8;
typedef UINT16 CHAR16;
#if defined(__i386__) || defined(_M_IX86)
typedef UINT32 UINTN;
#else
typedef UINT64 UINTN;
#endif
typedef __builtin_va_list VA_LIST;
typedef UINTN RETURN_STATUS;
typedef RETURN_STATUS EFI_STATUS;

#define VOID void
#define CONST const
#define IN
#define OUT
#define OPTIONAL
#define TRUE ((BOOLEAN)(1 == 1))
#define FALSE ((BOOLEAN)(0 == 1))
#ifndef NULL
#define NULL ((VOID *) 0)
#endif
#if defined(__i386__) || defined(_M_IX86)
#define EFIAPI __cdecl
#else
#define EFIAPI
#endif
#define MAX_BIT (((UINTN) 1) << (sizeof (UINTN) * 8 - 1))
#define ENCODE_ERROR(StatusCode) ((RETURN_STATUS)(MAX_BIT | (StatusCode)))
#define RETURN_ERROR(StatusCode) (((RETURN_STATUS)(StatusCode)) >= MAX_BIT)
#define EFI_ERROR(A) RETURN_ERROR (A)
#define EFI_SUCCESS (EFI_STATUS) 0
#define EFI_INVALID_PARAMETER (EFI_STATUS) ENCODE_ERROR (2)
#define EFI_UNSUPPORTED (EFI_STATUS) ENCODE_ERROR (3)
#define EFI_BUFFER_TOO_SMALL (EFI_STATUS) ENCODE_ERROR (5)
#define EFI_NOT_AVAILABLE_YET (EFI_STATUS) ENCODE_ERROR (6)
#define EFI_VOLUME_CORRUPTED (EFI_STATUS) ENCODE_ERROR (10)
#define EFI_NOT_FOUND (EFI_STATUS) ENCODE_ERROR (14)

typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} GUID;
typedef GUID EFI_GUID;

#endif
