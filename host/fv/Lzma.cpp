/*
 * Converts between plain bytes and LZMA streams that begin with a 13-byte header, using liblzma's
 * raw coder, so the header is read and written here by hand. Expansion parses and checks the
 * header, bounds the sizes, then decodes in one call into a buffer of the announced size.
 * Compression checks the properties, writes the header and appends encoder output chunk by chunk.
 * Faults travel as Read values in the parsing and expanding functions, while their throwing
 * wrappers and the compressor use FormatError.
 */
#include "host/fv/Lzma.h"

#include <lzma.h>

#include <algorithm>
#include <memory>
#include <string>

namespace zelkfw {

namespace {

// Ties lzma_end to scope, so the coder's memory is released on early returns and exceptions too.
// LZMA_STREAM_INIT makes that call valid even when setting up the coder failed.
struct Stream {
  lzma_stream s = LZMA_STREAM_INIT;
  ~Stream() { lzma_end(&s); }
};

std::string lzmaError(lzma_ret ret) {
  switch (ret) {
    case LZMA_MEM_ERROR: return "out of memory";
    case LZMA_OPTIONS_ERROR: return "unsupported options";
    case LZMA_DATA_ERROR: return "corrupt data";
    case LZMA_BUF_ERROR: return "truncated data";
    default: return "error " + std::to_string(static_cast<int>(ret));
  }
}

}  // namespace

// The first broken rule is the one reported: lc 8 with lp 0 names lc, while lc 3 with lp 2 passes
// the single limits and fails on the sum of 5.
std::optional<std::string> lzmaPropertiesFault(const LzmaProperties& p) {
  const char* rule = p.lc > 4 ? "lc must be at most 4"
                     : p.lp > 4 ? "lp must be at most 4"
                     : p.pb > 4 ? "pb must be at most 4"
                     : p.lc + p.lp > 4 ? "lc + lp must be at most 4"
                                       : nullptr;
  if (!rule) return std::nullopt;
  return "LZMA properties lc " + std::to_string(p.lc) + ", lp " + std::to_string(p.lp) + ", pb " +
         std::to_string(p.pb) + " (byte " + hexText(p.propertiesByte()) + "): " + rule;
}

void checkLzmaProperties(const LzmaProperties& p) {
  if (std::optional<std::string> why = lzmaPropertiesFault(p)) throw FormatError(*why);
}

Read<LzmaHeader> parseLzmaHeader(View stream) {
  if (std::optional<std::string> why = stream.overrun(0, kLzmaHeaderSize, "LZMA header")) {
    return Read<LzmaHeader>::failed(*why);
  }
  uint8_t props = stream.u8(0, "LZMA header");
  // The byte packs (pb * 5 + lp) * 9 + lc, so 224 is the largest that can occur. For example 0x5D
  // is 93: lc = 93 % 9 = 3, lp = 10 % 5 = 0, pb = 93 / 45 = 2.
  if (props >= 9 * 5 * 5) return Read<LzmaHeader>::failed("LZMA header has invalid properties byte " + hexText(props));
  LzmaHeader h;
  h.properties.lc = props % 9;
  h.properties.lp = (props / 9) % 5;
  h.properties.pb = static_cast<uint8_t>(props / 45);
  h.properties.dictionarySize = stream.u32(1, "LZMA header");
  h.uncompressedSize = stream.u64(5, "LZMA header");
  // Unpacking can still give lc up to 8 or lc + lp above 4, so a byte below 225 may be refused
  // here.
  if (std::optional<std::string> why = lzmaPropertiesFault(h.properties)) return Read<LzmaHeader>::failed(*why);
  return h;
}

LzmaHeader readLzmaHeader(View stream) { return parseLzmaHeader(stream).take(); }

uint32_t lzmaDictionaryFor(uint64_t size) {
  uint64_t d = LZMA_DICT_SIZE_MIN;
  // At the top of the loop d is a power of two until a size fits. For 5000 bytes, 4096 is too
  // small and 6144 is taken; for 7000 bytes 6144 is too small as well, so d doubles to 8192.
  while (d < size) {
    uint64_t between = d + d / 2;  // 3 * 2^(n-1) between 2^n and 2^(n+1)
    d = between >= size ? between : d * 2;
  }
  return d > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(d);
}

Read<Bytes> expandLzma(View stream) {
  Read<LzmaHeader> header = parseLzmaHeader(stream);
  if (!header) return Read<Bytes>::failed(header.fault);
  const LzmaHeader& h = *header;
  // Tested before the limit below, which this value would also exceed, so that the message names
  // the real reason.
  if (h.uncompressedSize == UINT64_MAX) {
    return Read<Bytes>::failed("LZMA header gives no uncompressed size (the platform needs the exact size)");
  }
  if (h.uncompressedSize > kLzmaMaxExpanded) {
    return Read<Bytes>::failed("LZMA header claims " + hexText(h.uncompressedSize) + " bytes, more than the " +
                               hexText(kLzmaMaxExpanded) + " accepted");
  }
  // A dictionary larger than the whole output holds nothing more: the
  // decoder's memory is bounded by the expanded size, whatever the header
  // claims.
  lzma_options_lzma options{};
  uint64_t dictionary = std::min<uint64_t>(h.properties.dictionarySize, h.uncompressedSize);
  // liblzma's minimum is applied last: an output of 1000 bytes still gets a 4 KiB dictionary.
  options.dict_size = static_cast<uint32_t>(std::max<uint64_t>(dictionary, LZMA_DICT_SIZE_MIN));
  options.lc = h.properties.lc;
  options.lp = h.properties.lp;
  options.pb = h.properties.pb;
  // With the size known, the stream may still carry an end marker, and this flag lets the decoder
  // accept one.
  options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  lzma_set_ext_size(options, h.uncompressedSize);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  Stream st;
  lzma_ret ret = lzma_raw_decoder(&st.s, filters);
  if (ret != LZMA_OK) return Read<Bytes>::failed("LZMA decoder: " + lzmaError(ret));
  Bytes out(h.uncompressedSize);
  // The header check above guarantees at least 13 bytes, so the subtraction below cannot wrap.
  st.s.next_in = stream.data() + kLzmaHeaderSize;
  st.s.avail_in = stream.size() - kLzmaHeaderSize;
  st.s.next_out = out.data();
  st.s.avail_out = out.size();
  // All input and the full output buffer are handed over at once, so one call must reach the end
  // of the stream.
  ret = lzma_code(&st.s, LZMA_FINISH);
  if (ret != LZMA_STREAM_END) {
    return Read<Bytes>::failed("LZMA data: " + lzmaError(ret) + " after " + hexText(st.s.total_out) + " of " +
                               hexText(h.uncompressedSize) + " bytes");
  }
  if (st.s.total_out != h.uncompressedSize) {
    return Read<Bytes>::failed("LZMA data yields " + hexText(st.s.total_out) + " bytes, the header says " +
                               hexText(h.uncompressedSize));
  }
  return out;
}

Bytes lzmaDecompress(View stream) { return expandLzma(stream).take(); }

Bytes lzmaCompress(std::span<const uint8_t> data, const LzmaProperties& properties) {
  checkLzmaProperties(properties);
  lzma_options_lzma options{};
  // A true result means failure. The preset supplies the match-finder settings; dictionary, lc, lp
  // and pb are replaced below.
  if (lzma_lzma_preset(&options, 9)) throw FormatError("LZMA encoder: no preset 9");
  // For 100000 bytes and a requested 8 MiB, lzmaDictionaryFor gives 128 KiB, which is what the
  // header then records.
  const uint32_t dictionary =
      std::max<uint32_t>(std::min(properties.dictionarySize, lzmaDictionaryFor(data.size())), LZMA_DICT_SIZE_MIN);
  options.dict_size = dictionary;
  options.lc = properties.lc;
  options.lp = properties.lp;
  options.pb = properties.pb;
  options.ext_flags = 0;  // no end marker: the header carries the size
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  Stream st;
  lzma_ret ret = lzma_raw_encoder(&st.s, filters);
  if (ret != LZMA_OK) throw FormatError("LZMA encoder: " + lzmaError(ret));

  Bytes out(kLzmaHeaderSize, 0);
  out[0] = properties.propertiesByte();
  putLe(out, 1, dictionary, 4);
  putLe(out, 5, data.size(), 8);
  // The constant keeps the chunk non-zero for empty input, where the encoder still has to write
  // its ending.
  size_t chunk = data.size() / 2 + 4096;
  st.s.next_in = data.data();
  st.s.avail_in = data.size();
  for (;;) {
    size_t at = out.size();
    out.resize(at + chunk);
    st.s.next_out = out.data() + at;
    st.s.avail_out = chunk;
    ret = lzma_code(&st.s, LZMA_FINISH);
    // Cuts off the unused tail, so out ends at the last byte produced and the next pass appends
    // right there. LZMA_OK means another pass is needed.
    out.resize(out.size() - st.s.avail_out);
    if (ret == LZMA_STREAM_END) break;
    if (ret != LZMA_OK) throw FormatError("LZMA encoder: " + lzmaError(ret));
  }
  return out;
}

}  // namespace zelkfw
