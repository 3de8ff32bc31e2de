// GUIDs as the firmware formats store them: 16 bytes, the first three fields
// little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pei/pi/PiBase.h"

namespace zelkfw {

struct Guid {
  std::array<uint8_t, 16> bytes{};

  static Guid fromEfi(const EFI_GUID& guid);
  static Guid fromBytes(std::span<const uint8_t> sixteen);
  // "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", optionally in braces, either case.
  static std::optional<Guid> parse(std::string_view text);
  // Upper case, no braces.
  std::string text() const;
  bool allBytes(uint8_t value) const;
  bool operator==(const Guid&) const = default;
};

// File system of volumes whose files have 24-byte headers (and no large files).
extern const Guid kFfs2FileSystem;  // 8C8CE578-8A3D-4F1C-9935-896185C32DD3
// File system of volumes that may also hold large files (32-byte headers).
extern const Guid kFfs3FileSystem;  // 5473C07A-3DCB-4DCA-BD6F-1E9689E7349A
// GUID-defined section whose data is an LZMA stream.
extern const Guid kLzmaSectionGuid;  // EE4E5898-3914-4259-9D6E-DC7BD79403CF
// GUID-defined section whose header carries a CRC-32 of its data.
extern const Guid kCrc32SectionGuid;  // FC1BCDB0-7D31-49AA-936A-A4600D9DD083
// Files the PI specification names: the PEI and DXE apriori files (the
// modules the dispatchers load first) and the volume top file (the reset
// vector and its neighbours at the very end of a boot volume).
extern const Guid kPeiAprioriFile;   // 1B45CC0A-156A-428A-AF62-49864DA0E6E6
extern const Guid kDxeAprioriFile;   // FC510EE7-FFDC-11D4-BD41-0080C73C8881
extern const Guid kVolumeTopFile;    // 1BA0062E-C779-4582-8566-336AE8F78F09
// File system of a volume that holds the variable store, not files.
extern const Guid kSystemNvDataFileSystem;  // FFF12B8D-7696-4C8B-A985-2747075B4F50
// The fixed file name of the module's firmware file.
extern const Guid kZelkLumPeiFileGuid;  // 3E6A1B27-58C4-4D0F-A39E-7B2D61C0F845

// "PEI apriori file", "DXE apriori file", "volume top file"; empty for
// any other name.
std::string specialFileName(const Guid& name);
// "firmware file system 2", "firmware file system 3", "system NV data";
// empty for another file system.
std::string fileSystemName(const Guid& fileSystem);

}  // namespace zelkfw
