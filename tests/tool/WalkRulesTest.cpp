// The entry walk's rules stand twice: in the module's search
// (pei/search/EntrySearch.cpp), which stops at the first entry it cannot
// follow, and in the tool's block analysis (host/zelk/BlockAnalysis.cpp),
// which reports every problem of a block. Here the analysis is held to the
// module: every block of the fuzz corpora is placed low, ending at 4 GiB and
// (on X64) ending at 2^64, on the IA-32 and on the X64 image, and for each
// group and data type the block holds (and one it does not) the real
// image's WylKivGetZelkEntry must do what the analysis' walk predicts: its
// status, the entries it traces and counts, the fatal report it raises, or
// the read past the dump when the analysis says the walk leaves it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/Case.h"
#include "host/emulator/ModuleSession.h"
#include "host/format/PeImage.h"
#include "host/zelk/BlockAnalysis.h"
#include "pei/pi/PiBase.h"
#include "ZelkBlock.h"
#include "ZelkDiagnostics.h"

namespace zelktooltest {
namespace {

namespace fs = std::filesystem;
using zelkemu::Arg;
using zelkformat::Bytes;
using zelktool::Analysis;
using zelktool::WalkEnd;

constexpr uint32_t kAbsent = 0xA5A5A5A5;   // a group and data type no block of the corpora holds
constexpr size_t kKeysPerBlock = 6;        // the first group and data type pairs of a block that are searched
constexpr uint32_t kPaddedSize = 0x100000; // a dump shorter than a Size up to this is filled up to it with zeros

struct Image {
  const char* name;
  const char* image;
  const char* map;
};
const Image kImages[] = {{"IA32", ZELK_IMAGE_PATH, ZELK_MAP_PATH}, {"X64", ZELK_X64_IMAGE_PATH, ZELK_X64_MAP_PATH}};

// Where a block lies: low in the layout, its last byte the one below 4 GiB,
// or its last byte the last of the 64-bit space.
enum class Place { Low, EndOf4GiB, EndOf64Bits };
const char* placeName(Place p) { return p == Place::Low ? "low" : p == Place::EndOf4GiB ? "at 4 GiB" : "at 2^64"; }

// The fuzz corpora that hold blocks: the module's cases (a 64-byte header,
// then the block) and the block analysis' inputs (a 4-byte base, then the dump).
enum class Corpus { Cases, Blocks };

struct WalkCase {
  std::string name;
  Corpus corpus;
  size_t image;
};

void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

Bytes readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<fs::path> files(const char* dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(fs::path(ZELK_SOURCE_DIR) / dir)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

uint32_t read32(const Bytes& b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4 && at + i < b.size(); ++i) v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
  return v;
}

// What the module's collecting search does with one group and data type.
struct Walk {
  bool readsPastDump = false;
  uint64_t status = EFI_SUCCESS;
  std::vector<uint64_t> traced;  // "Type found @0x..." in order
  uint32_t count = 0;
  std::optional<uint32_t> fatal;
};

bool has(const Analysis& a, const std::string& kind) {
  return std::any_of(a.problems.begin(), a.problems.end(), [&](const zelktool::Problem& p) { return p.kind == kind; });
}

// The analysis' answer, step by step in the order the module takes them;
// nullopt where inspect stopped following a walk the module goes on with.
std::optional<Walk> predicted(const Analysis& a, uint32_t group, uint32_t type) {
  Walk w;
  if (has(a, "bad-signature") || has(a, "size-zero") || has(a, "size-all-ones")) {
    w.status = EFI_NOT_FOUND;
    return w;
  }
  if (has(a, "version-unsupported")) {
    w.status = EFI_UNSUPPORTED;
    w.fatal = ZELK_FATAL_VERSION_UNSUPPORTED;
    return w;
  }
  if (a.walkEnd == WalkEnd::NotWalked) {
    w.status = EFI_NOT_FOUND;
    return w;
  }
  if (a.walkEnd == WalkEnd::TooManyEntries) return std::nullopt;
  for (const zelktool::EntryInfo& e : a.entries) {
    if (e.group != group || e.dataType != type) continue;
    if (w.traced.size() == ZELK_ENTRY_LIST_CAPACITY) {
      w.status = EFI_BUFFER_TOO_SMALL;
      return w;
    }
    w.traced.push_back(a.base + e.offset);
  }
  switch (a.walkEnd) {
    case WalkEnd::Complete:
      w.count = static_cast<uint32_t>(w.traced.size());
      w.status = w.count == 0 ? EFI_NOT_FOUND : EFI_SUCCESS;
      break;
    case WalkEnd::ZeroSize:
      w.fatal = ZELK_FATAL_ZERO_SIZE_ENTRY;
      w.status = EFI_VOLUME_CORRUPTED;
      break;
    case WalkEnd::HeaderPastBlock:
    case WalkEnd::CursorPastEnd:
      w.status = EFI_VOLUME_CORRUPTED;
      break;
    case WalkEnd::LeavesDump:
      w.readsPastDump = true;
      break;
    default:
      break;
  }
  return w;
}

class WalkRules : public testing::TestWithParam<WalkCase> {};

TEST_P(WalkRules, TheAnalysisWalksAsTheModuleDoes) {
  const Image& which = kImages[GetParam().image];
  const zelkformat::PeImage image = zelkformat::PeImage::fromFile(which.image);
  const zelkemu::Mode& mode = zelkemu::modeOf(image);
  zelkfuzz::setPointerSize(mode.wordSize);
  // The fatal reports return, after their two port writes.
  zelkemu::ModuleSession session(image, zelkformat::LinkerMap::fromFile(which.map), {true, 1});
  ASSERT_TRUE(session.dispatch().returned());
  zelkemu::Machine& m = session.machine();

  std::vector<Place> places = {Place::Low, Place::EndOf4GiB};
  if (mode.lastAddress > 0xFFFFFFFFull) places.push_back(Place::EndOf64Bits);
  const bool cases = GetParam().corpus == Corpus::Cases;
  unsigned searches = 0, skipped = 0;
  for (const fs::path& file : files(cases ? "fuzz/corpus" : "fuzz/corpus-block")) {
    const Bytes input = readFile(file);
    for (Place place : places) {
      SCOPED_TRACE(file.filename().string() + " " + placeName(place));
      const uint64_t end = place == Place::EndOf4GiB ? uint64_t{1} << 32 : 0;  // 2^64 wraps to 0
      Bytes dump;
      if (cases) {
        const zelkfuzz::Case c = zelkfuzz::decode(input.data(), input.size());
        dump = zelkfuzz::materializeBlock(c, [&](uint32_t length) {
          return place == Place::Low ? m.layout().blockBase : end - length;
        });
      } else if (input.size() > 4) {
        dump.assign(input.begin() + 4, input.end());
      }
      const uint32_t size = read32(dump, offsetof(ZelkHeader, Size));
      if (dump.size() < sizeof(ZelkHeader)) dump.resize(sizeof(ZelkHeader), 0);
      if (size <= kPaddedSize && dump.size() < size) dump.resize(size, 0);

      const uint64_t base = place == Place::Low ? session.placeBlockEndingAtPage(dump)
                                                : session.placeBlock(dump, end - dump.size());
      session.placeInfoHobList();
      const Analysis a = zelktool::analyzeBlock(dump, base, mode);

      std::vector<std::pair<uint32_t, uint32_t>> keys;
      for (const zelktool::EntryInfo& e : a.entries) {
        if (keys.size() == kKeysPerBlock) break;
        if (std::find(keys.begin(), keys.end(), std::make_pair(e.group, e.dataType)) == keys.end()) {
          keys.emplace_back(e.group, e.dataType);
        }
      }
      keys.emplace_back(kAbsent, kAbsent);
      for (const auto& [group, type] : keys) {
        SCOPED_TRACE("group " + std::to_string(group) + " type " + std::to_string(type));
        const std::optional<Walk> want = predicted(a, group, type);
        if (!want) {
          ++skipped;
          continue;
        }
        ++searches;
        zelkemu::GuardedOutputs& outputs = session.outputs();
        outputs.reset();
        const uint64_t count = outputs.add(4);
        const uint64_t list = outputs.add(ZELK_ENTRY_LIST_CAPACITY * mode.wordSize);
        const uint64_t block = outputs.add(mode.wordSize);
        m.clearLogs();
        const zelkemu::CallResult r =
            m.callSymbol("WylKivGetZelkEntry", {Arg::u32(group), Arg::u32(type), Arg::pointer(count),
                                                Arg::pointer(list), Arg::pointer(block)});
        if (want->readsPastDump) {
          EXPECT_EQ(r.outcome, zelkemu::Outcome::Fault);
          EXPECT_NE(r.fault.find("read of unmapped memory"), std::string::npos) << r.fault;
          continue;
        }
        ASSERT_TRUE(r.returned()) << r.fault;
        EXPECT_EQ(r.status, want->status);
        EXPECT_EQ(m.read32(count), want->count);
        std::vector<uint64_t> traced;
        for (const zelkemu::TraceLine& t : m.traces()) {
          if (t.text.starts_with("Type found @0x")) traced.push_back(std::stoull(t.text.substr(14), nullptr, 16));
        }
        EXPECT_EQ(traced, want->traced);
        if (want->status == EFI_SUCCESS) {
          for (uint32_t i = 0; i < want->count; ++i) EXPECT_EQ(m.readWord(list + i * mode.wordSize), want->traced[i]);
          EXPECT_EQ(m.readWord(block), base);
        }
        const auto& ports = m.portWrites();
        if (want->fatal) {
          ASSERT_EQ(ports.size(), 2u);
          EXPECT_EQ(ports[1].value, *want->fatal);
        } else {
          EXPECT_TRUE(ports.empty());
        }
        for (const std::string& what : session.damage()) ADD_FAILURE() << what;
      }
    }
  }
  RecordProperty("searches", static_cast<int>(searches));
  RecordProperty("skipped", static_cast<int>(skipped));
  EXPECT_GT(searches, 0u);
}

INSTANTIATE_TEST_SUITE_P(Corpora, WalkRules,
                         testing::Values(WalkCase{"CasesOnIA32", Corpus::Cases, 0},
                                         WalkCase{"CasesOnX64", Corpus::Cases, 1},
                                         WalkCase{"BlocksOnIA32", Corpus::Blocks, 0},
                                         WalkCase{"BlocksOnX64", Corpus::Blocks, 1}),
                         [](const testing::TestParamInfo<WalkCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zelktooltest
