// The PEI phase as the host build of the module sees it: a PEI Services table
// found through a fake IDT (FakeCpu.cpp), a PPI database, the HOB list of the
// current case, a debug-print PPI whose Print formats the message into a log,
// and a record of the port writes. For the 32-bit host build (the IA-32
// image's counterpart) and the 64-bit one (the X64 image's): the services
// pointer sits in the pointer-sized slot below the IDT base.
#pragma once

#include <cstdint>
#include <vector>

#include "fuzz/Result.h"
#include "pei/pi/PiPei.h"
#include "Ppi/ZelkService.h"

static_assert(sizeof(void*) == 4 || sizeof(void*) == 8, "the host build of the module is a 32-bit or 64-bit build");

namespace fakepei {

// More calls of the fakes than this in one member call end the run: a walk
// that keeps tracing has lost its bound.
constexpr unsigned kMaxServiceCalls = 4096;

struct State {
  bool debugPrint = true;
  bool hobListFails = false;
  VOID* hobList = nullptr;
  unsigned serviceCalls = 0;
  std::vector<zelkfuzz::Trace> traces;
  std::vector<zelkfuzz::Port> ports;
  std::vector<const EFI_PEI_PPI_DESCRIPTOR*> installed;
};

State& state();

// The address the fake IDT register holds: the pointer-sized slot below it
// holds the PEI Services pointer.
UINTN idtBase();

// Dispatches the module once (its entry point installs the PPI) and answers
// the installed member table. Aborts when the entry does not install it.
const ZELK_SERVICE_PPI& dispatch();

// Clears the logs and sets what the services answer during the next call.
void beginCall(bool debugPrint, bool hobListFails, VOID* hobList);

// Counts one call of a fake; aborts past kMaxServiceCalls.
void countCall(const char* what);

[[noreturn]] void fail(const char* what);

}  // namespace fakepei
