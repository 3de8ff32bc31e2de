#include "fuzz/Case.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "pei/pi/PiHob.h"
#include "ZelkBlock.h"

namespace zelkfuzz {

namespace {

uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

uint32_t read32(const Bytes& b, size_t at) { return get32(&b[at]); }

void write16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

void write32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void write64(Bytes& b, size_t at, uint64_t v) {
  write32(b, at, static_cast<uint32_t>(v));
  write32(b, at + 4, static_cast<uint32_t>(v >> 32));
}

// Appends a HOB of `size` bytes whose header says `type` and `length`, and
// returns its offset. The bytes after the header are zero.
size_t appendHob(Bytes& list, uint16_t type, uint16_t length, size_t size) {
  size_t at = list.size();
  list.resize(at + std::max<size_t>(size, sizeof(EFI_HOB_GENERIC_HEADER)), 0);
  write16(list, at + offsetof(EFI_HOB_GENERIC_HEADER, HobType), type);
  write16(list, at + offsetof(EFI_HOB_GENERIC_HEADER, HobLength), length);
  return at;
}

void putGuid(Bytes& list, size_t hob, const EFI_GUID& guid, size_t bytes) {
  uint8_t raw[sizeof(EFI_GUID)];
  std::memcpy(raw, &guid, sizeof raw);
  std::copy(raw, raw + std::min(bytes, sizeof raw), list.begin() + static_cast<std::ptrdiff_t>(hob + 8));
}

// A GUID HOB `length` bytes long named `guid` carrying an info record (as much
// of it as the length holds).
void appendInfoHob(Bytes& list, const EFI_GUID& guid, uint16_t length, uint8_t supported, uint32_t zelkSize,
                   uint64_t zelkAddr) {
  size_t at = appendHob(list, EFI_HOB_TYPE_GUID_EXTENSION, length, length);
  putGuid(list, at, guid, sizeof(EFI_GUID));
  Bytes record(sizeof(ZelkInfo), 0);
  record[offsetof(ZelkInfo, Supported)] = supported;
  write32(record, offsetof(ZelkInfo, ZelkSize), zelkSize);
  write64(record, offsetof(ZelkInfo, ZelkAddr), zelkAddr);
  size_t room = length - sizeof(EFI_HOB_GUID_TYPE);
  std::copy(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(std::min(room, record.size())),
            list.begin() + static_cast<std::ptrdiff_t>(at + sizeof(EFI_HOB_GUID_TYPE)));
}

constexpr uint16_t kInfoHobLength = sizeof(EFI_HOB_GUID_TYPE) + sizeof(ZelkInfo);

unsigned gPointerSize = sizeof(void*);

constexpr uint32_t P = 0xFFFFFFFF;  // marks a pointer output

struct MemberShape {
  const char* name;
  unsigned slots;
  std::vector<uint32_t> outputs;  // 0 marks the keyed-record buffer, P a pointer
};

const MemberShape& shape(uint8_t member) {
  static const MemberShape shapes[kMemberCount] = {
      {"GetTundInstanceLum", 0, {1}},  {"GetTundRecoveryFlag", 0, {1}}, {"GetDimmCfgUpdatedFlag", 0, {1}},
      {"GetTier1Value", 2, {1}},       {"GetTier2Value", 3, {1}},       {"GetTier3Value", 4, {1}},
      {"GetTier4Value", 5, {1}},       {"GetSettingsByte", 2, {1}},     {"GetBlockTrailerByte", 1, {1}},
      {"GetBlock", 1, {P, 4}},         {"GetKeyedSetByte0", 1, {1}},    {"GetFixedValue", 1, {1}},
      {"GetKeyedSetByte1", 1, {1}},    {"GetKeyedRecord", 2, {P, 4}},   {"GetSettingsWord0", 1, {2}},
      {"GetSettingsWord1", 1, {2}},    {"GetValueById", 2, {2, 8}},     {"GetListHeaderDword", 1, {4}},
      {"GetListRecord", 2, {P}},       {"GetGroup7Word", 1, {2}},       {"UnsupportedService", 0, {}},
      {"CopyKeyedRecordData", 5, {0}},
  };
  return shapes[member % kMemberCount];
}

}  // namespace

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

unsigned valueSlots(uint8_t member) { return shape(member).slots; }

unsigned pointerSize() { return gPointerSize; }
void setPointerSize(unsigned bytes) { gPointerSize = bytes; }

std::vector<uint32_t> outputSizes(const Call& call) {
  std::vector<uint32_t> sizes = shape(call.member).outputs;
  for (uint32_t& s : sizes) {
    if (s == P) s = gPointerSize;
    if (s == 0) {
      // CopyKeyedRecordData's buffer holds exactly what the member may write.
      s = std::min<uint32_t>(call.args[4], KEYED_RECORD_DATA_SIZE);
    }
  }
  return sizes;
}

Case decode(const uint8_t* data, size_t size) {
  Case c;
  c.header = decodeHeader(data, size);
  const Header& h = c.header;
  c.call.member = static_cast<uint8_t>(h.member % kMemberCount);
  c.call.args = h.args;
  c.call.preset = h.preset;
  c.call.debugPrint = (h.misc & 0x01) == 0;
  c.call.hobListFails = (h.misc & 0x06) == 0x06;
  switch ((h.misc >> 4) & 0x03) {
    case 1: c.placement = Placement::PagesLow; break;
    case 2: c.placement = Placement::PagesHigh; break;
    default: c.placement = Placement::Heap; break;
  }
  c.hobsAtTop = (h.misc & 0x40) != 0;

  if (size > kHeaderSize) c.data.assign(data + kHeaderSize, data + std::min<size_t>(size, kHeaderSize + kMaxBlock));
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
    if (first >= sizeof(ZelkHeader) && first <= d.size() - sizeof(ZelkTypeHeader)) {
      uint32_t length = read32(d, first + offsetof(ZelkTypeHeader, TypeSize));
      if (length >= sizeof(ZelkTypeHeader) && length <= 4096 && length <= d.size() - first) {
        Bytes entry(d.begin() + first, d.begin() + first + length);
        Bytes copies;
        uint32_t instance = read32(entry, offsetof(ZelkTypeHeader, InstanceId));
        for (unsigned i = 0; i < 2u * h.replicate && d.size() + copies.size() + length <= kMaxBlock; ++i) {
          if (h.misc & 0x08) write32(entry, offsetof(ZelkTypeHeader, InstanceId), ++instance);
          copies.insert(copies.end(), entry.begin(), entry.end());
        }
        d.insert(d.begin() + first + length, copies.begin(), copies.end());
      }
    }
  }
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
  if (size < kHeader || size == 0xFFFFFFFFu) return sized(kHeader);
  // The end of the module's address space: 4 GiB for 4-byte pointers, 2^64
  // for 8-byte ones.
  const uint64_t last = gPointerSize == 4 ? 0xFFFFFFFFull : ~0ull;
  uint64_t base = baseFor(kHeader);
  if (size - 1 > last - base) return sized(kHeader);  // the block would pass the end of the address space
  uint32_t length = static_cast<uint32_t>(std::min<size_t>(d.size(), kMaxBlock));
  write32(d, offsetof(ZelkHeader, Size), length);
  return sized(length);
}

Bytes buildHobList(const Case& c, uint64_t blockAddress, bool atTop) {
  const Header& h = c.header;
  Bytes list;
  // A handoff-like HOB first, as every real list has.
  appendHob(list, EFI_HOB_TYPE_HANDOFF, 0x38, 0x38);
  for (unsigned i = 0; i < (h.hobShape & HobShape::LeadingCountMask); ++i) {
    uint8_t t = h.leading[2 * i];
    uint16_t type = t >= 0xF0 ? static_cast<uint16_t>(0xFF00 | t) : t;
    uint16_t length = static_cast<uint16_t>(8 + h.leading[2 * i + 1]);
    appendHob(list, type, length, length);
  }
  if (h.hobShape & HobShape::NearMissGuid) {
    EFI_GUID near = ZelkInfoHobGuid;
    near.Data4[7] ^= 0x01;
    appendInfoHob(list, near, kInfoHobLength, 1, 0, kDecoyBlockAddress);
  }
  if (h.hobShape & HobShape::ShortGuid) {
    uint16_t length = static_cast<uint16_t>(8 + h.shortGuidLength % 16);
    size_t at = appendHob(list, EFI_HOB_TYPE_GUID_EXTENSION, length, length);
    putGuid(list, at, ZelkInfoHobGuid, length - 8u);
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
    appendHob(list, h.stopperType, static_cast<uint16_t>(0xFFF8 | (h.stopperLength & 0x07)), kInfoHobLength);
  } else if (h.hobShape & HobShape::Stopper) {
    appendHob(list, h.stopperType, h.stopperLength & 0x07, sizeof(EFI_HOB_GENERIC_HEADER));
  } else {
    appendHob(list, EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), sizeof(EFI_HOB_GENERIC_HEADER));
  }
  return list;
}

std::string hexDump(const Bytes& bytes, size_t limit) {
  std::string out;
  char cell[4];
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    std::snprintf(cell, sizeof cell, "%02x", bytes[i]);
    out += cell;
  }
  if (bytes.size() > limit) out += "...";
  return out;
}

}  // namespace zelkfuzz
