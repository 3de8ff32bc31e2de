// LZMA streams as the GUID-defined sections carry them.
#include <gtest/gtest.h>
#include <lzma.h>

#include "host/fv/Lzma.h"
#include "tests/fv/Synthetic.h"
#include "tests/support/Harness.h"

namespace {

using namespace fwtest;
using zelkfw::FormatError;

// Decodes with liblzma's strict raw decoder: exactly `size` bytes and no end marker.
Bytes strictDecode(const Bytes& stream, uint64_t size, const zelkfw::LzmaProperties& p) {
  // The raw decoder reads no .lzma header, so properties and size come from the arguments and the
  // input starts at byte 13, after 1 byte of properties, 4 of dictionary size and 8 of data size.
  // A stream shorter than 13 bytes would make avail_in wrap around.
  lzma_options_lzma o{};
  o.dict_size = p.dictionarySize;
  o.lc = p.lc;
  o.lp = p.lp;
  o.pb = p.pb;
  // Leaving LZMA_LZMA1EXT_ALLOW_EOPM out is what makes the decoder reject an end marker.
  o.ext_flags = 0;
  lzma_set_ext_size(o, size);
  lzma_filter f[2] = {{LZMA_FILTER_LZMA1EXT, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream st = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_raw_decoder(&st, f), LZMA_OK);
  // With 16 spare bytes a full buffer is not what stops the decoder, so total_out shows the length
  // it really produced.
  Bytes out(size + 16);
  st.next_in = stream.data() + 13;
  st.avail_in = stream.size() - 13;
  st.next_out = out.data();
  st.avail_out = out.size();
  lzma_ret ret = lzma_code(&st, LZMA_FINISH);
  EXPECT_EQ(ret, LZMA_STREAM_END);
  EXPECT_EQ(st.avail_in, 0u) << "bytes after the data";
  out.resize(st.total_out);
  lzma_end(&st);
  return out;
}

Bytes sample() {
  Bytes data = zelktest::moduleImage().file();
  for (int i = 0; i < 3; ++i) data.insert(data.end(), data.begin(), data.end());
  // The total length must stay above 0x8000 and at most 0xC000: the dictionary sizes the tests
  // expect depend on it.
  data.resize(data.size() + 5000, 0xFF);
  return data;
}

TEST(Lzma, CompressesWithExactSizeNoEndMarkerAndTheGivenProperties) {
  const Bytes data = sample();
  const zelkfw::LzmaProperties cases[] = {
      {3, 0, 2, 1u << 24},  // the platform image's own: 5D 00 00 00 01
      {3, 0, 2, 1u << 16},
      {0, 2, 0, 1u << 20},
  };
  for (const zelkfw::LzmaProperties& p : cases) {
    Bytes stream = zelkfw::lzmaCompress(data, p);
    ASSERT_GT(stream.size(), 13u);
    // For lc 3, lp 0, pb 2 this is (2 * 5 + 0) * 9 + 3 = 93 = 0x5D; for lc 0, lp 2, pb 0 it is 18.
    EXPECT_EQ(stream[0], (p.pb * 5 + p.lp) * 9 + p.lc);
    EXPECT_EQ(le(stream, 1, 4), std::min<uint32_t>(p.dictionarySize, 0xC000)) << "no more than the data needs";
    EXPECT_EQ(le(stream, 5, 4), data.size());
    EXPECT_EQ(le(stream, 9, 4), 0u);
    EXPECT_LT(stream.size(), data.size());
    EXPECT_EQ(strictDecode(stream, data.size(), p), data) << "dictionary " << p.dictionarySize;
    EXPECT_EQ(zelkfw::lzmaDecompress(zelkfw::View(stream)), data);
  }
}

TEST(Lzma, DictionaryFollowsTheDataNotTheHeader) {
  const Bytes data = sample();
  // A header asking for 4 GiB decodes with what the data needs.
  Bytes stream = zelkfw::lzmaCompress(data, {3, 0, 2, 1u << 16});
  put(stream, 1, 0xFFFFFFFF, 4);
  EXPECT_EQ(zelkfw::lzmaDecompress(zelkfw::View(stream)), data);
  // Re-encoding with the properties it came with: the dictionary is the
  // smallest 2^n or 3 * 2^(n-1) holding the data, never more than asked.
  struct Case {
    uint32_t asked;
    uint32_t expected;
  };
  ASSERT_GT(data.size(), 0x8000u);
  ASSERT_LE(data.size(), 0xC000u);
  // Data between 0x8000 and 0xC000 bytes needs 3 * 2^14 = 0xC000, which caps the two large
  // requests. 0x9000 is neither 2^n nor 3 * 2^(n-1), yet it is kept because it lies below that
  // need.
  const Case cases[] = {{0xFFFFFFFF, 0xC000}, {1u << 24, 0xC000}, {0x9000, 0x9000}, {1u << 12, 1u << 12}};
  for (const Case& c : cases) {
    Bytes again = zelkfw::lzmaCompress(data, {3, 0, 2, c.asked});
    EXPECT_EQ(le(again, 1, 4), c.expected) << "asked " << c.asked;
    // The decoder gets the dictionary size written in the header, not the one asked for, so the
    // stream must decode with only that much history.
    EXPECT_EQ(strictDecode(again, data.size(), {3, 0, 2, c.expected}), data) << "asked " << c.asked;
  }
}

TEST(Lzma, ExpandsStreamsWithAnEndMarkerToo) {
  const Bytes data = sample();
  Bytes section = lzmaSection(data);  // liblzma's .lzma encoder: end marker, size patched in
  // 0x18 skips the 4-byte section header, the 16-byte GUID and the two 16-bit fields, leaving the
  // bare .lzma stream.
  Bytes stream(section.begin() + 0x18, section.end());
  EXPECT_EQ(zelkfw::lzmaDecompress(zelkfw::View(stream)), data);
}

TEST(Lzma, RefusesStreamsThatDoNotYieldTheirExactSize) {
  const Bytes data = sample();
  const Bytes good = zelkfw::lzmaCompress(data, {});
  struct Case {
    const char* what;
    Bytes stream;
    const char* message;
  };
  Bytes unknown = good;
  // All ones in the 8-byte size field is how .lzma says that the size is unknown.
  put(unknown, 5, 0xFFFFFFFF, 4);
  put(unknown, 9, 0xFFFFFFFF, 4);
  Bytes longer = good;
  put(longer, 5, data.size() + 1, 4);
  Bytes huge = good;
  // Low half 0 and high half 1 make a size of 2^32 bytes.
  put(huge, 5, 0, 4);
  put(huge, 9, 1, 4);
  Bytes truncated(good.begin(), good.begin() + good.size() / 2);
  Bytes badProps = good;
  // The largest valid byte is (4 * 5 + 4) * 9 + 8 = 224, so 225 is the first invalid one.
  badProps[0] = 225;
  Bytes lcLp = good;
  lcLp[0] = (0 * 5 + 2) * 9 + 3;  // lc 3 + lp 2
  Bytes lc8 = good;
  // The sum lc + lp is 8 here and breaks that limit too, but the expected message names lc alone.
  lc8[0] = (2 * 5 + 0) * 9 + 8;
  Bytes corrupt = good;
  // Starting at 40 leaves the 13-byte header intact, so the failure has to come from the
  // compressed data.
  for (size_t i = 40; i < 80; ++i) corrupt[i] ^= 0x5A;
  const Case cases[] = {
      {"size unknown", unknown, "no uncompressed size"},
      {"size one more", longer, "LZMA data"},
      {"size past the limit", huge, "more than"},
      {"half the data", truncated, "LZMA data"},
      {"properties byte", badProps, "invalid properties"},
      {"lc + lp above 4", lcLp, "LZMA properties lc 3, lp 2, pb 0 (byte 0x15): lc + lp must be at most 4"},
      {"lc above 4", lc8, "LZMA properties lc 8, lp 0, pb 2 (byte 0x62): lc must be at most 4"},
      {"data damaged", corrupt, "LZMA data"},
      {"header only", Bytes(good.begin(), good.begin() + 12), "runs past the end"},
  };
  for (const Case& c : cases) {
    try {
      Bytes out = zelkfw::lzmaDecompress(zelkfw::View(c.stream));
      // A non-fatal failure lets the remaining cases run.
      ADD_FAILURE() << c.what << ": accepted, " << out.size() << " bytes";
    } catch (const FormatError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

}  // namespace
