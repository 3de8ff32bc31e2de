/*
 * Builds test firmware from the inside out: payloads become sections, sections become files, and
 * files are placed in volumes. The little-endian and sum helpers write the fields, and each
 * checksum is taken while the bytes it must not count are still zero. The platform builder rebases
 * a PEIM for its final address, puts it in a PEI volume, compresses that volume with a second one
 * into an LZMA section, and wraps the result in an outer volume. Nothing is shared between calls,
 * and impossible layouts throw instead of yielding a wrong image.
 */
#include "tests/fv/Synthetic.h"

#include <lzma.h>

#include <stdexcept>

#include "host/format/PeImage.h"
#include "host/fv/Ffs.h"
#include "tests/support/Harness.h"

namespace fwtest {

Guid guid(const char* text) {
  std::optional<Guid> g = Guid::parse(text);
  if (!g) throw std::invalid_argument(text);
  return *g;
}

uint8_t sum8(const Bytes& bytes, size_t from, size_t length) {
  uint8_t s = 0;
  for (size_t i = from; i < from + length; ++i) s = static_cast<uint8_t>(s + bytes.at(i));
  return s;
}

// The width may be at most 4, as the result has 32 bits. Bytes 00 C0 00 00 read as 0xC000, and
// reading past the end throws through at().
uint32_t le(const Bytes& bytes, size_t at, unsigned width) {
  uint32_t v = 0;
  for (unsigned i = 0; i < width; ++i) v |= uint32_t{bytes.at(at + i)} << (8 * i);
  return v;
}

// Bits of the value above the given width are dropped silently, so a 3-byte size field holds at
// most 0xFFFFFF. The width may be up to 8.
void put(Bytes& bytes, size_t at, uint64_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) bytes.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
}

Bytes file(const Guid& name, uint8_t type, uint8_t attributes, const Bytes& data, bool polarity1,
           bool fixedChecksum) {
  Bytes f(24, 0);
  std::copy(name.bytes.begin(), name.bytes.end(), f.begin());
  f[18] = type;
  f[19] = fixedChecksum ? attributes : static_cast<uint8_t>(attributes | 0x40);
  put(f, 20, 24 + data.size(), 3);
  f.insert(f.end(), data.begin(), data.end());
  // Must come before bytes 17 and 23 are filled: the header sum counts the data checksum and the
  // state as zero. With this byte included, the 24 bytes then add up to 0 modulo 256.
  f[16] = static_cast<uint8_t>(0x100 - sum8(f, 0, 24));
  f[17] = fixedChecksum ? 0xAA : static_cast<uint8_t>(0x100 - sum8(f, 24, data.size()));
  // The two states are complements of each other, as a set bit in one polarity is a clear bit in
  // the other.
  f[23] = polarity1 ? 0xF8 : 0x07;
  return f;
}

Bytes section(uint8_t type, const Bytes& body) {
  Bytes s(4, 0);
  // The size covers the 4-byte header too: a 40-byte body gives 0x2C.
  put(s, 0, 4 + body.size(), 3);
  s[3] = type;
  s.insert(s.end(), body.begin(), body.end());
  return s;
}

Bytes sections(const std::vector<Bytes>& list) {
  Bytes out;
  for (const Bytes& s : list) {
    // Padding goes before a section, so it counts in no section's size and none follows the last
    // one.
    out.resize((out.size() + 3) / 4 * 4, 0);
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

Bytes lzmaSection(const Bytes& inner) {
  lzma_options_lzma options;
  lzma_lzma_preset(&options, 6);
  lzma_stream st = LZMA_STREAM_INIT;
  if (lzma_alone_encoder(&st, &options) != LZMA_OK) throw std::runtime_error("lzma_alone_encoder");
  // The extra 4096 bytes leave room for the header and for data that doesn't shrink; if the output
  // still didn't fit, lzma_code would not reach LZMA_STREAM_END and this would throw.
  Bytes stream(inner.size() + 4096);
  st.next_in = inner.data();
  st.avail_in = inner.size();
  st.next_out = stream.data();
  st.avail_out = stream.size();
  if (lzma_code(&st, LZMA_FINISH) != LZMA_STREAM_END) throw std::runtime_error("lzma_code");
  stream.resize(st.total_out);
  lzma_end(&st);
  put(stream, 5, inner.size(), 4);  // the exact size instead of "unknown"
  put(stream, 9, 0, 4);
  Bytes body(20, 0);
  Guid lzma = guid("EE4E5898-3914-4259-9D6E-DC7BD79403CF");
  std::copy(lzma.bytes.begin(), lzma.bytes.end(), body.begin());
  // Counted from the start of the section: 4 header bytes plus the 20 of this body.
  put(body, 16, 0x18, 2);  // data offset
  put(body, 18, 0x01, 2);  // processing required
  body.insert(body.end(), stream.begin(), stream.end());
  return section(0x02, body);
}

Bytes volume(uint64_t length, bool polarity1, unsigned alignmentLog2, const Guid& name,
             const std::vector<Placed>& files, std::vector<uint64_t>* offsets) {
  const uint8_t erased = polarity1 ? 0xFF : 0x00;
  Bytes v(length, erased);
  std::fill(v.begin(), v.begin() + 0x60, 0);
  Guid ffs2 = guid("8C8CE578-8A3D-4F1C-9935-896185C32DD3");
  std::copy(ffs2.bytes.begin(), ffs2.bytes.end(), v.begin() + 0x10);
  put(v, 0x20, length, 8);
  put(v, 0x28, 0x4856465F, 4);
  // Polarity 1 with alignment 2^7 gives 0x708FF.
  put(v, 0x2C, (polarity1 ? 0x800u : 0u) | 0xFFu | (alignmentLog2 << 16), 4);
  put(v, 0x30, 0x48, 2);
  put(v, 0x34, 0x48, 2);  // extended header
  v[0x37] = 2;
  put(v, 0x38, length / 0x1000, 4);
  put(v, 0x3C, 0x1000, 4);
  std::copy(name.bytes.begin(), name.bytes.end(), v.begin() + 0x48);
  put(v, 0x58, 20, 4);
  // Only after the header fields are written, since the sum covers bytes 0 to 0x47. The extended
  // header at 0x48 lies outside it.
  fixVolumeChecksum(v, 0);
  uint64_t at = 0x60;
  for (const Placed& p : files) {
    // Moves on in steps of 8 until the data, 24 bytes in, is aligned and the gap is either empty
    // or large enough for a pad file's header. From 0x60 with alignment 128, 0x68 would align the
    // data but leaves a gap of only 8, so the file goes to 0xE8.
    uint64_t place = at;
    while ((place + 24) % p.alignment != 0 || (place != at && place - at < 24)) place += 8;
    if (place > at) {
      Bytes pad(place - at, erased);
      std::fill(pad.begin(), pad.begin() + 16, 0xFF);
      pad[18] = 0xF0;
      pad[19] = 0;
      put(pad, 20, pad.size(), 3);
      // The pad starts out filled with the erased value, so these bytes must be cleared before the
      // header is summed.
      pad[16] = 0;
      pad[17] = 0;
      pad[23] = 0;
      pad[16] = static_cast<uint8_t>(0x100 - sum8(pad, 0, 24));
      pad[17] = 0xAA;
      pad[23] = polarity1 ? 0xF8 : 0x07;
      std::copy(pad.begin(), pad.end(), v.begin() + at);
    }
    if (place + p.bytes.size() > length) throw std::length_error("files do not fit the volume");
    std::copy(p.bytes.begin(), p.bytes.end(), v.begin() + place);
    if (offsets) offsets->push_back(place);
    at = (place + p.bytes.size() + 7) / 8 * 8;
  }
  return v;
}

void fixVolumeChecksum(Bytes& bytes, size_t at) {
  // The old checksum must not count in the new sum. Afterwards the header's 16-bit words add up to
  // 0 modulo 0x10000.
  put(bytes, at + 0x32, 0, 2);
  uint16_t sum = 0;
  for (size_t i = 0; i < 0x48; i += 2) sum = static_cast<uint16_t>(sum + le(bytes, at + i, 2));
  put(bytes, at + 0x32, static_cast<uint16_t>(0x10000 - sum), 2);
}

std::optional<uint64_t> sectionBody(const Bytes& bytes, uint64_t fileAt, uint8_t type) {
  uint64_t end = fileAt + le(bytes, fileAt + 20, 3);
  for (uint64_t at = fileAt + 24; at + 4 <= end;) {
    uint32_t size = le(bytes, at, 3);
    // A size below the header's own 4 bytes could keep the walk from advancing.
    if (size < 4) return std::nullopt;
    if (bytes.at(at + 3) == type) return at + 4;
    // Rounds the offset in the whole buffer, so the file must start on a 4-byte boundary. A
    // section of 0x2D bytes at 0x18 is followed by one at 0x48.
    at = (at + size + 3) / 4 * 4;
  }
  return std::nullopt;
}

Bytes rebasedPeim(const Guid& name, uint64_t fileAt, uint32_t base) {
  zelkfw::PeimFileOptions options{name, "ExistingPeim", {}};
  Bytes f = zelkfw::buildPeimFile(zelktest::moduleImage(), options);
  uint64_t body = *sectionBody(f, 0, 0x10);
  // The image executes in place, so its base is the volume's base plus the file's offset plus the
  // body's offset in the file.
  Bytes rebased = zelktest::moduleImage().rebasedFile(static_cast<uint32_t>(base + fileAt + body));
  std::copy(rebased.begin(), rebased.end(), f.begin() + body);
  f[17] = 0;
  // The rebase changed the data, so its checksum is taken again. The header checksum in byte 16
  // can stay, as it doesn't count this byte or the state.
  f[17] = static_cast<uint8_t>(0x100 - sum8(f, 24, f.size() - 24));
  f[23] = 0xF8;
  return f;
}

Platform platform(uint64_t peiVolumeLength) {
  Platform p;
  // The PEIM's place is known before the volume is built: the first file
  // boundary at or after 0x60 + a pad file whose data lands 128-aligned.
  const uint64_t peimAt = 0xE8;  // 0xE8 + 24 = 0x100
  Bytes peim = rebasedPeim(guid("11111111-2222-3333-4444-555555555555"), peimAt, kPeiBase);
  std::vector<uint64_t> offsets;
  p.peiVolume = volume(peiVolumeLength, true, 7, guid("A0A0A0A0-0000-4000-8000-000000000001"), {{peim, 128}},
                       &offsets);
  // The image was already rebased for this offset; at another one its addresses would be wrong.
  if (offsets.at(0) != peimAt) throw std::logic_error("PEIM not where expected");
  p.peimOffset = peimAt;
  Bytes freeform = file(guid("22222222-3333-4444-5555-666666666666"), 0x02, 0,
                        sections({section(0x19, Bytes(40, 0x5A))}), true);
  Bytes dxe = volume(0x2000, true, 4, guid("A0A0A0A0-0000-4000-8000-000000000002"), {{freeform, 8}});
  Bytes rawPad = section(0x19, Bytes(8, 0));  // so that the PEI volume starts 16 bytes in
  p.inner = sections({rawPad, section(0x17, p.peiVolume), section(0x17, dxe)});
  // The raw section takes 4 + 8 = 12 bytes, and the volume follows the 4-byte header of its own
  // section.
  p.peiVolumeInInner = 12 + 4;
  Bytes outerFile = file(guid("33333333-4444-5555-6666-777777777777"), 0x0B, 0, lzmaSection(p.inner), true, true);
  p.image = volume(0x40000, true, 4, guid("A0A0A0A0-0000-4000-8000-000000000003"), {{outerFile, 8}});
  return p;
}

Platform tightPlatform() {
  // Measures a PEIM built from the same image and name string as the one platform() places, so
  // that the sizes agree.
  uint64_t peim = zelkfw::buildPeimFile(zelktest::moduleImage(), {Guid{}, "ExistingPeim", {}}).size();
  return platform((0xE8 + peim + 7) / 8 * 8 + 0x100);
}

}  // namespace fwtest
