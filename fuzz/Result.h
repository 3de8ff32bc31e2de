// What one member call did, recorded the same way on the host build and on
// the image; the checks every run must pass; and the wire format between the
// replay tool and the 32-bit host runner.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/Case.h"

namespace zelkfuzz {

struct Trace {
  uint64_t filter = 0;
  std::string text;
  bool operator==(const Trace&) const = default;
};

struct Port {
  uint16_t port = 0;
  uint8_t width = 0;  // bytes
  uint32_t value = 0;
  bool operator==(const Port&) const = default;
};

// Statuses are held at 64 bits whatever the build that produced them: a
// failure has bit 63 set, as the 64-bit EFI_STATUS constants do.
constexpr uint64_t kErrorBit64 = 1ull << 63;
constexpr uint64_t canonicalStatus(uint64_t status, unsigned bits) {
  return bits == 64 ? status
                    : ((status >> (bits - 1)) & 1 ? kErrorBit64 | (status & ((1ull << (bits - 1)) - 1))
                                                  : status & ((1ull << bits) - 1));
}
constexpr uint64_t kSuccess = 0;
constexpr uint64_t kNotFound = kErrorBit64 | 14;
constexpr uint64_t kUnsupported = kErrorBit64 | 3;

struct Result {
  uint64_t status = 0;
  std::vector<Bytes> outputs;  // every output variable after the call
  std::vector<Trace> traces;
  std::vector<Port> ports;
  bool operator==(const Result&) const = default;
};

// A call with its memory placed: what the host runner is asked to run.
struct Request {
  Call call;
  uint64_t blockAddress = 0;
  Bytes block;
  uint64_t hobAddress = 0;
  Bytes hobs;
};

// Everything a run must satisfy whatever the bytes: a status among the
// module's three; outputs untouched on failure (the flag getters' output 0,
// GetBlock's size 0x80); pointers handed out lying inside the block; port
// writes only the announcement of a fatal code the search may raise. Returns
// one line per violation.
std::vector<std::string> violations(const Call& call, uint64_t blockAddress, uint32_t blockSize, const Result& r);

// For the members that read one field or hand out one part of the entry the
// search found (named by the "Instance found @0x%x\n" trace, so only with the
// debug-print PPI installed): success exactly when the field lies within
// min(TypeSize, block end - entry). Members 16 and 21 are left out: they read
// several fields of one or two entries.
std::vector<std::string> spanViolations(const Call& call, uint64_t blockAddress, const Bytes& block, const Result& r);

// First difference between two results, or "" when they agree.
std::string difference(const Result& host, const Result& image);

std::string describe(const Result& r);

// ---- wire format: little-endian, length-prefixed ---------------------------
class Writer {
 public:
  void u8(uint8_t v) { out_.push_back(v); }
  void u32(uint32_t v);
  void u64(uint64_t v);
  void bytes(const Bytes& b);
  void text(const std::string& s);
  const Bytes& data() const { return out_; }

 private:
  Bytes out_;
};

class Reader {
 public:
  explicit Reader(const Bytes& in) : in_(in) {}
  uint8_t u8();
  uint32_t u32();
  uint64_t u64();
  Bytes bytes();
  std::string text();
  bool ok() const { return ok_; }

 private:
  bool need(size_t n);
  const Bytes& in_;
  size_t at_ = 0;
  bool ok_ = true;
};

void put(Writer& w, const Request& rq);
bool get(Reader& r, Request& rq);
void put(Writer& w, const Result& res);
bool get(Reader& r, Result& res);

}  // namespace zelkfuzz
