// zelk_qemu_logcheck LOG TRACE_TEMPLATE
//
// Reads the debug-console log of a boot and checks that
//  - the producer announced the block and info record addresses,
//  - the module's own messages (every line that is not the test PEIMs' own,
//    which start with "ZelkQemu") are exactly the template's lines, in order,
//    with the addresses of this boot put in,
//  - the consumer printed its pass verdict.
// Exit status 0 when all hold; otherwise 1 with the first difference.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "host/format/Hex.h"

namespace {

std::vector<std::string> readLines(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "zelk_qemu_logcheck: cannot read " << path << "\n";
    std::exit(1);
  }
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string instantiate(const std::string& line, unsigned long block, unsigned long info) {
  std::string out;
  for (size_t i = 0; i < line.size();) {
    if (line.compare(i, 3, "{I}") == 0) {
      out += zelkformat::hexDigits(info);
      i += 3;
    } else if (line.compare(i, 3, "{B+") == 0 && line.find('}', i) != std::string::npos) {
      size_t close = line.find('}', i);
      out += zelkformat::hexDigits(block + std::stoul(line.substr(i + 3, close - i - 3), nullptr, 16));
      i = close + 1;
    } else {
      out += line[i++];
    }
  }
  return out;
}

std::string shown(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '\t' ? std::string("\\t") : std::string(1, c);
  return "\"" + out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: zelk_qemu_logcheck LOG TRACE_TEMPLATE\n";
    return 1;
  }
  std::vector<std::string> log = readLines(argv[1]);
  std::vector<std::string> expected = readLines(argv[2]);
  unsigned long block = 0, size = 0, info = 0;
  bool announced = false, passed = false;
  std::vector<std::string> module;
  for (const std::string& line : log) {
    if (std::sscanf(line.c_str(), "ZelkQemuProducer: block %lx size %lx info %lx", &block, &size, &info) == 3) {
      announced = true;
    }
    // The consumer that maps the block again above 4 GiB hands the module
    // that address, which its messages then show.
    unsigned long low = 0, high = 0;
    if (std::sscanf(line.c_str(), "ZelkQemuConsumer: block %lx mapped again at %lx", &low, &high) == 2 &&
        low == block) {
      block = high;
    }
    if (line.rfind("ZelkQemuConsumer: PASS", 0) == 0) passed = true;
    if (line.rfind("ZelkQemu", 0) != 0) module.push_back(line);
  }
  if (!announced) {
    std::cerr << "zelk_qemu_logcheck: the producer never announced the block (no \"ZelkQemuProducer: block\" line)\n";
    return 1;
  }
  size_t n = std::max(module.size(), expected.size());
  for (size_t i = 0; i < n; ++i) {
    std::string want = i < expected.size() ? instantiate(expected[i], block, info) : "(nothing)";
    std::string got = i < module.size() ? module[i] : "(nothing)";
    if (want != got) {
      std::cerr << "zelk_qemu_logcheck: module message " << i << " differs: expected " << shown(want) << ", got "
                << shown(got) << "\n";
      return 1;
    }
  }
  std::cout << "zelk_qemu_logcheck: " << module.size() << " module messages as expected, block at 0x" << zelkformat::hexDigits(block)
            << ", info record at 0x" << zelkformat::hexDigits(info) << "\n";
  if (!passed) {
    std::cerr << "zelk_qemu_logcheck: no pass verdict from the consumer\n";
    return 1;
  }
  return 0;
}
