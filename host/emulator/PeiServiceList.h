// The PEI services of EFI_PEI_SERVICES in their table order, written once.
//
// X(Name, Handler): Name is the service's name and the PeiService
// enumerator; Handler is the PeiServices member that plays it, or Unplayed.
// The enumeration, the names, the table the guest sees and the dispatch of
// a trap all expand this one list.
#pragma once

#define ZELKEMU_PEI_SERVICES(X)                              \
  X(InstallPpi, &PeiServices::installPpi)                    \
  X(ReInstallPpi, Unplayed)                                  \
  X(LocatePpi, &PeiServices::locatePpi)                      \
  X(NotifyPpi, Unplayed)                                     \
  X(GetBootMode, Unplayed)                                   \
  X(SetBootMode, Unplayed)                                   \
  X(GetHobList, &PeiServices::getHobList)                    \
  X(CreateHob, Unplayed)                                     \
  X(FfsFindNextVolume, Unplayed)                             \
  X(FfsFindNextFile, Unplayed)                               \
  X(FfsFindSectionData, Unplayed)                            \
  X(InstallPeiMemory, Unplayed)                              \
  X(AllocatePages, Unplayed)                                 \
  X(AllocatePool, Unplayed)                                  \
  X(CopyMem, Unplayed)                                       \
  X(SetMem, Unplayed)                                        \
  X(ReportStatusCode, Unplayed)                              \
  X(ResetSystem, Unplayed)                                   \
  X(CpuIo, Unplayed)                                         \
  X(PciCfg, Unplayed)                                        \
  X(FfsFindFileByName, Unplayed)                             \
  X(FfsGetFileInfo, Unplayed)                                \
  X(FfsGetVolumeInfo, Unplayed)                              \
  X(RegisterForShadow, Unplayed)                             \
  X(FindSectionData3, Unplayed)                              \
  X(FfsGetFileInfo2, Unplayed)                               \
  X(ResetSystem2, Unplayed)                                  \
  X(FreePages, Unplayed)
