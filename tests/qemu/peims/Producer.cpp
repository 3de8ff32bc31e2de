// ZelkQemuProducer: plays the earlier boot firmware for the module in a real
// PEI phase. It publishes the sample output block inside the data of a GUID
// HOB (so that it lives in the HOB list, which persists), the info HOB that
// points at it, and installs the debug-print PPI whose Print writes to the
// log port. Dispatched once permanent memory is installed, so the HOB list
// does not move afterwards.
#include "tests/qemu/peims/PeimSupport.h"
#include "tests/qemu/peims/QemuData.h"

using namespace zelkqemu;

namespace {

VOID EFIAPI LogPrint(UINT64 Filter, CONST CHAR8 *Format, VA_LIST Args) {
  LogFormat(Format, reinterpret_cast<CONST UINT32 *>(Args));
}

VOID Log(CONST CHAR8 *Format, ...) {
  VA_LIST Args;
  __builtin_va_start(Args, Format);
  LogFormat(Format, reinterpret_cast<CONST UINT32 *>(Args));
  __builtin_va_end(Args);
}

constexpr DEBUG_PRINT_PPI LogPrintPpi = {LogPrint};
constexpr EFI_PEI_PPI_DESCRIPTOR LogPrintDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &DebugPrintPpiGuid, &LogPrintPpi};

// A GUID HOB named `Name` with `DataSize` bytes of data; the data's address,
// or nullptr.
UINT8 *CreateGuidHob(CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_GUID &Name, UINT32 DataSize) {
  UINT32 Length = (static_cast<UINT32>(sizeof(EFI_HOB_GUID_TYPE)) + DataSize + 7) & ~7u;
  if (Length > 0xFFF8) return nullptr;
  VOID *Hob = nullptr;
  EFI_STATUS Status =
      Services(PeiServices)->CreateHob(PeiServices, EFI_HOB_TYPE_GUID_EXTENSION, static_cast<UINT16>(Length), &Hob);
  if (EFI_ERROR(Status) || Hob == nullptr) {
    Log("ZelkQemuProducer: CreateHob of %d bytes failed: %x\n", Length, Status);
    return nullptr;
  }
  EFI_HOB_GUID_TYPE *Guid = static_cast<EFI_HOB_GUID_TYPE *>(Hob);
  Guid->Name = Name;
  return reinterpret_cast<UINT8 *>(Guid) + sizeof(EFI_HOB_GUID_TYPE);
}

}  // namespace

extern "C" {

EFI_STATUS EFIAPI ProducerEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices) {
  Log("ZelkQemuProducer: entry, PEI services at %x\n", reinterpret_cast<UINT32>(PeiServices));
  UINT8 *Block = CreateGuidHob(PeiServices, BlockCarrierHobGuid, ZelkQemuSampleBlockSize);
  if (Block == nullptr) ExitQemu(kExitFail);
  for (UINT32 i = 0; i < ZelkQemuSampleBlockSize; ++i) {
    Block[i] = ZelkQemuSampleBlock[i];
  }
  UINT8 *Info = CreateGuidHob(PeiServices, ZelkInfoHobGuid, sizeof(ZelkInfo));
  if (Info == nullptr) ExitQemu(kExitFail);
  ZelkInfo *Record = reinterpret_cast<ZelkInfo *>(Info);
  Record->Supported = 1;
  Record->Reserved[0] = Record->Reserved[1] = Record->Reserved[2] = 0;
  Record->ZelkSize = ZelkQemuSampleBlockSize;
  Record->ZelkAddr = reinterpret_cast<UINT32>(Block);
  // The line the log check reads the two addresses from.
  Log("ZelkQemuProducer: block %x size %x info %x\n", reinterpret_cast<UINT32>(Block), ZelkQemuSampleBlockSize,
      reinterpret_cast<UINT32>(Info));
  EFI_STATUS Status = Services(PeiServices)->InstallPpi(PeiServices, &LogPrintDescriptor);
  if (EFI_ERROR(Status)) {
    Log("ZelkQemuProducer: InstallPpi failed: %x\n", Status);
    ExitQemu(kExitFail);
  }
  Log("ZelkQemuProducer: debug-print PPI installed at %x\n", reinterpret_cast<UINT32>(&LogPrintPpi));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices)
    __attribute__((alias("ProducerEntry")));
}
