// The module images under test and the machine they are built for, chosen
// by ZELK_TEST_ARCH: what the harness builds on, for a test that needs
// nothing more than the images and the emulator.
#pragma once

#include <cstdint>

#include "host/format/LinkerMap.h"
#include "host/format/PeImage.h"

namespace zelktest {

// The architecture of the image under test: ZELK_TEST_ARCH=x64 selects the
// X64 image, anything else (or nothing) the IA-32 image.
enum class Arch { Ia32, X64 };
Arch arch();
inline bool onX64() { return arch() == Arch::X64; }
// Bytes of a pointer and a UINTN of the image under test.
inline uint32_t wordSize() { return onX64() ? 8 : 4; }
// The architecture's name as the tables' rows give it.
const char* archName();

const zelkformat::PeImage& moduleImage();
// The module's TE image, made from moduleImage() by the build.
const zelkformat::PeImage& moduleTeImage();
const zelkformat::LinkerMap& moduleMap();
const zelkformat::PeImage& noHaltImage();
const zelkformat::LinkerMap& noHaltMap();

}  // namespace zelktest
