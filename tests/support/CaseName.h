// A case of a parameterised suite goes by its `name` member: in the name of
// each test (CaseName) and wherever gtest prints the parameter, as in the
// test list ctest shows and in a failure (PrintTo). Without a PrintTo gtest
// prints a struct as its raw bytes, pointers and padding included, which
// differ from run to run.
//
// gtest finds PrintTo beside the parameter's type; a test file whose cases
// lie in its own (unnamed) namespace brings it there with
//   using zelktest::PrintTo;
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace zelktest {

template <typename T>
concept NamedCase = requires(const T& c) { std::string_view(c.name); };

// Prints a case as its name. gtest's own fallback for any type is
// unconstrained, so this one wins for every case with a name.
template <NamedCase T>
void PrintTo(const T& c, std::ostream* os) {
  *os << std::string_view(c.name);
}

// Names each case of a parameterised suite after its `name` field.
struct CaseName {
  template <typename T>
  std::string operator()(const testing::TestParamInfo<T>& info) const {
    return info.param.name;
  }
};

}  // namespace zelktest
