// zelk_replay: replays fuzz inputs on the real module image in the emulated
// PEI phase and on the 32-bit host build (zelk_hostrun --serve, a child
// process), with the same block and HOB list at the same addresses, and
// compares status, outputs, trace text and port writes.
//
// On the image the block ends exactly at an unmapped page (a one-byte
// over-read faults), the image, the block and the HOB list are read-only, the
// outputs lie between guard bytes in caller memory and every call has an
// instruction budget.
//
//   zelk_replay [--image EFI] [--map MAP] [--hostrun PATH] [--mutations K]
//               [--seed N] [--jobs J] [--budget INSTRUCTIONS] [--keep DIR]
//               [--verbose] CORPUS_DIR_OR_FILE...
//
// --mutations K also replays K deterministic mutants of every input.
// Exit status 0 only when every figure but the replays is 0.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/format/Builders.h"
#include "host/emulator/ModuleSession.h"
#include "fuzz/Case.h"
#include "fuzz/PipeIo.h"
#include "fuzz/Result.h"
#include "pei/pi/PiBase.h"

namespace {

using namespace zelkfuzz;
namespace fs = std::filesystem;

// Filled once by parse() and only read afterwards. Each forked job works from its own copy, so
// nothing set here can differ between shards.
struct Options {
  std::string image = ZELK_IMAGE_PATH;
  std::string map = ZELK_MAP_PATH;
  std::string hostrun = ZELK_HOSTRUN_PATH;
  unsigned mutations = 0;
  uint64_t seed = 1;
  unsigned jobs = 1;
  uint64_t budget = 20'000'000;
  // Empty means findings are reported on stderr only and no input is saved.
  std::string keep;
  bool verbose = false;
  std::vector<std::string> inputs;
};

// One shard's counts. A forked job sends this struct to main as raw bytes through a pipe, so it
// must stay trivially copyable: a string or vector member would carry a pointer that means nothing
// in the parent.
struct Figures {
  uint64_t replays = 0, corpus = 0, mutants = 0;
  // Each of these six must be 0 for main to return 0.
  uint64_t disagreements = 0, imageFaults = 0, hostFaults = 0, budgetExhaustions = 0, violations = 0, errors = 0;
  uint64_t instructions = 0, maxInstructions = 0;
  uint64_t statuses[3] = {0, 0, 0};  // success, not found, unsupported (on the image)
  // Everything is summed except maxInstructions, which stays the largest single call over all
  // shards: 500 and 800 give 800, not 1300.
  void add(const Figures& o) {
    replays += o.replays;
    corpus += o.corpus;
    mutants += o.mutants;
    disagreements += o.disagreements;
    imageFaults += o.imageFaults;
    hostFaults += o.hostFaults;
    budgetExhaustions += o.budgetExhaustions;
    violations += o.violations;
    errors += o.errors;
    instructions += o.instructions;
    maxInstructions = std::max(maxInstructions, o.maxInstructions);
    for (int i = 0; i < 3; ++i) statuses[i] += o.statuses[i];
  }
};

// ---- deterministic mutations -------------------------------------------------
struct Rng {
  // The whole state of a SplitMix64 generator. Copying or reseeding this one word repeats the
  // sequence from that point.
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // A value from 0 to n - 1. For n == 0 it gives 0 without dividing and without advancing the
  // state; the erase in mutate() relies on that.
  uint32_t below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(next() % n); }
};

// Applies one to four random edits to a copy of an input. The first kHeaderSize bytes are treated
// as the case header and the rest as the block. Each edit sees the result of the one before, so
// sizes are taken afresh in each round.
Bytes mutate(Bytes b, Rng& rng) {
  static const uint32_t interesting[] = {0,          1,          2,          3,          4,          8,
                                         9,          0x10,       0x2F,       0x30,       0x34,       0xFF,
                                         0x100,      0x40C,      0x43F,      0x440,      0x1000,     0x7FFFFFFF,
                                         0x80000000, 0xFFFFFFF0, 0xFFFFFFFF, 0x4B4C455A, 0x00010011, 0x00000300};
  // The edits below subtract 16 or 3 from the block length, so a shorter input would wrap those
  // unsigned sums. An empty file becomes kHeaderSize + 16 zero bytes.
  if (b.size() < kHeaderSize + 16) b.resize(kHeaderSize + 16, 0);
  // Stores v little-endian and drops the bytes that would fall past the end, so it never grows the
  // input.
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4 && at + i < b.size(); ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  unsigned ops = 1 + rng.below(4);
  for (unsigned op = 0; op < ops; ++op) {
    const size_t blockBytes = b.size() - kHeaderSize;
    switch (rng.below(9)) {
      case 0:
        b[rng.below(static_cast<uint32_t>(b.size()))] ^= static_cast<uint8_t>(1u << rng.below(8));
        break;
      case 1:
        b[rng.below(static_cast<uint32_t>(b.size()))] = static_cast<uint8_t>(rng.next());
        break;
      // Overwrites a word at a multiple of 4 from the block's start, not from the input's. An
      // 18-byte block gives 18 / 4 = 4 choices: offsets 0, 4, 8 and 12.
      case 2:
        put32(kHeaderSize + 4 * rng.below(static_cast<uint32_t>(blockBytes / 4)),
              interesting[rng.below(std::size(interesting))]);
        break;
      case 3:
        b[rng.below(8)] = static_cast<uint8_t>(rng.next());
        break;
      // Overwrites one of the six words at input offsets 32 to 52. Half of the draws put in a
      // small number, 0 to 11, the other half a value from the table.
      case 4:
        put32(32 + 4 * rng.below(6), rng.below(2) ? rng.below(12) : interesting[rng.below(std::size(interesting))]);
        break;
      // Deletes up to 64 bytes but keeps the first 16 of the block. With exactly 16 block bytes,
      // below(0) gives 0, `at` is the end of the input, n becomes 0 and nothing is erased.
      case 5: {
        size_t at = kHeaderSize + 16 + rng.below(static_cast<uint32_t>(b.size() - kHeaderSize - 16));
        size_t n = std::min<size_t>(1 + rng.below(64), b.size() - at);
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
        break;
      }
      // Copies up to 256 block bytes and inserts them elsewhere in the block, shifting what
      // follows. The copy is needed because vector::insert must not be given a range of the vector
      // itself.
      case 6: {
        size_t at = kHeaderSize + rng.below(static_cast<uint32_t>(blockBytes));
        size_t n = std::min<size_t>(1 + rng.below(256), b.size() - at);
        Bytes piece(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(kHeaderSize + rng.below(static_cast<uint32_t>(blockBytes))),
                 piece.begin(), piece.end());
        break;
      }
      // Nudges a word at any alignment by -16 to +16; the bound blockBytes - 3 keeps all four
      // bytes inside. A word of 0x30 becomes 0x20 for a draw of 0 and 0x40 for a draw of 32. The
      // sum wraps, so 0 can become 0xFFFFFFF0.
      case 7: {
        size_t at = kHeaderSize + rng.below(static_cast<uint32_t>(blockBytes - 3));
        uint32_t v = b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
        put32(at, v + rng.below(33) - 16);
        break;
      }
      // The remaining draw, 8, flips one bit in byte 1, 2 or 3 of the input.
      default:
        b[1 + rng.below(3)] ^= static_cast<uint8_t>(1u << rng.below(8));
        break;
    }
    if (b.size() < kHeaderSize + 16) b.resize(kHeaderSize + 16, 0);
  }
  return b;
}

// ---- the host runner ---------------------------------------------------------
class HostRunner {
 public:
  // No process is started here; the first run() does that.
  explicit HostRunner(std::string path) : path_(std::move(path)) {}
  ~HostRunner() { stop(); }

  // nullopt when the runner died on the request.
  std::optional<std::pair<Result, std::vector<std::string>>> run(const Request& rq) {
    // True for the first request and again after stop() has reset pid_, so an input that kills the
    // runner costs one child and the next input gets a new one.
    if (pid_ <= 0) start();
    Writer w;
    put(w, rq);
    // Each message in either direction is a 4-byte little-endian length and then that many bytes.
    // A request of 300 bytes starts with 2C 01 00 00.
    uint32_t n = static_cast<uint32_t>(w.data().size());
    uint8_t head[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                       static_cast<uint8_t>(n >> 24)};
    uint8_t back[4];
    // The request is sent whole before the reply is awaited. A dead child shows up as a failed
    // write or as end of file on the read. The failed write returns here only because main()
    // ignores SIGPIPE.
    if (!writeAll(toChild_, head, 4) || !writeAll(toChild_, w.data().data(), n) || !readAll(fromChild_, back, 4)) {
      stop();
      return std::nullopt;
    }
    // The top byte is widened to unsigned before the shift; as an int, a value of 0x80 or more
    // would reach the sign bit.
    uint32_t size = back[0] | back[1] << 8 | back[2] << 16 | static_cast<uint32_t>(back[3]) << 24;
    Bytes message(size);
    if (!readAll(fromChild_, message.data(), size)) {
      stop();
      return std::nullopt;
    }
    Reader r(message);
    Result res;
    std::vector<std::string> problems;
    bool ok = get(r, res);
    uint32_t count = r.u32();
    // The reader's state is tested in each round, so a wrong count ends the loop when the message
    // runs out.
    for (uint32_t i = 0; i < count && r.ok(); ++i) problems.push_back(r.text());
    // A reply that does not decode is handled like a dead runner: the child is dropped, so the
    // next request starts on a new pair of pipes.
    if (!ok || !r.ok()) {
      stop();
      return std::nullopt;
    }
    return std::make_pair(std::move(res), std::move(problems));
  }

 private:
  void start() {
    // Named from the child's side: `in` becomes its standard input, `out` its standard output.
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      // The originals are closed once they are duplicated. If the child kept in[1], it would hold
      // its own input open and never see end of file when the parent closes its end.
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      execl(path_.c_str(), path_.c_str(), "--serve", static_cast<char*>(nullptr));
      // Reached only when execl failed. _exit leaves the parent's copied stdio buffers unflushed,
      // and run() then finds the pipe closed and reports a dead runner.
      std::perror(path_.c_str());
      _exit(127);
    }
    // The parent must give up the child's ends. With out[1] still open here, a read after the
    // child's death would block instead of returning end of file.
    close(in[0]);
    close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
  }

  // Does nothing when no child is running. The pipes are closed before the wait, so a child
  // blocked on its input gets end of file and can leave; waiting first could block both sides.
  void stop() {
    if (pid_ <= 0) return;
    close(toChild_);
    close(fromChild_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::string path_;
  pid_t pid_ = -1;
  int toChild_ = -1, fromChild_ = -1;
};

// ---- the image ---------------------------------------------------------------
struct ImageRun {
  // Starts as Fault, so a run that is never filled in cannot pass for one that returned.
  enum class End { Returned, Budget, Fault } end = End::Fault;
  std::string fault;
  uint64_t instructions = 0;
  Result result;
  std::vector<std::string> problems;  // memory that changed (ModuleSession::damage)
};

// One emulated session with the module loaded, kept for all cases of a shard. place() must come
// before run() for each case, because run() calls the member on whatever memory was placed last.
class Image {
 public:
  // Fatal reports return after their two port writes: the probe answers 1.
  Image(const Options& o)
      : image_(zelkformat::PeImage::fromFile(o.image)),
        session_(image_, zelkformat::LinkerMap::fromFile(o.map), {true, 1}),
        budget_(o.budget) {
    // The entry point has to run before any member can be called, since it installs the service
    // PPI. A failure throws out of the constructor, before any case is counted.
    zelkemu::CallResult entry = session_.dispatch();
    if (!entry.returned() || entry.status != 0) throw std::runtime_error("the entry point failed: " + entry.fault);
    if (!session_.servicePpi()) throw std::runtime_error("the entry point installed no ZelkServicePpi");
    // Pointer outputs as wide as the image's pointers.
    setPointerSize(session_.machine().wordSize());
  }

  // Places the case's block as the image sees it and answers the request.
  Request place(const Case& c) {
    // Settles addresses before contents. materializeBlock gets a function from length to base
    // address, so it can ask where a block of that length will lie while it is still producing the
    // bytes.
    Request rq;
    rq.call = c.call;
    bool high = c.placement == Placement::PagesHigh;
    auto baseFor = [&](uint32_t length) -> uint64_t {
      Bytes zeros(length, 0);
      // A high block's address is plain arithmetic: a length of 0x440 starts at highBlockEnd() -
      // 0x440. For the other placement a block of zeros is placed just to learn the address; the
      // real bytes are placed afterwards.
      return high ? highBlockEnd() - length : session_.placeBlockEndingAtPage(zeros);
    };
    rq.block = materializeBlock(c, baseFor);
    rq.blockAddress = high ? session_.placeBlock(rq.block, highBlockEnd() - rq.block.size())
                           : session_.placeBlockEndingAtPage(rq.block);
    // Built after the block is placed, because it takes the block's final address.
    rq.hobs = buildHobList(c, rq.blockAddress);
    rq.hobAddress = session_.placeHobList(rq.hobs);
    return rq;
  }

  // Calls one member on the placed memory and gathers what it did in the same Result form the host
  // runner sends back.
  ImageRun run(const Request& rq) {
    ImageRun out;
    zelkemu::Machine& m = session_.machine();
    // The session outlives the case, so the debug-print setting and the GetHobList status are set
    // or cleared every time. Otherwise one case's setting would carry over into the next.
    m.setDebugPrint(rq.call.debugPrint);
    if (rq.call.hobListFails) {
      m.setServiceStatus(zelkemu::PeiService::GetHobList, EFI_NOT_FOUND);
    } else {
      m.clearServiceStatus(zelkemu::PeiService::GetHobList);
    }
    zelkemu::GuardedOutputs& outputs = session_.outputs();
    // Drops the output variables of the previous call, so index i below belongs to sizes[i] of
    // this one.
    outputs.reset();
    std::vector<uint32_t> sizes = outputSizes(rq.call);
    std::vector<zelkemu::Arg> args;
    // Value arguments go first, then one pointer per output variable. Each output is preset with
    // call.preset, which lets the later checks tell an untouched output from a written one.
    for (unsigned i = 0; i < valueSlots(rq.call.member); ++i) args.push_back(zelkemu::Arg::u32(rq.call.args[i]));
    for (uint32_t size : sizes) args.push_back(zelkemu::Arg::pointer(outputs.add(size, rq.call.preset)));
    zelkemu::CallResult cr = session_.callMember(rq.call.member, args, zelkemu::Budget{budget_});
    out.instructions = cr.instructions;
    switch (cr.outcome) {
      case zelkemu::Outcome::Returned: out.end = ImageRun::End::Returned; break;
      // Running out of instructions and running out of port writes both count as Budget. Any
      // outcome not named here, including one added later, becomes a Fault.
      case zelkemu::Outcome::InstructionBudget:
      case zelkemu::Outcome::PortWriteBudget: out.end = ImageRun::End::Budget; break;
      default: out.end = ImageRun::End::Fault; break;
    }
    out.fault = cr.fault;
    out.result.status = cr.status;
    // Outputs are read back even when the call did not return; replayShard() looks at them only
    // for End::Returned.
    for (size_t i = 0; i < sizes.size(); ++i) {
      out.result.outputs.push_back(m.read(outputs.outputs()[i].address, sizes[i]));
    }
    for (const zelkemu::TraceLine& t : m.traces()) out.result.traces.push_back({t.filter, t.text});
    for (const zelkemu::PortWrite& p : m.portWrites()) {
      out.result.ports.push_back({p.port, static_cast<uint8_t>(p.width), p.value});
    }
    out.problems = session_.damage();
    return out;
  }

 private:
  // Must stay declared before session_, which is constructed from it: members are initialised in
  // declaration order.
  zelkformat::PeImage image_;
  zelkemu::ModuleSession session_;
  uint64_t budget_;
};

struct Item {
  std::string name;
  Bytes bytes;
  bool mutant;
};

// A file that cannot be opened gives no bytes, and the empty input goes on to decode() like any
// other.
Bytes readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Reports a finding and, with --keep, saves the exact bytes that were replayed, so a mutant can be
// run again without its seed. The kind is part of the file name, so a violation and a disagreement
// on one input are both saved: "violation-a#3" becomes "violation-a-3".
void keep(const Options& o, const Item& item, const std::string& kind, const std::string& detail) {
  std::fprintf(stderr, "%s: %s: %s\n", kind.c_str(), item.name.c_str(), detail.c_str());
  if (o.keep.empty()) return;
  fs::create_directories(o.keep);
  std::string name = kind + "-" + fs::path(item.name).filename().string();
  std::replace(name.begin(), name.end(), '#', '-');
  std::ofstream(fs::path(o.keep) / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(item.bytes.data()), static_cast<std::streamsize>(item.bytes.size()));
}

// Replays every jobs-th file from `shard` on: with 3 jobs, shard 1 takes files 1, 4, 7 and so on.
// Each shard has its own emulator session and host runner.
Figures replayShard(const Options& o, const std::vector<fs::path>& files, unsigned shard) {
  Figures f;
  Image image(o);
  HostRunner host(o.hostrun);
  for (size_t fi = shard; fi < files.size(); fi += o.jobs) {
    Bytes original = readFile(files[fi]);
    // Seeded by the file's place in the whole sorted list, not in the shard, so the mutants stay
    // the same whatever --jobs is. Adding or removing a file shifts the later ones to other seeds.
    Rng rng{o.seed * 0x100000001B3ULL + fi};
    for (unsigned k = 0; k <= o.mutations; ++k) {
      // Round 0 is the input as it is. Each mutant starts from the original, not from the mutant
      // before, but rng runs on, so mutant 5 can only be reached by drawing mutants 1 to 4 first.
      Item item{files[fi].string(), k == 0 ? original : mutate(original, rng), k != 0};
      if (item.mutant) item.name += "#" + std::to_string(k);
      Case c = decode(item.bytes.data(), item.bytes.size());
      Request rq;
      ImageRun ir;
      try {
        rq = image.place(c);
        ir = image.run(rq);
      } catch (const std::exception& e) {
        ++f.errors;  // the emulator refused the case: a fault of the harness, not of the module
        keep(o, item, "error", e.what());
        continue;
      }
      // Counted only once the image has run; harness errors are therefore not among the replays.
      ++f.replays;
      ++(item.mutant ? f.mutants : f.corpus);
      f.instructions += ir.instructions;
      f.maxInstructions = std::max(f.maxInstructions, ir.instructions);
      // A fault or a used-up budget leaves no finished result to compare, so the host is not asked
      // about this case.
      if (ir.end == ImageRun::End::Fault) {
        ++f.imageFaults;
        keep(o, item, "image-fault", ir.fault);
        continue;
      }
      if (ir.end == ImageRun::End::Budget) {
        ++f.budgetExhaustions;
        keep(o, item, "budget", ir.fault.empty() ? "instruction budget used up" : ir.fault);
        continue;
      }
      const uint64_t st = ir.result.status;
      // Any other status is counted in none of the three and is left to violations().
      if (st == zelkfuzz::kSuccess) ++f.statuses[0];
      if (st == zelkfuzz::kNotFound) ++f.statuses[1];
      if (st == zelkfuzz::kUnsupported) ++f.statuses[2];
      // Gathers the findings of both sides, the image's first. However many there are, the case
      // counts as one violation and only the first line is reported.
      std::vector<std::string> bad = ir.problems;
      for (const std::string& v : violations(rq.call, rq.blockAddress, static_cast<uint32_t>(rq.block.size()),
                                             ir.result)) {
        bad.push_back("image " + v);
      }
      for (const std::string& v : spanViolations(rq.call, rq.blockAddress, rq.block, ir.result)) {
        bad.push_back("image " + v);
      }
      // The host gets the very request the image ran, so pointers in the two results can be
      // compared as plain numbers.
      auto hr = host.run(rq);
      if (!hr) {
        ++f.hostFaults;
        keep(o, item, "host-fault", "the host runner died");
        continue;
      }
      // Memory that changed under the host run counts as a host fault, although the runner
      // survived and sent a result.
      if (!hr->second.empty()) {
        ++f.hostFaults;
        keep(o, item, "host-fault", hr->second.front());
        continue;
      }
      for (const std::string& v : violations(rq.call, rq.blockAddress, static_cast<uint32_t>(rq.block.size()),
                                             hr->first)) {
        bad.push_back("host " + v);
      }
      for (const std::string& v : spanViolations(rq.call, rq.blockAddress, rq.block, hr->first)) {
        bad.push_back("host " + v);
      }
      if (!bad.empty()) {
        ++f.violations;
        keep(o, item, "violation", bad.front());
      }
      // Compared even after a violation, so one case can raise both figures. Two sides that break
      // a rule in the same way show up only as a violation.
      std::string diff = difference(hr->first, ir.result);
      if (!diff.empty()) {
        ++f.disagreements;
        keep(o, item, "disagreement", diff);
        if (o.verbose) {
          std::fprintf(stderr, "host:\n%simage:\n%s", describe(hr->first).c_str(), describe(ir.result).c_str());
        }
      }
    }
  }
  return f;
}

// The casts match %llu where uint64_t is unsigned long. The arguments must keep the order of the
// lines in the format.
std::string figuresText(const Figures& f) {
  char b[1024];
  std::snprintf(b, sizeof b,
                "replays %llu (corpus inputs %llu, mutants %llu)\n"
                "disagreements %llu\n"
                "image faults %llu\n"
                "host faults %llu\n"
                "budget exhaustions %llu\n"
                "violations %llu\n"
                "harness errors %llu\n"
                "statuses on the image: success %llu, not found %llu, unsupported %llu\n"
                "instructions on the image: %llu in all, %llu at most in one call\n",
                (unsigned long long)f.replays, (unsigned long long)f.corpus, (unsigned long long)f.mutants,
                (unsigned long long)f.disagreements, (unsigned long long)f.imageFaults,
                (unsigned long long)f.hostFaults, (unsigned long long)f.budgetExhaustions,
                (unsigned long long)f.violations, (unsigned long long)f.errors, (unsigned long long)f.statuses[0],
                (unsigned long long)f.statuses[1], (unsigned long long)f.statuses[2],
                (unsigned long long)f.instructions, (unsigned long long)f.maxInstructions);
  return b;
}

// Returns false when no input was named. A missing value, an unknown option or a number that does
// not parse throws, and main() ends with 2 in each case. --jobs 0 is raised to 1, since main()
// would otherwise start no job and replay nothing.
bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument and moves i past it, so the loop does not read it again as an option
    // or an input.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
      return argv[++i];
    };
    if (a == "--image") o.image = value();
    else if (a == "--map") o.map = value();
    else if (a == "--hostrun") o.hostrun = value();
    else if (a == "--mutations") o.mutations = static_cast<unsigned>(std::stoul(value()));
    else if (a == "--seed") o.seed = std::stoull(value());
    else if (a == "--jobs") o.jobs = std::max(1u, static_cast<unsigned>(std::stoul(value())));
    else if (a == "--budget") o.budget = std::stoull(value());
    else if (a == "--keep") o.keep = value();
    else if (a == "--verbose") o.verbose = true;
    else if (a.starts_with("--")) throw std::invalid_argument("unknown option " + a);
    else o.inputs.push_back(a);
  }
  return !o.inputs.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  try {
    if (!parse(argc, argv, o)) {
      std::fprintf(stderr, "usage: zelk_replay [options] CORPUS_DIR_OR_FILE...\n");
      return 2;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zelk_replay: %s\n", e.what());
    return 2;
  }
  // Set before any fork so that every job inherits it. Without it, writing to a host runner that
  // has died would kill the job instead of being counted as a host fault.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<fs::path> files;
  for (const std::string& in : o.inputs) {
    // Directories are read one level deep. Any other path is taken as a file without checking that
    // it exists.
    if (fs::is_directory(in)) {
      for (const auto& e : fs::directory_iterator(in)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
    } else {
      files.push_back(in);
    }
  }
  // Directory order is unspecified, and a file's index decides both its shard and its mutation
  // seed, so sorting is what makes a run repeatable.
  std::sort(files.begin(), files.end());
  auto started = std::chrono::steady_clock::now();

  Figures total;
  if (o.jobs == 1) {
    total = replayShard(o, files, 0);
  } else {
    std::vector<std::pair<pid_t, int>> children;
    for (unsigned j = 0; j < o.jobs; ++j) {
      int p[2];
      if (pipe(p) != 0) return 1;
      pid_t pid = fork();
      // The job sends its 14 counters, 112 bytes, in a single write. That fits a pipe's buffer, so
      // it can finish before the parent reads. _exit keeps it from running on into the parent's
      // code or flushing copied buffers.
      if (pid == 0) {
        close(p[0]);
        Figures f = replayShard(o, files, j);
        ssize_t n = write(p[1], &f, sizeof f);
        _exit(n == static_cast<ssize_t>(sizeof f) ? 0 : 1);
      }
      // With the parent's write end closed, a job that dies without writing gives end of file
      // below instead of a read that never returns.
      close(p[1]);
      children.push_back({pid, p[0]});
    }
    for (auto [pid, fd] : children) {
      Figures f;
      ssize_t n = read(fd, &f, sizeof f);
      close(fd);
      int status = 0;
      waitpid(pid, &status, 0);
      // One lost job ends the whole run with 1, because the totals would leave out its share of
      // the files.
      if (n != static_cast<ssize_t>(sizeof f) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "zelk_replay: a replay job failed\n");
        return 1;
      }
      total.add(f);
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("inputs %zu\n%s", files.size(), figuresText(total).c_str());
  std::printf("time %.1f s, %.0f replays/s with %u jobs\n", seconds, total.replays / seconds, o.jobs);
  // A run that replayed nothing, such as one on an empty directory, also returns 1 although all
  // these figures are 0.
  bool clean = total.disagreements == 0 && total.imageFaults == 0 && total.hostFaults == 0 &&
               total.budgetExhaustions == 0 && total.violations == 0 && total.errors == 0;
  return clean && total.replays > 0 ? 0 : 1;
}
