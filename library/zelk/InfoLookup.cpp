#include "library/base/BaseLib.h"
#include "library/diag/Diag.h"
#include "library/zelk/ZelkLib.h"

namespace {

constexpr UINTN ADDRESS_MAX = ~static_cast<UINTN>(0);

CONST EFI_HOB_GENERIC_HEADER *AsHob(CONST VOID *Address) {
  return static_cast<CONST EFI_HOB_GENERIC_HEADER *>(Address);
}

// The HOB after Hob, or NULL when Hob's length cannot move the walk forward
// or the next header would not fit below the end of the address space.
CONST EFI_HOB_GENERIC_HEADER *NextHob(CONST EFI_HOB_GENERIC_HEADER *Hob) {
  UINTN Length = Hob->HobLength;
  UINTN Address = reinterpret_cast<UINTN>(Hob);
  if (Length < sizeof(EFI_HOB_GENERIC_HEADER) ||
      ADDRESS_MAX - Address < Length + sizeof(EFI_HOB_GENERIC_HEADER) - 1) {
    return nullptr;
  }
  return AsHob(reinterpret_cast<CONST VOID *>(Address + Length));
}

// The whole HOB, as its HobLength gives it, lies below the end of the address space.
bool HobFits(CONST EFI_HOB_GENERIC_HEADER *Hob) {
  return Hob->HobLength != 0 && ADDRESS_MAX - reinterpret_cast<UINTN>(Hob) >= static_cast<UINTN>(Hob->HobLength) - 1;
}

bool SameGuid(CONST EFI_GUID *Left, CONST EFI_GUID *Right) {
  // Four 32-bit words in ascending address order, stopping at the first that differs.
  for (UINTN Word = 0; Word < 4; ++Word) {
    if (ReadU32(reinterpret_cast<CONST UINT8 *>(Left) + 4 * Word) !=
        ReadU32(reinterpret_cast<CONST UINT8 *>(Right) + 4 * Word)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" VOID *LocateHobList(VOID) {
  CONST EFI_PEI_SERVICES **PeiServices = GetPeiServicesTablePointer();
  VOID *HobList = nullptr;
  if (EFI_ERROR((*PeiServices)->GetHobList(PeiServices, &HobList))) {
    return nullptr;
  }
  return HobList;
}

extern "C" EFI_HOB_GUID_TYPE *FindGuidExtensionHob(CONST VOID *HobStart) {
  for (CONST EFI_HOB_GENERIC_HEADER *Hob = AsHob(HobStart); Hob != nullptr; Hob = NextHob(Hob)) {
    if (Hob->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return nullptr;
    }
    if (Hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION) {
      return reinterpret_cast<EFI_HOB_GUID_TYPE *>(const_cast<EFI_HOB_GENERIC_HEADER *>(Hob));
    }
  }
  return nullptr;
}

extern "C" EFI_HOB_GUID_TYPE *FindGuidHob(CONST EFI_GUID *Guid, CONST VOID *HobStart) {
  CONST EFI_HOB_GENERIC_HEADER *Hob = AsHob(HobStart);
  while (Hob != nullptr) {
    EFI_HOB_GUID_TYPE *GuidHob = FindGuidExtensionHob(Hob);
    if (GuidHob == nullptr) {
      return nullptr;
    }
    if (GuidHob->Header.HobLength >= sizeof(EFI_HOB_GUID_TYPE) && HobFits(&GuidHob->Header) &&
        SameGuid(&GuidHob->Name, Guid)) {
      return GuidHob;
    }
    Hob = NextHob(&GuidHob->Header);
  }
  return nullptr;
}

extern "C" EFI_STATUS GetZelkInfo(ZelkInfo **ZelkInfoPtr) {
  *ZelkInfoPtr = nullptr;
  VOID *HobList = LocateHobList();
  if (HobList == nullptr) {
    return EFI_UNSUPPORTED;
  }
  EFI_HOB_GUID_TYPE *GuidHob = FindGuidHob(&ZelkInfoHobGuid, HobList);
  // Only the first named HOB counts; one too short for the record is refused.
  if (GuidHob == nullptr || GuidHob->Header.HobLength < sizeof(EFI_HOB_GUID_TYPE) + sizeof(ZelkInfo)) {
    return EFI_UNSUPPORTED;
  }
  *ZelkInfoPtr = reinterpret_cast<ZelkInfo *>(reinterpret_cast<UINT8 *>(GuidHob) + sizeof(EFI_HOB_GUID_TYPE));
  return EFI_SUCCESS;
}
