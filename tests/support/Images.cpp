#include "tests/support/Images.h"

#include <cstdlib>
#include <string_view>

namespace zelktest {

Arch arch() {
  static const Arch chosen = [] {
    const char* name = std::getenv("ZELK_TEST_ARCH");
    return name != nullptr && std::string_view(name) == "x64" ? Arch::X64 : Arch::Ia32;
  }();
  return chosen;
}

const char* archName() { return onX64() ? "X64" : "IA32"; }

const zelkformat::PeImage& moduleImage() {
  static const zelkformat::PeImage image = zelkformat::PeImage::fromFile(onX64() ? ZELK_X64_IMAGE_PATH : ZELK_IMAGE_PATH);
  return image;
}
const zelkformat::PeImage& moduleTeImage() {
  static const zelkformat::PeImage image =
      zelkformat::PeImage::fromFile(onX64() ? ZELK_X64_TE_IMAGE_PATH : ZELK_TE_IMAGE_PATH);
  return image;
}
const zelkformat::LinkerMap& moduleMap() {
  static const zelkformat::LinkerMap map = zelkformat::LinkerMap::fromFile(onX64() ? ZELK_X64_MAP_PATH : ZELK_MAP_PATH);
  return map;
}
const zelkformat::PeImage& noHaltImage() {
  static const zelkformat::PeImage image =
      zelkformat::PeImage::fromFile(onX64() ? ZELK_X64_NOHALT_IMAGE_PATH : ZELK_NOHALT_IMAGE_PATH);
  return image;
}
const zelkformat::LinkerMap& noHaltMap() {
  static const zelkformat::LinkerMap map =
      zelkformat::LinkerMap::fromFile(onX64() ? ZELK_X64_NOHALT_MAP_PATH : ZELK_NOHALT_MAP_PATH);
  return map;
}

}  // namespace zelktest
