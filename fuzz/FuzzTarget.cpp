// libFuzzer target over the host build of the module: one input is one member
// call against a HOB list and an output block built from it (fuzz/Case.h).
// AddressSanitizer and UBSan watch every access; each run then checks the
// result (fuzz/Result.h) and that the block and the HOB list are unchanged.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz/Case.h"
#include "fuzz/FakePei.h"
#include "fuzz/HostRun.h"
#include "fuzz/Result.h"
#include "pei/pi/PiBase.h"
#include "ZelkBlock.h"

namespace {

using namespace zelkfuzz;

constexpr uint32_t kLowBlockEnd = 0x00300000;
constexpr uint32_t kLowHobEnd = 0x00200000;

[[noreturn]] void report(const Case& c, uint64_t blockAddress, const Bytes& block, const std::vector<std::string>& what,
                         const Result& r) {
  std::fprintf(stderr, "==== zelk fuzz: %s, block at 0x%08llx, %zu bytes\n", memberName(c.call.member),
               static_cast<unsigned long long>(blockAddress),
               block.size());
  for (const std::string& line : what) std::fprintf(stderr, "  %s\n", line.c_str());
  std::fprintf(stderr, "%s", describe(r).c_str());
  std::fprintf(stderr, "block %s\n", hexDump(block, 128).c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fakepei::dispatch();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Case c = decode(data, size);

  std::unique_ptr<ReadOnlyBytes> block;
  Bytes blockBytes;
  if (c.placement != Placement::Heap) {
    uint64_t end = c.placement == Placement::PagesHigh ? highBlockEnd() : kLowBlockEnd;
    blockBytes = materializeBlock(c, [&](uint32_t length) { return end - length; });
    block = ReadOnlyBytes::onPages(blockBytes, end - blockBytes.size());
  }
  if (!block) {
    // Its own allocation, exactly as long as the block; a header-only block
    // keeps the allocation whose address decided that it passes 4 GiB.
    std::unique_ptr<uint8_t[]> probe;
    blockBytes = materializeBlock(c, [&](uint32_t length) {
      probe.reset(new uint8_t[length]);
      return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(probe.get()));
    });
    block = probe && blockBytes.size() == sizeof(ZelkHeader) ? ReadOnlyBytes::adopt(std::move(probe), blockBytes)
                                                             : ReadOnlyBytes::onHeap(blockBytes);
  }

  Bytes hobBytes;
  std::unique_ptr<ReadOnlyBytes> hobs;
  if (c.hobsAtTop && pointerSize() == 4) {
    // May fail when the stack lies there; the list then goes elsewhere.
    hobBytes = buildHobList(c, block->address(), true);
    hobs = ReadOnlyBytes::onPages(hobBytes, kTopHobEnd - static_cast<uint32_t>(hobBytes.size()));
  }
  if (!hobs) {
    hobBytes = buildHobList(c, block->address());
    if (c.placement != Placement::Heap) {
      hobs = ReadOnlyBytes::onPages(hobBytes, kLowHobEnd - static_cast<uint32_t>(hobBytes.size()));
    }
  }
  if (!hobs) hobs = ReadOnlyBytes::onHeap(hobBytes);

  Result r = runOnHost(c.call, hobs->data());

  std::vector<std::string> what = violations(c.call, block->address(), block->size(), r);
  for (std::string& v : spanViolations(c.call, block->address(), blockBytes, r)) what.push_back(std::move(v));
  if (!block->intact()) what.push_back("the block changed");
  if (!hobs->intact()) what.push_back("the HOB list changed");
  if (!what.empty()) report(c, block->address(), blockBytes, what, r);
  return 0;
}
