/*
 * Stands in for the PEI core, so that the module can run inside a host process. The module finds
 * the services table through a pointer stored just below the fake IDT; the services answer from
 * one shared State and record there what the module does. dispatch runs the module's entry point
 * once and hands out the table it installed; beginCall then resets the per-call part of State
 * before each member call. Wrong use of a fake ends the process through fail.
 */
#include "fuzz/FakePei.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Ppi/DebugPrint.h"
#include "pei/module/Members.h"

extern "C" EFI_STATUS EFIAPI ZelkLumPeiDriverEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                                   CONST EFI_PEI_SERVICES **PeiServices);

namespace fakepei {

namespace {

bool sameGuid(const EFI_GUID* a, const EFI_GUID* b) { return std::memcmp(a, b, sizeof(EFI_GUID)) == 0; }

EFI_STATUS EFIAPI installPpi(CONST EFI_PEI_SERVICES** services, CONST EFI_PEI_PPI_DESCRIPTOR* list);
EFI_STATUS EFIAPI locatePpi(CONST EFI_PEI_SERVICES** services, CONST EFI_GUID* guid, UINTN instance,
                            EFI_PEI_PPI_DESCRIPTOR** descriptor, VOID** ppi);
EFI_STATUS EFIAPI getHobList(CONST EFI_PEI_SERVICES** services, VOID** hobList);
VOID EFIAPI print(UINT64 filter, CONST CHAR8* format, VA_LIST arguments);

const ZELK_DEBUG_PRINT_PPI kDebugPrint = {print};
const EFI_PEI_PPI_DESCRIPTOR kDebugPrintDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &ZelkDebugPrintPpiGuid, &kDebugPrint};

const EFI_PEI_SERVICES kServices = {
    {0x5652455320494550ULL, 0, sizeof(EFI_PEI_SERVICES), 0, 0},  // "PEI SERV"
    installPpi, nullptr, locatePpi, nullptr, nullptr, nullptr, getHobList,
};
const EFI_PEI_SERVICES* const kServicesPointer = &kServices;

// The services pointer, then the IDT right after it.
struct {
  // A UINTN followed by a byte array leaves no padding, so the pointer lies exactly one pointer
  // width below the IDT base.
  UINTN servicesPointer;
  UINT8 idt[8 * 32];
} gIdt;

EFI_STATUS EFIAPI installPpi(CONST EFI_PEI_SERVICES** services, CONST EFI_PEI_PPI_DESCRIPTOR* list) {
  countCall("InstallPpi");
  // Compares the address of the pointer, not the table behind it, so a copy of the pointer is
  // rejected too.
  if (services != &kServicesPointer) fail("InstallPpi called with a foreign services pointer");
  for (;; ++list) {
    // Recorded before the flag is tested, because the terminating descriptor is itself a valid
    // entry. Only the address is kept, so the descriptors must outlive the call.
    state().installed.push_back(list);
    if (list->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI locatePpi(CONST EFI_PEI_SERVICES** services, CONST EFI_GUID* guid, UINTN instance,
                            EFI_PEI_PPI_DESCRIPTOR** descriptor, VOID** ppi) {
  countCall("LocatePpi");
  if (services != &kServicesPointer) fail("LocatePpi called with a foreign services pointer");
  const EFI_PEI_PPI_DESCRIPTOR* found = nullptr;
  if (state().debugPrint && sameGuid(guid, &ZelkDebugPrintPpiGuid) && instance == 0) found = &kDebugPrintDescriptor;
  for (const EFI_PEI_PPI_DESCRIPTOR* d : state().installed) {
    // The short circuit makes instance count down only on a GUID match: for instance 1 the first
    // match lowers it to 0 and the second is taken.
    if (!found && sameGuid(d->Guid, guid) && instance-- == 0) found = d;
  }
  if (!found) return EFI_NOT_FOUND;
  if (descriptor) *descriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR*>(found);
  *ppi = const_cast<VOID*>(found->Ppi);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI getHobList(CONST EFI_PEI_SERVICES** services, VOID** hobList) {
  countCall("GetHobList");
  if (services != &kServicesPointer) fail("GetHobList called with a foreign services pointer");
  if (state().hobListFails) return EFI_NOT_FOUND;  // fails and does nothing
  *hobList = state().hobList;
  return EFI_SUCCESS;
}

// %x and %d take a UINT32, %lx a UINT64, as the module passes them (on the
// 32-bit host in 4-byte slots, on the 64-bit host as its variadic calls do).
VOID EFIAPI print(UINT64 filter, CONST CHAR8* format, VA_LIST arguments) {
  countCall("Print");
  va_list args;
  // Reading from a copy leaves the caller's argument list unconsumed.
  va_copy(args, arguments);
  std::string text;
  char buf[32];
  // Each branch moves p to the last character of its conversion, and the loop then steps past it.
  // A lone % at the end meets the terminator and fails as unsupported.
  for (const CHAR8* p = format; *p; ++p) {
    if (*p != '%') {
      text += *p;
      continue;
    }
    if (p[1] == '%') {
      text += '%';
      p += 1;
    } else if (p[1] == 'x') {
      std::snprintf(buf, sizeof buf, "%x", va_arg(args, UINT32));
      text += buf;
      p += 1;
    } else if (p[1] == 'd') {
      // The cast makes 0xFFFFFFFF print as -1.
      std::snprintf(buf, sizeof buf, "%d", static_cast<INT32>(va_arg(args, UINT32)));
      text += buf;
      p += 1;
    } else if (p[1] == 'l' && p[2] == 'x') {
      std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(va_arg(args, UINT64)));
      text += buf;
      p += 2;
    } else {
      std::fprintf(stderr, "format \"%s\"\n", format);
      fail("Print: unsupported conversion");
    }
  }
  va_end(args);
  state().traces.push_back({filter, text});
}

}  // namespace

State& state() {
  static State s;
  return s;
}

UINTN idtBase() {
  // Stored on every request, so the pointer is in place before the module learns the base.
  gIdt.servicesPointer = reinterpret_cast<UINTN>(&kServicesPointer);
  return reinterpret_cast<UINTN>(gIdt.idt);
}

// The first use runs the entry point and calls beginCall itself, which replaces the flags and HOB
// list and clears the traces. Fetch the table before setting up a member call; later uses return
// the stored pointer.
const ZELK_SERVICE_PPI& dispatch() {
  static const ZELK_SERVICE_PPI* table = [] {
    beginCall(true, false, nullptr);
    EFI_STATUS status = ZelkLumPeiDriverEntry(nullptr, const_cast<CONST EFI_PEI_SERVICES**>(&kServicesPointer));
    if (status != EFI_SUCCESS) fail("the entry point did not answer EFI_SUCCESS");
    for (const EFI_PEI_PPI_DESCRIPTOR* d : state().installed) {
      if (sameGuid(d->Guid, &ZelkServicePpiGuid)) return static_cast<const ZELK_SERVICE_PPI*>(d->Ppi);
    }
    fail("the entry point installed no ZelkServicePpi");
  }();
  return *table;
}

// The installed list is left alone on purpose of lookup: PPIs from the entry point must stay
// locatable in later calls.
void beginCall(bool debugPrint, bool hobListFails, VOID* hobList) {
  State& s = state();
  s.debugPrint = debugPrint;
  s.hobListFails = hobListFails;
  s.hobList = hobList;
  s.serviceCalls = 0;
  s.traces.clear();
  s.ports.clear();
}

void countCall(const char* what) {
  // Call number kMaxServiceCalls still passes and the next one aborts, so a module loop that keeps
  // calling services ends instead of hanging.
  if (++state().serviceCalls > kMaxServiceCalls) {
    std::fprintf(stderr, "step bound: %u calls of the fakes in one member call (last: %s)\n", kMaxServiceCalls, what);
    fail("step bound exceeded");
  }
}

void fail(const char* what) {
  std::fprintf(stderr, "zelk host fake: %s\n", what);
  // Callers rely on this not returning: dispatch has no table to return after its last fail.
  std::abort();
}

}  // namespace fakepei
