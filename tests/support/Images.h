// The module images under test and the machine they are built for, chosen
// by ZELK_TEST_ARCH: what the harness builds on, for a test that needs
// nothing more than the images and the emulator.
#pragma once

#include <cstdint>

#include "host/format/LinkerMap.h"
#include "host/emulator/Mode.h"
#include "host/format/PeImage.h"

namespace zelktest {

// The architecture of the image under test: ZELK_TEST_ARCH=x64 selects the
// X64 image, anything else (or nothing) the IA-32 image.
enum class Arch { Ia32, X64 };
Arch arch();
inline bool onX64() { return arch() == Arch::X64; }
const zelkformat::PeImage& moduleImage();
// The mode the image under test runs in, and the bytes of its pointers and UINTN.
inline const zelkemu::Mode& mode() { return zelkemu::modeOf(moduleImage()); }
inline uint32_t wordSize() { return mode().wordSize; }
// The architecture's name as the tables' rows give it.
const char* archName();

const zelkformat::PeImage& moduleImage();
// The module's TE image, made from moduleImage() by the build.
const zelkformat::PeImage& moduleTeImage();
const zelkformat::LinkerMap& moduleMap();
const zelkformat::PeImage& noHaltImage();
const zelkformat::LinkerMap& noHaltMap();

}  // namespace zelktest
