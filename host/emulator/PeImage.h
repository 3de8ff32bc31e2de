// The emulator's names for the image parser, which lives in the host format
// library (host/format/PeImage.h) beside the TE reader and writer.
#pragma once

#include "host/format/PeImage.h"

namespace zelkemu {
using zelkformat::PeError;
using zelkformat::PeImage;
using zelkformat::PeSection;
namespace pe = zelkformat::pe;
}  // namespace zelkemu
