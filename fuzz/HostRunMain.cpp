// zelk_hostrun: the 32-bit host build of the module, outside libFuzzer.
//   zelk_hostrun --serve     answers placed requests on stdin/stdout for the
//                            replay tool (u32 length, then the message)
//   zelk_hostrun FILE...     runs fuzz inputs with the block and the HOB list
//                            on low read-only pages and prints what happened
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "fuzz/Case.h"
#include "fuzz/PipeIo.h"
#include "fuzz/FakePei.h"
#include "fuzz/HostRun.h"
#include "fuzz/Result.h"

namespace {

using namespace zelkfuzz;

// Answers one request at a time: the Result, then the number of problems, then each text, in the
// order HostRunner::run in the replay tool reads them. Stdout carries nothing but these messages,
// since a stray byte there would be taken for part of a length; complaints go to stderr.
int serve() {
  for (;;) {
    uint8_t len[4];
    // End of input between requests is the normal way to stop, when the parent closes its end of
    // the pipe. Input that ends inside a message returns 1 instead.
    if (!readAll(0, len, 4)) return 0;
    // Little-endian: the bytes 10 01 00 00 mean 0x110, or 272. The cast keeps the top byte from
    // being shifted into the sign bit of an int.
    uint32_t n = len[0] | len[1] << 8 | len[2] << 16 | static_cast<uint32_t>(len[3]) << 24;
    Bytes message(n);
    if (!readAll(0, message.data(), n)) return 1;
    Reader reader(message);
    Request rq;
    if (!get(reader, rq)) {
      std::fprintf(stderr, "zelk_hostrun: malformed request\n");
      return 1;
    }
    std::vector<std::string> problems;
    Result r = runRequest(rq, problems);
    Writer w;
    put(w, r);
    w.u32(static_cast<uint32_t>(problems.size()));
    for (const std::string& p : problems) w.text(p);
    uint32_t size = static_cast<uint32_t>(w.data().size());
    uint8_t head[4] = {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size >> 16),
                       static_cast<uint8_t>(size >> 24)};
    if (!writeAll(1, head, 4) || !writeAll(1, w.data().data(), size)) return 1;
  }
}

int runFiles(int argc, char** argv) {
  int failed = 0;
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    Bytes input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Case c = decode(input.data(), input.size());
    Request rq;
    rq.call = c.call;
    // A block of 0x40 bytes starts at 0x2FFFC0, so its last byte is the last of a page. The HOB
    // list starts at its base instead of ending at a page end.
    constexpr uint32_t kBlockEnd = 0x00300000, kHobBase = 0x00100000;
    rq.block = materializeBlock(c, [](uint32_t length) { return kBlockEnd - length; });
    rq.blockAddress = kBlockEnd - static_cast<uint32_t>(rq.block.size());
    rq.hobs = buildHobList(c, rq.blockAddress);
    rq.hobAddress = kHobBase;
    std::vector<std::string> problems;
    Result r = runRequest(rq, problems);
    for (const std::string& p : violations(rq.call, rq.blockAddress, static_cast<uint32_t>(rq.block.size()), r)) {
      problems.push_back(p);
    }
    for (const std::string& p : spanViolations(rq.call, rq.blockAddress, rq.block, r)) problems.push_back(p);
    std::printf("== %s: %s, block 0x%08llx + 0x%zx\n%s", argv[i], memberName(c.call.member),
                static_cast<unsigned long long>(rq.blockAddress),
                rq.block.size(), describe(r).c_str());
    for (const std::string& p : problems) std::printf("VIOLATION %s\n", p.c_str());
    // Counts inputs, not problem lines; one such input is enough for exit status 1.
    failed += problems.empty() ? 0 : 1;
  }
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Runs the entry point up front, so a module that does not install its table aborts here, before
  // a request or file is read.
  fakepei::dispatch();
  if (argc == 2 && std::strcmp(argv[1], "--serve") == 0) return serve();
  if (argc < 2) {
    std::fprintf(stderr, "usage: zelk_hostrun --serve | FILE...\n");
    return 2;
  }
  return runFiles(argc, argv);
}
