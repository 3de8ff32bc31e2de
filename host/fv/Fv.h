// Firmware volumes: parsing a platform image into its volumes, files and
// sections (descending into FV_IMAGE, LZMA GUID-defined, other GUID-defined
// sections that need no processing, and uncompressed compression sections),
// and inserting PEIM files into the volume that holds the PEIMs.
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

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/format/Crc32.h"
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

// Where the body of a PE32 or TE section expects to lie in memory: the PE32
// image base, or for a TE image the base less the stripped header bytes.
// nullopt for a body that is neither.
std::optional<uint64_t> expectedImageAddress(View body, uint8_t sectionType);

// A volume signature found in the image, or in a volume's free space, whose
// header cannot be taken: the volume and everything in it are skipped.
struct RejectedVolume {
  uint64_t offset = 0;  // of the header in the image or in the volume
  std::string where;    // "image offset 0x2000", "offset 0x800 in the free space of volume 1"
  std::string reason;   // "its header checksum is wrong", ...
};

// The machine field of the PE32 or TE image that is the body of a section;
// nullopt for a body that is neither.
std::optional<uint16_t> imageMachine(View body, uint8_t sectionType);
// "IA-32 (0x14C)", "AArch64 (0xAA64)", "machine 0x1234".
std::string machineName(uint16_t machine);

// A PE32 or TE image of a valid file of a volume.
struct VolumeImage {
  const File* file = nullptr;
  uint8_t sectionType = 0;
  uint64_t offset = 0;  // of the image in the volume
  std::optional<uint64_t> address;  // where it expects to lie (expectedImageAddress)
  std::optional<uint16_t> machine;
  unsigned addressBits = 64;  // 32 for a PE32 (not PE32+) image or a 32-bit machine's TE image
};
std::vector<VolumeImage> volumeImages(const Volume& volume);

// What an a priori file (PEI or DXE: the files the dispatcher takes first,
// in this order) lists: the body of its RAW section, 16 bytes a file name.
struct AprioriList {
  const Section* section = nullptr;  // the RAW section of the list
  std::vector<Guid> names;
  uint64_t trailingBytes = 0;  // after the last whole name: a damaged list
};
// nullopt for a file that is not a valid a priori file or has no RAW section.
std::optional<AprioriList> aprioriList(const File& file);
// The volume's valid PEI a priori file (the first, as a dispatcher finds
// it), or nullptr.
const File* peiAprioriFile(const Volume& volume);

// The valid files of a volume by name, pad files aside (they all carry the
// all-ones name): the first file of each name, as a dispatcher finds it,
// and every later one that repeats a name (a name is meant to be the
// volume's once: a PEI Foundation reads only the first PEI a priori file).
struct FileNames {
  std::map<std::array<uint8_t, 16>, const File*> first;
  struct Repeat {
    const File* file;
    const File* first;  // the earlier file of its name
  };
  std::vector<Repeat> repeats;
  // The first valid file of the name, or nullptr.
  const File* find(const Guid& name) const;
};
FileNames fileNames(const Volume& volume);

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

// The address at which the volume's files execute, derived from the image
// bases of the PE32 and TE images it holds and their offsets. Throws
// FormatError when no image gives it, the images disagree, or an image gives
// no sane address: based below its own offset (never prepared for an
// address), or putting the volume's end past 4 GiB (a 32-bit image) or past
// the top of the address space.
uint64_t executionBase(const Volume& volume);

// The single volume holding PEIMs, or the one the caller names by index.
// Throws FormatError.
const Volume& peimVolume(const Firmware& firmware, std::optional<int> index);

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
  // Each LZMA section recompressed on the way up: old and new data sizes.
  struct Recompressed {
    uint64_t oldSize, newSize, expandedSize;
  };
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

// The image with `volume` (one of firmware's volumes) replaced by
// `volumeBytes` of the same length: every section and file that encloses it
// rebuilt, LZMA sections recompressed (each noted in `recompressed`).
// Throws FormatError.
Bytes replaceVolume(const Firmware& firmware, const Volume& volume, const Bytes& volumeBytes,
                    std::vector<InsertResult::Recompressed>* recompressed = nullptr);

// The CRC-32 of sections and tables, from the format library.
using zelkformat::crc32;

}  // namespace zelkfw
