// What the emulator's suites over a guest image share: the image and its map
// loaded once for the suite, a fresh machine for every test, and addresses
// as the emulator's messages show them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "host/emulator/Machine.h"
#include "host/format/Hex.h"

namespace zelkemu {

// Guest names the image and map files: static constexpr kImage, kMap.
template <typename Guest>
class GuestFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    image_ = new zelkformat::PeImage(zelkformat::PeImage::fromFile(Guest::kImage));
    map_ = new zelkformat::LinkerMap(zelkformat::LinkerMap::fromFile(Guest::kMap));
  }
  static void TearDownTestSuite() {
    delete image_;
    delete map_;
  }

  GuestFixture() : m(*image_, *map_) {}

  static inline zelkformat::PeImage* image_ = nullptr;
  static inline zelkformat::LinkerMap* map_ = nullptr;
  Machine m;
};

struct Ia32Guest {
  static constexpr const char* kImage = ZELKEMU_GUEST_IMAGE;
  static constexpr const char* kMap = ZELKEMU_GUEST_MAP;
};

struct X64Guest {
  static constexpr const char* kImage = ZELKEMU_GUEST_X64_IMAGE;
  static constexpr const char* kMap = ZELKEMU_GUEST_X64_MAP;
};

// "0x0000abcd": at least eight lower-case digits.
inline std::string hex(uint64_t v) { return zelkformat::hex(v, 8, zelkformat::HexCase::Lower); }

}  // namespace zelkemu
