// zelk code: each fatal code, and the values of its scrolling display.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tool/ToolRunner.h"

namespace zelktooltest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct CodeCase {
  std::string code;
  std::string name;
  std::string unit;  // "0x2032 output-block access"
  std::string line;  // "0x0161 (353)"
  std::vector<std::string> scroll;  // one pass of port 0x80 after the code
};

// The upper half of a code is the unit and the lower half the line, 0x0161 being 353. The scroll
// values are four-byte windows on the ring 00 00 DE AD 20 32 01 61, whose last four bytes are the
// code: the first window starts at the code's last byte, 61 00 00 DE, and each next one starts a
// byte later, until the sixth is the code itself. A new code needs its pass worked out in the same
// way.
const std::vector<CodeCase>& codes() {
  static const std::vector<CodeCase> kCodes = {
      {"0x20320161", "FATAL_VERSION_UNSUPPORTED", "0x2032 output-block access", "0x0161 (353)",
       {"0x610000DE", "0x0000DEAD", "0x00DEAD20", "0xDEAD2032", "0xAD203201", "0x20320161"}},
      {"0x20320177", "FATAL_ZERO_SIZE_ENTRY", "0x2032 output-block access", "0x0177 (375)",
       {"0x770000DE", "0x0000DEAD", "0x00DEAD20", "0xDEAD2032", "0xAD203201", "0x20320177"}},
      {"0x20320241", "FATAL_DUPLICATE_INSTANCE", "0x2032 output-block access", "0x0241 (577)",
       {"0x410000DE", "0x0000DEAD", "0x00DEAD20", "0xDEAD2032", "0xAD203202", "0x20320241"}},
      {"0x20710094", "FATAL_INSTALL_FAILED", "0x2071 module entry", "0x0094 (148)",
       {"0x940000DE", "0x0000DEAD", "0x00DEAD20", "0xDEAD2071", "0xAD207100", "0x20710094"}},
  };
  return kCodes;
}

TEST(Code, ExplainsEachCode) {
  for (const CodeCase& c : codes()) {
    SCOPED_TRACE(c.code);
    // As written by a user reading the display: with and without 0x, any case.
    for (const std::string& text : {c.code, c.code.substr(2)}) {
      RunResult r = runZelk({"code", text});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_THAT(r.out, HasSubstr(c.code + " is the fatal code " + c.name));
      EXPECT_THAT(r.out, HasSubstr("  unit     " + c.unit));
      EXPECT_THAT(r.out, HasSubstr("  line     " + c.line));
      std::string pass;
      for (const std::string& v : c.scroll) {
        // Each value brings its leading space, so the string joins directly to the colon in the
        // expected line, and the values are required in order with nothing between them.
        pass += " " + v;
      }
      EXPECT_THAT(r.out, HasSubstr("port 0xE0 <- 0xDEAD, port 0x80 <- " + c.code + ", then one value every 2.5 s:" + pass));
    }
  }
}

// Every scroll value names the code among those it is consistent with, and
// no code that would show something else there.
TEST(Code, EveryScrollValueLeadsBackToItsCode) {
  for (const CodeCase& c : codes()) {
    // Stops before the sixth value, which is the code itself and is explained as a fatal code, not
    // as a scroll step.
    for (size_t step = 0; step < 5; ++step) {
      SCOPED_TRACE(c.code + " step " + std::to_string(step + 1));
      RunResult r = runZelk({"code", c.scroll[step]});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_THAT(r.out, HasSubstr(c.scroll[step] + " is scroll step " + std::to_string(step + 1)));
      EXPECT_THAT(r.out, HasSubstr(c.code + " " + c.name));
      for (const CodeCase& other : codes()) {
        // Codes that show the same value at this step are valid answers and are passed over: at
        // step 2 all four show 0x0000DEAD and nothing is excluded, while at step 1 the values
        // differ and the three other names must be absent.
        if (other.scroll[step] != c.scroll[step]) {
          EXPECT_THAT(r.out, Not(HasSubstr(other.name))) << r.out;
        }
      }
    }
  }
}

TEST(Code, AmbiguousValuesSaySo) {
  struct Ambiguous {
    std::string value;
    std::vector<std::string> consistent;
  };
  // The further the window has moved into the code, the fewer codes fit: DEAD2032 holds only the
  // unit and leaves three, AD203201 adds the high byte of the line and drops 0x20320241, which
  // shows 02 there.
  const std::vector<Ambiguous> cases = {
      {"0000DEAD", {"FATAL_VERSION_UNSUPPORTED", "FATAL_ZERO_SIZE_ENTRY", "FATAL_DUPLICATE_INSTANCE", "FATAL_INSTALL_FAILED"}},
      {"00DEAD20", {"FATAL_VERSION_UNSUPPORTED", "FATAL_ZERO_SIZE_ENTRY", "FATAL_DUPLICATE_INSTANCE", "FATAL_INSTALL_FAILED"}},
      {"DEAD2032", {"FATAL_VERSION_UNSUPPORTED", "FATAL_ZERO_SIZE_ENTRY", "FATAL_DUPLICATE_INSTANCE"}},
      {"AD203201", {"FATAL_VERSION_UNSUPPORTED", "FATAL_ZERO_SIZE_ENTRY"}},
  };
  for (const Ambiguous& c : cases) {
    SCOPED_TRACE(c.value);
    RunResult r = runZelk({"code", c.value});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr("ambiguous, " + std::to_string(c.consistent.size()) + " codes show it there"));
    for (const std::string& name : c.consistent) {
      EXPECT_THAT(r.out, HasSubstr(name));
    }
  }
  RunResult unique = runZelk({"code", "DEAD2071"});
  EXPECT_THAT(unique.out, HasSubstr("0xDEAD2071 is scroll step 4 of 0x20710094 FATAL_INSTALL_FAILED"));
  EXPECT_THAT(unique.out, Not(HasSubstr("ambiguous")));
}

// Goes from the nearest miss to the farthest, each with exit status 1: a known unit with a line
// that raises nothing, then DEAD followed by a half that starts no code, then a value of neither
// shape.
TEST(Code, ValuesThatExplainNothing) {
  RunResult site = runZelk({"code", "20320123"});
  EXPECT_EQ(site.status, 1);
  EXPECT_THAT(site.out, HasSubstr("file code 0x2032 is output-block access (FILE_CODE_ZELKLIB), but line 0x0123 raises "
                                  "no fatal code in this module"));
  RunResult shape = runZelk({"code", "DEAD1234"});
  EXPECT_EQ(shape.status, 1);
  EXPECT_THAT(shape.out, HasSubstr("has the shape of scroll step 4"));
  RunResult none = runZelk({"code", "12345678"});
  EXPECT_EQ(none.status, 1);
  EXPECT_THAT(none.out, HasSubstr("0x12345678 is neither a fatal code of this module nor a value its display shows"));
}

}  // namespace
}  // namespace zelktooltest
