// The runtime image of these tests (runtime/RuntimeEntry.cpp), built for
// the architecture under test: the routines of the module's sources that the
// module image leaves out (none of its code calls them, or it folds them into
// their callers), every one of them kept, so that each is still called by
// name on the code the compiler made of it.
#pragma once

#include "tests/support/Harness.h"

namespace zelktest {

// The runtime image in a machine of its own, driven like the module image
// (outputs between guards, the image and the mapped lists checked after
// every call); it is not dispatched.
inline Module runtimeModule() {
  static const zelkformat::PeImage image =
      zelkformat::PeImage::fromFile(onX64() ? ZELK_RUNTIME_X64_IMAGE_PATH : ZELK_RUNTIME_IMAGE_PATH);
  static const zelkformat::LinkerMap map =
      zelkformat::LinkerMap::fromFile(onX64() ? ZELK_RUNTIME_X64_MAP_PATH : ZELK_RUNTIME_MAP_PATH);
  Module::Options options;
  options.dispatch = false;
  options.image = &image;
  options.map = &map;
  return Module(options);
}

}  // namespace zelktest
