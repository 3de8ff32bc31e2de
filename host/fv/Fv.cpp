#include "host/fv/Fv.h"

#include <algorithm>
#include <functional>

namespace zelkfw {

namespace {

// Volumes and section lists both count as levels. A volume of the image is level 1, the sections
// of one of its files level 2, and a volume in an FV image section there level 3; level 13 is
// refused.
constexpr int kMaxDepth = 12;                    // nested encapsulations
// One budget for the whole parse, not for each section: 512 << 20 is 0x20000000 bytes. It keeps a
// small image with many highly compressed sections from using up memory.
constexpr uint64_t kMaxExpandedTotal = 512ull << 20;  // all LZMA output of one image

struct ParseContext {
  std::vector<const Volume*>* all;
  std::vector<RejectedVolume>* rejected;
  std::vector<Fault>* faults;
  int depth = 0;
  uint64_t expanded = 0;
  uint64_t records = 0;  // volumes, files and sections kept so far

  // Notes the fault in the walk's list and gives it to its place in the tree.
  Fault record(Fault fault) {
    faults->push_back(fault);
    return fault;
  }
  // The records the walk may still keep.
  uint64_t recordsLeft() const { return kMaxWalkedRecords - records; }
  // Counts `n` more records; past the limit the whole parse is refused
  // (FormatError), naming where the walk was.
  void keep(uint64_t n, const std::string& where) {
    if (n > recordsLeft()) tooMany(where);
    records += n;
  }
  [[noreturn]] static void tooMany(const std::string& where) {
    throw FormatError(where + ": the image holds more than " + std::to_string(kMaxWalkedRecords) +
                      " volumes, files and sections, the most this tool reads in one image");
  }
};

// One level deeper for as long as it lives.
struct Deeper {
  // A reference to the shared counter, so that each early return out of a parse function gives its
  // level back.
  int& depth;
  explicit Deeper(int& d) : depth(++d) {}
  ~Deeper() { --depth; }
  // A copy would lower the counter a second time when it is destroyed.
  Deeper(const Deeper&) = delete;
  Deeper& operator=(const Deeper&) = delete;
};

std::shared_ptr<Volume> parseVolume(View buffer, uint64_t offset, ParseContext& ctx, const std::string& where);

// Adds the 16-bit words modulo 0x10000. A header that includes its checksum word must add up to 0:
// words 0xFFFF and 0x0001 give 0x10000, which is kept as 0. An odd last byte would be left out, so
// both callers refuse odd header lengths before they rely on the sum.
uint16_t sum16(View bytes, uint64_t length) {
  uint16_t sum = 0;
  for (uint64_t i = 0; i + 1 < length; i += 2) sum = static_cast<uint16_t>(sum + bytes.u16(i, "volume header"));
  return sum;
}

// Why the volume header with a signature at `offset` cannot be taken, or
// nullopt for a header that passes the length and checksum tests. The caller
// has seen the signature; `container` names the buffer ("the image").
std::optional<std::string> volumeHeaderProblem(View buffer, uint64_t offset, const std::string& container) {
  // findVolumes has made sure that the fixed header lies in the buffer, so these reads are in
  // range.
  uint64_t length = buffer.u64(offset + 0x20, "volume header");
  uint16_t headerLength = buffer.u16(offset + 0x30, "volume header");
  // A header no longer than the volume, together with the next test that the buffer holds the
  // volume, is what lets the checksum read headerLength bytes without another bounds check.
  if (headerLength < fv::kFixedHeaderSize || headerLength % 2 != 0 || length < headerLength) {
    return "its header length " + hexText(headerLength) + " is not an even number from " +
           hexText(fv::kFixedHeaderSize) + " to its length " + hexText(length);
  }
  if (!buffer.holds(offset, length)) {
    return "its length " + hexText(length) + " runs past the end of " + container + " (" +
           hexText(buffer.size() - offset) + " bytes from its start)";
  }
  if (sum16(buffer.sub(offset, headerLength, "volume header"), headerLength) != 0) {
    return std::string("its header checksum is wrong");
  }
  return std::nullopt;
}

// The volumes whose headers lie in `buffer` from `from` on, each on an
// 8-byte boundary: a header that passes volumeHeaderProblem is parsed (and
// the search goes on after its length), one that does not is rejected.
void findVolumes(View buffer, uint64_t from, ParseContext& ctx, const std::string& container,
                 const std::function<std::string(uint64_t)>& where, std::vector<std::shared_ptr<Volume>>& found) {
  for (uint64_t at = from; buffer.holds(at, fv::kFixedHeaderSize);) {
    if (buffer.u32(at + fv::kSignatureOffset, "volume header") != fv::kSignature) {
      at += ffs::kFileAlignment;
    } else if (std::optional<std::string> problem = volumeHeaderProblem(buffer, at, container)) {
      ctx.keep(1, where(at));
      ctx.rejected->push_back({at, where(at), *problem});
      at += ffs::kFileAlignment;
    } else {
      found.push_back(parseVolume(buffer, at, ctx, where(at)));
      at = alignUp(at + buffer.u64(at + 0x20, "volume header"), ffs::kFileAlignment);
    }
  }
}

// Section lists and their sections, for messages: `where` names the volume
// and file (and enclosing sections), `list` what the offsets count from. A
// fault in the list itself goes to `listFault`; each returns false when a
// fault ended the walk (in the list or in a section of it).
bool parseSections(View list, ParseContext& ctx, const std::string& where, const SectionList& place,
                   std::vector<Section>& out, std::optional<Fault>& listFault);

// Fills in `s` by its type and, where its content can be read as it is or be expanded, parses that
// content too. True means that the walk of the enclosing list may go on, also for a section left
// closed with a note. False means a fault, which is then in s.fault whether it is the section's
// own or one of the list inside it.
bool openSection(Section& s, ParseContext& ctx, const std::string& where, const SectionList& list) {
  const uint32_t hs = s.header.headerSize;
  View body = s.bytes.sub(hs, s.header.size - hs, "section body");
  // Offsets of this section's own bytes in the volume, when the list lies there as it is.
  auto inVolume = [&](uint64_t from) -> std::optional<uint64_t> {
    // Once a list comes from expanded data it has no volume offset, and neither has anything
    // nested in it. Otherwise the offsets add up: a list at 0x100, a section at 0x20 in it and
    // data at 0x18 in the section give 0x138.
    return list.volumeOffset ? std::optional<uint64_t>(*list.volumeOffset + s.offset + from) : std::nullopt;
  };
  std::string self = list.at(s.header.type, s.offset);
  // The section's own fault: its header fields or its encoding.
  auto fail = [&](const std::string& what) {
    s.fault = ctx.record({where, s.offset, self + what});
    return false;
  };
  switch (s.header.type) {
    case ffs::kSectionGuidDefined: {
      // The 16-byte GUID and the two 16-bit fields after it are read right below and must lie
      // inside the section.
      if (s.header.size - hs < ffs::kGuidedHeaderFields) {
        return fail(" is " + hexText(s.header.size) + " bytes, too short for its header fields (" +
                    hexText(hs + ffs::kGuidedHeaderFields) + " bytes)");
      }
      s.guid = Guid::fromBytes(s.bytes.span().subspan(hs, 16));
      s.dataOffset = s.bytes.u16(hs + 16, "GUID-defined section header");
      s.guidedAttributes = s.bytes.u16(hs + 18, "GUID-defined section header");
      // The data offset counts from the section's start, common header included. With a 4-byte
      // common header the fields end at 4 + 16 + 2 + 2 = 24, so a smaller offset would point into
      // them. An offset equal to the section's size passes and means empty data.
      if (s.dataOffset < hs + ffs::kGuidedHeaderFields || s.dataOffset > s.header.size) {
        return fail(" has data offset " + hexText(s.dataOffset) + " outside the section (" + hexText(s.header.size) +
                    " bytes, header fields " + hexText(hs + ffs::kGuidedHeaderFields) + ")");
      }
      View data = s.bytes.sub(s.dataOffset, s.header.size - s.dataOffset, "GUID-defined section data");
      if (*s.guid == kLzmaSectionGuid) {
        // `fail` holds `self` by reference, so the messages from here on name the section as LZMA.
        self = list.at(s.header.type, s.offset, "LZMA");
        Read<LzmaHeader> header = parseLzmaHeader(data);
        if (!header) return fail(": " + header.fault);
        s.lzma = *header;
        // Tested on the size the header claims, before anything is expanded. It is written as a
        // subtraction so that a huge claim cannot overflow a sum. With 500 MiB already expanded, a
        // section of 12 MiB still passes and one of 13 MiB does not.
        if (s.lzma->uncompressedSize > kMaxExpandedTotal - ctx.expanded) {
          return fail(" would expand the image past " + hexText(kMaxExpandedTotal) + " bytes");
        }
        Read<Bytes> expanded = expandLzma(data);
        if (!expanded) return fail(": " + expanded.fault);
        // The section owns the expanded bytes, and s.inner and the children look into them. Being
        // on the heap, they keep their address when the section is moved into its list.
        s.expanded = std::make_shared<const Bytes>(std::move(expanded).take());
        ctx.expanded += s.expanded->size();
        s.inner = View(*s.expanded);
        s.encapsulates = true;
        // A fault in the inner list is stored in this section's own fault, and the false result
        // passes up so that the file around it is marked damaged.
        return parseSections(s.inner, ctx, where + " / " + self, {"the expanded LZMA data", std::nullopt}, s.children,
                             s.fault);
      }
      // Without the processing-required bit the data is readable as it lies, so it is parsed in
      // place and keeps its offsets in the volume.
      if (!(s.guidedAttributes & ffs::kGuidedProcessingRequired)) {
        s.inner = data;
        s.encapsulates = true;
        return parseSections(s.inner, ctx, where + " / " + self, {"the section's data", inVolume(s.dataOffset)},
                             s.children, s.fault);
      }
      // A note and not a fault: the section's bounds are sound, so the sections after it can still
      // be read. It gets no children, so `contains` finds no volume in it and a rebuild copies it
      // byte for byte.
      s.note = "GUID-defined section " + s.guid->text() + " needs processing this tool does not do";
      return true;
    }
    case ffs::kSectionCompression: {
      // Covers the 32-bit uncompressed length and the algorithm byte read next.
      if (body.size() < ffs::kCompressionHeaderFields) {
        return fail(" is " + hexText(s.header.size) + " bytes, too short for its header fields (" +
                    hexText(hs + ffs::kCompressionHeaderFields) + " bytes)");
      }
      s.uncompressedLength = body.u32(0, "compression section header");
      s.compressionType = body.u8(4, "compression section header");
      if (s.compressionType == ffs::kNotCompressed) {
        s.inner = body.sub(ffs::kCompressionHeaderFields, body.size() - ffs::kCompressionHeaderFields,
                           "compression section data");
        s.encapsulates = true;
        return parseSections(s.inner, ctx, where + " / " + self,
                             {"the section's data", inVolume(hs + ffs::kCompressionHeaderFields)}, s.children, s.fault);
      }
      // As with an unknown GUID, the content stays closed while the list goes on.
      s.note = "compressed with algorithm " + hexText(s.compressionType) + ", not expanded";
      return true;
    }
    case ffs::kSectionFvImage:
      // The volume inside is walked on its own: its faults are its own.
      s.inner = body;
      s.encapsulates = true;
      // The result is true even when the volume has a fault, since the section itself is whole and
      // its neighbours can be read. The fault still reaches ctx.faults through parseVolume, and
      // planInsert refuses the image because of it.
      s.volume = parseVolume(body, 0, ctx, where + " / " + self);
      return true;
    case ffs::kSectionUserInterface:
      s.uiName = ucs2Text(body);
      return true;
    default:
      return true;
  }
}

bool parseSections(View list, ParseContext& ctx, const std::string& where, const SectionList& place,
                   std::vector<Section>& out, std::optional<Fault>& listFault) {
  Deeper deeper(ctx.depth);
  if (ctx.depth > kMaxDepth) {
    listFault = ctx.record({"", 0, "sections nest deeper than " + std::to_string(kMaxDepth) + " levels in " + where});
    return false;
  }
  // Every header of the list is read before any section is opened, so a
  // header fault is met before the faults inside the sections before it.
  SectionWalk walk = walkSectionList(list, place, ctx.recordsLeft());
  if (walk.truncated) ParseContext::tooMany(where);
  ctx.keep(walk.sections.size(), where);
  if (walk.fault) listFault = ctx.record({where, walk.faultOffset, *walk.fault});
  for (const SectionAt& at : walk.sections) {
    Section s;
    s.offset = at.offset;
    s.header = at.header;
    s.bytes = list.sub(at.offset, at.header.size, "section");
    const bool whole = openSection(s, ctx, where, place);
    out.push_back(std::move(s));
    if (!whole) return false;
  }
  return !walk.fault;
}

// Looks through a whole level before going into the sections nested in it, so a name directly in
// the file wins over an encapsulated one, and the first of several wins. Volume images are left
// out: names in there belong to the files of that volume. The pointer refers into `sections`, so
// walkFiles copies the text before it moves the file.
const std::string* findUiName(const std::vector<Section>& sections) {
  for (const Section& s : sections) {
    if (s.header.type == ffs::kSectionUserInterface) return &s.uiName;
  }
  for (const Section& s : sections) {
    if (s.header.type != ffs::kSectionFvImage && !s.children.empty()) {
      if (const std::string* name = findUiName(s.children)) return name;
    }
  }
  return nullptr;
}

// Reads the header of the volume at `offset` of `buffer` into `v`: the
// reason it cannot be taken, or nullopt.
std::optional<std::string> readVolumeHeader(Volume& v, View buffer, uint64_t offset) {
  // The caller must have set the index and `where` already, since the messages use them.
  const std::string self = "volume " + std::to_string(v.index);
  const std::string& where = v.where;
  if (std::optional<std::string> why = buffer.overrun(offset, fv::kFixedHeaderSize, "volume header")) return why;
  // Volumes found by the search have passed this test, but one from an FV image section comes here
  // with nothing checked.
  if (buffer.u32(offset + fv::kSignatureOffset, "volume header") != fv::kSignature) {
    return "no volume signature at " + where;
  }
  uint64_t length = buffer.u64(offset + 0x20, "volume header");
  uint16_t headerLength = buffer.u16(offset + 0x30, "volume header");
  if (!buffer.holds(offset, length)) {
    return self + " (" + where + ") has length " + hexText(length) + ", more than the " +
           hexText(buffer.size() - offset) + " bytes that hold it";
  }
  // From here on offsets count from the volume's start, and reads are limited to its own length.
  View b = buffer.sub(offset, length, "volume");
  // Stricter than the search: the header also needs 8 bytes for the entry that ends the block map.
  // A header of exactly kFixedHeaderSize passes volumeHeaderProblem and becomes a fault here.
  if (headerLength < fv::kFixedHeaderSize + 8 || headerLength % 2 != 0 || headerLength > length) {
    return self + " has a bad header length " + hexText(headerLength);
  }
  if (sum16(b, headerLength) != 0) return self + " (" + where + ") has a wrong header checksum";
  // The block map ends with a zero entry inside the header.
  bool mapEnds = false;
  // Each entry is a pair of 32-bit values, and both must be zero to end the map.
  for (uint64_t at = fv::kFixedHeaderSize; at + 8 <= headerLength; at += 8) {
    if (b.u32(at, "block map") == 0 && b.u32(at + 4, "block map") == 0) {
      mapEnds = true;
      break;
    }
  }
  if (!mapEnds) return self + " has a block map with no end inside its header";
  uint64_t firstFile = headerLength;
  const uint16_t extOffset = b.u16(0x34, "volume header");
  // Zero means that there is no extended header, and the files then start right after the header
  // and its block map.
  if (extOffset != 0) {
    if (std::optional<std::string> why = b.overrun(extOffset, fv::kExtHeaderMinSize, "extended volume header")) {
      return why;
    }
    // The size field follows the 16-byte name GUID. The minimum size was checked first, so this
    // read is in range; only then can the claimed size be tested against the volume.
    uint32_t extSize = b.u32(extOffset + 16, "extended volume header");
    if (extSize < fv::kExtHeaderMinSize || !b.holds(extOffset, extSize)) {
      return self + " has an extended header of bad size " + hexText(extSize);
    }
    v.name = Guid::fromBytes(b.span().subspan(extOffset, 16));
    firstFile = extOffset + extSize;
  }
  // Reached only when no check has failed, so a refused volume keeps the defaults for its bytes
  // and other header fields.
  v.bytes = b;
  v.headerLength = headerLength;
  v.fileSystem = Guid::fromBytes(b.span().subspan(0x10, 16));
  v.attributes = b.u32(0x2C, "volume header");
  v.revision = b.u8(0x37, "volume header");
  // Example: an extended header at 0x48 of 0x14 bytes ends at 0x5C, and the first file is looked
  // for at 0x60.
  v.firstFile = alignUp(firstFile, ffs::kFileAlignment);
  v.fileSystemKnown = v.fileSystem == kFfs2FileSystem || v.fileSystem == kFfs3FileSystem;
  // No free space until walkFiles finds some. The value stays like this when the file system is
  // unknown or the walk ends at damage.
  v.freeOffset = length;
  return std::nullopt;
}

// Walks the files of `v` from its first file on, to its free space or to
// the first damaged file.
void walkFiles(Volume& v, ParseContext& ctx) {
  const std::string self = "volume " + std::to_string(v.index);
  const View& b = v.bytes;
  const uint64_t length = v.length();
  const uint8_t erased = v.erasedByte();
  uint64_t at = std::min<uint64_t>(v.firstFile, length);
  while (at < length) {
    if (!b.holds(at, ffs::kFileHeaderSize)) break;  // fewer bytes left than a header: free space
    View head = b.sub(at, ffs::kFileHeaderSize, "file header");
    if (std::all_of(head.span().begin(), head.span().end(), [&](uint8_t x) { return x == erased; })) break;
    Read<FileHeader> header = parseFileHeader(b, at, v.erasePolarity());
    if (!header) {
      v.fault = ctx.record({self + " (" + v.where + ")", at, header.fault});
    } else if (header->headerSize == ffs::kLargeFileHeaderSize && !v.largeFiles()) {
      v.fault = ctx.record({"", at, self + " holds a large file " + header->name.text() + " but its file system has none"});
    }
    if (v.fault) {
      v.walkEnded = at;
      return;
    }
    ctx.keep(1, self + " (" + v.where + ")");
    File f;
    f.offset = at;
    f.header = *header;
    f.bytes = b.sub(at, f.header.size, "file");
    f.checksumsOk = headerChecksumOk(f.bytes, f.header) && dataChecksumOk(f.bytes, f.header);
    f.dataMisaligned = (at + f.header.headerSize) % fileDataAlignment(f.header.attributes) != 0;
    f.holdsSections = fileTypeHoldsSections(f.header.type) && stateIsValid(f.header.state);
    if (f.holdsSections) {
      f.damaged = !parseSections(f.data(), ctx, self + " / file " + f.header.name.text(),
                                 {"the file's data", f.offset + f.header.headerSize}, f.sections, f.fault);
      if (const std::string* name = findUiName(f.sections)) f.uiName = *name;
    }
    v.files.push_back(std::move(f));
    if (v.files.back().damaged) {
      v.walkEnded = at;
      return;
    }
    at = alignUp(at + v.files.back().header.size, ffs::kFileAlignment);
  }
  v.freeOffset = std::min<uint64_t>(at, length);
  for (uint64_t i = v.freeOffset; i < length; ++i) {
    if (b.data()[i] != erased) {
      v.freeErased = false;
      break;
    }
  }
}

std::shared_ptr<Volume> parseVolume(View buffer, uint64_t offset, ParseContext& ctx, const std::string& where) {
  Deeper deeper(ctx.depth);
  ctx.keep(1, where);
  auto v = std::make_shared<Volume>();
  v->index = static_cast<int>(ctx.all->size());
  v->where = where;
  v->offset = offset;
  ctx.all->push_back(v.get());
  const std::string self = "volume " + std::to_string(v->index);
  std::optional<std::string> why;
  if (ctx.depth > kMaxDepth) {
    why = "volumes nest deeper than " + std::to_string(kMaxDepth) + " levels";
  } else {
    why = readVolumeHeader(*v, buffer, offset);
  }
  if (why) {
    v->fault = ctx.record({"", offset, *why});
    return v;
  }
  if (!v->fileSystemKnown) return v;
  walkFiles(*v, ctx);
  if (v->walkEnded) {
    v->freeErased = false;  // not known
    return v;
  }
  // A volume put into the free space is found as in the image.
  findVolumes(
      v->bytes, alignUp(v->freeOffset, ffs::kFileAlignment), ctx, self,
      [&](uint64_t at) { return "offset " + hexText(at) + " in the free space of " + self; }, v->inFreeSpace);
  return v;
}

}  // namespace

// Files whose state is not valid, deleted ones for instance, are not counted, so a volume left
// with only such PEIMs is not chosen by peimVolume.
size_t Volume::countFiles(uint8_t type) const {
  return static_cast<size_t>(std::count_if(files.begin(), files.end(), [&](const File& f) {
    return f.header.type == type && stateIsValid(f.header.state);
  }));
}

// Faults and rejected headers do not throw: they stay readable beside the tree. The one error is
// an image without any accepted volume header. The search runs over image_ and not over the
// argument, because the tree keeps views of those bytes.
Firmware::Firmware(Bytes image) : image_(std::move(image)) {
  ParseContext ctx{&all_, &rejected_, &faults_};
  findVolumes(
      View(image_), 0, ctx, "the image", [](uint64_t at) { return "image offset " + hexText(at); }, top_);
  if (top_.empty()) {
    throw FormatError("no firmware volume found in the image" + (rejected_.empty() ? "" : "; " + rejectedText()));
  }
}

std::string Firmware::rejectedText() const {
  std::string out;
  for (const RejectedVolume& r : rejected_) {
    out += std::string(out.empty() ? "" : "; ") + "the volume header at " + r.where + " was rejected: " + r.reason;
  }
  return out;
}

std::string Firmware::faultText() const {
  std::string out;
  for (const Fault& f : faults_) out += std::string(out.empty() ? "" : "; ") + f.text();
  return out;
}

}  // namespace zelkfw
