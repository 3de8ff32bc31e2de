// Firmware volumes: a platform image read into its volumes, files and
// sections (descending into FV_IMAGE, LZMA GUID-defined, other GUID-defined
// sections that need no processing, and uncompressed compression sections).
// What a volume holds is asked in FvQueries.h; an image is rebuilt around a
// changed volume by FvRebuild.h, and PEIMs are put into one by FvInsert.h.
//
// A volume starts with a header: 16 zero bytes, the file system GUID, the
// 64-bit length, the signature "_FVH", attributes (erase polarity is bit 11,
// the volume's alignment 2^n is bits 16-20), the header length, a 16-bit
// checksum that makes the header's words sum to zero, the offset of an
// optional extended header (which carries the volume's name GUID), the
// revision (2) and the block map. Files follow the header on 8-byte
// boundaries; the first header made of erased bytes starts the free space,
// which runs to the end of the volume. A gap between files must be a pad
// file, or a walk of the volume ends there.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/fv/Bytes.h"
#include "host/fv/Ffs.h"
#include "host/fv/Guid.h"
#include "host/fv/Lzma.h"

namespace zelkfw {

namespace fv {
inline constexpr uint32_t kSignature = 0x4856465F;  // "_FVH"
inline constexpr uint32_t kSignatureOffset = 0x28;
inline constexpr uint32_t kFixedHeaderSize = 0x38;  // up to the block map
inline constexpr uint32_t kAttribErasePolarity = 0x00000800;
inline constexpr uint32_t kAttribAlignmentMask = 0x001F0000;
inline constexpr uint32_t kAttribWeakAlignment = 0x80000000;
inline constexpr uint32_t kExtHeaderMinSize = 20;  // name GUID and size
}  // namespace fv

struct Volume;

// A fault found in the firmware, kept as data: the walker records it where
// it lies and lists what it can still read. Within a volume, a fault ends
// the walk of the sections and files around it (where a damaged record ends
// cannot be trusted); a volume inside a section is walked on its own.
struct Fault {
  // The volume, file and sections around it, as the walker names them
  // ("volume 0 / file ..."); empty when `what` names them itself.
  std::string place;
  uint64_t offset = 0;  // of the damaged volume, file or section in what holds it
  std::string what;
  std::string text() const { return place.empty() ? what : place + ": " + what; }
};

struct Section {
  uint64_t offset = 0;  // from the start of its section list
  SectionHeader header;
  View bytes;  // the whole section
  // GUID_DEFINED
  std::optional<Guid> guid;
  uint16_t dataOffset = 0;
  uint16_t guidedAttributes = 0;
  std::optional<LzmaHeader> lzma;
  // COMPRESSION
  uint32_t uncompressedLength = 0;
  uint8_t compressionType = 0;
  // USER_INTERFACE
  std::string uiName;
  // Encapsulated content: a section list (GUID_DEFINED, COMPRESSION) or a
  // volume (FV_IMAGE).
  bool encapsulates = false;
  std::shared_ptr<const Bytes> expanded;  // owns `inner` when it was decoded
  View inner;
  std::vector<Section> children;
  std::shared_ptr<Volume> volume;
  std::string note;  // why an encapsulation was not opened
  // The section, or the section list it holds, is damaged: what is listed
  // of it is what was read before the fault.
  std::optional<Fault> fault;
};

struct File {
  uint64_t offset = 0;  // from the start of the volume
  FileHeader header;
  View bytes;  // the whole file
  bool checksumsOk = false;
  // The file's data does not start at a multiple (from the volume's start)
  // of the alignment its attributes ask for.
  bool dataMisaligned = false;
  bool holdsSections = false;
  std::vector<Section> sections;  // offsets from the start of the file's data
  std::optional<Fault> fault;     // its section list is damaged
  bool damaged = false;           // a fault in it or in a section it holds (not in a volume inside)
  std::string uiName;
  View data() const { return bytes.sub(header.headerSize, header.dataSize(), "file data"); }
};

struct Volume {
  int index = 0;
  std::string where;  // where the volume lies, for messages
  uint64_t offset = 0;  // in the buffer that holds it
  View bytes;           // the whole volume
  Guid fileSystem;
  std::optional<Guid> name;
  uint32_t attributes = 0;
  uint16_t headerLength = 0;
  uint8_t revision = 0;
  bool fileSystemKnown = false;  // a firmware file system whose files are walked
  uint64_t firstFile = 0;
  uint64_t freeOffset = 0;  // start of the trailing free space; the length when none
  bool freeErased = true;   // every byte from freeOffset to the end is erased
  std::vector<File> files;
  // Its header is damaged (nothing else was read: no bytes, no files), or
  // the header of the file at fault->offset is.
  std::optional<Fault> fault;
  // The walk of its files ended at the damaged file at this offset (the last
  // of `files`, or the one of `fault`): no free space is known after it.
  std::optional<uint64_t> walkEnded;
  // Volumes whose headers lie in its free space, as one is put there.
  std::vector<std::shared_ptr<Volume>> inFreeSpace;

  uint64_t length() const { return bytes.size(); }
  bool erasePolarity() const { return (attributes & fv::kAttribErasePolarity) != 0; }
  uint8_t erasedByte() const { return erasePolarity() ? 0xFF : 0x00; }
  uint64_t alignment() const { return uint64_t{1} << ((attributes & fv::kAttribAlignmentMask) >> 16); }
  bool largeFiles() const { return fileSystem == kFfs3FileSystem; }
  size_t countFiles(uint8_t type) const;
};

// A volume signature found in the image, or in a volume's free space, whose
// header cannot be taken: the volume and everything in it are skipped.
struct RejectedVolume {
  uint64_t offset = 0;  // of the header in the image or in the volume
  std::string where;    // "image offset 0x2000", "offset 0x800 in the free space of volume 1"
  std::string reason;   // "its header checksum is wrong", ...
};

// A platform image parsed into its volumes. Non-copyable: the views point
// into the bytes it owns.
class Firmware {
 public:
  // Throws FormatError when the image holds no volume at all (naming the
  // headers it rejected), or more than kMaxWalkedRecords volumes (rejected
  // headers too), files and sections (naming where the walk was). A header whose signature is there but whose
  // lengths or checksum are wrong is skipped and recorded in rejected(); a
  // malformed volume, file or section is recorded where it lies and in
  // faults().
  explicit Firmware(Bytes image);
  Firmware(const Firmware&) = delete;
  Firmware& operator=(const Firmware&) = delete;

  const Bytes& image() const { return image_; }
  // Every volume, outer before inner, in the order of the image.
  const std::vector<const Volume*>& volumes() const { return all_; }
  const std::vector<std::shared_ptr<Volume>>& topLevel() const { return top_; }
  const std::vector<RejectedVolume>& rejected() const { return rejected_; }
  // "the volume header at image offset 0x2000 was rejected: ..." for each.
  std::string rejectedText() const;
  // Every fault, in the order the walk met them.
  const std::vector<Fault>& faults() const { return faults_; }
  // The faults' texts, "; " between them.
  std::string faultText() const;

 private:
  Bytes image_;
  std::vector<RejectedVolume> rejected_;
  std::vector<Fault> faults_;
  std::vector<std::shared_ptr<Volume>> top_;
  std::vector<const Volume*> all_;
};

}  // namespace zelkfw
