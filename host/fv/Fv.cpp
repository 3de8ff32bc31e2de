#include "host/fv/Fv.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <set>

#include "host/format/PeImage.h"
#include "host/format/TeImage.h"

namespace zelkfw {

namespace {

constexpr int kMaxDepth = 12;                    // nested encapsulations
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
  int& depth;
  explicit Deeper(int& d) : depth(++d) {}
  ~Deeper() { --depth; }
  Deeper(const Deeper&) = delete;
  Deeper& operator=(const Deeper&) = delete;
};

std::shared_ptr<Volume> parseVolume(View buffer, uint64_t offset, ParseContext& ctx, const std::string& where);

bool fileTypeHoldsSections(uint8_t type) { return type >= ffs::kTypeFreeform && type <= 0x0F; }

uint16_t sum16(View bytes, uint64_t length) {
  uint16_t sum = 0;
  for (uint64_t i = 0; i + 1 < length; i += 2) sum = static_cast<uint16_t>(sum + bytes.u16(i, "volume header"));
  return sum;
}

// Why the volume header with a signature at `offset` cannot be taken, or
// nullopt for a header that passes the length and checksum tests. The caller
// has seen the signature; `container` names the buffer ("the image").
std::optional<std::string> volumeHeaderProblem(View buffer, uint64_t offset, const std::string& container) {
  uint64_t length = buffer.u64(offset + 0x20, "volume header");
  uint16_t headerLength = buffer.u16(offset + 0x30, "volume header");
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

bool openSection(Section& s, ParseContext& ctx, const std::string& where, const SectionList& list) {
  const uint32_t hs = s.header.headerSize;
  View body = s.bytes.sub(hs, s.header.size - hs, "section body");
  // Offsets of this section's own bytes in the volume, when the list lies there as it is.
  auto inVolume = [&](uint64_t from) -> std::optional<uint64_t> {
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
      if (s.header.size - hs < ffs::kGuidedHeaderFields) {
        return fail(" is " + hexText(s.header.size) + " bytes, too short for its header fields (" +
                    hexText(hs + ffs::kGuidedHeaderFields) + " bytes)");
      }
      s.guid = Guid::fromBytes(s.bytes.span().subspan(hs, 16));
      s.dataOffset = s.bytes.u16(hs + 16, "GUID-defined section header");
      s.guidedAttributes = s.bytes.u16(hs + 18, "GUID-defined section header");
      if (s.dataOffset < hs + ffs::kGuidedHeaderFields || s.dataOffset > s.header.size) {
        return fail(" has data offset " + hexText(s.dataOffset) + " outside the section (" + hexText(s.header.size) +
                    " bytes, header fields " + hexText(hs + ffs::kGuidedHeaderFields) + ")");
      }
      View data = s.bytes.sub(s.dataOffset, s.header.size - s.dataOffset, "GUID-defined section data");
      if (*s.guid == kLzmaSectionGuid) {
        self = list.at(s.header.type, s.offset, "LZMA");
        Read<LzmaHeader> header = parseLzmaHeader(data);
        if (!header) return fail(": " + header.fault);
        s.lzma = *header;
        if (s.lzma->uncompressedSize > kMaxExpandedTotal - ctx.expanded) {
          return fail(" would expand the image past " + hexText(kMaxExpandedTotal) + " bytes");
        }
        Read<Bytes> expanded = expandLzma(data);
        if (!expanded) return fail(": " + expanded.fault);
        s.expanded = std::make_shared<const Bytes>(std::move(expanded).take());
        ctx.expanded += s.expanded->size();
        s.inner = View(*s.expanded);
        s.encapsulates = true;
        return parseSections(s.inner, ctx, where + " / " + self, {"the expanded LZMA data", std::nullopt}, s.children,
                             s.fault);
      }
      if (!(s.guidedAttributes & ffs::kGuidedProcessingRequired)) {
        s.inner = data;
        s.encapsulates = true;
        return parseSections(s.inner, ctx, where + " / " + self, {"the section's data", inVolume(s.dataOffset)},
                             s.children, s.fault);
      }
      s.note = "GUID-defined section " + s.guid->text() + " needs processing this tool does not do";
      return true;
    }
    case ffs::kSectionCompression: {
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
      s.note = "compressed with algorithm " + hexText(s.compressionType) + ", not expanded";
      return true;
    }
    case ffs::kSectionFvImage:
      // The volume inside is walked on its own: its faults are its own.
      s.inner = body;
      s.encapsulates = true;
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
  const std::string self = "volume " + std::to_string(v.index);
  const std::string& where = v.where;
  if (std::optional<std::string> why = buffer.overrun(offset, fv::kFixedHeaderSize, "volume header")) return why;
  if (buffer.u32(offset + fv::kSignatureOffset, "volume header") != fv::kSignature) {
    return "no volume signature at " + where;
  }
  uint64_t length = buffer.u64(offset + 0x20, "volume header");
  uint16_t headerLength = buffer.u16(offset + 0x30, "volume header");
  if (!buffer.holds(offset, length)) {
    return self + " (" + where + ") has length " + hexText(length) + ", more than the " +
           hexText(buffer.size() - offset) + " bytes that hold it";
  }
  View b = buffer.sub(offset, length, "volume");
  if (headerLength < fv::kFixedHeaderSize + 8 || headerLength % 2 != 0 || headerLength > length) {
    return self + " has a bad header length " + hexText(headerLength);
  }
  if (sum16(b, headerLength) != 0) return self + " (" + where + ") has a wrong header checksum";
  // The block map ends with a zero entry inside the header.
  bool mapEnds = false;
  for (uint64_t at = fv::kFixedHeaderSize; at + 8 <= headerLength; at += 8) {
    if (b.u32(at, "block map") == 0 && b.u32(at + 4, "block map") == 0) {
      mapEnds = true;
      break;
    }
  }
  if (!mapEnds) return self + " has a block map with no end inside its header";
  uint64_t firstFile = headerLength;
  const uint16_t extOffset = b.u16(0x34, "volume header");
  if (extOffset != 0) {
    if (std::optional<std::string> why = b.overrun(extOffset, fv::kExtHeaderMinSize, "extended volume header")) {
      return why;
    }
    uint32_t extSize = b.u32(extOffset + 16, "extended volume header");
    if (extSize < fv::kExtHeaderMinSize || !b.holds(extOffset, extSize)) {
      return self + " has an extended header of bad size " + hexText(extSize);
    }
    v.name = Guid::fromBytes(b.span().subspan(extOffset, 16));
    firstFile = extOffset + extSize;
  }
  v.bytes = b;
  v.headerLength = headerLength;
  v.fileSystem = Guid::fromBytes(b.span().subspan(0x10, 16));
  v.attributes = b.u32(0x2C, "volume header");
  v.revision = b.u8(0x37, "volume header");
  v.firstFile = alignUp(firstFile, ffs::kFileAlignment);
  v.fileSystemKnown = v.fileSystem == kFfs2FileSystem || v.fileSystem == kFfs3FileSystem;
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


// ---- rebuilding after a change deep inside ----------------------------------

bool contains(const Volume& v, const Volume* target);
bool contains(const Section& s, const Volume* target) {
  if (s.volume) return contains(*s.volume, target);
  for (const Section& c : s.children) {
    if (contains(c, target)) return true;
  }
  return false;
}
bool contains(const File& f, const Volume* target) {
  for (const Section& s : f.sections) {
    if (contains(s, target)) return true;
  }
  return false;
}
bool contains(const Volume& v, const Volume* target) {
  if (&v == target) return true;
  for (const File& f : v.files) {
    if (contains(f, target)) return true;
  }
  for (const std::shared_ptr<Volume>& inner : v.inFreeSpace) {
    if (contains(*inner, target)) return true;
  }
  return false;
}

struct Rebuild {
  const Volume* target;
  const Bytes* targetBytes;
  std::vector<InsertResult::Recompressed>* recompressed;
};

Bytes rebuildVolume(const Volume& v, const Rebuild& r);

Bytes rebuildList(View list, const std::vector<Section>& sections, const Rebuild& r, const std::string& where);

Bytes rebuildSection(const Section& s, const Rebuild& r, const std::string& where) {
  const uint32_t hs = s.header.headerSize;
  if (s.volume) {
    Bytes body = rebuildVolume(*s.volume, r);
    Bytes out(s.bytes.span().begin(), s.bytes.span().end());
    if (body.size() != s.volume->length()) throw FormatError("internal: a volume changed its length");
    std::copy(body.begin(), body.end(), out.begin() + hs);
    return out;
  }
  Bytes inner = rebuildList(s.inner, s.children, r, where);
  if (s.header.type == ffs::kSectionCompression) {
    Bytes body(ffs::kCompressionHeaderFields, 0);
    putLe(body, 0, inner.size(), 4);
    body[4] = ffs::kNotCompressed;
    append(body, inner);
    return buildSection(s.header.type, body);
  }
  if (s.header.type != ffs::kSectionGuidDefined || !s.guid) {
    throw FormatError("internal: cannot rebuild a " + sectionTypeName(s.header.type) + " section");
  }
  // GUID, data offset and attributes, any further header bytes, then the data.
  Bytes fields(s.bytes.span().begin() + hs, s.bytes.span().begin() + s.dataOffset);
  Bytes data;
  if (s.lzma) {
    try {
      data = lzmaCompress(inner, s.lzma->properties);
    } catch (const FormatError& e) {
      throw FormatError(where + ": re-compressing the LZMA section at offset " + hexText(s.offset) + ": " + e.what());
    }
    r.recompressed->push_back({s.header.size - s.dataOffset, data.size(), inner.size()});
  } else {
    data = inner;
    if (*s.guid == kCrc32SectionGuid) {
      if (fields.size() < ffs::kGuidedHeaderFields + 4) throw FormatError("CRC-32 section header too short");
      putLe(fields, ffs::kGuidedHeaderFields, crc32(data), 4);
    }
  }
  Bytes body = fields;
  append(body, data);
  Bytes out = buildSection(s.header.type, body);
  uint32_t newHs = out.size() - body.size();
  if (newHs != hs) {
    // The common header grew: the data moved by as much.
    putLe(out, newHs + 16, s.dataOffset - hs + newHs, 2);
  }
  return out;
}

Bytes rebuildList(View list, const std::vector<Section>& sections, const Rebuild& r, const std::string& where) {
  Bytes out(list.span().begin(), list.span().end());
  for (size_t i = 0; i < sections.size(); ++i) {
    const Section& s = sections[i];
    if (!contains(s, r.target)) continue;
    Bytes updated = rebuildSection(s, r, where);
    if (updated.size() == s.header.size) {
      std::copy(updated.begin(), updated.end(), out.begin() + s.offset);
    } else if (i + 1 == sections.size()) {
      out.resize(s.offset);
      append(out, updated);
    } else {
      throw FormatError("the " + sectionTypeName(s.header.type) + " section at " + hexText(s.offset) + " in " +
                        where + " changes size from " + hexText(s.header.size) + " to " + hexText(updated.size()) +
                        " but other sections follow it");
    }
  }
  return out;
}

Bytes resizedFile(const File& f, std::span<const uint8_t> data) {
  const FileHeader& h = f.header;
  uint64_t size = h.headerSize + data.size();
  if (h.headerSize == ffs::kFileHeaderSize && size > ffs::kMaxSmallFileSize) {
    throw FormatError("file " + h.name.text() + " would grow to " + hexText(size) + " bytes, past a small header");
  }
  Bytes out(f.bytes.span().begin(), f.bytes.span().begin() + h.headerSize);
  if (h.headerSize == ffs::kFileHeaderSize) {
    putLe(out, 20, size, 3);
  } else {
    putLe(out, 24, size, 8);
  }
  append(out, data);
  out[16] = 0;
  out[17] = 0;
  out[23] = 0;
  out[16] = static_cast<uint8_t>(0x100 - sum8(std::span(out).subspan(0, h.headerSize)));
  out[17] = (h.attributes & ffs::kAttribChecksum) ? static_cast<uint8_t>(0x100 - sum8(data))
                                                  : ffs::kFixedFileChecksum;
  out[23] = h.rawState;
  return out;
}

Bytes rebuildVolume(const Volume& v, const Rebuild& r) {
  if (&v == r.target) return *r.targetBytes;
  Bytes out(v.bytes.span().begin(), v.bytes.span().end());
  const std::string self = "volume " + std::to_string(v.index);
  for (size_t i = 0; i < v.files.size(); ++i) {
    const File& f = v.files[i];
    if (!contains(f, r.target)) continue;
    std::string where = self + " / file " + f.header.name.text();
    Bytes data = rebuildList(f.data(), f.sections, r, where);
    Bytes file = resizedFile(f, data);
    if (file.size() != f.header.size) {
      if (i + 1 != v.files.size()) {
        throw FormatError("file " + f.header.name.text() + " in " + self + " changes size from " +
                          hexText(f.header.size) + " to " + hexText(file.size()) + " but other files follow it");
      }
      if (!v.freeErased) throw FormatError(self + " has bytes after its last file that are not erased");
      if (file.size() > v.length() - f.offset) {
        throw FormatError("file " + f.header.name.text() + " grows to " + hexText(file.size()) + " bytes, more than the " +
                          hexText(v.length() - f.offset) + " that " + self + " has from its offset");
      }
      std::fill(out.begin() + f.offset, out.end(), v.erasedByte());
    }
    std::copy(file.begin(), file.end(), out.begin() + f.offset);
  }
  for (const std::shared_ptr<Volume>& inner : v.inFreeSpace) {
    if (!contains(*inner, r.target)) continue;
    Bytes updated = rebuildVolume(*inner, r);
    std::copy(updated.begin(), updated.end(), out.begin() + inner->offset);
  }
  return out;
}

// ---- the inserted files -------------------------------------------------------

struct Candidate {
  const InputFile* input;
  FileHeader header;
  Bytes bytes;  // the file alone, exactly header.size bytes
  uint64_t peOffset = 0;  // of the PE32 or TE body from the file's start
  uint32_t imageAlignment = 0;
  std::unique_ptr<zelkformat::PeImage> image;
  std::string uiName;
};

Candidate readCandidate(const InputFile& input) {
  Candidate c;
  c.input = &input;
  const std::string& label = input.label;
  View whole(input.bytes);
  if (whole.size() < ffs::kFileHeaderSize) {
    throw FormatError(label + ": " + std::to_string(whole.size()) + " bytes is too short for a firmware file");
  }
  // A file by itself may carry the state bits of either polarity.
  Read<FileHeader> header = parseFileHeader(whole, 0, false);
  if (header && !stateIsValid(header->state)) header = parseFileHeader(whole, 0, true);
  if (!header) throw FormatError(label + ": not a whole firmware file: " + header.fault);
  const FileHeader h = *header;
  if (!stateIsValid(h.state)) {
    throw FormatError(label + ": the file's state " + hexText(h.rawState) + " is not that of a valid file");
  }
  View file = whole.sub(0, h.size, "file");
  if (whole.size() - h.size >= ffs::kFileAlignment) {
    throw FormatError(label + ": " + hexText(whole.size() - h.size) + " bytes follow the file's end");
  }
  if (!headerChecksumOk(file, h)) throw FormatError(label + ": the file's header checksum is wrong");
  if (!dataChecksumOk(file, h)) throw FormatError(label + ": the file's data checksum is wrong");
  if (h.type != ffs::kTypePeim) {
    throw FormatError(label + ": a " + fileTypeName(h.type) + " file, not a PEIM (" + fileTypeName(ffs::kTypePeim) +
                      ", type 0x06)");
  }
  c.header = h;
  c.bytes.assign(file.span().begin(), file.span().end());
  View data = View(c.bytes).sub(h.headerSize, h.dataSize(), "file data");
  const SectionAt* pe = nullptr;
  const SectionList place{"the file's data", std::nullopt};
  const SectionWalk walk = walkSectionList(data, place);
  if (walk.fault) throw FormatError(label + ": " + *walk.fault);
  if (walk.truncated) throw FormatError(label + ": " + tooManySections(place));
  for (const SectionAt& s : walk.sections) {
    if (s.header.type == ffs::kSectionPe32 || s.header.type == ffs::kSectionTe) {
      if (pe) throw FormatError(label + ": the PEIM has more than one PE32 or TE section");
      pe = &s;
    }
    if (s.header.type == ffs::kSectionUserInterface) {
      c.uiName = ucs2Text(data.sub(s.offset + s.header.headerSize, s.header.size - s.header.headerSize, "text"));
    }
  }
  if (!pe) throw FormatError(label + ": the PEIM has no PE32 or TE section");
  const std::string kind = pe->header.type == ffs::kSectionTe ? "TE" : "PE32";
  c.peOffset = h.headerSize + pe->offset + pe->header.headerSize;
  View body = View(c.bytes).sub(c.peOffset, pe->header.size - pe->header.headerSize, "image section");
  try {
    c.image = std::make_unique<zelkformat::PeImage>(Bytes(body.span().begin(), body.span().end()));
  } catch (const zelkformat::PeError& e) {
    throw FormatError(label + ": the " + kind + " section does not hold a usable image: " + e.what());
  }
  if (c.image->isTe() != (pe->header.type == ffs::kSectionTe)) {
    throw FormatError(label + ": the " + kind + " section holds a " + (c.image->isTe() ? "TE" : "PE32") + " image");
  }
  if (std::optional<std::string> why = executeInPlaceFault(*c.image)) throw FormatError(label + ": " + *why);
  c.imageAlignment = imageSectionAlignment(*c.image);
  uint32_t fileAlignment = fileDataAlignment(h.attributes);
  // The image's base (for TE, fileStartRva() bytes before its body) must
  // keep the image's alignment wherever the file's aligned data lands.
  if (fileAlignment < c.imageAlignment ||
      (c.peOffset - h.headerSize) % c.imageAlignment != c.image->fileStartRva() % c.imageAlignment) {
    throw FormatError(label + ": the image needs " + hexText(c.imageAlignment) +
                      "-byte alignment, which the file's data alignment (" + hexText(fileAlignment) +
                      ") and section layout do not give");
  }
  return c;
}

}  // namespace

size_t Volume::countFiles(uint8_t type) const {
  return static_cast<size_t>(std::count_if(files.begin(), files.end(), [&](const File& f) {
    return f.header.type == type && stateIsValid(f.header.state);
  }));
}

namespace {

// File offset of the PE signature of the PE32 or PE32+ image `body`, when it
// has a DOS header and `more` bytes from the signature on; nullopt otherwise.
std::optional<uint32_t> peHeaderAt(View body, uint64_t more) {
  namespace pe = zelkformat::pe;
  if (!body.holds(0, sizeof(pe::DosHeader)) || body.u16(0, "DOS header") != pe::kDosMagic) return std::nullopt;
  uint32_t at = body.u32(offsetof(pe::DosHeader, newHeaderOffset), "DOS header");
  if (!body.holds(at, more) || body.u32(at, "PE header") != pe::kPeSignature) return std::nullopt;
  return at;
}

}  // namespace

std::optional<uint64_t> expectedImageAddress(View body, uint8_t sectionType) {
  namespace pe = zelkformat::pe;
  namespace te = zelkformat::te;
  if (sectionType == ffs::kSectionPe32) {
    constexpr uint32_t kOptional = 4 + sizeof(pe::CoffHeader);  // the optional header, from the signature
    std::optional<uint32_t> at = peHeaderAt(body, kOptional + 2);
    if (!at) return std::nullopt;
    uint64_t opt = uint64_t{*at} + kOptional;
    uint16_t magic = body.u16(opt, "optional header");
    constexpr uint32_t kBase32 = offsetof(pe::OptionalHeader32, base.imageBase);
    constexpr uint32_t kBase64 = offsetof(pe::OptionalHeader64, base.imageBase);
    if (magic == pe::kPe32Magic && body.holds(opt + kBase32, 4)) return body.u32(opt + kBase32, "optional header");
    if (magic == pe::kPe32PlusMagic && body.holds(opt + kBase64, 8)) return body.u64(opt + kBase64, "optional header");
    return std::nullopt;
  }
  if (sectionType == ffs::kSectionTe) {
    constexpr uint32_t kTeHeaderSize = te::kHeaderSize;
    if (!body.holds(0, kTeHeaderSize) || body.u16(0, "TE header") != te::kSignature) return std::nullopt;
    uint16_t stripped = body.u16(offsetof(te::Header, strippedSize), "TE header");
    uint64_t base = body.u64(offsetof(te::Header, imageBase), "TE header");
    // A base so close to either end of the address space that the body's
    // address would wrap gives no address.
    if (base > UINT64_MAX - stripped || base + stripped < kTeHeaderSize) return std::nullopt;
    return base + stripped - kTeHeaderSize;
  }
  return std::nullopt;
}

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

std::optional<uint16_t> imageMachine(View body, uint8_t sectionType) {
  namespace pe = zelkformat::pe;
  namespace te = zelkformat::te;
  if (sectionType == ffs::kSectionPe32) {
    constexpr uint32_t kMachine = 4 + offsetof(pe::CoffHeader, machine);  // from the signature
    std::optional<uint32_t> at = peHeaderAt(body, kMachine + 2);
    if (!at) return std::nullopt;
    return body.u16(uint64_t{*at} + kMachine, "PE header");
  }
  if (sectionType == ffs::kSectionTe) {
    constexpr uint32_t kMachine = offsetof(te::Header, machine);
    if (!body.holds(0, kMachine + 2) || body.u16(0, "TE header") != te::kSignature) return std::nullopt;
    return body.u16(kMachine, "TE header");
  }
  return std::nullopt;
}

std::string machineName(uint16_t machine) {
  const char* name = nullptr;
  switch (machine) {
    case 0x014C: name = "IA-32"; break;
    case 0x8664: name = "X64"; break;
    case 0xAA64: name = "AArch64"; break;
    case 0x01C0: name = "ARM"; break;
    case 0x01C2: name = "ARM"; break;  // Thumb
    case 0x01C4: name = "ARM"; break;  // ARMv7 Thumb-2
    case 0x0200: name = "Itanium"; break;
    case 0x5032: name = "RISC-V32"; break;
    case 0x5064: name = "RISC-V64"; break;
    case 0x6264: name = "LoongArch64"; break;
    case 0x0EBC: name = "EBC"; break;
    default: break;
  }
  return name ? std::string(name) + " (" + hexText(machine) + ")" : "machine " + hexText(machine);
}

std::vector<VolumeImage> volumeImages(const Volume& volume) {
  std::vector<VolumeImage> out;
  for (const File& f : volume.files) {
    if (!stateIsValid(f.header.state)) continue;
    for (const Section& s : f.sections) {
      if (s.header.type != ffs::kSectionPe32 && s.header.type != ffs::kSectionTe) continue;
      View body = s.bytes.sub(s.header.headerSize, s.header.size - s.header.headerSize, "image section");
      VolumeImage image;
      image.file = &f;
      image.sectionType = s.header.type;
      image.offset = f.offset + f.header.headerSize + s.offset + s.header.headerSize;
      image.address = expectedImageAddress(body, s.header.type);
      image.machine = imageMachine(body, s.header.type);
      if (s.header.type == ffs::kSectionPe32 && image.address) {
        uint32_t pe = body.u32(0x3C, "DOS header");
        image.addressBits = body.u16(uint64_t{pe} + 24, "optional header") == 0x10B ? 32 : 64;
      } else if (image.machine) {
        image.addressBits = *image.machine == 0x014C || (*image.machine & 0xFFF0) == 0x01C0 ? 32 : 64;
      }
      out.push_back(image);
    }
  }
  return out;
}

std::string fileLabel(const File& f) { return f.header.name.text() + (f.uiName.empty() ? "" : " (" + f.uiName + ")"); }

uint64_t executionBase(const Volume& volume) {
  const std::string self = "volume " + std::to_string(volume.index);
  std::optional<uint64_t> base;
  std::string first;
  for (const VolumeImage& image : volumeImages(volume)) {
    if (!image.address) continue;
    std::string who = fileLabel(*image.file);
    // An image based below its own offset would put the volume below 0:
    // it was never prepared for an address, and no address follows from it.
    if (*image.address < image.offset) {
      throw FormatError(self + " has no sane execution address: the image of " + who + " is based at " +
                        hexText(*image.address) + ", below its offset " + hexText(image.offset) +
                        " in the volume (its images were never prepared for an address)");
    }
    uint64_t derived = *image.address - image.offset;
    uint64_t limit = image.addressBits == 32 ? uint64_t{1} << 32 : UINT64_MAX;
    if (derived > limit - volume.length()) {
      throw FormatError(self + " has no sane execution address: the image of " + who + " puts the volume at " +
                        hexText(derived) + ", and its " + hexText(volume.length()) + " bytes would pass " +
                        (image.addressBits == 32 ? "4 GiB" : "the top of the address space"));
    }
    if (!base) {
      base = derived;
      first = who;
    } else if (*base != derived) {
      throw FormatError("the images of " + self + " disagree on where it executes: " + first + " says " +
                        hexText(*base) + ", " + who + " says " + hexText(derived));
    }
  }
  if (!base) {
    throw FormatError(self + " holds no PE32 or TE image from whose base its execution address could be derived");
  }
  return *base;
}

const Volume& peimVolume(const Firmware& firmware, std::optional<int> index) {
  if (index) {
    if (*index < 0 || static_cast<size_t>(*index) >= firmware.volumes().size()) {
      throw FormatError("no volume " + std::to_string(*index) + ": the image has " +
                        std::to_string(firmware.volumes().size()));
    }
    const Volume& v = *firmware.volumes()[*index];
    if (!v.fileSystemKnown) throw FormatError("volume " + std::to_string(*index) + " is not a firmware file system");
    return v;
  }
  std::vector<const Volume*> found;
  for (const Volume* v : firmware.volumes()) {
    if (v->countFiles(ffs::kTypePeim) > 0) found.push_back(v);
  }
  if (found.empty()) {
    throw FormatError("no volume of the image holds PEIMs" +
                      (firmware.rejected().empty() ? "" : "; " + firmware.rejectedText()));
  }
  if (found.size() > 1) {
    std::string list;
    for (const Volume* v : found) list += (list.empty() ? "" : ", ") + std::to_string(v->index);
    throw FormatError("volumes " + list + " all hold PEIMs: name one with --volume");
  }
  return *found.front();
}

std::optional<AprioriList> aprioriList(const File& file) {
  if ((file.header.name != kPeiAprioriFile && file.header.name != kDxeAprioriFile) ||
      !stateIsValid(file.header.state)) {
    return std::nullopt;
  }
  for (const Section& s : file.sections) {
    if (s.header.type != ffs::kSectionRaw) continue;
    AprioriList list;
    list.section = &s;
    const uint64_t body = s.header.size - s.header.headerSize;
    for (uint64_t at = 0; body - at >= 16; at += 16) {
      list.names.push_back(Guid::fromBytes(s.bytes.span().subspan(s.header.headerSize + at, 16)));
    }
    list.trailingBytes = body % 16;
    return list;
  }
  return std::nullopt;
}

const File* peiAprioriFile(const Volume& volume) {
  for (const File& f : volume.files) {
    if (f.header.name == kPeiAprioriFile && stateIsValid(f.header.state)) return &f;
  }
  return nullptr;
}

FileNames fileNames(const Volume& volume) {
  FileNames out;
  for (const File& f : volume.files) {
    if (!stateIsValid(f.header.state) || f.header.type == ffs::kTypePad) continue;
    auto [it, added] = out.first.emplace(f.header.name.bytes, &f);
    if (!added) out.repeats.push_back({&f, it->second});
  }
  return out;
}

const File* FileNames::find(const Guid& name) const {
  auto it = first.find(name.bytes);
  return it == first.end() ? nullptr : it->second;
}

Bytes replaceVolume(const Firmware& firmware, const Volume& volume, const Bytes& volumeBytes,
                    std::vector<InsertResult::Recompressed>* recompressed) {
  if (volumeBytes.size() != volume.length()) throw FormatError("internal: a volume changed its length");
  std::vector<InsertResult::Recompressed> ignored;
  Rebuild r{&volume, &volumeBytes, recompressed ? recompressed : &ignored};
  Bytes image = firmware.image();
  for (const std::shared_ptr<Volume>& top : firmware.topLevel()) {
    if (!contains(*top, &volume)) continue;
    Bytes updated = rebuildVolume(*top, r);
    std::copy(updated.begin(), updated.end(), image.begin() + top->offset);
  }
  return image;
}

namespace {

// The data alignment bits of `attributes`, lowered, when the volume's own
// alignment is less (and not weak), to the largest alignment a file can
// state within it: a list of names needs no alignment, and a file aligned
// beyond its volume is not aligned at all where the volume is put.
uint8_t alignmentWithin(uint8_t attributes, const Volume& v) {
  constexpr uint8_t kBits = ffs::kAttribDataAlignment | ffs::kAttribDataAlignment2;
  const uint8_t asked = attributes & kBits;
  if (fileDataAlignment(asked) <= v.alignment() || (v.attributes & fv::kAttribWeakAlignment)) return asked;
  uint8_t best = 0;  // alignment 1
  for (unsigned bits = 0; bits <= kBits; ++bits) {
    const uint8_t b = static_cast<uint8_t>(bits & kBits);
    if (fileDataAlignment(b) <= v.alignment() && fileDataAlignment(b) > fileDataAlignment(best)) best = b;
  }
  return best;
}

// What an insertion will do, decided before any byte is written: the volume,
// its execution address, the files to put in and the a priori list.
struct InsertPlan {
  const Volume* volume = nullptr;
  std::string self;  // "volume 1", for messages
  uint64_t executionBase = 0;
  std::vector<Candidate> candidates;
  bool apriori = false;
  const File* oldApriori = nullptr;  // the PEI a priori file the new one replaces
  std::vector<Guid> aprioriNames;    // the new list: the old names, then the inserted files
  Bytes aprioriData;                 // the new a priori file's data: its sections
  uint8_t aprioriAttributes = 0;
};

InsertPlan planInsert(const Firmware& firmware, const std::vector<InputFile>& files, const InsertOptions& options) {
  // Nothing is rebuilt around damage: what lies after it was never read.
  if (!firmware.faults().empty()) throw FormatError(firmware.faults().front().text());
  if (files.empty()) throw FormatError("no files to insert");
  InsertPlan plan;
  const Volume& v = peimVolume(firmware, options.volume);
  plan.volume = &v;
  plan.self = "volume " + std::to_string(v.index);
  const std::string& self = plan.self;
  if (!v.freeErased) throw FormatError(self + " has bytes in its free space that are not erased");
  plan.executionBase = executionBase(v);

  const FileNames held = fileNames(v);
  std::set<std::array<uint8_t, 16>> names;
  for (const auto& [name, file] : held.first) names.insert(name);
  // The images already there fix the machine the volume is for.
  const std::vector<VolumeImage> images = volumeImages(v);
  for (const InputFile& input : files) {
    Candidate c = readCandidate(input);
    for (const VolumeImage& image : images) {
      if (image.machine && *image.machine != c.image->machine()) {
        throw FormatError(input.label + ": an image for " + machineName(c.image->machine()) + ", but " + self +
                          " holds images for " + machineName(*image.machine) + ", e.g. " + fileLabel(*image.file));
      }
    }
    if (!names.insert(c.header.name.bytes).second) {
      throw FormatError(input.label + ": " + self + " (or an earlier file given) already holds a file named " +
                        c.header.name.text());
    }
    if (c.header.headerSize == ffs::kLargeFileHeaderSize && !v.largeFiles()) {
      throw FormatError(input.label + ": a large file, which " + self + "'s file system cannot hold");
    }
    uint32_t alignment = fileDataAlignment(c.header.attributes);
    if (alignment > v.alignment() && !(v.attributes & fv::kAttribWeakAlignment)) {
      throw FormatError(input.label + ": needs " + hexText(alignment) + "-byte alignment, but " + self +
                        " is only aligned to " + hexText(v.alignment()));
    }
    plan.candidates.push_back(std::move(c));
  }
  if (!options.apriori) return plan;

  // The new a priori file keeps the old one's sections and attributes, its
  // RAW section's list grown by the inserted names.
  plan.apriori = true;
  // With two PEI a priori files neither can be grown soundly: a PEI
  // Foundation dispatches by the first alone, and a new list put after
  // both would be the second.
  for (const FileNames::Repeat& r : held.repeats) {
    if (r.file->header.name == kPeiAprioriFile) {
      throw FormatError(self + " holds two PEI a priori files, at " + hexText(r.first->offset) + " and " +
                        hexText(r.file->offset) + ": a PEI Foundation reads only the first, so neither list is grown");
    }
  }
  plan.oldApriori = peiAprioriFile(v);
  std::optional<AprioriList> old;
  if (plan.oldApriori) {
    old = aprioriList(*plan.oldApriori);
    const std::string where = self + "'s PEI a priori file at offset " + hexText(plan.oldApriori->offset);
    if (!old) throw FormatError(where + " has no RAW section with a list of file names");
    if (old->trailingBytes != 0) {
      throw FormatError(where + " lists " + std::to_string(old->names.size()) + " names and " +
                        std::to_string(old->trailingBytes) + " bytes more, not a whole list of names");
    }
    plan.aprioriNames = old->names;
    plan.aprioriAttributes = alignmentWithin(plan.oldApriori->header.attributes, v);
  }
  for (const Candidate& c : plan.candidates) {
    if (std::find(plan.aprioriNames.begin(), plan.aprioriNames.end(), c.header.name) != plan.aprioriNames.end()) {
      throw FormatError(c.input->label + ": " + self + "'s PEI a priori file already lists " + c.header.name.text());
    }
    plan.aprioriNames.push_back(c.header.name);
  }
  Bytes list;
  for (const Guid& name : plan.aprioriNames) append(list, name.bytes);
  Bytes raw = buildSection(ffs::kSectionRaw, list);
  if (!old) {
    plan.aprioriData = raw;
    return plan;
  }
  for (const Section& s : plan.oldApriori->sections) {
    if (&s == old->section) {
      appendSection(plan.aprioriData, raw);
    } else {
      appendSection(plan.aprioriData, s.bytes.span());
    }
  }
  return plan;
}

// Where a file of `header` goes from `free` on: the first 8-byte boundary
// whose data lands on the file's alignment, leaving either no gap or one a
// pad file can fill. Throws the "no room" error.
uint64_t placeFile(const Volume& v, const std::string& self, uint64_t free, const FileHeader& header,
                   const std::string& label) {
  const uint64_t alignment = fileDataAlignment(header.attributes);
  uint64_t at = free;
  for (;; at += ffs::kFileAlignment) {
    bool aligned = (at + header.headerSize) % alignment == 0;
    bool gapOk = at == free || at - free >= ffs::kFileHeaderSize;
    if (aligned && gapOk) break;
    if (at - free > alignment + 2 * ffs::kFileHeaderSize) throw FormatError("internal: no aligned place");
  }
  if (at > v.length() || header.size > v.length() - at) {
    throw FormatError("no room: " + self + " has " + hexText(v.length() - std::min(free, v.length())) +
                      " bytes free from offset " + hexText(free) + ", " + label + " needs " +
                      hexText(at + header.size - free) + " there (" + hexText(header.size) +
                      " bytes and its alignment)");
  }
  return at;
}

// Writes the planned files into a copy of the volume's bytes.
Bytes placeFiles(InsertPlan& plan, InsertResult& result) {
  const Volume& v = *plan.volume;
  Bytes out(v.bytes.span().begin(), v.bytes.span().end());
  const bool polarity = v.erasePolarity();
  uint64_t free = v.freeOffset;
  // A pad file over the gap from `free` to `at`; its size, 0 for none.
  auto padUpTo = [&](uint64_t at) -> uint64_t {
    if (at == free) return 0;
    Bytes pad = buildPadFile(at - free, polarity);
    std::copy(pad.begin(), pad.end(), out.begin() + free);
    return pad.size();
  };
  for (Candidate& c : plan.candidates) {
    const uint64_t at = placeFile(v, plan.self, free, c.header, c.input->label);
    PlacedFile placed;
    placed.label = c.input->label;
    placed.name = c.header.name;
    placed.uiName = c.uiName;
    placed.offset = at;
    // A TE image's base lies fileStartRva() bytes before its body.
    uint64_t imageAddress = plan.executionBase + at + c.peOffset - c.image->fileStartRva();
    if (imageAddress % c.imageAlignment != 0) {
      throw FormatError(c.input->label + ": would execute at " + hexText(imageAddress) + ", not a multiple of its " +
                        hexText(c.imageAlignment) + "-byte alignment");
    }
    if (imageAddress > UINT32_MAX - c.image->sizeOfImage()) {
      throw FormatError(c.input->label + ": would execute at " + hexText(imageAddress) + ", beyond 4 GiB");
    }
    Bytes rebased;
    try {
      rebased = c.image->rebasedFile(static_cast<uint32_t>(imageAddress));
      if (zelkformat::PeImage(rebased).preferredBase() != imageAddress) {
        throw FormatError("internal: " + c.input->label + " rebased for " + hexText(imageAddress) + " reads back otherwise");
      }
    } catch (const zelkformat::PeError& e) {
      throw FormatError(c.input->label + ": the image cannot be rebased: " + e.what());
    }
    placed.padBefore = padUpTo(at);
    std::copy(rebased.begin(), rebased.end(), c.bytes.begin() + c.peOffset);
    finishFile(c.bytes, c.header, polarity);
    std::copy(c.bytes.begin(), c.bytes.end(), out.begin() + at);
    placed.imageAddress = imageAddress;
    result.placed.push_back(placed);
    free = alignUp(at + c.header.size, ffs::kFileAlignment);
  }
  if (plan.apriori) {
    // The new list goes into the free space; the old file becomes a pad
    // file of its own size, so that nothing else moves and no two valid
    // files share the name. (Marking it deleted in its state bits alone
    // would keep the name twice in the volume, which volume checkers
    // report as a duplicate file.)
    Bytes file = buildFile(kPeiAprioriFile, ffs::kTypeFreeform, plan.aprioriAttributes, plan.aprioriData, polarity);
    FileHeader header = readFileHeader(View(file), 0, polarity);
    const uint64_t at = placeFile(v, plan.self, free, header, "the PEI a priori file");
    InsertResult::Apriori a;
    a.offset = at;
    a.padBefore = padUpTo(at);
    a.names = plan.aprioriNames;
    std::copy(file.begin(), file.end(), out.begin() + at);
    free = alignUp(at + file.size(), ffs::kFileAlignment);
    if (plan.oldApriori) {
      a.replaced = plan.oldApriori->offset;
      Bytes pad = buildPadFile(plan.oldApriori->header.size, polarity);
      std::copy(pad.begin(), pad.end(), out.begin() + plan.oldApriori->offset);
    }
    result.apriori = a;
  }
  result.freeAfter = v.length() - std::min(free, v.length());
  return out;
}

// Reads the new image back: the volume must show every file that was there
// at its offset and with its bytes (the replaced a priori file now a pad
// file of its size), every inserted file valid where it was put, and the
// new a priori list.
void verifyInsert(const Firmware& firmware, const InsertPlan& plan, const InsertResult& result) {
  const Volume& v = *plan.volume;
  Firmware check(result.image);
  if (!check.faults().empty()) {
    throw FormatError("internal: the rebuilt image does not read back: " + check.faults().front().text());
  }
  if (check.volumes().size() != firmware.volumes().size()) {
    throw FormatError("internal: the rebuilt image has a different number of volumes");
  }
  const Volume& nv = *check.volumes()[v.index];
  auto fileAt = [&](uint64_t offset) -> const File* {
    auto it = std::find_if(nv.files.begin(), nv.files.end(), [&](const File& f) { return f.offset == offset; });
    return it == nv.files.end() ? nullptr : &*it;
  };
  for (const File& f : v.files) {
    const File* now = fileAt(f.offset);
    bool same = now && now->bytes.size() == f.bytes.size();
    if (same && &f == plan.oldApriori) {
      same = now->header.type == ffs::kTypePad && now->checksumsOk && stateIsValid(now->header.state);
    } else if (same) {
      same = std::equal(f.bytes.span().begin(), f.bytes.span().end(), now->bytes.span().begin());
    }
    if (!same) throw FormatError("internal: the rebuilt volume changed file " + fileLabel(f) + " at " + hexText(f.offset));
  }
  for (const PlacedFile& p : result.placed) {
    const File* f = fileAt(p.offset);
    if (!f || f->header.name != p.name || !f->checksumsOk || !stateIsValid(f->header.state)) {
      throw FormatError("internal: the rebuilt volume does not show " + p.label + " at " + hexText(p.offset));
    }
  }
  if (result.apriori) {
    const File* f = peiAprioriFile(nv);
    std::optional<AprioriList> list = f ? aprioriList(*f) : std::nullopt;
    if (!f || f->offset != result.apriori->offset || !f->checksumsOk || !list || list->names != result.apriori->names) {
      throw FormatError("internal: the rebuilt volume does not show the new PEI a priori file at " +
                        hexText(result.apriori->offset));
    }
  }
}

}  // namespace

InsertResult insertPeims(const Firmware& firmware, const std::vector<InputFile>& files,
                         const InsertOptions& options) {
  InsertPlan plan = planInsert(firmware, files, options);
  const Volume& v = *plan.volume;
  InsertResult result;
  result.volume = v.index;
  result.executionBase = plan.executionBase;
  result.freeBefore = v.length() - v.freeOffset;
  Bytes volumeBytes = placeFiles(plan, result);
  result.image = replaceVolume(firmware, v, volumeBytes, &result.recompressed);
  verifyInsert(firmware, plan, result);
  return result;
}

}  // namespace zelkfw
