#include "tests/support/SearchFailures.h"

#include <cstddef>

#include "ZelkDiagnostics.h"

namespace zelktest {

namespace {

uint32_t word(const Bytes& bytes, size_t at) {
  return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
         static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

}  // namespace

zelkformat::Entry decoyOf(const zelkformat::Entry& entry, uint32_t instance) {
  zelkformat::Entry decoy = entry;
  decoy.u32(offsetof(ZelkTypeHeader, InstanceId), instance);
  decoy.fill(ZELK_PAYLOAD_OFFSET, decoy.length() - ZELK_PAYLOAD_OFFSET, kDecoyFill);
  return decoy;
}

void expectDuplicateReported(const Machine& m) {
  const auto& ports = m.portWrites();
  // Ends this function on a wrong count, so that the indexing below stays in range.
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0].port, 0xE0);
  EXPECT_EQ(ports[0].value, 0xDEADu);
  EXPECT_EQ(ports[1].port, 0x80);
  EXPECT_EQ(ports[1].value, ZELK_FATAL_DUPLICATE_INSTANCE);
}

FailureFixture failureFixture(Failure kind, const zelkformat::Entry& entry, uint32_t decoyInstance) {
  const Bytes& b = entry.bytes();
  uint32_t group = word(b, offsetof(ZelkTypeHeader, GroupId)), type = word(b, offsetof(ZelkTypeHeader, DataTypeId)),
           instance = word(b, offsetof(ZelkTypeHeader, InstanceId));
  FailureFixture f;
  switch (kind) {
    case Failure::Absent:
      // Flipping one bit gives an id that differs from the searched one whatever its value, 0x02
      // becoming 0x42; neither entry matches both group and type, so collected stays empty.
      f.block.add(zelkformat::Entry(group ^ 0x40, type, instance, 0x40))
          .add(zelkformat::Entry(group, type ^ 0x40, instance, 0x40));
      break;
    case Failure::OtherInstanceOnly:
      f.block.add(decoyOf(entry, decoyInstance));
      f.collected = {0};
      break;
    case Failure::Duplicate:
      f.block.add(entry).add(entry);
      f.collected = {0, 1};
      break;
  }
  return f;
}

std::vector<std::string> useFailure(Module& module, Failure kind, const FailureFixture& f, uint32_t group,
                                    uint32_t type, uint32_t instance) {
  uint64_t base = module.useBlock(f.block);
  // Must be set before the call under test; a Module starts with the probe answering 0, and the 1
  // stays in force on this machine afterwards.
  if (kind == Failure::Duplicate) module.machine().setProbeAnswer(1);
  std::vector<uint64_t> collected;
  for (size_t i : f.collected) collected.push_back(base + f.block.offsetOf(i));
  return failedSearchTrace(module, group, type, instance, collected);
}

void expectFailurePorts(const Machine& m, Failure kind) {
  if (kind == Failure::Duplicate) {
    expectDuplicateReported(m);
  } else {
    EXPECT_TRUE(m.portWrites().empty());
  }
}

}  // namespace zelktest
