// Prints how fast the emulator runs guest calls: short calls (the per-call
// cost), member calls walking the guest's 256-entry table, and one long loop.
//
//   zelkemu_bench [seconds per figure, default 1]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "host/emulator/Machine.h"

using namespace zelkemu;

namespace {

// GuestGuidA as it lies in guest memory: the first three fields are little-endian, so 0x1D3E5A7C
// becomes 7C 5A 3E 1D, and the last eight bytes keep their order.
constexpr GuidBytes kGuidA = {0x7C, 0x5A, 0x3E, 0x1D, 0x4D, 0x2B, 0x6E, 0x4F,
                              0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7};

void measure(const char* what, double seconds, const std::function<CallResult()>& call) {
  using Clock = std::chrono::steady_clock;
  uint64_t calls = 0, instructions = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  while (elapsed < seconds) {
    // The clock is read once per 64 calls, so its cost hardly weighs on short calls; a figure can
    // overrun its time by up to one batch.
    for (int i = 0; i < 64; ++i) {
      const auto r = call();
      if (!r.returned()) {
        std::fprintf(stderr, "%s: call did not return: %s\n", what, r.fault.c_str());
        std::exit(1);
      }
      ++calls;
      instructions += r.instructions;
    }
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  }
  // The cast keeps the fraction that dividing two integers would drop.
  std::printf("%-34s %10.0f calls/s %8.1f M instructions/s %8.0f instructions/call\n", what, calls / elapsed,
              instructions / elapsed / 1e6, double(instructions) / calls);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  const auto image = zelkformat::PeImage::fromFile(ZELKEMU_GUEST_IMAGE);
  Machine m(image, zelkformat::LinkerMap::fromFile(ZELKEMU_GUEST_MAP));
  if (!m.callEntry().returned()) return 1;
  const uint32_t add = m.symbol("GuestAdd");
  const uint32_t sum = m.symbol("GuestSum");
  measure("GuestAdd (3 instructions)", seconds, [&] { return m.call(add, {Arg::u32(1), Arg::u32(2)}); });
  measure("member walk, 256 entries", seconds, [&] { return m.callMember(kGuidA, 1, {Arg::u32(256)}); });
  measure("GuestSum(1000000) loop", seconds, [&] { return m.call(sum, {Arg::u32(1000000)}); });
  return 0;
}
