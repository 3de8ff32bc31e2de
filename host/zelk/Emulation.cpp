#include "host/zelk/Emulation.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <filesystem>
#include <unistd.h>

#include "host/zelk/Commands.h"
#include "host/zelk/FatalCodes.h"

#include "host/emulator/Platform.h"
#include "host/format/Builders.h"
#include "pei/pi/PiBase.h"
#include "ZelkBlock.h"
#include "Ppi/ZelkService.h"
#include "ZelkDiagnostics.h"

namespace zelktool {

namespace {

using zelkemu::Arg;
using zelkemu::Outcome;

using zelkemu::GuardedOutputs;

constexpr uint8_t kPreset = GuardedOutputs::kPreset;  // every output before the call
constexpr uint32_t kMaxBuffer = 0x1000;  // the member copies at most 0x400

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
const std::vector<MemberSpec>& memberTable() {
  static const std::vector<MemberSpec> kMembers = [] {
    std::vector<MemberSpec> members;
    for (const zelkformat::Member& m : zelkformat::kMembers) {
      MemberSpec member{m.position, m.name, {}, {}, m.delivers};
      for (const zelkformat::Param& p : m.params()) {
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
  std::string p(path, static_cast<size_t>(n));
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}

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
        break;
      }
    }
    paths.map = base + ".map";
  }
  return paths;
}

uint32_t defaultBlockAddress(uint64_t size) { return size <= kBlockRoom ? kBlockAddress : kLargeBlockAddress; }

std::span<const MemberSpec> memberSpecs() { return memberTable(); }

const MemberSpec* findMember(std::string_view nameOrPosition) {
  if (auto position = parseNumber(nameOrPosition, ZELK_SERVICE_PPI_MEMBER_COUNT - 1)) {
    return &memberTable()[*position];
  }
  for (const MemberSpec& m : memberTable()) {
    if (equalsIgnoringCase(m.name, nameOrPosition)) {
      return &m;
    }
  }
  return nullptr;
}

std::string signatureOf(const MemberSpec& m) {
  std::vector<std::string> parts;
  for (const InputSpec& in : m.inputs) {
    parts.push_back(in.name);
  }
  for (const OutputSpec& out : m.outputs) {
    parts.push_back(std::string("OUT ") + out.name);
  }
  return fmt::format("{}({})", m.name, fmt::join(parts, ", "));
}

std::optional<uint32_t> fatalCodeOf(const RunReport& run) {
  for (size_t i = 0; i + 1 < run.ports.size(); ++i) {
    if (run.ports[i].port == ZELK_FATAL_MARKER_PORT && run.ports[i].value == ZELK_FATAL_MARKER &&
        run.ports[i + 1].port == ZELK_FATAL_CODE_PORT) {
      return run.ports[i + 1].value;
    }
  }
  return std::nullopt;
}

std::string outcomeText(const RunReport& run) {
  const zelkemu::CallResult& r = run.result;
  std::string code;
  if (auto c = fatalCodeOf(run)) {
    const FatalCodeInfo* info = findFatalCode(*c);
    code = fmt::format("fatal code {} {}", hex(*c, 8), info != nullptr ? info->name : "(not a code of this module)");
  }
  switch (r.outcome) {
    case Outcome::Returned:
      return statusText(r.status, run.statusBytes);
    case Outcome::PortWriteBudget:
      return fmt::format("halted with {} (stopped after {} port writes)", code.empty() ? "port writes" : code,
                         run.ports.size());
    case Outcome::InstructionBudget:
      return fmt::format("did not return within {} instructions{}{}", r.instructions,
                         code.empty() ? "" : ", after " + code, r.fault.empty() ? "" : ": " + r.fault);
    case Outcome::Fault:
      return "fault: " + r.fault;
    case Outcome::StackUnbalanced:
      return "returned " + statusText(r.status, run.statusBytes) + " with the stack unbalanced";
  }
  return "unknown outcome";
}

std::string portText(const RunReport& run) {
  std::vector<std::string> parts;
  for (const zelkemu::PortWrite& w : run.ports) {
    parts.push_back(fmt::format("{}<-{}", hex(w.port, 2), hex(w.value, static_cast<int>(2 * w.width))));
  }
  return fmt::format("{}", fmt::join(parts, " "));
}

std::vector<std::string> traceLines(const RunReport& run) {
  std::vector<std::string> lines;
  for (const zelkemu::TraceLine& t : run.traces) {
    std::string text = t.text;
    if (!text.empty() && text.back() == '\n') {
      text.pop_back();
    }
    std::string filter = t.filter == ZELK_TRACE_DEFAULT       ? "DEFAULT"
                         : t.filter == ZELK_TRACE_RECORD_SCAN ? "RECORD_SCAN"
                                                         : hex(t.filter, 16);
    lines.push_back(fmt::format("[{}] {}", filter, text));
  }
  return lines;
}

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
    machine_ = std::make_unique<zelkemu::Machine>(*image_, map_);
  } catch (const std::exception& e) {
    throw ToolError(kExitUsage, "cannot run the module image " + paths.image + ": " + e.what());
  }
  machine_->setDebugPrint(true);
  zelkemu::useTestProcessor(*machine_);
  machine_->setProbeAnswer(options.probe);
}

Session::~Session() = default;

RunReport Session::dispatch() {
  machine_->clearLogs();
  RunReport run;
  run.statusBytes = machine_->wordSize();
  run.result = machine_->callEntry(0, std::nullopt, zelkemu::Budget{50'000'000, kHaltPortWrites});
  run.traces = machine_->traces();
  run.ports = machine_->portWrites();
  return run;
}

uint64_t Session::entryAddress() const { return machine_->imageBase() + image_->entryRva(); }

std::optional<zelkemu::InstalledPpi> Session::servicePpi() const {
  return machine_->findPpi(zelkformat::toBytes(ZelkServicePpiGuid));
}

void Session::placeBlock(const Bytes& block, uint64_t address) {
  block_ = block;
  Bytes mapped = block_.empty() ? Bytes(1, 0) : block_;  // the bytes around a block read as zero anyway
  try {
    blockAddress_ = machine_->setBlock(mapped, address);
    hobs_ = zelkemu::infoHobList(blockAddress_, static_cast<uint32_t>(block_.size())).bytes();
    machine_->setHobList(hobs_);
  } catch (const std::exception& e) {
    throw ToolError(kExitUsage, fmt::format("cannot place a block of {} bytes at {}: {}", hex(block_.size()),
                                            hex(address, 8), e.what()));
  }
  // The analysis judges the block's bounds against 4 GiB, which binds only
  // IA-32; a block above it is analysed for its entries as if at 0.
  analysis_ = analyzeBlock(block_, blockAddress_ <= UINT32_MAX ? static_cast<uint32_t>(blockAddress_) : 0);
}

std::string Session::mapName(uint64_t address) const {
  if (address < machine_->imageBase() || address - machine_->imageBase() > UINT32_MAX) {
    return "";
  }
  uint32_t rva = static_cast<uint32_t>(address - machine_->imageBase());
  std::vector<std::string> names;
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

std::string Session::describeAddress(uint64_t address) const {
  if (!block_.empty() && address >= blockAddress_ && address - blockAddress_ < block_.size()) {
    uint32_t offset = static_cast<uint32_t>(address - blockAddress_);
    std::string text = "block+" + hex(offset);
    if (const EntryInfo* e = analysis_.entryAt(offset)) {
      text += fmt::format(" ({}@{}+{})", e->type != nullptr ? e->type->name : "entry", hex(e->offset),
                          hex(offset - e->offset));
    }
    return text;
  }
  if (address >= machine_->imageBase() && address - machine_->imageBase() < machine_->imageSize()) {
    std::string name = mapName(address);
    return "image+" + hex(address - machine_->imageBase()) + (name.empty() ? "" : " " + name);
  }
  return hex(address, 8);
}

RunReport Session::call(const MemberSpec& member, const std::vector<uint32_t>& inputs) {
  if (inputs.size() != member.inputs.size()) {
    throw std::logic_error("input count does not match the member");
  }
  std::optional<zelkemu::InstalledPpi> ppi = servicePpi();
  if (!ppi) {
    throw ToolError(kExitProblems, "ZelkServicePpi is not installed");
  }
  GuardedOutputs zones(*machine_);
  zones.reset();
  std::vector<Arg> args;
  for (size_t i = 0; i < inputs.size(); ++i) {
    args.push_back(member.inputs[i].kind == InputKind::U8 ? Arg::u8(static_cast<uint8_t>(inputs[i]))
                                                         : Arg::u32(inputs[i]));
  }
  uint32_t bufferSize = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (member.inputs[i].param == zelkformat::ParamKind::BufferSize) {
      bufferSize = inputs[i];
    }
  }
  for (const OutputSpec& out : member.outputs) {
    // A pointer output is as wide as the image's pointers.
    uint32_t size = out.kind == OutputKind::Buffer    ? std::min(bufferSize, kMaxBuffer)
                    : out.kind == OutputKind::Pointer ? machine_->wordSize()
                                                      : widthOf(out.kind);
    args.push_back(Arg::pointer(zones.add(size)));
  }

  uint64_t entry = machine_->readWord(ppi->ppi + machine_->wordSize() * member.position);
  machine_->clearLogs();
  RunReport run;
  run.statusBytes = machine_->wordSize();
  run.result = machine_->call(entry, std::span<const Arg>(args), zelkemu::Budget{50'000'000, kHaltPortWrites});
  run.traces = machine_->traces();
  run.ports = machine_->portWrites();

  bool success = run.result.returned() && run.result.status == EFI_SUCCESS;
  for (size_t i = 0; i < member.outputs.size(); ++i) {
    const OutputSpec& out = member.outputs[i];
    const GuardedOutputs::Output& z = zones.outputs()[i];
    if (!zones.guardsIntact(i)) {
      run.warnings.push_back(fmt::format("the member wrote outside its output {}", out.name));
    }
    Bytes value = machine_->read(z.address, z.size);
    bool untouched = value == Bytes(z.size, kPreset);
    if (out.kind == OutputKind::Buffer) {
      size_t written = 0;
      for (size_t k = 0; k < value.size(); ++k) {
        if (value[k] != kPreset) {
          written = k + 1;
        }
      }
      if (written == 0) {
        run.outputs.push_back({out.name, fmt::format("untouched ({} bytes of {})", hex(z.size), hex(kPreset, 2))});
        continue;
      }
      // Which keyed record's Data the buffer now holds.
      uint32_t copied = std::min<uint32_t>(z.size, KEYED_RECORD_DATA_SIZE);
      std::string source;
      for (const EntryInfo& e : analysis_.entries) {
        if (e.type == nullptr || e.type->id != zelkformat::EntryTypeId::KeyedRecordSet || e.span < KEYED_RECORDS_OFFSET) {
          continue;
        }
        uint32_t records = (e.span - KEYED_RECORDS_OFFSET) / KEYED_RECORD_SIZE;
        for (uint32_t r = 0; r < records && source.empty(); ++r) {
          uint64_t data = static_cast<uint64_t>(e.offset) + KEYED_RECORDS_OFFSET + r * KEYED_RECORD_SIZE +
                          ZELK_OFFSET_OF(KeyedRecord, Data);
          zelkformat::ByteReader view(block_);
          if (view.holds(data, copied) && std::equal(value.begin(), value.begin() + copied, block_.begin() + data)) {
            source = fmt::format(" = Data of KeyedRecords[{}] at {}", r,
                                 describeAddress(blockAddress_ + data));
          }
        }
      }
      std::string rest = z.size > written ? fmt::format(", the {} bytes after them untouched", hex(z.size - written)) : "";
      run.outputs.push_back({out.name, fmt::format("{} bytes written: {}{}{}", hex(written),
                                                   hexBytes(std::span<const uint8_t>(value).first(written), 8), source,
                                                   rest)});
      continue;
    }
    if (untouched && !success) {
      run.outputs.push_back({out.name, "untouched"});
      continue;
    }
    uint64_t v = 0;
    for (size_t k = 0; k < value.size(); ++k) {
      v |= static_cast<uint64_t>(value[k]) << (8 * k);
    }
    run.outputs.push_back(
        {out.name, out.kind == OutputKind::Pointer ? describeAddress(v)
                                                   : hex(v, static_cast<int>(2 * z.size))});
  }
  return run;
}

}  // namespace zelktool
