// The module image in the emulated PEI phase, as the tool drives it: the
// module session the tests, the bench and the replay use
// (zelkemu::ModuleSession: debug-print PPI installed, a 3 GHz processor
// whose fatal halt can run, the probe answering as asked, the block behind
// its info HOB), the block's analysis, and the 22 members called through
// the installed table with inputs and outputs as the member catalogue gives
// them. RunText.h turns what a run did into text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/format/LinkerMap.h"
#include "host/emulator/Machine.h"
#include "host/emulator/ModuleSession.h"
#include "host/format/PeImage.h"
#include "host/format/MemberCatalogue.h"
#include "host/zelk/BlockAnalysis.h"
#include "host/zelk/ToolSupport.h"

namespace zelktool {

struct ImagePaths {
  std::string image;
  std::string map;
};
// --image and --map, or ZelkLumPei.efi (ZelkLumPeiX64.efi with demo --x64)
// and its .map next to this executable, or else in ../share/zelk from it
// (an installation). The emulator runs the image in the
// mode its machine asks for: IA-32 or X64.
ImagePaths imagePaths();

// Where the tool places a block of `size` bytes unless told otherwise.
inline constexpr uint32_t kBlockAddress = 0x00200000;       // the emulator's block region
inline constexpr uint32_t kLargeBlockAddress = 0x10000000;  // for blocks above kBlockRoom
inline constexpr uint32_t kBlockRoom = 0x000FF000;
uint32_t defaultBlockAddress(uint64_t size);

// How many port writes a halting member may make before the run stops: the
// marker, the code, then two passes of the scroll.
inline constexpr size_t kHaltPortWrites = 14;

enum class InputKind { U32, U8 };
enum class OutputKind { U8, U16, U32, U64, Pointer, Buffer };

struct MemberInput {
  const char* name;
  InputKind kind;
  bool instance;  // InstanceId or Ignored: may come from --instance
  zelkformat::ParamKind param;
};
struct MemberOutput {
  const char* name;
  OutputKind kind;
};

// One member of ZelkServicePpi as the tool calls it, derived from the member
// catalogue: its position, its caller-visible inputs in argument order and
// its outputs (pointer arguments after the inputs).
struct ToolMember {
  unsigned position;
  const char* name;
  std::vector<MemberInput> inputs;
  std::vector<MemberOutput> outputs;
  const char* delivers;
};
std::span<const ToolMember> toolMembers();
// By name (case-insensitive) or position; nullptr when there is none.
const ToolMember* findMember(std::string_view nameOrPosition);
// "GetTier2Value(InstanceId, Tier1, Tier2, OUT Value)".
std::string signatureOf(const ToolMember& member);

struct Output {
  std::string name;
  std::string text;
};

// One run of the entry or of a member.
struct RunReport {
  zelkemu::CallResult result;
  unsigned statusBytes = 4;  // the image's EFI_STATUS: 4 bytes on IA-32, 8 on X64
  std::vector<zelkemu::TraceLine> traces;
  std::vector<zelkemu::PortWrite> ports;
  std::vector<Output> outputs;
  std::vector<std::string> warnings;  // outputs written beyond their size
};

// An output as the member left it: its bytes, and whether its guards held.
struct OutputValue {
  const MemberOutput* output;
  uint32_t size;
  Bytes bytes;
  bool guardsIntact;
};

class Session {
 public:
  struct Options {
    uint16_t probe = 0;  // the probe's answer: non-zero lets a fatal report return
  };
  Session(const ImagePaths& paths, Options options);
  ~Session();

  zelkemu::Machine& machine() { return session_->machine(); }
  const zelkemu::Machine& machine() const { return session_->machine(); }
  const zelkformat::LinkerMap& map() const { return map_; }

  // Calls the image's entry point, as the PEI Foundation dispatches it.
  RunReport dispatch();
  // The guest address of the image's entry point.
  uint64_t entryAddress() const;
  // The installed ZelkServicePpi, after a dispatch that installed it.
  std::optional<zelkemu::InstalledPpi> servicePpi() const;

  // Maps the block at `address` and a HOB list whose info HOB points at it
  // (Supported 1, ZelkSize the dump's length), and analyses it as the
  // module of the image's mode judges it there. Throws ToolError when the
  // address does not fit the emulated machine (above 4 GiB on IA-32, outside
  // the canonical halves on X64).
  void placeBlock(const Bytes& block, uint64_t address);
  uint64_t blockAddress() const { return session_->blockAddress(); }
  const Bytes& block() const { return block_; }
  const Analysis& analysis() const { return analysis_; }

  // Calls a member through the installed table, after clearing the logs.
  // `inputs` are the member's inputs in order; the outputs are allocated here.
  RunReport call(const ToolMember& member, const std::vector<uint32_t>& inputs);

  // The map's names at `address` ("_GetValueById"), or "".
  std::string mapName(uint64_t address) const;
  // "block+0x208 (BlockRecord@0x1D8+0x30)", "image+0x14E4", or the address.
  std::string describeAddress(uint64_t address) const;

 private:
  std::unique_ptr<zelkformat::PeImage> image_;
  zelkformat::LinkerMap map_;
  std::unique_ptr<zelkemu::ModuleSession> session_;
  Bytes block_;
  Analysis analysis_;
};

}  // namespace zelktool
