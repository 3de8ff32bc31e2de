#include "pei/base/BaseLib.h"
#include "pei/diag/Diag.h"
#include "pei/search/Address.h"
#include "pei/search/ZelkLib.h"

namespace {

constexpr UINT32 HOB_HEADER_LAST = sizeof(EFI_HOB_GENERIC_HEADER) - 1;

EFI_HOB_GUID_TYPE *GuidHobAt(ZELK_ADDRESS Address) { return ObjectAt<EFI_HOB_GUID_TYPE>(Address); }

// Four 32-bit words in ascending address order, stopping at the first that differs.
bool SameGuid(CONST EFI_GUID *Left, CONST EFI_GUID *Right) {
  CONST UINT8 *L = reinterpret_cast<CONST UINT8 *>(Left);
  CONST UINT8 *R = reinterpret_cast<CONST UINT8 *>(Right);
  return ReadU32(L) == ReadU32(R) && ReadU32(L + 4) == ReadU32(R + 4) && ReadU32(L + 8) == ReadU32(R + 8) &&
         ReadU32(L + 12) == ReadU32(R + 12);
}

// The one HOB walk: from HobStart, HOB after HOB, to the first GUID extension
// HOB that Accepts takes. The walk ends (NULL) at the end-of-list HOB, at a
// HOB whose HobLength is shorter than its own header, and where the next
// HOB's header would not fit inside the address space.
//
// The cursor is kept on the last byte of the current HOB's header, so that
// one carry of Last + HobLength tells that the next header would pass the end
// of the address space.
template <typename Test>
EFI_HOB_GUID_TYPE *WalkGuidHobs(CONST VOID *HobStart, CONST Test &Accepts) {
  if (HobStart == nullptr) {
    return nullptr;
  }
  ZELK_ADDRESS Last;
  if (__builtin_add_overflow(AddressOf(HobStart), HOB_HEADER_LAST, &Last)) {
    // A header at the very end of the address space: no HOB can follow it,
    // and only a test of the header alone can take it.
    EFI_HOB_GUID_TYPE *Hob = GuidHobAt(AddressOf(HobStart));
    return Test::HeaderOnly && Hob->Header.HobType == EFI_HOB_TYPE_GUID_EXTENSION ? Hob : nullptr;
  }
  for (;;) {
    UINT32 Type = ReadU16(GuidHobAt(Last - HOB_HEADER_LAST));
    if (Type == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return nullptr;
    }
    UINT32 Length = ReadU16(GuidHobAt(Last - HOB_HEADER_LAST + 2));
    if (__builtin_expect(Type == EFI_HOB_TYPE_GUID_EXTENSION, 0) && Accepts(Last, Length)) {
      return GuidHobAt(Last - HOB_HEADER_LAST);
    }
    if (Length < sizeof(EFI_HOB_GENERIC_HEADER) || __builtin_add_overflow(Last, Length, &Last)) {
      return nullptr;
    }
  }
}

// Takes every GUID extension HOB, whatever its length.
struct AnyGuidHob {
  static constexpr bool HeaderOnly = true;
  bool operator()(ZELK_ADDRESS, UINT32) const { return true; }
};

// Takes a GUID extension HOB named Name that is long enough to hold its Name
// and lies wholly inside the address space; a shorter one is stepped over.
struct NamedGuidHob {
  static constexpr bool HeaderOnly = false;
  CONST EFI_GUID *Name;
  UINT32 First;  // the first word of the Name, compared before the rest

  explicit NamedGuidHob(CONST EFI_GUID *Guid) : Name(Guid), First(ReadU32(Guid)) {}

  // Last: the last byte of the HOB's header; Length: its HobLength.
  bool operator()(ZELK_ADDRESS Last, UINT32 Length) const {
    CONST EFI_HOB_GUID_TYPE *Hob = GuidHobAt(Last - HOB_HEADER_LAST);
    return Length >= sizeof(EFI_HOB_GUID_TYPE) && ADDRESS_MAX - Last >= Length - sizeof(EFI_HOB_GENERIC_HEADER) &&
           ReadU32(&Hob->Name) == First && SameGuid(&Hob->Name, Name);
  }
};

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
  return WalkGuidHobs(HobStart, AnyGuidHob());
}

extern "C" EFI_HOB_GUID_TYPE *FindGuidHob(CONST EFI_GUID *Guid, CONST VOID *HobStart) {
  return WalkGuidHobs(HobStart, NamedGuidHob(Guid));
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
