// ZelkQemuConsumer: a PEIM whose dependency expression names
// ZelkServicePpiGuid. It calls the members by position as MemberCases.h
// lists them, prints each result, compares it with what the module answered
// in the emulated PEI phase and ends the boot through isa-debug-exit with the
// pass or fail code.
#include "pei/pi/PiBase.h"
#include "Ppi/ZelkService.h"
#include "tests/qemu/peims/PeimSupport.h"
#include "tests/qemu/peims/QemuData.h"

using namespace zelkqemu;

namespace {

// Every member through one type: cdecl, the caller removes the arguments, so
// slots beyond a member's parameters are harmless.
typedef EFI_STATUS(EFIAPI *GENERIC_MEMBER)(UINT32, UINT32, UINT32, UINT32, UINT32, UINT32);

// Works with or without the debug-print PPI: a null Print sends the line straight to the log port
// through LogFormat, so failures can be reported even when that PPI was not found.
VOID Log(CONST DEBUG_PRINT_PPI *Print, CONST CHAR8 *Format, ...) {
  VA_LIST Args;
  __builtin_va_start(Args, Format);
  if (Print != nullptr) {
    Print->Print(TRACE_DEFAULT, Format, Args);
  } else {
    // On IA-32 the argument list is a pointer to 4-byte stack slots, which is the form LogFormat
    // reads.
    LogFormat(Format, reinterpret_cast<CONST UINT32 *>(Args));
  }
  __builtin_va_end(Args);
}

// Walks the HOB list by each header's length until a GUID HOB carries the info GUID. The result
// points into the HOB itself, not to a copy; null means no list or no match.
CONST ZelkInfo *FindInfo(CONST EFI_PEI_SERVICES **PeiServices) {
  VOID *List = nullptr;
  if (EFI_ERROR(Services(PeiServices)->GetHobList(PeiServices, &List)) || List == nullptr) return nullptr;
  CONST UINT8 *Hob = static_cast<CONST UINT8 *>(List);
  // The step limit ends the walk even if no end marker is ever met.
  for (UINT32 Steps = 0; Steps < 100000; ++Steps) {
    CONST EFI_HOB_GENERIC_HEADER *Header = reinterpret_cast<CONST EFI_HOB_GENERIC_HEADER *>(Hob);
    // A length below the header size cannot lead to a next HOB; zero would keep the walk on the
    // same one.
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
      return nullptr;
    }
    if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
        SameGuid(&reinterpret_cast<CONST EFI_HOB_GUID_TYPE *>(Hob)->Name, &ZelkInfoHobGuid)) {
      return reinterpret_cast<CONST ZelkInfo *>(Hob + sizeof(EFI_HOB_GUID_TYPE));
    }
    Hob += Header->HobLength;
  }
  return nullptr;
}

// Assembles a little-endian value bytewise, so Bytes needs no alignment: 78 56 34 12 gives
// 0x12345678.
UINT32 ReadU32(CONST UINT8 *Bytes) {
  return Bytes[0] | static_cast<UINT32>(Bytes[1]) << 8 | static_cast<UINT32>(Bytes[2]) << 16 |
         static_cast<UINT32>(Bytes[3]) << 24;
}

// The block's address differs between runs, so an expected address is stored as an offset and
// rebased on Block. The remaining bytes must match exactly, up to the end of the buffer.
BOOLEAN OutMatches(CONST UINT8 *Out, CONST ExpectedOut &Expected, UINT32 Block) {
  UINT32 From = 0;
  if (Expected.Kind == kOutBlockAddress) {
    if (ReadU32(Out) != Block + Expected.BlockOffset) return FALSE;
    From = 4;
  }
  for (UINT32 i = From; i < kOutBytes; ++i) {
    if (Out[i] != Expected.Bytes[i]) return FALSE;
  }
  return TRUE;
}

}  // namespace

extern "C" {

EFI_STATUS EFIAPI ConsumerEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices) {
  CONST PeiServicesTable *Pei = Services(PeiServices);
  EFI_PEI_PPI_DESCRIPTOR *Descriptor = nullptr;
  VOID *PrintPpi = nullptr;
  Pei->LocatePpi(PeiServices, &DebugPrintPpiGuid, 0, &Descriptor, &PrintPpi);
  CONST DEBUG_PRINT_PPI *Print = static_cast<CONST DEBUG_PRINT_PPI *>(PrintPpi);

  VOID *Table = nullptr;
  EFI_STATUS Status = Pei->LocatePpi(PeiServices, &ZelkServicePpiGuid, 0, &Descriptor, &Table);
  if (EFI_ERROR(Status) || Table == nullptr) {
    Log(Print, "ZelkQemuConsumer: LocatePpi(ZelkServicePpi) failed: %x\nZelkQemuConsumer: FAIL\n", Status);
    ExitQemu(kExitFail);
  }
  CONST ZelkInfo *Info = FindInfo(PeiServices);
  if (Info == nullptr) {
    Log(Print, "ZelkQemuConsumer: no info HOB\nZelkQemuConsumer: FAIL\n");
    ExitQemu(kExitFail);
  }
  UINT32 Block = static_cast<UINT32>(Info->ZelkAddr);
  Log(Print, "ZelkQemuConsumer: ZelkServicePpi at %x (descriptor %x), block %x, %d calls\n",
      reinterpret_cast<UINT32>(Table), reinterpret_cast<UINT32>(Descriptor), Block, kMemberCaseCount);

  // Treats the PPI as an array of function pointers, so Case.Member is an index into it.
  CONST GENERIC_MEMBER *Members = static_cast<CONST GENERIC_MEMBER *>(Table);
  UINT32 Failures = 0;
  for (UINT32 c = 0; c < kMemberCaseCount; ++c) {
    CONST MemberCase &Case = kMemberCases[c];
    CONST ExpectedResult &Expected = ZelkQemuExpected[c];
    UINT8 Outs[kOutCount][kOutBytes];
    // Refilled before each call so that output left by an earlier call cannot satisfy this one.
    for (UINT32 k = 0; k < kOutCount; ++k) {
      for (UINT32 i = 0; i < kOutBytes; ++i) Outs[k][i] = kOutPreset;
    }
    UINT32 Slots[kMaxArgs] = {0, 0, 0, 0, 0, 0};
    for (UINT32 a = 0; a < Case.ArgCount && a < kMaxArgs; ++a) {
      // Out markers count up from kOut0: kOut0 + 1 becomes the address of Outs[1]. Other arguments
      // pass unchanged.
      Slots[a] = IsOut(Case.Args[a]) ? reinterpret_cast<UINT32>(Outs[Case.Args[a] - kOut0]) : Case.Args[a];
    }
    // Logged before the call, so a member that hangs is still identified by the last line.
    Log(Print, "ZelkQemuConsumer: call %d: member %d\n", c, Case.Member);
    Status = Members[Case.Member](Slots[0], Slots[1], Slots[2], Slots[3], Slots[4], Slots[5]);
    BOOLEAN Ok = Status == Expected.Status;
    // Checks all the buffers, including those not passed to the member.
    for (UINT32 k = 0; k < kOutCount; ++k) {
      if (!OutMatches(Outs[k], Expected.Outs[k], Block)) Ok = FALSE;
    }
    // Shows just the first four bytes of each buffer; a mismatch may lie further on.
    Log(Print, "ZelkQemuConsumer: call %d: member %d status %x out %x %x %x, expected status %x: %a\n", c,
        Case.Member, Status, ReadU32(Outs[0]), ReadU32(Outs[1]), ReadU32(Outs[2]), Expected.Status,
        Ok ? "ok" : "MISMATCH");
    if (!Ok) ++Failures;
  }
  if (Failures != 0) {
    Log(Print, "ZelkQemuConsumer: FAIL (%d of %d calls differ)\n", Failures, kMemberCaseCount);
    ExitQemu(kExitFail);
  }
  Log(Print, "ZelkQemuConsumer: PASS (%d calls)\n", kMemberCaseCount);
  // ExitQemu never returns, hence no return statement.
  ExitQemu(kExitPass);
}

// The alias needs the unmangled name that extern "C" gives ConsumerEntry.
EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices)
    __attribute__((alias("ConsumerEntry")));
}
