/*
 * Turns the flat bytes of a fuzz input into a call, an output block and a HOB list. The fixed
 * 64-byte header steers everything: decode splits it from the block bytes and applies the fix-ups,
 * materializeBlock gives the block its final length, and buildHobList writes a list that names the
 * block's address, so the block has to be placed before the list is built. The module's pointer
 * size is shared state that decides output sizes, the end of the address space and the use of
 * ZelkAddr; set it before those steps.
 */
#include "fuzz/Case.h"

#include <algorithm>
#include <cstring>

#include "pei/pi/PiHob.h"
#include "ZelkBlock.h"
#include "host/format/Builders.h"
#include "host/format/MemberCatalogue.h"

namespace zelkfuzz {

namespace {

using zelkformat::putLe;

uint32_t get32(const uint8_t* p) { return static_cast<uint32_t>(zelkformat::getLe(p, 4)); }

// There is no bounds check here: four bytes must exist at `at`. For the block header, decode
// ensures this by padding the data first.
uint32_t read32(const Bytes& b, size_t at) { return get32(&b[at]); }

void write16(Bytes& b, size_t at, uint16_t v) { putLe(b, at, v, 2); }

void write32(Bytes& b, size_t at, uint32_t v) { putLe(b, at, v, 4); }

Bytes guidBytes(const EFI_GUID& guid) {
  zelkformat::GuidBytes raw = zelkformat::toBytes(guid);
  return Bytes(raw.begin(), raw.end());
}

// A GUID HOB `length` bytes long named `guid` carrying an info record (as much
// of it as the length holds).
void appendInfoHob(zelkformat::HobList& list, const EFI_GUID& guid, uint16_t length, uint8_t supported,
                   uint32_t zelkSize, uint64_t zelkAddr) {
  Bytes body = guidBytes(guid);
  Bytes record = zelkformat::zelkInfo(supported, zelkSize, zelkAddr);
  body.insert(body.end(), record.begin(), record.end());
  list.raw(EFI_HOB_TYPE_GUID_EXTENSION, length, length, body);
}

// 24 bytes of HOB header and name plus the 16-byte record, 0x28 in all.
constexpr uint16_t kInfoHobLength = sizeof(EFI_HOB_GUID_TYPE) + sizeof(ZelkInfo);

unsigned gPointerSize = sizeof(void*);

static_assert(kMemberCount == ZELK_SERVICE_PPI_MEMBER_COUNT);

// The modulo lets every byte value select a member: 23 selects entry 1, as 1 does.
const zelkformat::Member& shape(uint8_t member) { return zelkformat::kMembers[member % kMemberCount]; }

}  // namespace

// Copying into a zeroed buffer makes a short input read as if padded with zeros. The defaults in
// Header do not survive this: an input of four bytes gives supported 0 and preset 0, not 1 and
// 0xAA.
Header decodeHeader(const uint8_t* data, size_t size) {
  uint8_t raw[kHeaderSize] = {};
  std::memcpy(raw, data, std::min(size, kHeaderSize));
  Header h;
  h.member = raw[0];
  h.hobShape = raw[1];
  h.blockFix = raw[2];
  h.misc = raw[3];
  h.supported = raw[4];
  h.preset = raw[5];
  h.replicate = raw[6];
  h.stopperLength = raw[7];
  std::copy(raw + 8, raw + 16, h.leading.begin());
  h.shortGuidLength = raw[16];
  h.infoLength = raw[17];
  h.zelkSize = get32(raw + 18);
  h.zelkAddrHigh = get32(raw + 22);
  for (unsigned i = 0; i < h.args.size(); ++i) h.args[i] = get32(raw + 32 + 4 * i);
  h.stopperType = static_cast<uint16_t>(raw[56] | raw[57] << 8);
  return h;
}

// Must mirror the offsets of decodeHeader, so that decoding the result gives the same header.
// Reserved bytes are written as 0, and the block is appended as it is; decode applies the fix-ups
// to it again.
Bytes encode(const Header& h, const Bytes& block) {
  Bytes out(kHeaderSize, 0);
  out[0] = h.member;
  out[1] = h.hobShape;
  out[2] = h.blockFix;
  out[3] = h.misc;
  out[4] = h.supported;
  out[5] = h.preset;
  out[6] = h.replicate;
  out[7] = h.stopperLength;
  std::copy(h.leading.begin(), h.leading.end(), out.begin() + 8);
  out[16] = h.shortGuidLength;
  out[17] = h.infoLength;
  write32(out, 18, h.zelkSize);
  write32(out, 22, h.zelkAddrHigh);
  for (unsigned i = 0; i < h.args.size(); ++i) write32(out, 32 + 4 * i, h.args[i]);
  write16(out, 56, h.stopperType);
  out.insert(out.end(), block.begin(), block.end());
  return out;
}

const char* memberName(uint8_t member) { return shape(member).name; }

unsigned valueSlots(uint8_t member) { return shape(member).inputCount(); }

unsigned pointerSize() { return gPointerSize; }
void setPointerSize(unsigned bytes) { gPointerSize = bytes; }

std::vector<uint32_t> outputSizes(const Call& call) {
  const zelkformat::Member& m = shape(call.member);
  std::vector<uint32_t> sizes;
  for (const zelkformat::Param& p : m.params()) {
    // The requested size is a raw input word, so the minimum also keeps a value such as 0xFFFFFFFF
    // from demanding a 4 GiB buffer.
    if (p.kind == zelkformat::ParamKind::Buffer) {
      // CopyKeyedRecordData's buffer holds exactly what the member may write.
      sizes.push_back(std::min<uint32_t>(call.args[m.indexOf(zelkformat::ParamKind::BufferSize)], KEYED_RECORD_DATA_SIZE));
    } else if (!p.isInput()) {
      sizes.push_back(p.outputSize(gPointerSize));  // pointers as wide as the module's
    }
  }
  return sizes;
}

// The order of the fix-ups matters. Replication needs an entry offset that is already valid, so a
// case whose offset is repaired afterwards gets no copies, and Size is written last because
// replication changes the data length.
Case decode(const uint8_t* data, size_t size) {
  Case c;
  c.header = decodeHeader(data, size);
  const Header& h = c.header;
  c.call.member = static_cast<uint8_t>(h.member % kMemberCount);
  c.call.args = h.args;
  c.call.preset = h.preset;
  c.call.debugPrint = (h.misc & 0x01) == 0;
  // Both bits must be set, so only one of their four patterns makes GetHobList fail.
  c.call.hobListFails = (h.misc & 0x06) == 0x06;
  switch ((h.misc >> 4) & 0x03) {
    case 1: c.placement = Placement::PagesLow; break;
    case 2: c.placement = Placement::PagesHigh; break;
    default: c.placement = Placement::Heap; break;
  }
  c.hobsAtTop = (h.misc & 0x40) != 0;

  if (size > kHeaderSize) c.data.assign(data + kHeaderSize, data + std::min<size_t>(size, kHeaderSize + kMaxBlock));
  // From here on the block header is complete, and its fields can be read and written at their
  // fixed offsets.
  if (c.data.size() < sizeof(ZelkHeader)) c.data.resize(sizeof(ZelkHeader), 0);
  Bytes& d = c.data;

  if (h.blockFix & BlockFix::SignatureMask) write32(d, offsetof(ZelkHeader, Signature), ZELK_SIGNATURE);
  if ((h.blockFix & BlockFix::MinVersion) && read32(d, offsetof(ZelkHeader, Version)) < ZELK_MIN_VERSION) {
    write32(d, offsetof(ZelkHeader, Version), ZELK_MIN_VERSION);
  }
  if (h.blockFix & BlockFix::Replicate) {
    // Copies of the first entry right after it: twice byte 6 of them, with the
    // same instance, or with instances counting up when misc bit 3 is set.
    uint32_t first = read32(d, offsetof(ZelkHeader, OffsetOfFirstEntry));
    // Subtracting from the data size avoids the wrap that first + sizeof would have for an offset
    // near 0xFFFFFFFF.
    if (first >= sizeof(ZelkHeader) && first <= d.size() - sizeof(ZelkTypeHeader)) {
      uint32_t length = read32(d, first + offsetof(ZelkTypeHeader, TypeSize));
      if (length >= sizeof(ZelkTypeHeader) && length <= 4096 && length <= d.size() - first) {
        Bytes entry(d.begin() + first, d.begin() + first + length);
        Bytes copies;
        uint32_t instance = read32(entry, offsetof(ZelkTypeHeader, InstanceId));
        // With byte 6 = 2, a 48-byte block and a 32-byte first entry at 16, four copies go in at
        // offset 48 and the data grows to 176 bytes. With misc bit 3 set and a first instance of 5
        // they carry 6, 7, 8 and 9. Copying stops early where kMaxBlock would be passed.
        for (unsigned i = 0; i < 2u * h.replicate && d.size() + copies.size() + length <= kMaxBlock; ++i) {
          if (h.misc & 0x08) write32(entry, offsetof(ZelkTypeHeader, InstanceId), ++instance);
          copies.insert(copies.end(), entry.begin(), entry.end());
        }
        d.insert(d.begin() + first + length, copies.begin(), copies.end());
      }
    }
  }
  // An offset equal to the data length is kept, so a block without entries stays possible.
  if ((h.blockFix & BlockFix::FirstEntry) && read32(d, offsetof(ZelkHeader, OffsetOfFirstEntry)) > d.size()) {
    write32(d, offsetof(ZelkHeader, OffsetOfFirstEntry), sizeof(ZelkHeader));
  }
  if (h.blockFix & BlockFix::SizeToLength) write32(d, offsetof(ZelkHeader, Size), static_cast<uint32_t>(d.size()));
  return c;
}

Bytes materializeBlock(const Case& c, const std::function<uint64_t(uint32_t)>& baseFor) {
  Bytes d = c.data;
  auto sized = [&](uint32_t n) {
    d.resize(n, 0);
    return d;
  };
  constexpr uint32_t kHeader = sizeof(ZelkHeader);
  uint32_t size = read32(d, offsetof(ZelkHeader, Size));
  if (size >= kHeader && size <= kMaxBlock) return sized(size);
  // All ones needs its own test: with 8-byte pointers the address check below would let it
  // through.
  if (size < kHeader || size == 0xFFFFFFFFu) return sized(kHeader);
  // The end of the module's address space: 4 GiB for 4-byte pointers, 2^64
  // for 8-byte ones.
  const uint64_t last = gPointerSize == 4 ? 0xFFFFFFFFull : ~0ull;
  uint64_t base = baseFor(kHeader);
  // Compares the offset of the last byte, so nothing overflows. With 4-byte pointers and base
  // 0xFDFFFFF0 the room is 0x0200000F: Size 0x02000010 still fits, 0x02000011 does not.
  if (size - 1 > last - base) return sized(kHeader);  // the block would pass the end of the address space
  uint32_t length = static_cast<uint32_t>(std::min<size_t>(d.size(), kMaxBlock));
  // Size is rewritten along with the length, so the header never claims more bytes than are
  // mapped.
  write32(d, offsetof(ZelkHeader, Size), length);
  return sized(length);
}

Bytes buildHobList(const Case& c, uint64_t blockAddress, bool atTop) {
  const Header& h = c.header;
  zelkformat::HobList list;
  // A handoff-like HOB first, as every real list has.
  list.raw(EFI_HOB_TYPE_HANDOFF, 0x38, 0x38);
  for (unsigned i = 0; i < (h.hobShape & HobShape::LeadingCountMask); ++i) {
    uint8_t t = h.leading[2 * i];
    // One byte reaches both ends of the type range: 0x04 stays a GUID extension, while 0xFF
    // becomes 0xFFFF, the end-of-list type, which ends a walk before it meets the info HOB.
    uint16_t type = t >= 0xF0 ? static_cast<uint16_t>(0xFF00 | t) : t;
    uint16_t length = static_cast<uint16_t>(8 + h.leading[2 * i + 1]);
    list.raw(type, length, length);
  }
  if (h.hobShape & HobShape::NearMissGuid) {
    EFI_GUID near = ZelkInfoHobGuid;
    // One flipped bit in the last name byte: only a comparison of all 16 bytes rejects this HOB,
    // and a module that accepts it is sent to the decoy address.
    near.Data4[7] ^= 0x01;
    appendInfoHob(list, near, kInfoHobLength, 1, 0, kDecoyBlockAddress);
  }
  if (h.hobShape & HobShape::ShortGuid) {
    // Gives 8 to 23, below the 24 bytes that header and name need; a byte of 17 gives 9.
    uint16_t length = static_cast<uint16_t>(8 + h.shortGuidLength % 16);
    list.raw(EFI_HOB_TYPE_GUID_EXTENSION, length, length, guidBytes(ZelkInfoHobGuid));
  }
  // With 4-byte pointers the high half of ZelkAddr is carried but not used;
  // with 8-byte pointers the module uses ZelkAddr whole, so it is the address.
  uint64_t zelkAddr = gPointerSize == 4 ? (static_cast<uint64_t>(h.zelkAddrHigh) << 32) | blockAddress : blockAddress;
  const unsigned info = (h.hobShape >> HobShape::InfoShift) & 0x03;
  switch (info) {
    case 0:
      appendInfoHob(list, ZelkInfoHobGuid, kInfoHobLength, h.supported, h.zelkSize, zelkAddr);
      break;
    case 1:
      appendInfoHob(list, ZelkInfoHobGuid, static_cast<uint16_t>(kInfoHobLength + h.infoLength), h.supported,
                    h.zelkSize, zelkAddr);
      break;
    case 2:
      // Gives 24 to 39 bytes: the name is whole, but the record is cut short by at least one byte.
      appendInfoHob(list, ZelkInfoHobGuid, static_cast<uint16_t>(sizeof(EFI_HOB_GUID_TYPE) + h.infoLength % 0x10),
                    h.supported, h.zelkSize, zelkAddr);
      break;
    default:
      break;  // no info HOB
  }
  // Only behind a first info HOB: the module must never look at it.
  if ((h.hobShape & HobShape::SecondInfo) && info != 3) {
    appendInfoHob(list, ZelkInfoHobGuid, kInfoHobLength, 1, 0x1000, kDecoyBlockAddress);
  }
  if ((h.hobShape & HobShape::Stopper) && atTop) {
    // Long enough to hold a name and a record, which the walk may read.
    list.raw(h.stopperType, static_cast<uint16_t>(0xFFF8 | (h.stopperLength & 0x07)), kInfoHobLength);
  } else if (h.hobShape & HobShape::Stopper) {
    // A length of 0 to 7 cannot cover the HOB's own 8-byte header, and 0 would keep an unchecked
    // walk on the spot forever. No end HOB follows.
    list.raw(h.stopperType, h.stopperLength & 0x07, sizeof(EFI_HOB_GENERIC_HEADER));
  } else {
    list.end();
  }
  return list.bytes();
}

std::string hexDump(const Bytes& bytes, size_t limit) {
  return zelkformat::hexBytes(bytes, limit, "", zelkformat::HexCase::Lower);
}

}  // namespace zelkfuzz
