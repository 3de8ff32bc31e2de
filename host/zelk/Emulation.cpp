/*
 * Runs the module image in an emulated session and turns calls of its members into reports.
 * imagePaths() picks the image and its map, the Session constructor loads both, placeBlock() puts
 * the block and its HOB into guest memory, dispatch() runs the entry point and call() invokes a
 * member through the installed PPI. call() throws while that PPI is missing, so dispatch() has to
 * come first. The block and its analysis are kept by placeBlock() so that describeAddress() can
 * name the addresses a run delivers.
 */
#include "host/zelk/Emulation.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <filesystem>
#include <unistd.h>

#include "host/zelk/Commands.h"
#include "host/zelk/RunText.h"

#include "host/emulator/Platform.h"
#include "Ppi/ZelkService.h"

namespace zelktool {

namespace {

using zelkemu::Arg;
using zelkemu::Outcome;

using zelkemu::GuardedOutputs;

// Limits the output zone that call() sets aside, not the size passed to the member: an input of
// 0x8000 gets a zone of 0x1000 bytes while the member is still told 0x8000.
constexpr uint32_t kMaxBuffer = 0x1000;  // the member copies at most 0x400

// Addresses and buffers are sorted out by kind before the width is looked at, since their sizes
// depend on the image and on the call. A width other than 1, 2 or 4 is treated as 8 bytes.
OutputKind outputKindOf(const zelkformat::Param& p) {
  if (p.kind == zelkformat::ParamKind::OutAddress) {
    return OutputKind::Pointer;
  }
  if (p.kind == zelkformat::ParamKind::Buffer) {
    return OutputKind::Buffer;
  }
  switch (p.width) {
    case 1:
      return OutputKind::U8;
    case 2:
      return OutputKind::U16;
    case 4:
      return OutputKind::U32;
    default:
      return OutputKind::U64;
  }
}

// The tool's view of the member catalogue.
const std::vector<ToolMember>& memberTable() {
  // Built once, on first use, and constant from then on, so the pointers that findMember() hands
  // out stay valid for the life of the program.
  static const std::vector<ToolMember> kMembers = [] {
    std::vector<ToolMember> members;
    for (const zelkformat::Member& m : zelkformat::kMembers) {
      ToolMember member{m.position, m.name, {}, {}, m.delivers};
      for (const zelkformat::Param& p : m.params()) {
        // Splits the parameters into inputs and outputs, each in signature order. call() passes
        // the inputs first and the outputs after them, which is right only as long as a signature
        // lists its inputs before its outputs.
        if (p.isInput()) {
          member.inputs.push_back(
              {p.name, p.kind == zelkformat::ParamKind::Key ? InputKind::U8 : InputKind::U32, p.isInstance(), p.kind});
        } else {
          member.outputs.push_back({p.name, outputKindOf(p)});
        }
      }
      members.push_back(std::move(member));
    }
    return members;
  }();
  return kMembers;
}

// call() asks here only for the scalar kinds. It sizes a pointer output by the image's word and a
// buffer by the caller's size.
uint32_t widthOf(OutputKind kind) {
  switch (kind) {
    case OutputKind::U8:
      return 1;
    case OutputKind::U16:
      return 2;
    case OutputKind::U32:
    case OutputKind::Pointer:
      return 4;
    case OutputKind::U64:
      return 8;
    case OutputKind::Buffer:
      return 0;
  }
  return 0;
}

std::string exeDirectory() {
  char path[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) {
    return ".";
  }
  // readlink writes no terminating zero, so the length it returned must bound the string.
  std::string p(path, static_cast<size_t>(n));
  size_t slash = p.rfind('/');
  // For an executable directly in the root the result is empty, and the caller's dir + "/" + name
  // still forms a right path.
  return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}

// The sizes are compared first because std::equal reads as many characters of b as a has. The
// casts are needed because tolower is undefined for negative char values.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// `name` beside this executable (the build folder), or else where an
// installation puts the images: share/zelk beside the bin/ that holds the
// tool. When neither exists, the first, so that the message names it.
std::string defaultImage(const char* name) {
  const std::string dir = exeDirectory();
  const std::string beside = dir + "/" + name;
  // The folder of the executable has its links resolved already (/proc/self/exe).
  const std::string installed = (std::filesystem::path(dir) / "../share/zelk" / name).lexically_normal().string();
  std::error_code ec;
  // With dir /usr/bin the second place is /usr/share/zelk. The error_code overloads keep a failed
  // lookup from throwing; it counts as not found.
  if (!std::filesystem::exists(beside, ec) && std::filesystem::exists(installed, ec)) {
    return installed;
  }
  return beside;
}

}  // namespace

ImagePaths imagePaths() {
  const GlobalOptions& g = globalOptions();
  ImagePaths paths;
  paths.image = !g.image.empty() ? g.image : defaultImage(g.x64 ? "ZelkLumPeiX64.efi" : "ZelkLumPei.efi");
  if (!g.map.empty()) {
    paths.map = g.map;
  } else {
    std::string base = paths.image;
    for (std::string_view ext : {".efi", ".te"}) {  // the TE image shares the PE32 image's map
      if (base.size() > ext.size() && base.compare(base.size() - ext.size(), ext.size(), ext) == 0) {
        base.resize(base.size() - ext.size());
        // Only one extension comes off: x.te.efi gives x.te.map. Without the break the second pass
        // would strip .te as well.
        break;
      }
    }
    paths.map = base + ".map";
  }
  return paths;
}

uint32_t defaultBlockAddress(uint64_t size) { return size <= kBlockRoom ? kBlockAddress : kLargeBlockAddress; }

std::span<const ToolMember> toolMembers() { return memberTable(); }

// Numbers are tried first, up to 21, and index the table directly, so row i must hold the member
// at position i. 22 is out of range, matches no name either and gives nullptr.
const ToolMember* findMember(std::string_view nameOrPosition) {
  if (auto position = parseNumber(nameOrPosition, ZELK_SERVICE_PPI_MEMBER_COUNT - 1)) {
    return &memberTable()[*position];
  }
  for (const ToolMember& m : memberTable()) {
    if (equalsIgnoringCase(m.name, nameOrPosition)) {
      return &m;
    }
  }
  return nullptr;
}

std::string signatureOf(const ToolMember& m) {
  std::vector<std::string> parts;
  for (const MemberInput& in : m.inputs) {
    parts.push_back(in.name);
  }
  for (const MemberOutput& out : m.outputs) {
    parts.push_back(std::string("OUT ") + out.name);
  }
  return fmt::format("{}({})", m.name, fmt::join(parts, ", "));
}

// The session is built on the image and the map, so both are loaded before it. Each step has its
// own handler so that the message names the file that failed.
Session::Session(const ImagePaths& paths, Options options) {
  try {
    image_ = std::make_unique<zelkformat::PeImage>(zelkformat::PeImage::fromFile(paths.image));
  } catch (const std::exception& e) {
    throw ToolError(kExitUsage, "cannot load the module image " + paths.image + ": " + e.what());
  }
  try {
    map_ = zelkformat::LinkerMap::fromFile(paths.map);
  } catch (const std::exception& e) {
    throw ToolError(kExitUsage, "cannot load the linker map " + paths.map + ": " + e.what());
  }
  try {
    session_ = std::make_unique<zelkemu::ModuleSession>(*image_, map_,
                                                        zelkemu::ModuleSession::Options{true, options.probe});
  } catch (const std::exception& e) {
    throw ToolError(kExitUsage, "cannot run the module image " + paths.image + ": " + e.what());
  }
}

Session::~Session() = default;

RunReport Session::dispatch() {
  RunReport run;
  run.statusBytes = machine().wordSize();
  // The budget ends runs that would not end by themselves, such as a fatal report that keeps
  // scrolling its code on the port.
  run.result = session_->dispatch(zelkemu::Budget{50'000'000, kHaltPortWrites});
  run.traces = machine().traces();
  run.ports = machine().portWrites();
  return run;
}

uint64_t Session::entryAddress() const { return machine().imageBase() + image_->entryRva(); }

std::optional<zelkemu::InstalledPpi> Session::servicePpi() const { return session_->servicePpi(); }

void Session::placeBlock(const Bytes& block, uint64_t address) {
  block_ = block;
  // An empty block is mapped as one zero byte, but the HOB below still gets size 0 from block_, so
  // the module is told the true length.
  Bytes mapped = block_.empty() ? Bytes(1, 0) : block_;  // the bytes around a block read as zero anyway
  try {
    session_->placeBlock(mapped, address);
    session_->placeInfoHobList(static_cast<uint32_t>(block_.size()));
  } catch (const std::exception& e) {
    throw ToolError(kExitUsage, fmt::format("cannot place a block of {} bytes at {}: {}", hex(block_.size()),
                                            hex(address, 8), e.what()));
  }
  // Has to follow the placement, because the analysis judges the block at the address where it now
  // lies.
  analysis_ = analyzeBlock(block_, blockAddress(), machine().mode());
}

std::string Session::mapName(uint64_t address) const {
  // The lower bound is tested first so that the subtraction cannot wrap; the second test keeps the
  // cast to a 32-bit RVA lossless.
  if (address < machine().imageBase() || address - machine().imageBase() > UINT32_MAX) {
    return "";
  }
  uint32_t rva = static_cast<uint32_t>(address - machine().imageBase());
  std::vector<std::string> names;
  // Static symbols are consulted only when no public one has this address. All matches of the
  // chosen pass are joined, and runDemo splits them at the same " = ".
  for (bool statics : {false, true}) {
    for (const zelkformat::MapSymbol& s : map_.symbols()) {
      if (s.isStatic == statics && s.rva == rva) {
        names.push_back(s.name);
      }
    }
    if (!names.empty()) {
      break;
    }
  }
  return fmt::format("{}", fmt::join(names, " = "));
}

// Tries the block, then the image, then falls back to the bare number. With the block at
// 0x00200000 and a TierTable entry at 0x10, address 0x00200014 becomes block+0x14
// (TierTable@0x10+0x4). Ranges are tested by the distance from the start, since start plus size
// could wrap at the top of the address space.
std::string Session::describeAddress(uint64_t address) const {
  if (!block_.empty() && address >= blockAddress() && address - blockAddress() < block_.size()) {
    uint32_t offset = static_cast<uint32_t>(address - blockAddress());
    std::string text = "block+" + hex(offset);
    if (const EntryInfo* e = analysis_.entryAt(offset)) {
      text += fmt::format(" ({}@{}+{})", e->type != nullptr ? e->type->name : "entry", hex(e->offset),
                          hex(offset - e->offset));
    }
    return text;
  }
  if (address >= machine().imageBase() && address - machine().imageBase() < machine().imageSize()) {
    std::string name = mapName(address);
    return "image+" + hex(address - machine().imageBase()) + (name.empty() ? "" : " " + name);
  }
  return hex(address, 8);
}

RunReport Session::call(const ToolMember& member, const std::vector<uint32_t>& inputs) {
  // A wrong count is a mistake in the calling code, not in the user's input, hence logic_error and
  // not ToolError.
  if (inputs.size() != member.inputs.size()) {
    throw std::logic_error("input count does not match the member");
  }
  if (!servicePpi()) {
    throw ToolError(kExitProblems, "ZelkServicePpi is not installed");
  }
  GuardedOutputs& zones = session_->outputs();
  // The zones must start empty for each call: the loop after the run pairs zone i with the
  // member's output i.
  zones.reset();
  std::vector<Arg> args;
  for (size_t i = 0; i < inputs.size(); ++i) {
    args.push_back(member.inputs[i].kind == InputKind::U8 ? Arg::u8(static_cast<uint8_t>(inputs[i]))
                                                         : Arg::u32(inputs[i]));
  }
  // Looked up before the output zones are added, because a buffer's zone is sized by it. It stays
  // 0 for a member without such an input.
  uint32_t bufferSize = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (member.inputs[i].param == zelkformat::ParamKind::BufferSize) {
      bufferSize = inputs[i];
    }
  }
  for (const MemberOutput& out : member.outputs) {
    // A pointer output is as wide as the image's pointers.
    uint32_t size = out.kind == OutputKind::Buffer    ? std::min(bufferSize, kMaxBuffer)
                    : out.kind == OutputKind::Pointer ? machine().wordSize()
                                                      : widthOf(out.kind);
    args.push_back(Arg::pointer(zones.add(size)));
  }

  RunReport run;
  run.statusBytes = machine().wordSize();
  run.result = session_->callMember(member.position, args, zelkemu::Budget{50'000'000, kHaltPortWrites});
  run.traces = machine().traces();
  run.ports = machine().portWrites();

  std::vector<OutputValue> values;
  // Runs even when the member halted or faulted, so the zones are read back in whatever state the
  // run left them. guardsIntact tells describeOutputs whether the bytes around a zone were left
  // alone.
  for (size_t i = 0; i < member.outputs.size(); ++i) {
    const GuardedOutputs::Output& z = zones.outputs()[i];
    values.push_back({&member.outputs[i], z.size, machine().read(z.address, z.size), zones.guardsIntact(i)});
  }
  describeOutputs(*this, values, run);
  return run;
}

}  // namespace zelktool
