/*
 * Judges, compares, prints and serialises the record of one member call. violations works from the
 * call, the block's address range and the recorded result, while spanViolations also reads the
 * block, at the entry that a trace names. Both collect messages and return an empty list when
 * nothing is wrong; difference stops at the first mismatch. Each put has a mirror-image get over
 * Writer and Reader, so a field added to one must be added to the other at the same position.
 * Reader remembers the first short read, which lets get read on and report failure through its
 * return value.
 */
#include "fuzz/Result.h"

#include "host/format/Hex.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>

#include "pei/pi/PiBase.h"
#include "ZelkBlock.h"
#include "ZelkDiagnostics.h"

namespace zelkfuzz {

namespace {

std::string hex(uint64_t v) { return zelkformat::hex(v, 0, zelkformat::HexCase::Lower); }

// Absent bytes count as zero and bytes past the fourth are ignored, so {0x34, 0x12} gives 0x1234.
uint32_t le32(const Bytes& b) {
  uint32_t v = 0;
  for (size_t i = 0; i < b.size() && i < 4; ++i) v |= static_cast<uint32_t>(b[i]) << (8 * i);
  return v;
}

uint64_t le64(const Bytes& b) {
  uint64_t v = 0;
  // The byte must be widened before the shift: shifting a 32-bit value by 32 or more is undefined.
  for (size_t i = 0; i < b.size() && i < 8; ++i) v |= static_cast<uint64_t>(b[i]) << (8 * i);
  return v;
}

// True for an empty buffer, which has no byte that differs.
bool allAre(const Bytes& b, uint8_t v) {
  for (uint8_t x : b) {
    if (x != v) return false;
  }
  return true;
}

// Escapes newline and tab so that a trace ending in a newline still takes one line in a report.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\t') {
      out += "\\t";
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

}  // namespace

std::vector<std::string> violations(const Call& call, uint64_t blockAddress, uint32_t blockSize, const Result& r) {
  std::vector<std::string> v;
  const std::string who = std::string(memberName(call.member)) + ": ";
  if (r.status != kSuccess && r.status != kNotFound && r.status != kUnsupported) {
    v.push_back(who + "status " + hex(r.status) + " is none of the module's three");
  }
  if (call.member == 11 && r.status != kSuccess) v.push_back(who + "must always succeed");
  if (call.member == 20 && r.status != kUnsupported) v.push_back(who + "must always be unsupported");

  std::vector<uint32_t> sizes = outputSizes(call);
  if (r.outputs.size() != sizes.size()) {
    v.push_back(who + std::to_string(r.outputs.size()) + " outputs recorded, " + std::to_string(sizes.size()) +
                " expected");
    // The loop below indexes r.outputs by the expected count, so a wrong count has to end the
    // check here.
    return v;
  }
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (r.outputs[i].size() != sizes[i]) v.push_back(who + "output " + std::to_string(i) + " has the wrong size");
  }
  // From here on outputs are picked by index and decoded at fixed widths, which needs the shape to
  // be right. A bad status also stops here, so output contents and port writes are judged only
  // when everything so far held.
  if (!v.empty()) return v;

  // An output counts as untouched while each of its bytes still equals call.preset: with preset
  // 0xAA, a single 0x00 among them is reported.
  auto untouched = [&](size_t i) {
    if (!allAre(r.outputs[i], call.preset)) {
      v.push_back(who + "output " + std::to_string(i) + " written on failure: " + hexDump(r.outputs[i], 32));
    }
  };
  // [p, p + n) must lie inside the block.
  auto inside = [&](uint64_t p, uint32_t n, const char* what) {
    // The sum needs 64 bits: a block at 0xFFFFF000 of size 0x1000 ends at 0x100000000, which would
    // be 0 in 32 bits. A range that stops exactly at the end is still inside.
    uint64_t end = static_cast<uint64_t>(blockAddress) + blockSize;
    if (p < blockAddress || static_cast<uint64_t>(p) + n > end) {
      v.push_back(who + what + " " + hex(p) + " + " + hex(n) + " is not inside the block " + hex(blockAddress) +
                  " + " + hex(blockSize));
    }
  };

  // The status is one of the three known codes by now, so this branch handles not found and
  // unsupported alike.
  if (r.status != kSuccess) {
    if (call.member <= 2) {
      if (!allAre(r.outputs[0], 0)) v.push_back(who + "flag not 0 after a failure");
    } else if (call.member == 9) {
      untouched(0);
      if (le32(r.outputs[1]) != BLOCK_RECORD_BLOCK_SIZE) v.push_back(who + "BlockSize is not 0x80 after a failure");
    } else {
      for (size_t i = 0; i < sizes.size(); ++i) untouched(i);
    }
  } else {
    // Members without a case here get no check of output contents on success, only the size checks
    // above and the port checks below.
    switch (call.member) {
      case 9:
        inside(le64(r.outputs[0]), BLOCK_RECORD_BLOCK_SIZE, "Block");
        if (le32(r.outputs[1]) != BLOCK_RECORD_BLOCK_SIZE) v.push_back(who + "BlockSize is not 0x80");
        break;
      case 13:
        inside(le64(r.outputs[0]), KEYED_RECORD_SIZE, "Record");
        if (le32(r.outputs[1]) != KEYED_RECORD_SIZE) v.push_back(who + "RecordSize is not 0x40C");
        break;
      case 16: {
        uint32_t size = le32(r.outputs[0]);
        if (size != 1 && size != 4) v.push_back(who + "ValueSize " + hex(size) + " is neither 1 nor 4");
        // Looks for a nonzero upper half: 0xFFFFFFFF passes, 0x100000000 is reported.
        if (le64(r.outputs[1]) >> 32) v.push_back(who + "Value " + hex(le64(r.outputs[1])) + " passes 32 bits");
        break;
      }
      case 18:
        inside(le64(r.outputs[0]), LIST_RECORD_SIZE, "Record");
        break;
      default:
        break;
    }
  }

  // Fatal codes: 0xDEAD on port 0xE0, then a code the search raises on 0x80.
  if (r.ports.size() % 2 != 0) v.push_back(who + "odd number of port writes");
  // Takes the writes in pairs. With three writes, the pair at 0 and 1 is examined and the one at 2
  // is covered only by the odd-count message. No writes at all is fine, and the status plays no
  // part.
  for (size_t i = 0; i + 1 < r.ports.size(); i += 2) {
    const Port& marker = r.ports[i];
    const Port& code = r.ports[i + 1];
    bool known = code.value == ZELK_FATAL_VERSION_UNSUPPORTED || code.value == ZELK_FATAL_ZERO_SIZE_ENTRY ||
                 code.value == ZELK_FATAL_DUPLICATE_INSTANCE;
    if (!(marker == Port{ZELK_FATAL_MARKER_PORT, 2, ZELK_FATAL_MARKER}) || code.port != ZELK_FATAL_CODE_PORT ||
        code.width != 4 || !known) {
      v.push_back(who + "unexpected port writes at " + std::to_string(i) + ": port " + hex(marker.port) + " = " +
                  hex(marker.value) + ", port " + hex(code.port) + " = " + hex(code.value));
    }
  }
  return v;
}

// Turns the member and its arguments into an offset and width inside the entry, finds that entry
// through the trace, then compares the result of the bounds test with the status. Members without
// a case return an empty list.
std::vector<std::string> spanViolations(const Call& call, uint64_t blockAddress, const Bytes& block, const Result& r) {
  std::vector<std::string> v;
  const auto& a = call.args;
  uint32_t offset = 0, width = 0;
  switch (call.member) {
    case 0: offset = offsetof(GeneralRecord, ZelkTundInstance), width = 1; break;
    case 1: offset = offsetof(GeneralRecord, ZelkTundRecoveryFlag), width = 1; break;
    case 2: offset = offsetof(GeneralRecord, DimmCfgUpdatedFlag), width = 1; break;
    case 3: offset = ZELK_TIER1_VALUE_OFFSET(a[1]), width = 1; break;
    case 4: offset = ZELK_TIER2_VALUE_OFFSET(a[1], a[2]), width = 1; break;
    case 5: offset = ZELK_TIER3_VALUE_OFFSET(a[1], a[2], a[3]), width = 1; break;
    case 6: offset = ZELK_TIER4_VALUE_OFFSET(a[1], a[2], a[3], a[4]), width = 1; break;
    // offset holds 32 bits, so a large index wraps: a[1] = 0xFFFFFFFF gives the byte just before
    // SettingsBytes. The span test then judges that wrapped offset.
    case 7: offset = offsetof(SettingsRecord, SettingsBytes) + a[1], width = 1; break;
    case 8: offset = offsetof(BlockRecord, TrailerByte), width = 1; break;
    case 9: offset = offsetof(BlockRecord, Block), width = BLOCK_RECORD_BLOCK_SIZE; break;
    case 10: offset = offsetof(KeyedRecordSet, SetByte0), width = 1; break;
    case 12: offset = offsetof(KeyedRecordSet, SetByte1), width = 1; break;
    // Records are laid end to end, so index 2 starts 2 * 0x40C = 0x818 bytes after the first.
    case 13: offset = KEYED_RECORDS_OFFSET + a[1] * KEYED_RECORD_SIZE, width = KEYED_RECORD_SIZE; break;
    case 14: offset = offsetof(SettingsRecord, SettingsWord0), width = 2; break;
    case 15: offset = offsetof(SettingsRecord, SettingsWord1), width = 2; break;
    case 17: offset = offsetof(ListRecord, ListHeaderDword), width = 4; break;
    case 18: offset = offsetof(ListRecord, Records) + LIST_RECORD_SIZE * a[1], width = LIST_RECORD_SIZE; break;
    case 19: offset = offsetof(Group7Record, Group7Word), width = 2; break;
    default: return v;
  }
  const std::string prefix = "Instance found @0x";
  const Trace* found = nullptr;
  // There is no break, so the last matching trace decides when several name an entry.
  for (const Trace& t : r.traces) {
    if (t.text.starts_with(prefix)) found = &t;
  }
  // Without such a trace the entry is unknown and nothing can be said, whatever the status.
  if (!found) return v;
  // stoull stops at the first character that is not a hex digit, so the newline after the address
  // does no harm.
  uint64_t entry = std::stoull(found->text.substr(prefix.size()), nullptr, 16);
  // Wraps when entry lies below the block; the first half of the next condition catches that
  // before the value is used.
  uint64_t at = static_cast<uint64_t>(entry) - blockAddress;
  if (entry < blockAddress || at + sizeof(ZelkTypeHeader) > block.size()) {
    v.push_back(std::string(memberName(call.member)) + ": the entry found at " + hex(entry) +
                " does not lie inside the block");
    return v;
  }
  Bytes typeSize(block.begin() + static_cast<std::ptrdiff_t>(at + offsetof(ZelkTypeHeader, TypeSize)),
                 block.begin() + static_cast<std::ptrdiff_t>(at + sizeof(ZelkTypeHeader)));
  // A TypeSize of 0x1000 with 0x200 bytes left in the block gives a span of 0x200. The sum on the
  // next line is 64 bits wide, so offset 0xFFFFFFFF plus width 1 stays outside instead of wrapping
  // to 0.
  uint64_t span = std::min<uint64_t>(le32(typeSize), block.size() - at);
  bool inside = static_cast<uint64_t>(offset) + width <= span;
  // Works both ways: a field inside needs success, a field outside needs a failure, whichever
  // code. Offset 0x10 with width 4 ends at 0x14, so a span of 0x13 leaves it outside.
  if (inside != (r.status == kSuccess)) {
    v.push_back(std::string(memberName(call.member)) + ": field " + hex(offset) + " + " + hex(width) +
                (inside ? " lies inside" : " lies outside") + " the entry's span " + hex(span) + ", status " +
                hex(r.status));
  }
  return v;
}

std::string difference(const Result& host, const Result& image) {
  if (host.status != image.status) return "status: host " + hex(host.status) + ", image " + hex(image.status);
  if (host.outputs.size() != image.outputs.size()) return "number of outputs differs";
  for (size_t i = 0; i < host.outputs.size(); ++i) {
    if (host.outputs[i] != image.outputs[i]) {
      return "output " + std::to_string(i) + ": host " + hexDump(host.outputs[i], 64) + ", image " +
             hexDump(image.outputs[i], 64);
    }
  }
  // The common part is compared before the counts, so the message shows the first trace that
  // diverges. The count message below appears only when one list is the beginning of the other.
  size_t n = std::min(host.traces.size(), image.traces.size());
  for (size_t i = 0; i < n; ++i) {
    if (!(host.traces[i] == image.traces[i])) {
      return "trace " + std::to_string(i) + ": host " + hex(host.traces[i].filter) + " " + quoted(host.traces[i].text) +
             ", image " + hex(image.traces[i].filter) + " " + quoted(image.traces[i].text);
    }
  }
  if (host.traces.size() != image.traces.size()) {
    return "traces: host " + std::to_string(host.traces.size()) + ", image " + std::to_string(image.traces.size());
  }
  if (host.ports != image.ports) {
    return "port writes: host " + std::to_string(host.ports.size()) + ", image " + std::to_string(image.ports.size());
  }
  return "";
}

std::string describe(const Result& r) {
  std::string out = "status " + hex(r.status) + "\n";
  for (size_t i = 0; i < r.outputs.size(); ++i) out += "output " + std::to_string(i) + " " + hexDump(r.outputs[i], 64) + "\n";
  for (const Trace& t : r.traces) out += "trace " + hex(t.filter) + " " + quoted(t.text) + "\n";
  for (const Port& p : r.ports) out += "port " + hex(p.port) + "/" + std::to_string(p.width) + " " + hex(p.value) + "\n";
  return out;
}

void Writer::u32(uint32_t v) {
  // Shifting makes the byte order independent of the build: 0x12345678 is written as 78 56 34 12.
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void Writer::u64(uint64_t v) {
  u32(static_cast<uint32_t>(v));
  u32(static_cast<uint32_t>(v >> 32));
}

// An empty buffer becomes four zero bytes. The size must fit in 32 bits, or the prefix no longer
// matches the data.
void Writer::bytes(const Bytes& b) {
  u32(static_cast<uint32_t>(b.size()));
  out_.insert(out_.end(), b.begin(), b.end());
}

void Writer::text(const std::string& s) { bytes(Bytes(s.begin(), s.end())); }

bool Reader::need(size_t n) {
  // Compares with what is left instead of adding n to at_, which could overflow for a huge n. at_
  // never passes the end, so the subtraction cannot wrap. Once false, ok_ stays false and later
  // reads yield zeros or empty buffers.
  if (!ok_ || in_.size() - at_ < n) ok_ = false;
  return ok_;
}

uint8_t Reader::u8() { return need(1) ? in_[at_++] : 0; }

uint32_t Reader::u32() {
  if (!need(4)) return 0;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(in_[at_++]) << (8 * i);
  return v;
}

uint64_t Reader::u64() {
  // The low half is read in its own statement because C++ does not fix the order in which the
  // operands of | are evaluated.
  uint64_t low = u32();
  return low | static_cast<uint64_t>(u32()) << 32;
}

Bytes Reader::bytes() {
  uint32_t n = u32();
  // Checked before the copy, so a length prefix of 0xFFFFFFFF on short input allocates nothing.
  // Only ok() tells this empty result from a real empty buffer.
  if (!need(n)) return {};
  Bytes b(in_.begin() + static_cast<std::ptrdiff_t>(at_), in_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
  at_ += n;
  return b;
}

std::string Reader::text() {
  Bytes b = bytes();
  return std::string(b.begin(), b.end());
}

void put(Writer& w, const Request& rq) {
  w.u8(rq.call.member);
  // The number of arguments is not written, so both sides must be built with the same size of
  // Call::args.
  for (uint32_t a : rq.call.args) w.u32(a);
  w.u8(rq.call.preset);
  w.u8(rq.call.debugPrint);
  w.u8(rq.call.hobListFails);
  w.u64(rq.blockAddress);
  w.bytes(rq.block);
  w.u64(rq.hobAddress);
  w.bytes(rq.hobs);
}

bool get(Reader& r, Request& rq) {
  rq.call.member = r.u8();
  for (uint32_t& a : rq.call.args) a = r.u32();
  rq.call.preset = r.u8();
  rq.call.debugPrint = r.u8() != 0;
  rq.call.hobListFails = r.u8() != 0;
  rq.blockAddress = r.u64();
  rq.block = r.bytes();
  rq.hobAddress = r.u64();
  rq.hobs = r.bytes();
  // A failed read leaves member at 0, which is in range, so ok() has to be tested too. rq is
  // partly filled on failure and must not be used then.
  return r.ok() && rq.call.member < kMemberCount;
}

void put(Writer& w, const Result& res) {
  w.u64(res.status);
  w.u32(static_cast<uint32_t>(res.outputs.size()));
  for (const Bytes& b : res.outputs) w.bytes(b);
  w.u32(static_cast<uint32_t>(res.traces.size()));
  for (const Trace& t : res.traces) {
    w.u64(t.filter);
    w.text(t.text);
  }
  w.u32(static_cast<uint32_t>(res.ports.size()));
  for (const Port& p : res.ports) {
    w.u32(p.port);
    w.u8(p.width);
    w.u32(p.value);
  }
}

bool get(Reader& r, Result& res) {
  // Clears a reused object, since the loops below only append.
  res = Result{};
  res.status = r.u64();
  uint32_t n = r.u32();
  // Testing ok() in each round ends the loop at the first short read, even if the count says four
  // billion. One empty element may have been appended by then, so a false return means the
  // contents are not usable.
  for (uint32_t i = 0; i < n && r.ok(); ++i) res.outputs.push_back(r.bytes());
  n = r.u32();
  for (uint32_t i = 0; i < n && r.ok(); ++i) {
    Trace t;
    t.filter = r.u64();
    t.text = r.text();
    res.traces.push_back(std::move(t));
  }
  n = r.u32();
  for (uint32_t i = 0; i < n && r.ok(); ++i) {
    Port p;
    p.port = static_cast<uint16_t>(r.u32());
    p.width = r.u8();
    p.value = r.u32();
    res.ports.push_back(p);
  }
  return r.ok();
}

}  // namespace zelkfuzz
