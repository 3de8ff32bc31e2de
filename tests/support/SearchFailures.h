// How an instance search fails, for the tests of the members that search:
// the blocks that make the search fail, what the search then traces and
// reports, and what a member receives from it.
#pragma once

#include <string>
#include <vector>

#include "tests/support/Harness.h"

namespace zelktest {

// Payload of entries that must not be read.
constexpr uint8_t kDecoyFill = 0xEE;

// `entry` under another instance, with a payload that holds none of the
// values a case expects.
zelkformat::Entry decoyOf(const zelkformat::Entry& entry, uint32_t instance);

// The fatal report of a duplicated instance, returned: 0xDEAD on port 0xE0,
// then FATAL_DUPLICATE_INSTANCE on port 0x80, and nothing else.
void expectDuplicateReported(const Machine& m);

enum class Failure {
  Absent,             // entries that share only two of group, data type and instance
  OtherInstanceOnly,  // the group and data type, another instance
  Duplicate,          // the instance twice, the fatal report returning
};

struct FailureCase {
  const char* name;
  Failure kind;
  EFI_STATUS searchStatus;  // what the search hands a member
};

// Every way of failing, for testing::ValuesIn.
inline constexpr FailureCase kFailures[] = {
    {"Absent", Failure::Absent, EFI_NOT_FOUND},
    {"OtherInstanceOnly", Failure::OtherInstanceOnly, EFI_NOT_FOUND},
    {"DuplicateReportReturns", Failure::Duplicate, EFI_UNSUPPORTED},
};

struct FailureFixture {
  zelkformat::Block block;
  std::vector<size_t> collected;  // entries of the searched group and type, by index
};

// The block around `entry` (the one a member searches) for a failure;
// OtherInstanceOnly holds `entry` under `decoyInstance`.
FailureFixture failureFixture(Failure kind, const zelkformat::Entry& entry, uint32_t decoyInstance);

// Maps the fixture (with the probe answering for a duplicate, so that the
// fatal report returns) and gives the texts of the failed search.
std::vector<std::string> useFailure(Module& module, Failure kind, const FailureFixture& f, uint32_t group,
                                    uint32_t type, uint32_t instance);

// The duplicate's report, or no port write at all.
void expectFailurePorts(const Machine& m, Failure kind);

}  // namespace zelktest
