#include "host/fv/FvRebuild.h"

#include <algorithm>

#include "host/format/Crc32.h"

namespace zelkfw {

namespace {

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
  std::vector<Recompressed>* recompressed;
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
      putLe(fields, ffs::kGuidedHeaderFields, zelkformat::crc32(data), 4);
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

}  // namespace

Bytes replaceVolume(const Firmware& firmware, const Volume& volume, const Bytes& volumeBytes,
                    std::vector<Recompressed>* recompressed) {
  if (volumeBytes.size() != volume.length()) throw FormatError("internal: a volume changed its length");
  std::vector<Recompressed> ignored;
  Rebuild r{&volume, &volumeBytes, recompressed ? recompressed : &ignored};
  Bytes image = firmware.image();
  for (const std::shared_ptr<Volume>& top : firmware.topLevel()) {
    if (!contains(*top, &volume)) continue;
    Bytes updated = rebuildVolume(*top, r);
    std::copy(updated.begin(), updated.end(), image.begin() + top->offset);
  }
  return image;
}

}  // namespace zelkfw
