// The loadable image of a debug link. lld-link with /DEBUG keeps the DWARF
// sections of the objects (.debug_info, .debug_line, ...) as the last
// sections of the image, named through the COFF string table; the file with
// them is the symbols file a debugger reads, and the same file without them
// is the image a platform carries. Removing them moves nothing: every other
// byte stays at its file offset, so an image linked to execute in place still
// does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelkformat {

class PeImage;

// Section names as a debugger reads them: a recorded "/N" is the string at
// offset N of the COFF string table. A name that cannot be resolved stays as
// recorded.
std::vector<std::string> longSectionNames(const PeImage& image);

// The image without its trailing .debug_* sections: NumberOfSections, the
// section headers, SizeOfImage and SizeOfInitializedData adjusted, the COFF
// symbol table dropped, the file cut after the last kept section. Throws
// PeError for a TE image, an image without a .debug_* section, a .debug_*
// section followed by another kind, a data directory in use that reaches
// into what is removed, and a debug directory entry whose data lies there.
std::vector<uint8_t> withoutDebugSections(const PeImage& image);

// Gives `image` (the output of withoutDebugSections) and `symbols` (the
// file it was made from) the same stamps, made from the image's other bytes:
// the COFF TimeDateStamp, the TimeDateStamp of each debug directory entry and
// the signature GUID of the CodeView (RSDS) entry. The linker's own stamps
// hash the program database it wrote beside them, which names the build
// folder; these depend on the image alone, so that the pair is the same
// wherever it is built. Throws PeError when the two do not share their
// headers' place and debug directory, or the image has no CodeView entry.
void stampFromContents(std::vector<uint8_t>& image, std::vector<uint8_t>& symbols);

}  // namespace zelkformat
