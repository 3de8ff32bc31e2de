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

// The one HOB walk, under both searches: from HobStart, HOB after HOB, to
// the first GUID extension HOB that Takes accepts, or NULL. Each HOB is
// judged by these rules, in this order:
//   1. the end-of-list HOB ends the walk;
//   2. a GUID extension HOB that Takes accepts is the answer;
//   3. a HOB whose header does not lie wholly inside the address space has no
//      successor (it is judged by its type all the same);
//   4. a HobLength shorter than a header ends the walk (it would not move
//      the walk forward);
//   5. so does a next header that would pass the end of the address space;
//   6. the next HOB begins HobLength bytes further on.
// No HOB follows another at address 0, and a walk from 0 finds nothing.
template <typename Test>
EFI_HOB_GUID_TYPE *WalkGuidHobs(CONST VOID *HobStart, Test Takes) {
  ZELK_ADDRESS Hob = AddressOf(HobStart);
  if (Hob == 0) {
    return nullptr;
  }
  for (;;) {
    CONST EFI_HOB_GENERIC_HEADER *Header = ObjectAt<CONST EFI_HOB_GENERIC_HEADER>(Hob);
    UINT32 Type = Header->HobType;
    if (Type == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return nullptr;
    }
    if (Type == EFI_HOB_TYPE_GUID_EXTENSION && Takes(ObjectAt<CONST EFI_HOB_GUID_TYPE>(Hob))) {
      return ObjectAt<EFI_HOB_GUID_TYPE>(Hob);
    }
    if (ADDRESS_MAX - Hob < HOB_HEADER_LAST) {
      return nullptr;
    }
    UINT32 Length = Header->HobLength;
    if (Length < sizeof(EFI_HOB_GENERIC_HEADER) || ADDRESS_MAX - Hob - HOB_HEADER_LAST < Length) {
      return nullptr;
    }
    Hob += Length;
  }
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
  return WalkGuidHobs(HobStart, [](CONST EFI_HOB_GUID_TYPE *) { return true; });
}

extern "C" EFI_HOB_GUID_TYPE *FindGuidHob(CONST EFI_GUID *Guid, CONST VOID *HobStart) {
  return WalkGuidHobs(HobStart,
                      [Guid](CONST EFI_HOB_GUID_TYPE *Hob) { return HoldsName(Hob) && SameGuid(&Hob->Name, Guid); });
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
