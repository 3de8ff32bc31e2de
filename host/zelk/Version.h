// zelk --version: the tool's version and the build identity of the module
// image it runs.
#pragma once

#include <string>

namespace zelktool {

// "zelk 0.1.0" and, on the lines below, the image named by its bytes (path,
// size, CRC-32; the build stamps no time into it) and whether the linker map
// beside it describes that image: the same preferred base and entry point,
// and the image's member table holding the addresses the map gives the 22
// members. An image or map that cannot be read is said so; never throws.
std::string versionText();

}  // namespace zelktool
