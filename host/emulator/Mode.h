// The processor modes the emulator runs images in, one row per mode: what
// the engine, the memory map, the calling convention, the machine and the
// tools ask of a mode is read from its row, never decided by testing which
// mode it is. A new mode is a new row (Mode.cpp) and its convention file.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "host/emulator/Types.h"

namespace zelkformat {
class PeImage;
}

namespace zelkemu {

class Convention;

// One stretch of guest addresses a region may lie in, its first and last
// byte included (so that it may end at 2^64).
struct AddressRange {
  uint64_t first;
  uint64_t last;
};

struct Mode {
  const char* name;       // "IA-32", "X64"
  uint16_t peMachine;     // the image's Machine field
  bool pe32Plus;          // the image's format: PE32+ rather than PE32
  int engineMode;         // the engine's mode (a uc_mode)
  unsigned wordSize;      // bytes of a pointer, a UINTN and a stack slot
  // The engine's register ids: the general registers by role (Register),
  // the instruction pointer and the flags.
  std::array<int, 8> registers;
  int pc;
  int flags;
  const char* pcName;     // "EIP", "RIP"
  const char* spName;     // "ESP", "RSP"
  // How the linker map names a C routine: "_" before its name on IA-32.
  const char* symbolPrefix;
  // Where regions may be mapped, and what a message says of a region
  // outside it (" passes 4 GiB").
  std::span<const AddressRange> addressSpace;
  const char* outside;
  // The last address a pointer of the mode can hold (the module's bound for
  // every range it reads), and how a message names the end past it ("4 GiB").
  uint64_t lastAddress;
  const char* endName;
  // The calling convention the images of the mode follow.
  std::unique_ptr<Convention> (*convention)();
};

// "PE32+" or "PE32".
inline const char* imageFormatName(bool pe32Plus) { return pe32Plus ? "PE32+" : "PE32"; }

// Every mode, in the order messages list them.
std::span<const Mode* const> modes();
// The mode of an image: its Machine field and its format. Throws
// std::invalid_argument naming the modes there are when no row has both.
const Mode& modeOf(const zelkformat::PeImage& image);
// The mode whose images carry `machine`, or nullptr.
const Mode* modeOfMachine(uint16_t machine);
// "IA-32 (a PE32 image) nor X64 (a PE32+ image)": every mode with its
// format, for the message about an image of none of them.
std::string modeList();

}  // namespace zelkemu
