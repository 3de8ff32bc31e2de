/* Only the macros of a platform's base headers, spelled differently from
   pei/pi: seen before pei/pi, every one of them must stay as the platform
   defined it (pei/pi stands aside), which -Werror turns into a check. */
#ifndef PLATFORM_MACROS_H_
#define PLATFORM_MACROS_H_
#define VOID void
#define CONST const
#define IN
#define OUT
#define OPTIONAL
#define TRUE ((BOOLEAN)(1 == 1))
#define FALSE ((BOOLEAN)(0 == 1))
#define EFIAPI
#define EFI_ERROR(A) (((EFI_STATUS)(A)) >> (sizeof (EFI_STATUS) * 8 - 1))
#define EFI_SUCCESS (EFI_STATUS) 0
#define EFI_UNSUPPORTED (EFI_STATUS) (EFI_ERROR_BIT + 3)
#define EFI_NOT_FOUND (EFI_STATUS) (EFI_ERROR_BIT + 14)
#endif
