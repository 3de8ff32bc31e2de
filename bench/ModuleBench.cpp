// What the module costs where it runs: the real image in the emulated PEI
// phase, measured in instructions executed, stack bytes used and image bytes,
// beside the floor (bench/floor/Floor.cpp) for the two loops that scale with
// the input. Also the emulator's own throughput. Prints tables and JSON.
//
//   zelk_bench [--image FILE --map FILE] [--floor-image FILE --floor-map FILE]
//              [--json FILE] [--seconds S] [--only throughput] [--check-budgets]
//   zelk_bench --compare-with OTHER_BENCH [--image FILE --map FILE] [--seconds S] [--rounds N]
//
// The image is build/ZelkLumPei.efi unless --image names another; the floor
// is the one built for the image's architecture (IA-32 or X64) unless
// --floor-image names another.
//
// --check-budgets measures everything but the throughput, compares the image
// size, the deepest stack and the per-entry cost with the budgets of
// bench/Budgets.h for the image's architecture and exits 1 when one is
// exceeded. Without --image it does so for build/ZelkLumPei.efi and then for
// build/ZelkLumPeiX64.efi; the test "budgets" runs it so.
//
// --compare-with measures the emulator's throughput here and in another
// build's bench (OTHER_BENCH --only throughput, run on the same image),
// in turns, N rounds (default 5) that alternate which goes first, and
// prints each round and the median of the ratios, this bench's calls per
// processor second over the other's, with and without the debug-print PPI.
//
// Instruction counts are exact and repeatable (the emulator counts every
// instruction, the service stubs' single `ret` included); only the
// throughput figure depends on the host.
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/Budgets.h"
#include "host/format/Builders.h"
#include "host/emulator/Machine.h"
#include "host/emulator/ModuleSession.h"
#include "host/emulator/Platform.h"
#include "host/format/MemberCatalogue.h"
#include "host/format/TeImage.h"
#include "host/fv/Ffs.h"
#include "host/fv/Guid.h"
#include "pei/pi/PiBase.h"
#include "Ppi/ZelkService.h"

namespace {

using nlohmann::json;
using zelkemu::Arg;
using zelkemu::CallResult;
using zelkemu::Machine;
using zelkformat::Block;
using zelkformat::Bytes;
using zelkformat::Entry;
using zelkformat::HobList;

constexpr uint32_t kEfiSuccess = 0;
constexpr uint32_t kEfiUnsupported = 0x80000003;
constexpr uint32_t kEfiNotFound = 0x8000000E;

constexpr uint32_t kFillerDataType = 0x7E;  // no member reads this data type
constexpr uint32_t kFillerLength = 0x30;    // a type header and the 32 uninterpreted bytes
constexpr uint16_t kOtherHobLength = 0x30;  // a resource descriptor HOB
constexpr unsigned kEntryCounts[] = {1, 16, 256, 4096};
constexpr unsigned kHobCounts[] = {1, 64};

// {5E1D8C2A-33B4-4F60-9A7E-0C5B1D2E3F40}: a GUID HOB name nobody looks for.
constexpr EFI_GUID kOtherGuid = {0x5E1D8C2A, 0x33B4, 0x4F60, {0x9A, 0x7E, 0x0C, 0x5B, 0x1D, 0x2E, 0x3F, 0x40}};

enum class Position { First, Last, Absent };
const char* positionName(Position p) { return p == Position::First ? "first" : p == Position::Last ? "last" : "absent"; }

// How the entries that are not sought look: the sought group with another
// data type (both compares run), or another group (the first compare decides).
enum class Filler { SameGroup, OtherGroup };
const char* fillerName(Filler f) { return f == Filler::SameGroup ? "same group, other type" : "other group"; }

// HOBs before the info HOB: one handoff HOB, then resource descriptors or
// GUID extension HOBs of another name.
enum class HobKind { OtherType, OtherGuid };
const char* hobKindName(HobKind k) { return k == HobKind::OtherType ? "other type" : "GUID HOB, other name"; }

// Scratch outputs the members write to, allocated once per machine.
struct Outputs {
  uint64_t a = 0, b = 0;
};

struct MemberCase {
  unsigned position;
  const char* name;
  bool searches;                                    // false: answers without the block
  uint32_t group;                                   // group of the sought entry
  std::function<Entry()> sought;                    // the entry it reads, instance 0
  std::function<std::vector<Arg>(const Outputs&)> args;
  uint32_t presentStatus;                           // its answer when the entry is there
  uint32_t absentStatus;
};

Entry settingsWithSlot0() {
  Entry e = zelkformat::settingsRecord(0);
  e.u8(__builtin_offsetof(SettingsRecord, Matrix), 1);  // slot 0 present: the matrix answers
  return e;
}

Entry keyedWithRecord0() {
  Entry e = zelkformat::keyedRecordSet(0, 1);
  zelkformat::setKeyedRecord(e, 0, 1, 1, 2, 3, 0xC0);
  return e;
}

// The entry a member reads, instance 0, with what the member looks for in it:
// the settings matrix answering GetValueById, keyed record 0 present with
// keys 1, 2, 3, one tier-1 record.
Entry soughtEntry(const zelkformat::Member& member) {
  using zelkformat::EntryTypeId;
  switch (member.reads[0]) {
    case EntryTypeId::SettingsRecord:
      return member.readsType(EntryTypeId::SlotRecordSet) ? settingsWithSlot0() : zelkformat::settingsRecord(0);
    case EntryTypeId::KeyedRecordSet: return keyedWithRecord0();
    case EntryTypeId::None: return zelkformat::generalRecord(0);
    default: return zelkformat::entryOf(member.reads[0], 0, 1);
  }
}

// Every member from the catalogue: its inputs 0 (the keys those of
// keyedWithRecord0, the buffer size a whole Data), its first output in the
// small scratch variable and the second, or the buffer, in the large one.
std::vector<MemberCase> members() {
  std::vector<MemberCase> cases;
  for (const zelkformat::Member& row : zelkformat::kMembers) {
    const zelkformat::Member& m = row;
    const zelkformat::Member* member = &row;  // static storage: the lambdas keep its address
    bool answers = m.readsBlock() || m.params().size() != 0;  // only UnsupportedService has neither
    uint32_t present = answers ? kEfiSuccess : kEfiUnsupported;
    uint32_t group = m.readsBlock() ? zelkformat::tagOf(m.reads[0]).group : ZELK_GENERAL_RECORD_GROUP;
    auto args = [member](const Outputs& o) {
      std::vector<Arg> list;
      uint8_t key = 1;
      unsigned outputs = 0;
      for (const zelkformat::Param& p : member->params()) {
        switch (p.kind) {
          case zelkformat::ParamKind::Key: list.push_back(Arg::u8(key++)); break;
          case zelkformat::ParamKind::BufferSize: list.push_back(Arg::u32(KEYED_RECORD_DATA_SIZE)); break;
          case zelkformat::ParamKind::Buffer: list.push_back(Arg::pointer(o.b)); break;
          case zelkformat::ParamKind::Out:
          case zelkformat::ParamKind::OutAddress: list.push_back(Arg::pointer(outputs++ == 0 ? o.a : o.b)); break;
          default: list.push_back(Arg::u32(0)); break;
        }
      }
      return list;
    };
    cases.push_back({m.position, m.name, m.readsBlock(), group, [member] { return soughtEntry(*member); }, args, present,
                     m.readsBlock() ? kEfiNotFound : present});
  }
  return cases;
}

Entry filler(uint32_t soughtGroup, Filler kind) {
  uint32_t group = kind == Filler::SameGroup ? soughtGroup : soughtGroup ^ 0x40;
  return Entry(group, kFillerDataType, 0, kFillerLength);
}

// A block of `entries` entries in all: the sought one first, last or not at
// all, the rest fillers.
Bytes makeBlock(const MemberCase& member, unsigned entries, Position position, Filler kind) {
  Block block;
  for (unsigned i = 0; i < entries; ++i) {
    bool sought = (position == Position::First && i == 0) || (position == Position::Last && i == entries - 1);
    block.add(sought ? member.sought() : filler(member.group, kind));
  }
  return block.bytes();
}

// `before` HOBs before the info HOB (a handoff HOB, then `before - 1` others).
HobList makeHobs(unsigned before, HobKind kind, uint32_t blockAddress, uint32_t blockSize) {
  HobList hobs;
  hobs.generic(EFI_HOB_TYPE_HANDOFF, zelkemu::kHandoffHobLength);
  const Bytes data(16, 0);
  for (unsigned i = 1; i < before; ++i) {
    if (kind == HobKind::OtherType) {
      hobs.generic(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, kOtherHobLength);
    } else {
      hobs.guid(kOtherGuid, data);
    }
  }
  hobs.info(1, blockSize, blockAddress).end();
  return hobs;
}

struct Images {
  zelkformat::PeImage module;
  zelkformat::LinkerMap moduleMap;
  zelkformat::PeImage floor;
  zelkformat::LinkerMap floorMap;
};

// One dispatched module in one machine.
class Bench {
 public:
  Bench(const Images& images, bool debugPrint) : session_(images.module, images.moduleMap, {debugPrint}) {
    CallResult entry = session_.dispatch();
    if (!entry.returned() || entry.status != kEfiSuccess) {
      throw std::runtime_error("the module's entry point failed: " + entry.fault);
    }
    if (!session_.servicePpi()) throw std::runtime_error("the module installed no ZelkServicePpi");
    outputs_.a = session_.outputs().add(16);
    outputs_.b = session_.outputs().add(KEYED_RECORD_DATA_SIZE + 16);
  }

  void place(const Bytes& block, const HobList& hobs) {
    session_.placeBlock(block, machine().layout().blockBase);
    session_.placeHobList(hobs.bytes());
  }

  struct Measured {
    CallResult result;
    unsigned searches;  // GetHobList calls: one per instance search
  };

  Measured call(const MemberCase& member) {
    std::vector<Arg> args = member.args(outputs_);
    CallResult r = session_.callMember(member.position, args);
    if (!r.returned()) {
      throw std::runtime_error(std::string(member.name) + " did not return: " + r.fault);
    }
    return {r, machine().serviceCalls(zelkemu::PeiService::GetHobList)};
  }

  // A call that is to halt: it runs until `portWrites` port writes were made.
  CallResult callUntilPorts(const MemberCase& member, size_t portWrites) {
    std::vector<Arg> args = member.args(outputs_);
    zelkemu::Budget budget;
    budget.portWrites = portWrites;
    return session_.callMember(member.position, args, budget);
  }

  Machine& machine() { return session_.machine(); }

 private:
  zelkemu::ModuleSession session_;
  Outputs outputs_;
};

// `expected` as an IA-32 status; the call's status is compared at 64 bits
// (error in bit 63), so that it holds for both images.
void expectStatus(const MemberCase& member, const CallResult& r, uint32_t expected, const std::string& where) {
  const uint64_t wide = (expected & 0x7FFFFFFFu) | (uint64_t{expected >> 31} << 63);
  if (r.status != wide) {
    char text[160];
    std::snprintf(text, sizeof text, "%s (%s) answered 0x%016llx, expected 0x%016llx", member.name, where.c_str(),
                  static_cast<unsigned long long>(r.status), static_cast<unsigned long long>(wide));
    throw std::runtime_error(text);
  }
}

struct Key {
  unsigned member;
  bool debug;
  unsigned hobs;
  unsigned entries;
  Position position;
  bool operator<(const Key& o) const {
    return std::tie(member, debug, hobs, entries, position) <
           std::tie(o.member, o.debug, o.hobs, o.entries, o.position);
  }
};

struct Sample {
  uint64_t instructions;
  uint32_t stack;
  unsigned searches;
};

double slope(uint64_t high, uint64_t low, double steps, unsigned searches) {
  if (searches == 0) return 0.0;
  return (static_cast<double>(high) - static_cast<double>(low)) / steps / searches;
}

std::string fixed(double v, int decimals = 2) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

// ---- floor -------------------------------------------------------------------

struct FloorFigures {
  double perEntrySameGroup = 0, perEntryOtherGroup = 0;
  double perHobOtherType = 0, perHobOtherGuid = 0;
  json raw = json::object();
};

FloorFigures measureFloor(const Images& images) {
  Machine m(images.floor, images.floorMap);
  FloorFigures f;
  const uint64_t walk = m.symbol("FloorWalkEntries");
  const uint64_t find = m.symbol("FloorFindGuidHob");
  const MemberCase member = members()[3];  // any sought type: the sought entry is absent
  for (Filler kind : {Filler::SameGroup, Filler::OtherGroup}) {
    uint64_t counts[2];
    for (int i = 0; i < 2; ++i) {
      unsigned entries = i == 0 ? 256 : 4096;
      Bytes block = makeBlock(member, entries, Position::Absent, kind);
      uint32_t at = m.setBlock(block, m.layout().blockBase);
      CallResult r = m.call(walk, {Arg::u32(at), Arg::u32(member.group), Arg::u32(ZELK_TIER_TABLE_DATA_TYPE)});
      if (!r.returned() || r.value32() != 0) throw std::runtime_error("the floor entry walk failed: " + r.fault);
      counts[i] = r.instructions;
      f.raw["entries"][fillerName(kind)][std::to_string(entries)] = r.instructions;
    }
    double s = slope(counts[1], counts[0], 4096 - 256, 1);
    (kind == Filler::SameGroup ? f.perEntrySameGroup : f.perEntryOtherGroup) = s;
  }
  const uint32_t guid = m.allocScratch(16);
  m.write(guid, zelkformat::toBytes(ZelkInfoHobGuid));
  for (HobKind kind : {HobKind::OtherType, HobKind::OtherGuid}) {
    uint64_t counts[2];
    for (int i = 0; i < 2; ++i) {
      unsigned before = kHobCounts[i];
      HobList hobs = makeHobs(before, kind, m.layout().blockBase, 0x1000);
      uint32_t at = static_cast<uint32_t>(m.setHobList(hobs.bytes()));
      CallResult r = m.call(find, {Arg::u32(at), Arg::u32(guid)});
      if (!r.returned() || r.value32() != at + hobs.offsetOf(before)) {
        throw std::runtime_error("the floor HOB walk did not find the info HOB: " + r.fault);
      }
      counts[i] = r.instructions;
      f.raw["hobs"][hobKindName(kind)][std::to_string(before)] = r.instructions;
    }
    double s = slope(counts[1], counts[0], kHobCounts[1] - kHobCounts[0], 1);
    (kind == HobKind::OtherType ? f.perHobOtherType : f.perHobOtherGuid) = s;
  }
  return f;
}

// ---- image -------------------------------------------------------------------

// The PEIM firmware file of the image's TE form, as `zelk ffs` builds it
// for a platform: the module's file name GUID and name, dependency TRUE.
uint64_t teFirmwareFileBytes(const zelkformat::PeImage& image) {
  const zelkformat::PeImage te(zelkformat::convertToTe(image));
  return zelkfw::buildPeimFile(te, {zelkfw::kZelkLumPeiFileGuid, "ZelkLumPei", {}}).size();
}

json imageFigures(const std::string& path, const zelkformat::PeImage& image) {
  json j;
  j["path"] = path;
  j["fileBytes"] = image.file().size();
  uint32_t code = 0;
  for (const auto& s : image.sections()) {
    j["sections"][s.name] = {{"virtualSize", s.virtualSize}, {"rawSize", s.rawSize}};
    if (s.executable()) code += s.virtualSize;
  }
  j["codeBytes"] = code;
  j["teFirmwareFileBytes"] = teFirmwareFileBytes(image);
  const zelkformat::PeSection* rdata = image.section(".rdata");
  j["rdataBytes"] = rdata ? rdata->virtualSize : 0;
  return j;
}

// ---- throughput ----------------------------------------------------------------

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The mix: one block holding every sought entry once, among 256 entries in
// all, so that each searching member finds its own entry; 1 HOB before the
// info HOB. Placed in `bench`.
void placeMix(Bench& bench) {
  Block block;
  std::vector<std::function<Entry()>> distinct = {
      [] { return zelkformat::generalRecord(0); }, [] { return zelkformat::tierTable(0, 1); }, settingsWithSlot0,
      [] { return zelkformat::blockRecord(0); },   keyedWithRecord0, [] { return zelkformat::listRecord(0); },
      [] { return zelkformat::group7Record(0); }};
  for (unsigned i = 0; i < 256 - distinct.size(); ++i) block.add(filler(1, Filler::SameGroup));
  for (auto& make : distinct) block.add(make());
  Bytes bytes = block.bytes();
  bench.place(bytes, makeHobs(1, HobKind::OtherType, bench.machine().layout().blockBase,
                              static_cast<uint32_t>(bytes.size())));
}

// Instructions per call of all 22 members called once each, in table order,
// on the mix: the same in every round, so one round gives the figure.
double mixInstructionsPerCall(const Images& images, bool debug) {
  Bench bench(images, debug);
  placeMix(bench);
  uint64_t instructions = 0;
  const std::vector<MemberCase> cases = members();
  for (const MemberCase& member : cases) {
    auto m = bench.call(member);
    expectStatus(member, m.result, member.presentStatus, "mix");
    instructions += m.result.instructions;
  }
  return static_cast<double>(instructions) / static_cast<double>(cases.size());
}

json throughput(const Images& images, double seconds) {
  json out = json::array();
  std::vector<MemberCase> cases = members();
  for (bool debug : {true, false}) {
    Bench bench(images, debug);
    placeMix(bench);
    // Trials of a quarter of a second each: the median and the best of them
    // are reported, since a machine shared with other work slows single
    // trials down by up to half.
    std::vector<double> rates;
    uint64_t calls = 0, instructions = 0;
    double total = 0, cpuTotal = 0;
    const int trials = std::max(4, static_cast<int>(seconds / 0.25));
    for (int trial = 0; trial < trials; ++trial) {
      uint64_t trialCalls = 0;
      auto start = std::chrono::steady_clock::now();
      const double cpuStart = threadCpuSeconds();
      double elapsed = 0;
      while (elapsed < 0.25) {
        for (const MemberCase& member : cases) {
          auto m = bench.call(member);
          expectStatus(member, m.result, member.presentStatus, "throughput");
          ++trialCalls;
          instructions += m.result.instructions;
        }
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      }
      cpuTotal += threadCpuSeconds() - cpuStart;
      total += elapsed;
      calls += trialCalls;
      rates.push_back(trialCalls / elapsed);
    }
    std::sort(rates.begin(), rates.end());
    const double median = trials % 2 ? rates[trials / 2] : (rates[trials / 2 - 1] + rates[trials / 2]) / 2;
    out.push_back({{"debugPrint", debug},
                   {"entries", 256},
                   {"calls", calls},
                   {"trials", trials},
                   {"seconds", total},
                   {"cpuSeconds", cpuTotal},
                   {"callsPerSecond", median},
                   {"callsPerSecondBest", rates.back()},
                   {"callsPerSecondWorst", rates.front()},
                   {"callsPerCpuSecond", calls / cpuTotal},
                   {"instructionsPerSecond", instructions / total},
                   {"instructionsPerCall", static_cast<double>(instructions) / calls}});
  }
  return out;
}

std::string arg(int argc, char** argv, const std::string& name, const std::string& fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return fallback;
}

bool hasOption(int argc, char** argv, const std::string& name) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == name) return true;
  }
  return false;
}

// The deepest stack of the fatal halts a search can raise, which the cases
// above never reach: for every searching member, its entry twice (duplicate
// instance), its entry with TypeSize 0, and its entry in a version-4 block,
// each halting (the probe answers 0) through the announcement and one pass
// of the scroll, with its waits and clock reads.
uint32_t fatalHaltStack(const Images& images, const std::vector<MemberCase>& cases) {
  constexpr size_t kPorts = 2 + 6;
  uint32_t deepest = 0;
  // The session's test processor: a halt that can run, each wait ending at once.
  Bench bench(images, true);
  for (const MemberCase& member : cases) {
    if (!member.searches) continue;
    Entry zeroSize = member.sought();
    zeroSize.typeSize(0);
    const Bytes blocks[] = {Block().add(member.sought()).add(member.sought()).bytes(), Block().add(zeroSize).bytes(),
                            Block().version(ZELK_MIN_VERSION - 1).add(member.sought()).bytes()};
    for (const Bytes& block : blocks) {
      bench.place(block, makeHobs(1, HobKind::OtherType, bench.machine().layout().blockBase,
                                  static_cast<uint32_t>(block.size())));
      CallResult r = bench.callUntilPorts(member, kPorts);
      if (r.outcome != zelkemu::Outcome::PortWriteBudget) {
        throw std::runtime_error(std::string(member.name) + " did not halt on a fatal block: " + r.fault);
      }
      deepest = std::max(deepest, r.stackDepth);
    }
  }
  return deepest;
}

// The figures bench/Budgets.h holds, as measured.
struct BudgetFigures {
  uint64_t imageBytes, teFileBytes;
  uint32_t deepestStack;
  double worstEntryRatio;
  double worstHobOtherType, worstHobOtherName;
  uint64_t copyKeyedRecordData;
  double mixPerCall;
};

// Each figure against its budget; 1 when any is exceeded.
int checkBudgets(const zelkbudget::Budgets& budgets, const BudgetFigures& f) {
  struct Line {
    const char* what;
    std::string figure, budget;
    bool met;
  };
  const Line lines[] = {
      {"image file bytes", std::to_string(f.imageBytes), std::to_string(budgets.imageFileBytes),
       f.imageBytes <= budgets.imageFileBytes},
      {"TE firmware file bytes", std::to_string(f.teFileBytes), std::to_string(budgets.teFirmwareFileBytes),
       f.teFileBytes <= budgets.teFirmwareFileBytes},
      {"deepest stack bytes", std::to_string(f.deepestStack), std::to_string(budgets.stackBytes),
       f.deepestStack <= budgets.stackBytes},
      {"instructions per entry walked, times the floor", fixed(f.worstEntryRatio, 3),
       fixed(budgets.entryWalkTimesFloor, 3), f.worstEntryRatio <= budgets.entryWalkTimesFloor},
      {"instructions per HOB of another type", fixed(f.worstHobOtherType), fixed(budgets.hobOtherTypeInstructions),
       f.worstHobOtherType <= budgets.hobOtherTypeInstructions},
      {"instructions per GUID HOB of another name", fixed(f.worstHobOtherName),
       fixed(budgets.hobOtherNameInstructions), f.worstHobOtherName <= budgets.hobOtherNameInstructions},
      {"CopyKeyedRecordData instructions (1 entry, 1 HOB)", std::to_string(f.copyKeyedRecordData),
       std::to_string(budgets.copyKeyedRecordDataInstructions),
       f.copyKeyedRecordData <= budgets.copyKeyedRecordDataInstructions},
      {"all 22 members in turn, instructions per call", fixed(f.mixPerCall), fixed(budgets.mixInstructionsPerCall),
       f.mixPerCall <= budgets.mixInstructionsPerCall},
  };
  bool allMet = true;
  std::printf("\nBudgets (bench/Budgets.h, %s)\n", budgets.architecture);
  for (const Line& l : lines) {
    std::printf("  %-50s %10s  budget %10s  %s\n", l.what, l.figure.c_str(), l.budget.c_str(),
                l.met ? "within" : "EXCEEDED");
    allMet = allMet && l.met;
  }
  return allMet ? 0 : 1;
}

// One image, its map, and the floor it is compared with.
struct Paths {
  std::string image, map, floor, floorMap;
};

int measure(int argc, char** argv, const Paths& paths) {
  const std::string& imagePath = paths.image;
  const std::string jsonPath = arg(argc, argv, "--json", "");
  const double seconds = std::stod(arg(argc, argv, "--seconds", "2"));

  Images images{zelkformat::PeImage::fromFile(imagePath), zelkformat::LinkerMap::fromFile(paths.map),
                zelkformat::PeImage::fromFile(paths.floor), zelkformat::LinkerMap::fromFile(paths.floorMap)};
  const bool x64 = images.module.machine() == zelkformat::pe::kMachineX64;
  if ((images.floor.machine() == zelkformat::pe::kMachineX64) != x64) {
    throw std::runtime_error("the floor " + paths.floor + " is not built for the architecture of " + imagePath);
  }
  const zelkbudget::Budgets& budgets = x64 ? zelkbudget::kX64 : zelkbudget::kIa32;
  if (arg(argc, argv, "--only", "") == "throughput") {
    json tp = throughput(images, seconds);
    std::printf("%s\n", tp.dump(2).c_str());
    return 0;
  }
  const std::vector<MemberCase> cases = members();
  json report;
  report["image"] = imageFigures(imagePath, images.module);

  // ---- instructions per call ----
  std::map<Key, Sample> samples;
  for (bool debug : {true, false}) {
    Bench bench(images, debug);
    for (const MemberCase& member : cases) {
      for (unsigned hobs : kHobCounts) {
        for (unsigned entries : kEntryCounts) {
          for (Position position : {Position::First, Position::Last, Position::Absent}) {
            Bytes block = makeBlock(member, entries, position, Filler::SameGroup);
            bench.place(block, makeHobs(hobs, HobKind::OtherType, bench.machine().layout().blockBase,
                                        static_cast<uint32_t>(block.size())));
            auto m = bench.call(member);
            expectStatus(member, m.result, position == Position::Absent ? member.absentStatus : member.presentStatus,
                         std::to_string(entries) + " entries, " + positionName(position));
            samples[{member.position, debug, hobs, entries, position}] = {m.result.instructions, m.result.stackDepth,
                                                                         m.searches};
          }
        }
      }
    }
  }

  // Slopes per member: per entry walked (256 -> 4096 entries, sought entry
  // absent, 1 HOB) and per HOB stepped over (1 -> 64 HOBs, 1 entry, absent),
  // each divided by the searches the call made.
  json perCall = json::array();
  std::printf("Instructions per member call (fillers: %s; HOBs before the info HOB: %s)\n",
              fillerName(Filler::SameGroup), hobKindName(HobKind::OtherType));
  std::printf("%-3s %-22s %-5s %-4s %-7s %10s %10s %10s %10s\n", "#", "member", "print", "hobs", "sought", "1", "16",
              "256", "4096");
  for (const MemberCase& member : cases) {
    for (bool debug : {true, false}) {
      for (unsigned hobs : kHobCounts) {
        for (Position position : {Position::First, Position::Last, Position::Absent}) {
          std::printf("%-3u %-22s %-5s %-4u %-7s", member.position, member.name, debug ? "on" : "off", hobs,
                      positionName(position));
          json row = {{"member", member.position},  {"name", member.name}, {"debugPrint", debug},
                      {"hobsBefore", hobs},       {"sought", positionName(position)}};
          for (unsigned entries : kEntryCounts) {
            const Sample& s = samples.at({member.position, debug, hobs, entries, position});
            std::printf(" %10llu", static_cast<unsigned long long>(s.instructions));
            row["instructions"][std::to_string(entries)] = s.instructions;
            row["stackDepth"][std::to_string(entries)] = s.stack;
            row["searches"] = s.searches;
          }
          std::printf("\n");
          perCall.push_back(row);
        }
      }
    }
  }
  report["perCall"] = perCall;

  // ---- slopes and the floor ----
  FloorFigures floor = measureFloor(images);
  report["floor"] = {{"perEntry", {{fillerName(Filler::SameGroup), floor.perEntrySameGroup},
                                   {fillerName(Filler::OtherGroup), floor.perEntryOtherGroup}}},
                     {"perHob", {{hobKindName(HobKind::OtherType), floor.perHobOtherType},
                                 {hobKindName(HobKind::OtherGuid), floor.perHobOtherGuid}}},
                     {"instructions", floor.raw}};

  // The other filler and HOB kinds, for the slopes only.
  std::map<std::tuple<unsigned, bool, int>, double> entrySlope, hobSlope;
  for (bool debug : {true, false}) {
    Bench bench(images, debug);
    for (const MemberCase& member : cases) {
      if (!member.searches) continue;
      for (Filler kind : {Filler::SameGroup, Filler::OtherGroup}) {
        uint64_t counts[2];
        unsigned searches = 0;
        for (int i = 0; i < 2; ++i) {
          Bytes block = makeBlock(member, i == 0 ? 256 : 4096, Position::Absent, kind);
          bench.place(block, makeHobs(1, HobKind::OtherType, bench.machine().layout().blockBase,
                                      static_cast<uint32_t>(block.size())));
          auto m = bench.call(member);
          expectStatus(member, m.result, member.absentStatus, "slope");
          counts[i] = m.result.instructions;
          searches = m.searches;
        }
        entrySlope[{member.position, debug, static_cast<int>(kind)}] = slope(counts[1], counts[0], 3840, searches);
      }
      for (HobKind kind : {HobKind::OtherType, HobKind::OtherGuid}) {
        uint64_t counts[2];
        unsigned searches = 0;
        for (int i = 0; i < 2; ++i) {
          Bytes block = makeBlock(member, 1, Position::Last, Filler::SameGroup);
          bench.place(block, makeHobs(kHobCounts[i], kind, bench.machine().layout().blockBase,
                                      static_cast<uint32_t>(block.size())));
          auto m = bench.call(member);
          expectStatus(member, m.result, member.presentStatus, "HOB slope");
          counts[i] = m.result.instructions;
          searches = m.searches;
        }
        hobSlope[{member.position, debug, static_cast<int>(kind)}] =
            slope(counts[1], counts[0], kHobCounts[1] - kHobCounts[0], searches);
      }
    }
  }

  std::printf("\nCost per entry walked and per HOB stepped over, in instructions per search "
              "(256 -> 4096 entries, sought entry absent; 1 -> 64 HOBs before the info HOB)\n");
  std::printf("%-3s %-22s %-5s %14s %8s %14s %8s %12s %8s %12s %8s\n", "#", "member", "print", "entry:same-grp",
              "x floor", "entry:oth-grp", "x floor", "hob:oth-type", "x floor", "hob:oth-guid", "x floor");
  json slopes = json::array();
  double worstEntry = 0, worstHob = 0, worstHobOtherType = 0, worstHobOtherName = 0;
  for (const MemberCase& member : cases) {
    if (!member.searches) continue;
    for (bool debug : {true, false}) {
      double es = entrySlope.at({member.position, debug, 0}), eo = entrySlope.at({member.position, debug, 1});
      double ht = hobSlope.at({member.position, debug, 0}), hg = hobSlope.at({member.position, debug, 1});
      double r1 = es / floor.perEntrySameGroup, r2 = eo / floor.perEntryOtherGroup;
      double r3 = ht / floor.perHobOtherType, r4 = hg / floor.perHobOtherGuid;
      worstEntry = std::max({worstEntry, r1, r2});
      worstHob = std::max({worstHob, r3, r4});
      worstHobOtherType = std::max(worstHobOtherType, ht);
      worstHobOtherName = std::max(worstHobOtherName, hg);
      std::printf("%-3u %-22s %-5s %14s %8s %14s %8s %12s %8s %12s %8s\n", member.position, member.name,
                  debug ? "on" : "off", fixed(es).c_str(), fixed(r1).c_str(), fixed(eo).c_str(), fixed(r2).c_str(),
                  fixed(ht).c_str(), fixed(r3).c_str(), fixed(hg).c_str(), fixed(r4).c_str());
      slopes.push_back({{"member", member.position},
                        {"name", member.name},
                        {"debugPrint", debug},
                        {"perEntry", {{fillerName(Filler::SameGroup), es}, {fillerName(Filler::OtherGroup), eo}}},
                        {"perEntryRatio", {{fillerName(Filler::SameGroup), r1}, {fillerName(Filler::OtherGroup), r2}}},
                        {"perHob", {{hobKindName(HobKind::OtherType), ht}, {hobKindName(HobKind::OtherGuid), hg}}},
                        {"perHobRatio", {{hobKindName(HobKind::OtherType), r3}, {hobKindName(HobKind::OtherGuid), r4}}}});
    }
  }
  std::printf("%-3s %-22s %-5s %14s %8s %14s %8s %12s %8s %12s %8s\n", "", "floor", "", fixed(floor.perEntrySameGroup).c_str(),
              "1.00", fixed(floor.perEntryOtherGroup).c_str(), "1.00", fixed(floor.perHobOtherType).c_str(), "1.00",
              fixed(floor.perHobOtherGuid).c_str(), "1.00");
  report["slopes"] = slopes;

  // ---- stack ----
  std::printf("\nDeepest stack used by the module in one member call (bytes below the return address), "
              "over every case above\n");
  json stack = json::array();
  uint32_t worstStack = 0;
  for (const MemberCase& member : cases) {
    uint32_t deepest = 0;
    for (const auto& [key, s] : samples) {
      if (key.member == member.position) deepest = std::max(deepest, s.stack);
    }
    worstStack = std::max(worstStack, deepest);
    std::printf("%-3u %-22s %6u\n", member.position, member.name, deepest);
    stack.push_back({{"member", member.position}, {"name", member.name}, {"deepestBytes", deepest}});
  }
  report["stack"] = stack;

  // ---- image ----
  const json& img = report["image"];
  std::printf("\nImage %s: %llu bytes in the file; code %llu bytes, .rdata %llu bytes; TE firmware file %llu bytes\n",
              imagePath.c_str(), static_cast<unsigned long long>(img["fileBytes"].get<uint64_t>()),
              static_cast<unsigned long long>(img["codeBytes"].get<uint64_t>()),
              static_cast<unsigned long long>(img["rdataBytes"].get<uint64_t>()),
              static_cast<unsigned long long>(img["teFirmwareFileBytes"].get<uint64_t>()));
  for (const auto& [name, s] : img["sections"].items()) {
    std::printf("  %-8s virtual %6llu  raw %6llu\n", name.c_str(),
                static_cast<unsigned long long>(s["virtualSize"].get<uint64_t>()),
                static_cast<unsigned long long>(s["rawSize"].get<uint64_t>()));
  }

  // ---- the mix and the copy ----
  // All 22 members in turn on the mix, instructions per call; the copy of
  // one record (1,024 bytes) by CopyKeyedRecordData, debug print on, 1 HOB
  // before the info HOB, its entry the only one.
  const double mixOn = mixInstructionsPerCall(images, true), mixOff = mixInstructionsPerCall(images, false);
  constexpr unsigned kCopyPosition = zelkformat::positionOf("CopyKeyedRecordData");
  const uint64_t copyInstructions = samples.at({kCopyPosition, true, 1, 1, Position::First}).instructions;
  std::printf("\nAll 22 members in turn on a 256-entry block, instructions per call: %s (debug print on), %s (off)\n",
              fixed(mixOn).c_str(), fixed(mixOff).c_str());
  std::printf("CopyKeyedRecordData copying its 1,024 bytes (1 entry, 1 HOB, debug print on): %llu instructions\n",
              static_cast<unsigned long long>(copyInstructions));
  report["mix"] = {{"instructionsPerCall", {{"debugPrintOn", mixOn}, {"debugPrintOff", mixOff}}}};
  report["copyKeyedRecordData"] = {{"instructions", copyInstructions}};

  if (hasOption(argc, argv, "--check-budgets")) {
    const uint32_t haltStack = fatalHaltStack(images, cases);
    std::printf("\nDeepest stack of a fatal halt raised by a search: %u bytes\n", haltStack);
    const BudgetFigures figures = {img["fileBytes"].get<uint64_t>(),
                                   img["teFirmwareFileBytes"].get<uint64_t>(),
                                   std::max(worstStack, haltStack),
                                   worstEntry,
                                   worstHobOtherType,
                                   worstHobOtherName,
                                   copyInstructions,
                                   std::max(mixOn, mixOff)};
    return checkBudgets(budgets, figures);
  }

  // ---- throughput ----
  json tp = throughput(images, seconds);
  report["throughput"] = tp;
  std::printf("\nEmulator throughput, all 22 members in turn on a 256-entry block\n");
  for (const auto& t : tp) {
    std::printf("  debug print %-3s median %7.0f calls/s (best %7.0f, worst %7.0f of %d trials; %.0f per processor "
                "second)  %.0f instructions per call\n",
                t["debugPrint"].get<bool>() ? "on" : "off", t["callsPerSecond"].get<double>(),
                t["callsPerSecondBest"].get<double>(), t["callsPerSecondWorst"].get<double>(), t["trials"].get<int>(),
                t["callsPerCpuSecond"].get<double>(), t["instructionsPerCall"].get<double>());
  }

  // ---- targets ----
  // Judged on the median trial, with and without the debug-print PPI.
  double slowest = 1e300;
  for (const auto& t : tp) slowest = std::min(slowest, t["callsPerSecond"].get<double>());
  json targets = {
      {"perEntryWithinBudgetTimesFloor",
       {{"worstRatio", worstEntry}, {"budget", budgets.entryWalkTimesFloor},
        {"met", worstEntry <= budgets.entryWalkTimesFloor}}},
      {"perHobWithin1.3xFloor", {{"worstRatio", worstHob}, {"met", worstHob <= 1.3}}},
      {"stackWithinBudget",
       {{"worstBytes", worstStack}, {"budget", budgets.stackBytes},
        {"met", worstStack <= budgets.stackBytes}}},
      {"imageAtMost4096", {{"bytes", img["fileBytes"]}, {"met", img["fileBytes"].get<uint64_t>() <= 4096}}},
      {"atLeast20000CallsPerSecond", {{"slowest", slowest}, {"met", slowest >= 20000}}},
  };
  report["targets"] = targets;
  std::printf("\nTargets\n");
  for (const auto& [name, t] : targets.items()) {
    std::printf("  %-28s %-5s %s\n", name.c_str(), t["met"].get<bool>() ? "met" : "MISSED", t.dump().c_str());
  }

  // The JSON goes to the file named by --json, or else after the tables.
  const std::string text = report.dump(2);
  if (jsonPath.empty()) {
    std::printf("\nJSON\n%s\n", text.c_str());
  } else {
    std::ofstream(jsonPath) << text << "\n";
    std::printf("\nJSON written to %s\n", jsonPath.c_str());
  }
  return 0;
}

// ---- throughput against another build -------------------------------------------

extern "C" char** environ;

// What `command` writes to its standard output; the arguments are passed as
// they are, through no shell. Throws when it cannot run or exits non-zero.
std::string output(const std::vector<std::string>& command) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  std::vector<char*> args;
  for (const std::string& a : command) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, command[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; spawned == 0 && (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(pipeFds[0]);
  int status = 0;
  if (spawned != 0) throw std::runtime_error("cannot run " + command[0] + ": " + std::strerror(spawned));
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(command[0] + " failed");
  }
  return text;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int compare(int argc, char** argv, const Paths& paths) {
  const std::string other = arg(argc, argv, "--compare-with", "");
  const std::string seconds = arg(argc, argv, "--seconds", "2");
  const int rounds = std::max(1, std::stoi(arg(argc, argv, "--rounds", "5")));
  Images images{zelkformat::PeImage::fromFile(paths.image), zelkformat::LinkerMap::fromFile(paths.map),
                zelkformat::PeImage::fromFile(paths.floor), zelkformat::LinkerMap::fromFile(paths.floorMap)};
  const std::vector<std::string> command = {other,  "--image", paths.image,  "--map",   paths.map,
                                            "--only", "throughput", "--seconds", seconds};
  std::printf("Emulator throughput, this bench against %s, both on %s, %d rounds\n", other.c_str(),
              paths.image.c_str(), rounds);
  std::printf("  %-5s %-12s %14s %14s %8s %14s %14s\n", "round", "debug print", "this calls/s", "other calls/s", "ratio",
              "this instr", "other instr");
  std::map<bool, std::vector<double>> ratios;
  for (int round = 0; round < rounds; ++round) {
    json mine, theirs;
    // Odd rounds measure the other bench first, so that a machine growing
    // busier or idler favours neither.
    if (round % 2 == 0) {
      mine = throughput(images, std::stod(seconds));
      theirs = json::parse(output(command));
    } else {
      theirs = json::parse(output(command));
      mine = throughput(images, std::stod(seconds));
    }
    for (const json& m : mine) {
      const bool debug = m["debugPrint"].get<bool>();
      for (const json& t : theirs) {
        if (t["debugPrint"].get<bool>() != debug) continue;
        const double ratio = m["callsPerCpuSecond"].get<double>() / t["callsPerCpuSecond"].get<double>();
        ratios[debug].push_back(ratio);
        std::printf("  %-5d %-12s %14.0f %14.0f %8.3f %14.1f %14.1f\n", round + 1, debug ? "on" : "off",
                    m["callsPerCpuSecond"].get<double>(), t["callsPerCpuSecond"].get<double>(), ratio,
                    m["instructionsPerCall"].get<double>(), t["instructionsPerCall"].get<double>());
      }
    }
  }
  std::printf("Throughput ratio (this bench / other, median of %d rounds, calls per processor second): "
              "debug print on %.3f, off %.3f\n",
              rounds, median(ratios[true]), median(ratios[false]));
  return 0;
}

int run(int argc, char** argv) {
  const Paths ia32 = {ZELK_BENCH_IMAGE, ZELK_BENCH_MAP, ZELK_BENCH_FLOOR_IMAGE, ZELK_BENCH_FLOOR_MAP};
  const Paths x64 = {ZELK_BENCH_X64_IMAGE, ZELK_BENCH_X64_MAP, ZELK_BENCH_X64_FLOOR_IMAGE, ZELK_BENCH_X64_FLOOR_MAP};
  if (hasOption(argc, argv, "--check-budgets") && arg(argc, argv, "--image", "").empty()) {
    const int first = measure(argc, argv, ia32);
    std::printf("\n");
    const int second = measure(argc, argv, x64);
    return first != 0 || second != 0 ? 1 : 0;
  }
  Paths paths = ia32;
  paths.image = arg(argc, argv, "--image", ia32.image);
  paths.map = arg(argc, argv, "--map", ia32.map);
  const Paths& floorOf = zelkformat::PeImage::fromFile(paths.image).machine() == zelkformat::pe::kMachineX64 ? x64 : ia32;
  paths.floor = arg(argc, argv, "--floor-image", floorOf.floor);
  paths.floorMap = arg(argc, argv, "--floor-map", floorOf.floorMap);
  if (!arg(argc, argv, "--compare-with", "").empty()) return compare(argc, argv, paths);
  return measure(argc, argv, paths);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zelk_bench: %s\n", e.what());
    return 1;
  }
}
