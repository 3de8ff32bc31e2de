// The byte reader's bounds, little-endian reads and writes, hex text and the
// CRC-32, which every host program now shares.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "host/format/Builders.h"
#include "host/format/Bytes.h"
#include "host/format/Crc32.h"
#include "host/format/Hex.h"
#include "tests/support/CaseName.h"
#include "tests/support/Harness.h"

namespace {

using zelktest::PrintTo;  // cases print as their names
using zelkformat::ByteReader;
using zelkformat::Bytes;
using zelkformat::HexCase;

// The top value, so that adding even a small width wraps: kMax + 2 is 1 in 64 bits.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// One field, width bytes at offset in a buffer of size bytes, and the single answer that holds(),
// read() and sub() must all give for it.
struct BoundsCase {
  std::string name;
  size_t size;
  uint64_t offset;
  uint64_t width;
  bool holds;
};

class ReaderBounds : public testing::TestWithParam<BoundsCase> {};

// A check by addition would wrap for the huge offsets and widths and let
// them through; the reader must refuse them, and read() must agree.
TEST_P(ReaderBounds, HoldsExactlyTheFieldsInsideTheBuffer) {
  const BoundsCase& c = GetParam();
  Bytes bytes(c.size, 0x5A);
  ByteReader reader(bytes);
  EXPECT_EQ(reader.holds(c.offset, c.width), c.holds);
  // read() takes its width as unsigned, so the cast would cut kMax down to 0xFFFFFFFF and test
  // another width than the row names. Rows wider than a 64-bit value therefore go through holds()
  // and sub() only.
  if (c.width <= 8) {
    EXPECT_EQ(reader.read(c.offset, static_cast<unsigned>(c.width)).has_value(), c.holds);
  }
  EXPECT_EQ(reader.sub(c.offset, c.width).has_value(), c.holds);
}

// The limit is offset + width <= size without wrapping: 4 + 4 = 8 fits in 8 bytes, 5 + 4 = 9 does
// not. An empty field may start right at the end (8) but not beyond it (9). In the wrapping rows
// the sum would come to 1 and to 0, both small enough to pass a plain comparison.
INSTANTIATE_TEST_SUITE_P(Format, ReaderBounds,
                         testing::Values(BoundsCase{"LastDword", 8, 4, 4, true},
                                         BoundsCase{"DwordOneByteOver", 8, 5, 4, false},
                                         BoundsCase{"EmptyAtTheEnd", 8, 8, 0, true},
                                         BoundsCase{"EmptyPastTheEnd", 8, 9, 0, false},
                                         BoundsCase{"OffsetThatWrapsWithItsWidth", 8, kMax, 2, false},
                                         BoundsCase{"WidthThatWrapsWithItsOffset", 8, 1, kMax, false},
                                         BoundsCase{"NothingInAnEmptyBuffer", 0, 0, 1, false}),
                         zelktest::CaseName());

TEST(Format, ReaderReadsLittleEndianAndSlicesToTheEnd) {
  const Bytes bytes = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  ByteReader reader(bytes);
  EXPECT_EQ(reader.u8(7), 0x88);
  // An odd offset on purpose: bytes 1 and 2 are 0x22 and 0x33, and the later one is the high byte.
  EXPECT_EQ(reader.u16(1), 0x3322);
  EXPECT_EQ(reader.u24(0), 0x332211u);
  EXPECT_EQ(reader.u32(4), 0x88776655u);
  EXPECT_EQ(reader.u64(0), 0x8877665544332211ull);
  EXPECT_FALSE(reader.read(0, 9).has_value()) << "no read is wider than 64 bits";
  // Unlike sub(), slice() shortens a request that runs over: from offset 6 only two of the ten
  // bytes exist. A start at or past the end gives an empty slice, not a failure.
  EXPECT_EQ(reader.slice(6, 10).size(), 2u);
  EXPECT_TRUE(reader.slice(8, 1).empty());
  EXPECT_TRUE(reader.slice(kMax, 1).empty());
}

TEST(Format, PutLeWritesLittleEndianAndRefusesBytesPastTheEnd) {
  // The 0xEE filling shows a write that strays to either side of bytes 1 to 4.
  Bytes bytes(6, 0xEE);
  zelkformat::putLe(bytes, 1, 0x0A0B0C0D, 4);
  EXPECT_EQ(bytes, (Bytes{0xEE, 0x0D, 0x0C, 0x0B, 0x0A, 0xEE}));
  // Bytes 3 to 5 exist and only the fourth, at 6, does not. A writer that checked each byte as it
  // went would have zeroed three of them before throwing, which the last comparison would show.
  EXPECT_THROW(zelkformat::putLe(bytes, 3, 0, 4), std::out_of_range);
  EXPECT_THROW(zelkformat::putLe(bytes, kMax, 0, 1), std::out_of_range);
  EXPECT_EQ(bytes, (Bytes{0xEE, 0x0D, 0x0C, 0x0B, 0x0A, 0xEE})) << "a refused write changes nothing";
}

// The text is already formatted when the row is built, so the test body only compares two strings.
struct TextCase {
  std::string name;
  std::string text;
  std::string expected;
};

class HexText : public testing::TestWithParam<TextCase> {};

TEST_P(HexText, FormatsAsEachProgramPrintedIt) { EXPECT_EQ(GetParam().text, GetParam().expected); }

const Bytes kThree = {0x01, 0xAB, 0x03};

// The number given to hex() is a least digit count and never cuts a value, while the one given to
// hexBytes() is the most bytes shown. The dots appear only if bytes were left out: a limit of 3 on
// three bytes adds none.
INSTANTIATE_TEST_SUITE_P(
    Format, HexText,
    testing::Values(TextCase{"Plain", zelkformat::hex(0x1F), "0x1F"},
                    TextCase{"Padded", zelkformat::hex(0x1F, 4), "0x001F"},
                    TextCase{"WiderThanThePadding", zelkformat::hex(0x12345, 4), "0x12345"},
                    TextCase{"Lower", zelkformat::hex(0xAB, 0, HexCase::Lower), "0xab"},
                    TextCase{"All64Bits", zelkformat::hex(0x8000000000000003ull, 16), "0x8000000000000003"},
                    TextCase{"DigitsOnly", zelkformat::hexDigits(0xAB), "ab"},
                    TextCase{"Bytes", zelkformat::hexBytes(kThree), "01 AB 03"},
                    TextCase{"BytesCut", zelkformat::hexBytes(kThree, 2), "01 AB ..."},
                    TextCase{"BytesAllShown", zelkformat::hexBytes(kThree, 3), "01 AB 03"},
                    TextCase{"DumpCut", zelkformat::hexBytes(kThree, 2, "", HexCase::Lower), "01ab..."},
                    TextCase{"NoBytes", zelkformat::hexBytes({}), ""},
                    TextCase{"ServicePpiGuid", zelkformat::guidText(ZelkServicePpiGuid),
                             "7D725C4F-2A1D-4ADC-8F21-91E8AB9D9360"},
                    TextCase{"InfoHobGuidFromItsBytes",
                             zelkformat::guidText(std::span<const uint8_t, 16>(zelkformat::toBytes(ZelkInfoHobGuid))),
                             "30B174F3-7712-4CCA-BD13-D0B8A8801997"}),
    zelktest::CaseName());

// The one hex parser: the tool's options ("0x"/"0X" or bare digits, a
// value bound) and the linker map's fields (bare digits, a digit bound).
struct ParseCase {
  std::string name;
  // Empty means the text was refused, which keeps a refusal apart from a parsed 0.
  std::optional<uint64_t> parsed;
  std::optional<uint64_t> expected;
};

class HexParse : public testing::TestWithParam<ParseCase> {};

TEST_P(HexParse, ReadsWhatEachProgramAccepted) { EXPECT_EQ(GetParam().parsed, GetParam().expected); }

// The digit bound counts leading zeros, so "00001" fails a bound of 4 although its value is 1;
// without that bound twenty digits pass. The value bound is inclusive, and SIZE_MAX leaves the
// digit count free. parseHex() drops one prefix at most: "0x0x1" leaves "0x1", where x is no
// digit, and "0x" leaves nothing to parse.
INSTANTIATE_TEST_SUITE_P(
    Format, HexParse,
    testing::Values(
        ParseCase{"BothCases", zelkformat::parseHexDigits("aBcD"), 0xABCD},
        ParseCase{"All64Bits", zelkformat::parseHexDigits("FFFFFFFFFFFFFFFF"), kMax},
        ParseCase{"Past64Bits", zelkformat::parseHexDigits("10000000000000000"), std::nullopt},
        ParseCase{"LeadingZerosPastSixteenDigits", zelkformat::parseHexDigits("00000000000000000001"), 1},
        ParseCase{"Empty", zelkformat::parseHexDigits(""), std::nullopt},
        ParseCase{"NoHexDigit", zelkformat::parseHexDigits("12g4"), std::nullopt},
        ParseCase{"Sign", zelkformat::parseHexDigits("-1"), std::nullopt},
        ParseCase{"PrefixIsNoDigit", zelkformat::parseHexDigits("0x10"), std::nullopt},
        ParseCase{"AtTheDigitBound", zelkformat::parseHexDigits("0001", 4), 1},
        ParseCase{"PastTheDigitBound", zelkformat::parseHexDigits("00001", 4), std::nullopt},
        ParseCase{"AtTheValueBound", zelkformat::parseHexDigits("FFFFFFFF", SIZE_MAX, 0xFFFFFFFFu), 0xFFFFFFFFu},
        ParseCase{"PastTheValueBound", zelkformat::parseHexDigits("100000000", SIZE_MAX, 0xFFFFFFFFu), std::nullopt},
        ParseCase{"LowerPrefix", zelkformat::parseHex("0x1f"), 0x1F},
        ParseCase{"UpperPrefix", zelkformat::parseHex("0X1F"), 0x1F},
        ParseCase{"NoPrefix", zelkformat::parseHex("1f"), 0x1F},
        ParseCase{"PrefixAlone", zelkformat::parseHex("0x"), std::nullopt},
        ParseCase{"PrefixTwice", zelkformat::parseHex("0x0x1"), std::nullopt},
        ParseCase{"PrefixedPastTheValueBound", zelkformat::parseHex("0x100000000", 0xFFFFFFFFu), std::nullopt}),
    zelktest::CaseName());

TEST(Format, Crc32HasTheCheckValueOfItsPolynomial) {
  const std::string check = "123456789";
  // The length comes from size(), so the nine characters are summed without the terminating zero.
  EXPECT_EQ(zelkformat::crc32(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(check.data()), check.size())),
            0xCBF43926u);
  // With no input the initial value and the final inversion cancel out, leaving 0.
  EXPECT_EQ(zelkformat::crc32({}), 0u);
}

// The fuzz cases build HOBs whose HobLength is not their size and whose body
// is cut short; the builder must write exactly the bytes it was given room for.
TEST(Format, RawHobHoldsItsHeaderAndAsMuchOfItsBodyAsItsSize) {
  const Bytes body = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  zelkformat::HobList hobs;
  // The arguments are type, recorded HobLength, bytes to occupy and body. A size of 12 leaves 12 -
  // 8 = 4 body bytes, and a size of 2 is raised to the 8 of the header, while the lengths 0xFFF9
  // and 3 are written as given.
  hobs.raw(0x1234, 0xFFF9, 12, body).raw(0x0004, 3, 2).end();
  EXPECT_EQ(hobs.bytes(), (Bytes{0x34, 0x12, 0xF9, 0xFF, 0, 0, 0, 0, 1, 2, 3, 4,  // header, four body bytes
                                 0x04, 0x00, 0x03, 0x00, 0, 0, 0, 0,              // no HOB is shorter than its header
                                 0xFF, 0xFF, 0x08, 0x00, 0, 0, 0, 0}));           // the end of the list
  // Offsets follow the bytes really written, not HobLength: 0, then 12, then 12 + 8 = 20 for the
  // end HOB, and 28 in all. No padding is added after the 12-byte HOB.
  EXPECT_EQ(hobs.offsetOf(1), 12u);
  EXPECT_EQ(hobs.offsetOf(2), 20u);
  EXPECT_EQ(hobs.bytes().size(), 28u);
}

}  // namespace
