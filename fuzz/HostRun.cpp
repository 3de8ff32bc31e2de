/*
 * Makes one member call on the host build and gathers everything it left behind into a Result.
 * runOnHost prepares the output buffers, resets the fakes, has the argument slots and buffers
 * turned into a typed call, and copies out status, outputs, traces and port writes. ReadOnlyBytes
 * holds the memory the call reads, next to a copy that shows later whether it changed. runRequest
 * joins the two, and its mappings have to outlive both the call and the comparison.
 */
#include "fuzz/HostRun.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <type_traits>
#include <utility>

#include "fuzz/FakePei.h"
#include "host/format/MemberCatalogue.h"

namespace zelkfuzz {

namespace {

constexpr uintptr_t kPage = 0x1000;

template <typename T>
T* as(const std::unique_ptr<uint8_t[]>& p) {
  return reinterpret_cast<T*>(p.get());
}

// The member's function called with the call's argument slots, then its
// output variables: every member takes its inputs before its outputs, and
// each argument is converted to the type the structure declares for it.
template <typename R, typename... A>
EFI_STATUS callWith(R (*fn)(A...), const Call& c, const std::vector<std::unique_ptr<uint8_t[]>>& o) {
  // Counts the parameters that are not pointers. For (UINT32, UINT8, UINT32*) this is 2, so
  // indices 0 and 1 read c.args and index 2 takes o[0].
  constexpr size_t kInputs = (0 + ... + (std::is_pointer_v<A> ? 0 : 1));
  return [&]<size_t... I>(std::index_sequence<I...>) {
    return fn([&]() -> A {
      if constexpr (std::is_pointer_v<A>) {
        return reinterpret_cast<A>(o[I - kInputs].get());
      } else {
        return static_cast<A>(c.args[I]);  // a UINT8 key is the low byte of its slot
      }
    }()...);
  }(std::index_sequence_for<A...>{});
}

EFI_STATUS invoke(const ZELK_SERVICE_PPI& ppi, const Call& c, const std::vector<std::unique_ptr<uint8_t[]>>& o) {
  if (c.member >= ZELK_SERVICE_PPI_MEMBER_COUNT) fakepei::fail("no such member");
  return zelkformat::withMember(
      ppi, c.member, [&](auto fn) { return callWith(fn, c, o); }, static_cast<EFI_STATUS>(EFI_UNSUPPORTED));
}

}  // namespace

std::unique_ptr<ReadOnlyBytes> ReadOnlyBytes::onHeap(const Bytes& bytes) {
  return adopt(std::unique_ptr<uint8_t[]>(new uint8_t[bytes.size()]), bytes);
}

std::unique_ptr<ReadOnlyBytes> ReadOnlyBytes::adopt(std::unique_ptr<uint8_t[]> memory, const Bytes& bytes) {
  std::unique_ptr<ReadOnlyBytes> r(new ReadOnlyBytes);
  r->copy_ = bytes;
  r->heap_ = std::move(memory);
  r->data_ = r->heap_.get();
  if (!bytes.empty()) std::memcpy(r->data_, bytes.data(), bytes.size());
  return r;
}

std::unique_ptr<ReadOnlyBytes> ReadOnlyBytes::onPages(const Bytes& bytes, uint64_t address) {
  // Rounds outwards to whole pages: 12 bytes at 0x2FFFF4 give base 0x2FF000 and end 0x300000,
  // which is one page with the bytes flush against its end.
  uintptr_t base = address & ~(kPage - 1);
  uintptr_t end = (static_cast<uintptr_t>(address) + bytes.size() + kPage - 1) & ~(kPage - 1);
  // Empty bytes at a page-aligned address would ask for a zero-length mapping, which mmap refuses.
  if (end == base) end = base + kPage;
  void* p = mmap(reinterpret_cast<void*>(base), end - base, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if (p != reinterpret_cast<void*>(base)) {  // a kernel without MAP_FIXED_NOREPLACE
    munmap(p, end - base);
    return nullptr;
  }
  std::unique_ptr<ReadOnlyBytes> r(new ReadOnlyBytes);
  r->copy_ = bytes;
  r->pages_ = p;
  r->pagesSize_ = end - base;
  r->data_ = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
  if (!bytes.empty()) std::memcpy(r->data_, bytes.data(), bytes.size());
  // Has to follow the copy above, which needs the pages writable.
  mprotect(p, r->pagesSize_, PROT_READ);
  return r;
}

ReadOnlyBytes::~ReadOnlyBytes() {
  if (pages_) munmap(pages_, pagesSize_);
}

uint64_t ReadOnlyBytes::address() const { return reinterpret_cast<uintptr_t>(data_); }

// An empty copy may have a null data pointer, which memcmp must not be given even for length zero.
bool ReadOnlyBytes::intact() const { return copy_.empty() || std::memcmp(data_, copy_.data(), copy_.size()) == 0; }

Result runOnHost(const Call& call, const uint8_t* hobList) {
  const ZELK_SERVICE_PPI& ppi = fakepei::dispatch();
  std::vector<uint32_t> sizes = outputSizes(call);
  std::vector<std::unique_ptr<uint8_t[]>> outputs;
  for (uint32_t size : sizes) {
    outputs.emplace_back(new uint8_t[size]);
    std::memset(outputs.back().get(), call.preset, size);
  }
  // Comes after dispatch and right before the call, so that the logs copied below hold this call's
  // traces and port writes and not those of the entry point or an earlier call.
  fakepei::beginCall(call.debugPrint, call.hobListFails, const_cast<uint8_t*>(hobList));
  Result r;
  // The second argument is the status width in bits: 32 in the 32-bit build, 64 in the 64-bit one.
  r.status = canonicalStatus(invoke(ppi, call, outputs), 8 * sizeof(EFI_STATUS));
  for (size_t i = 0; i < sizes.size(); ++i) r.outputs.emplace_back(outputs[i].get(), outputs[i].get() + sizes[i]);
  r.traces = fakepei::state().traces;
  r.ports = fakepei::state().ports;
  return r;
}

Result runRequest(const Request& rq, std::vector<std::string>& problems) {
  auto block = ReadOnlyBytes::onPages(rq.block, rq.blockAddress);
  auto hobs = ReadOnlyBytes::onPages(rq.hobs, rq.hobAddress);
  // Nothing runs unless both areas are at their requested addresses; the one that was mapped is
  // released on return.
  if (!block || !hobs) {
    problems.push_back("the host cannot map the block at " + std::to_string(rq.blockAddress) +
                       " or the HOB list at " + std::to_string(rq.hobAddress));
    return Result{};
  }
  Result r = runOnHost(rq.call, hobs->data());
  if (!block->intact()) problems.push_back("the block changed");
  if (!hobs->intact()) problems.push_back("the HOB list changed");
  return r;
}

}  // namespace zelkfuzz
