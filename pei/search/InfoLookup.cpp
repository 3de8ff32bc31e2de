#include "pei/base/BaseLib.h"
#include "pei/diag/Diag.h"
#include "pei/search/Address.h"
#include "pei/search/ZelkLib.h"

namespace {

constexpr UINT32 HOB_HEADER_LAST = sizeof(EFI_HOB_GENERIC_HEADER) - 1;

// Four 32-bit words in ascending address order, stopping at the first that differs.
bool SameGuid(CONST EFI_GUID *Left, CONST EFI_GUID *Right) {
  CONST UINT8 *L = reinterpret_cast<CONST UINT8 *>(Left);
  CONST UINT8 *R = reinterpret_cast<CONST UINT8 *>(Right);
  for (UINT32 Word = 0; Word < sizeof(EFI_GUID); Word += sizeof(UINT32)) {
    if (ReadU32(L + Word) != ReadU32(R + Word)) {
      return false;
    }
  }
  return true;
}

// The one step of every HOB walk: the HOB after the one at Hob, or 0 where
// there is none that can be read safely: the header at Hob does not lie wholly
// inside the address space, its HobLength is shorter than a header (the walk
// would not move forward), or the next header would pass the end of the
// address space. No HOB follows another at address 0.
ZELK_ADDRESS NextHob(ZELK_ADDRESS Hob) {
  if (ADDRESS_MAX - Hob < HOB_HEADER_LAST) {
    return 0;
  }
  UINT32 Length = ObjectAt<EFI_HOB_GENERIC_HEADER>(Hob)->HobLength;
  if (Length < sizeof(EFI_HOB_GENERIC_HEADER) || ADDRESS_MAX - Hob - HOB_HEADER_LAST < Length) {
    return 0;
  }
  return Hob + Length;
}

// A GUID extension HOB long enough to hold its Name and lying wholly inside
// the address space; a shorter one is never matched.
bool HoldsName(CONST EFI_HOB_GUID_TYPE *Hob) {
  ZELK_ADDRESS Start = AddressOf(Hob);
  return FitsInAddressSpace(Start, sizeof(EFI_HOB_GENERIC_HEADER)) && Hob->Header.HobLength >= sizeof(EFI_HOB_GUID_TYPE) &&
         FitsInAddressSpace(Start, Hob->Header.HobLength);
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
  // A HOB whose header passes the end of the address space is still judged
  // by its type; it has no successor.
  for (ZELK_ADDRESS Hob = AddressOf(HobStart); Hob != 0; Hob = NextHob(Hob)) {
    UINT32 Type = ObjectAt<EFI_HOB_GENERIC_HEADER>(Hob)->HobType;
    if (Type == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return nullptr;
    }
    if (Type == EFI_HOB_TYPE_GUID_EXTENSION) {
      return ObjectAt<EFI_HOB_GUID_TYPE>(Hob);
    }
  }
  return nullptr;
}

// The GUID extension HOBs one after another, each compared by its Name.
extern "C" EFI_HOB_GUID_TYPE *FindGuidHob(CONST EFI_GUID *Guid, CONST VOID *HobStart) {
  for (EFI_HOB_GUID_TYPE *Hob = FindGuidExtensionHob(HobStart); Hob != nullptr;
       Hob = FindGuidExtensionHob(ObjectAt<VOID>(NextHob(AddressOf(Hob))))) {
    if (HoldsName(Hob) && SameGuid(&Hob->Name, Guid)) {
      return Hob;
    }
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
