// One fuzz input, decoded: which member is called with which arguments, the
// shape of the HOB list, and the output block. Shared by the 32-bit host
// target, the replay on the image and the seed generator, so it holds no host
// pointers: every address is a 32-bit guest address.
//
// Input layout (bytes missing at the end read as 0):
//   0       member (modulo 22)
//   1       HOB list shape, see HobShape
//   2       block fix-ups, see BlockFix
//   3       misc: bit 0 no debug-print PPI, bits 1+2 both set: GetHobList fails,
//           bit 3 replicated entries count their instances up,
//           bits 4-5 block placement (0 heap, 1 pages low, 2 pages high, 3 heap),
//           bit 6 HOB list on the last pages below the top of the 32-bit
//           process (the host target only; the emulator keeps its HOB base)
//   4       Supported byte of the info record
//   5       preset of every output byte
//   6       how many more copies of the first entry to insert (BlockFix::Replicate)
//   7       HobLength of the stopper HOB (low 3 bits)
//   8-15    leading HOBs: (type byte, length byte) four times
//   16      HobLength of the short GUID HOB: 8 + (b % 16)
//   17      info HOB length adjustment
//   18-21   ZelkSize of the info record
//   22-25   high 32 bits of ZelkAddr
//   26-31   reserved
//   32-55   six 32-bit argument slots, in the member's parameter order
//   56-57   HobType of the stopper HOB
//   58-63   reserved
//   64-     the output block
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zelkfuzz {

using Bytes = std::vector<uint8_t>;

constexpr size_t kHeaderSize = 64;
constexpr unsigned kMemberCount = 22;  // ZELK_SERVICE_PPI_MEMBER_COUNT; Case.cpp checks it
// The most block bytes a case maps; a header Size beyond it that does not pass
// 4 GiB is replaced by the data length (the block must really be Size long).
constexpr uint32_t kMaxBlock = 512 * 1024;
unsigned pointerSize();  // below

// Where the pages placements end their block: the page at the end is unmapped.
// With 4-byte pointers just below 4 GiB; with 8-byte pointers above 4 GiB,
// where a 64-bit host with AddressSanitizer leaves application memory.
constexpr uint32_t kHighBlockEnd = 0xFE000000u;
constexpr uint64_t kHighBlockEnd64 = 0x0000100200000000ull;
inline uint64_t highBlockEnd() { return pointerSize() == 4 ? kHighBlockEnd : kHighBlockEnd64; }
// The top-pages HOB placement is for 4-byte pointers only: with 8-byte
// pointers 4 GiB is no end, and the list stays with the others.
// Where the HOB list on the top pages ends: the last address a 32-bit
// process on a 64-bit kernel can map, so the page after it is never mapped.
constexpr uint32_t kTopHobEnd = 0xFFFFE000u;
// The block address that the second info HOB (HobShape::SecondInfo) names:
// page 0, never mapped, so a module that used it would fault.
constexpr uint32_t kDecoyBlockAddress = 0x00000010u;

namespace HobShape {
constexpr uint8_t LeadingCountMask = 0x03;  // 0 to 3 HOBs before the others
constexpr uint8_t NearMissGuid = 0x04;      // a GUID HOB whose name differs in its last byte
constexpr uint8_t ShortGuid = 0x08;         // a HOB named ZelkInfoHobGuid with HobLength < 0x18
constexpr uint8_t InfoShift = 4;            // 0 normal, 1 longer, 2 shorter than 0x28, 3 absent
constexpr uint8_t SecondInfo = 0x40;        // another info HOB after the first (when there is one)
constexpr uint8_t Stopper = 0x80;           // the list ends in a HOB with HobLength < 8, or, on
                                            // the top pages, one whose successor passes 4 GiB
}  // namespace HobShape

namespace BlockFix {
constexpr uint8_t SignatureMask = 0x07;  // any bit set: Signature is "ZELK"
constexpr uint8_t SizeToLength = 0x08;   // Size is the data length
constexpr uint8_t MinVersion = 0x10;     // a Version below 5 becomes 5
constexpr uint8_t FirstEntry = 0x20;     // an OffsetOfFirstEntry past the data becomes 16
constexpr uint8_t Replicate = 0x40;      // the first entry is repeated (byte 6) more times
}  // namespace BlockFix

enum class Placement : uint8_t { Heap, PagesLow, PagesHigh };

// The header fields in the order of the input layout.
struct Header {
  uint8_t member = 0;
  uint8_t hobShape = 0;
  uint8_t blockFix = 0;
  uint8_t misc = 0;
  uint8_t supported = 1;
  uint8_t preset = 0xAA;
  uint8_t replicate = 0;
  uint8_t stopperLength = 0;
  std::array<uint8_t, 8> leading{};
  uint8_t shortGuidLength = 0;
  uint8_t infoLength = 0;
  uint32_t zelkSize = 0;
  uint32_t zelkAddrHigh = 0;
  std::array<uint32_t, 6> args{};
  uint16_t stopperType = 0;
};

Header decodeHeader(const uint8_t* data, size_t size);
// The input bytes of a header followed by a block.
Bytes encode(const Header& header, const Bytes& block);

// What one call looks like, wherever it runs.
struct Call {
  uint8_t member = 0;
  std::array<uint32_t, 6> args{};  // the argument slots; outputs are not among them
  uint8_t preset = 0;
  bool debugPrint = true;
  bool hobListFails = false;
};

// Byte sizes of the member's output variables, in parameter order; pointer
// outputs are pointerSize() bytes.
std::vector<uint32_t> outputSizes(const Call& call);
// The pointer size of the module under test: 4 for the IA-32 image and the
// 32-bit host build, 8 for the X64 image and the 64-bit host build. Starts as
// the size of this program's own pointers.
unsigned pointerSize();
void setPointerSize(unsigned bytes);
// Number of 32-bit argument slots the member takes before its outputs.
unsigned valueSlots(uint8_t member);
const char* memberName(uint8_t member);

// A decoded input.
struct Case {
  Header header;
  Call call;
  Placement placement = Placement::Heap;
  bool hobsAtTop = false;
  Bytes data;  // the block bytes after the fix-ups; Size still as the input has it
};

Case decode(const uint8_t* data, size_t size);

// The block bytes to map. `baseFor(length)` answers the address at which a
// block of that length will lie. A header Size from 16 to kMaxBlock makes the
// block exactly Size bytes (the data cut or padded with zeros); a Size that is
// 0, all ones, below 16 or passes 4 GiB leaves only the 16-byte header, which
// is all the module may read; any other Size is replaced by the data length.
Bytes materializeBlock(const Case& c, const std::function<uint64_t(uint32_t)>& baseFor);

// The HOB list of the case, for a block at `blockAddress`. `atTop`: the list
// will end at kTopHobEnd, and a stopper HOB gets a HobLength whose successor
// passes 4 GiB (elsewhere such a length would point outside the list).
Bytes buildHobList(const Case& c, uint64_t blockAddress, bool atTop = false);

std::string hexDump(const Bytes& bytes, size_t limit = 256);

}  // namespace zelkfuzz
