#include "host/fv/FvInsert.h"

#include <algorithm>
#include <memory>
#include <set>

#include "host/format/PeImage.h"
#include "host/fv/FvQueries.h"
#include "host/fv/FvRebuild.h"

namespace zelkfw {

namespace {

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
