// PEIM files put into the free space of a volume of a platform image.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/fv/Bytes.h"
#include "host/fv/Fv.h"
#include "host/fv/FvRebuild.h"
#include "host/fv/Guid.h"

namespace zelkfw {

struct InputFile {
  std::string label;  // for messages: the file's path
  Bytes bytes;
};

struct PlacedFile {
  std::string label;
  Guid name;
  std::string uiName;
  uint64_t offset = 0;      // of the file in the volume
  uint64_t padBefore = 0;   // size of the pad file put before it, 0 for none
  uint64_t imageAddress = 0;  // its image's base as now prepared: a PE32 image's first byte, or where a TE image's stripped headers would begin
};

struct InsertOptions {
  std::optional<int> volume;  // the volume's index; default: the one holding PEIMs
  // Also list the inserted files, in their order, after the names the
  // volume's PEI a priori file lists (a new a priori file when it has none).
  bool apriori = false;
};

struct InsertResult {
  Bytes image;
  int volume = 0;
  uint64_t executionBase = 0;
  std::vector<PlacedFile> placed;
  // With InsertOptions::apriori: the new PEI a priori file, written into the
  // free space after the inserted files, and the one it replaces, now a pad
  // file of its size where it was.
  struct Apriori {
    uint64_t offset = 0;
    uint64_t padBefore = 0;
    std::optional<uint64_t> replaced;  // offset of the old file, none when the volume had none
    std::vector<Guid> names;
  };
  std::optional<Apriori> apriori;
  uint64_t freeBefore = 0, freeAfter = 0;
  // Each LZMA section recompressed on the way up.
  std::vector<Recompressed> recompressed;
};

// Puts PEIM files into the free space of the PEIM volume, each at its data
// alignment with a pad file before it when there is a gap, rebases each PE32
// image to the address where it will execute, recompresses enclosing LZMA
// sections and fixes every size and checksum up to the image. With
// `apriori`, also lists them in the volume's PEI a priori file: a new one
// after them in the free space, the old one turned into a pad file of its
// size; no other byte of the volume's files changes. The result is parsed
// again before it is returned: every file that was there is where it was,
// byte for byte. Throws FormatError, the first of the image's faults when it
// has any.
InsertResult insertPeims(const Firmware& firmware, const std::vector<InputFile>& files,
                         const InsertOptions& options = {});


}  // namespace zelkfw
