// The module's entry point and the three objects it publishes: the GUID, the
// descriptor and the member table, all constant data of the image.
#include "pei/diag/Diag.h"
#include "pei/diag/TraceTexts.h"
#include "pei/module/Members.h"
#include "pei/pi/PiPei.h"

extern "C" constexpr ZELK_SERVICE_PPI ZelkServicePpi = {
    GetTundInstanceLum, GetTundRecoveryFlag, GetDimmCfgUpdatedFlag, GetTier1Value,    GetTier2Value,
    GetTier3Value,      GetTier4Value,       GetSettingsByte,       GetBlockTrailerByte, GetBlock,
    GetKeyedSetByte0,   GetFixedValue,       GetKeyedSetByte1,      GetKeyedRecord,   GetSettingsWord0,
    GetSettingsWord1,   GetValueById,        GetListHeaderDword,    GetListRecord,    GetGroup7Word,
    UnsupportedService, CopyKeyedRecordData,
};

// A list of one descriptor: a PPI, and the last of its list.
extern "C" constexpr EFI_PEI_PPI_DESCRIPTOR ZelkServicePpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    &ZelkServicePpiGuid,
    &ZelkServicePpi,
};
static_assert(ZelkServicePpiDescriptor.Flags == 0x80000010);

extern "C" {

EFI_STATUS EFIAPI ZelkLumPeiDriverEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices) {
  TraceDefault("ZelkLumPeiDriverEntry >>\n");
  TraceDefault("\tInstall PPI\n");
  EFI_STATUS Status = (*PeiServices)->InstallPpi(PeiServices, &ZelkServicePpiDescriptor);
  if (EFI_ERROR(Status)) {
    TraceDefault(ZELK_TEXT_INSTALL_FAILED "\n");
    ReportFatalCode(FATAL_INSTALL_FAILED);
  }
  TraceDefault("ZelkLumPeiDriverEntry <<\n");
  return EFI_SUCCESS;
}

// The image's entry point is the driver entry itself.
EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices)
    __attribute__((alias("ZelkLumPeiDriverEntry")));
}
