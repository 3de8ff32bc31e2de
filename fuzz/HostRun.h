// Running one member call on the host build of the module (32-bit only).
#pragma once

#include <cstdint>
#include <memory>

#include "fuzz/Case.h"
#include "fuzz/Result.h"

namespace zelkfuzz {

// Bytes the module may only read, placed either as their own heap allocation
// (AddressSanitizer's red zones catch a one-byte over- or under-read; writes
// are found by comparing with the copy afterwards) or on read-only pages at a
// fixed address (a write faults; when the bytes end at a page end, so does a
// one-byte over-read, the next page being unmapped).
class ReadOnlyBytes {
 public:
  static std::unique_ptr<ReadOnlyBytes> onHeap(const Bytes& bytes);
  // nullptr when the pages at `address` cannot be had.
  static std::unique_ptr<ReadOnlyBytes> onPages(const Bytes& bytes, uint64_t address);
  // Keeps an existing heap allocation of bytes.size() bytes and fills it.
  static std::unique_ptr<ReadOnlyBytes> adopt(std::unique_ptr<uint8_t[]> memory, const Bytes& bytes);
  ~ReadOnlyBytes();
  ReadOnlyBytes(const ReadOnlyBytes&) = delete;
  ReadOnlyBytes& operator=(const ReadOnlyBytes&) = delete;

  uint8_t* data() const { return data_; }
  uint64_t address() const;
  uint32_t size() const { return static_cast<uint32_t>(copy_.size()); }
  bool intact() const;

 private:
  ReadOnlyBytes() = default;
  Bytes copy_;
  uint8_t* data_ = nullptr;
  std::unique_ptr<uint8_t[]> heap_;
  void* pages_ = nullptr;
  size_t pagesSize_ = 0;
};

// Calls the member through the installed table with each output variable in
// its own heap allocation of exactly its size, preset with call.preset.
Result runOnHost(const Call& call, const uint8_t* hobList);

// Runs a placed request: the block and the HOB list on read-only pages at the
// request's addresses. Adds a line to `problems` for memory that changed.
Result runRequest(const Request& rq, std::vector<std::string>& problems);

}  // namespace zelkfuzz
