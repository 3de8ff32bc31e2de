#include "host/emulator/MemoryMap.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace zelkemu {

std::string hex32(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%08llx", static_cast<unsigned long long>(v));
  return buf;
}

void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) throw std::runtime_error(std::string(what) + ": " + uc_strerror(err));
}

MemoryMap::Region* MemoryMap::regionAt(uint64_t address) const {
  for (const auto& r : regions_) {
    if (r->contains(address)) return r.get();
  }
  return nullptr;
}

std::string MemoryMap::describe(uint64_t address) const {
  if (const Region* r = regionAt(address)) return r->name;
  if (guardPage_ && address >= *guardPage_ && address - *guardPage_ < kPage) return "stack guard page";
  if (address < kPage) return "page 0";
  return "unmapped";
}

// By last bytes: a range may end at 2^64.
bool MemoryMap::holds(uint64_t base, uint64_t size) const {
  for (const AddressRange& r : mode_.addressSpace) {
    if (base < r.first) continue;
    // An empty range may also sit just past the range's last byte.
    if (size == 0 && (base <= r.last || base - 1 == r.last)) return true;
    if (size != 0 && base <= r.last && size - 1 <= r.last - base) return true;
  }
  return false;
}

void MemoryMap::checkFree(uint64_t base, uint64_t size, const std::string& name) const {
  if (size == 0 || base % kPage != 0 || size % kPage != 0) {
    throw std::invalid_argument(name + ": region " + hex32(base) + " + " + hex32(size) + " is not page aligned");
  }
  if (!holds(base, size)) {
    throw std::invalid_argument(name + ": region " + hex32(base) + " + " + hex32(size) + mode_.outside);
  }
  if (base < kPage) throw std::invalid_argument(name + ": page 0 stays unmapped");
  // By last bytes: a region may end at 2^64.
  auto clash = [&](uint64_t b, uint64_t s) { return base <= b + (s - 1) && b <= base + (size - 1); };
  for (const auto& r : regions_) {
    if (clash(r->base, r->size)) {
      throw std::invalid_argument(name + " at " + hex32(base) + " overlaps " + r->name + " at " + hex32(r->base));
    }
  }
  if (guardPage_ && clash(*guardPage_, kPage)) {
    throw std::invalid_argument(name + " at " + hex32(base) + " covers the stack guard page");
  }
  if (keptUnmapped_.second != 0 && clash(keptUnmapped_.first, keptUnmapped_.second)) {
    throw std::invalid_argument(name + " at " + hex32(base) + " covers the page kept unmapped after the block");
  }
}

MemoryMap::Region* MemoryMap::map(std::string name, uint64_t base, uint64_t size, uint32_t perms) {
  checkFree(base, size, name);
  auto r = std::make_unique<Region>();
  r->name = std::move(name);
  r->base = base;
  r->size = static_cast<uint32_t>(size);
  r->perms = perms;
  // Zero-filled. The engine uses this buffer itself, so it must live as long as the mapping.
  r->mem = std::make_unique<uint8_t[]>(size);
  check(uc_mem_map_ptr(uc_, base, size, perms, r->mem.get()), "uc_mem_map_ptr");
  // Stored only once the engine has accepted the mapping. The vector holds pointers, so a Region*
  // stays valid while other regions come and go.
  regions_.push_back(std::move(r));
  return regions_.back().get();
}

void MemoryMap::unmap(Region* r) {
  if (!r) return;
  check(uc_mem_unmap(uc_, r->base, r->size), "uc_mem_unmap");
  // Frees the buffer, so this must follow the engine's unmap. Pointers to the region dangle from
  // here on.
  std::erase_if(regions_, [&](const auto& p) { return p.get() == r; });
}

MemoryMap::Region* MemoryMap::mapBytes(std::string name, uint64_t address, std::span<const uint8_t> bytes) {
  if (!holds(address, bytes.size())) throw std::invalid_argument(name + " at " + hex32(address) + mode_.outside);
  const uint64_t base = alignDown(address);
  // By size, not by end: the bytes may end at 2^64.
  const uint64_t size = std::max<uint64_t>(alignUp(address - base + bytes.size()), kPage);
  Region* r = map(std::move(name), base, size, UC_PROT_READ);
  std::copy(bytes.begin(), bytes.end(), r->at(address));
  return r;
}

bool MemoryMap::peek(uint64_t address, void* out, size_t size) const {
  auto* dst = static_cast<uint8_t*>(out);
  while (size != 0) {
    const Region* r = regionAt(address);
    if (!r) return false;
    // Correct at 2^64 too: the sum wraps to 0, and 0 - address is the number of bytes left. On
    // failure, the parts already copied stay in the output.
    const size_t n = std::min<uint64_t>(size, r->base + uint64_t{r->size} - address);
    std::memcpy(dst, r->at(address), n);
    dst += n;
    address += n;
    size -= n;
  }
  return true;
}

bool MemoryMap::poke(uint64_t address, const void* in, size_t size) {
  auto* src = static_cast<const uint8_t*>(in);
  while (size != 0) {
    Region* r = regionAt(address);
    if (!r) return false;
    const size_t n = std::min<uint64_t>(size, r->base + uint64_t{r->size} - address);
    std::memcpy(r->at(address), src, n);
    if (r->perms & UC_PROT_EXEC) {
      // Whole pages: a sub-page range left a stale translation of the page's start behind.
      check(uc_ctl_remove_cache(uc_, alignDown(address), alignUp(address + n)), "uc_ctl_remove_cache");
    }
    if (hostWrite_) hostWrite_(*r, address, n);
    src += n;
    address += n;
    size -= n;
  }
  return true;
}

bool MemoryMap::writableByGuest(uint64_t address, size_t size) const {
  const Region* r = regionAt(address);
  // Two adjoining writable regions do not count as one. The subtraction cannot wrap, since the
  // region contains address.
  return r && (r->perms & UC_PROT_WRITE) && r->base + uint64_t{r->size} - address >= size;
}

}  // namespace zelkemu
