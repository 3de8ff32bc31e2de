// zelk --version: the tool's version and the build identity of the module
// image it runs.
#pragma once

#include <string>

namespace zelktool {

// "zelk 0.1.0" and, on the lines below, the image: its path, size, CRC-32,
// the link time the linker stamped into its COFF header (TimeDateStamp) and
// whether the linker map beside it comes from the same link (its "Timestamp
// is" line). An image or map that cannot be read is said so; never throws.
std::string versionText();

}  // namespace zelktool
