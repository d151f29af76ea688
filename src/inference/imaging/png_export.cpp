#include "inference/imaging/png_export.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include <zlib.h>
#ifdef MORLA_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include "inference/imaging/codec.h"
#include "inference/imaging/decode.h"
#include "inference/core/memory_hint.h"
#include "inference/core/parallel.h"

namespace morla {
namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint64_t kMaxChunkLength = 2'147'483'647;  // the largest chunk length PNG allows
constexpr uint32_t kMaxPngSide = 2'147'483'647;
constexpr int kDeflateLevel = 6;
constexpr size_t kWindow = 32768;
// Row bands smaller than this are not worth a thread of their own.
constexpr size_t kMinBandBytes = 1u << 20;
// Bands per thread: enough to even out bands that deflate at different speeds, few enough that
// the compression lost where a band starts without the previous band's window stays negligible.
constexpr size_t kBandsPerWorker = 2;

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void put_chunk(std::vector<uint8_t>& out, const char type[4], const uint8_t* data, size_t size) {
  put_u32(out, static_cast<uint32_t>(size));
  const size_t at = out.size();
  out.insert(out.end(), type, type + 4);
  if (size) out.insert(out.end(), data, data + size);
  uLong crc = crc32(0L, Z_NULL, 0);
  // crc32 takes at most 4 GiB - 1 per call; chunks stay below 2 GiB.
  crc = crc32(crc, out.data() + at, static_cast<uInt>(size + 4));
  put_u32(out, static_cast<uint32_t>(crc));
}

inline uint32_t abs_signed(uint8_t v) {
  const auto s = static_cast<int8_t>(v);
  return static_cast<uint32_t>(s < 0 ? -s : s);
}

// Branch-free Paeth predictor (the compiler turns the selects into vector blends).
inline uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
  const int pa = std::abs(int{b} - int{c});
  const int pb = std::abs(int{a} - int{c});
  const int pc = std::abs(int{a} + int{b} - 2 * int{c});
  const int bc = pb <= pc ? b : c;
  return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : bc);
}

constexpr size_t kBpp = 4;

// The filtered byte of each filter type at index i >= kBpp.
inline uint8_t up_at(const uint8_t* row, const uint8_t* prev, size_t i) {
  return static_cast<uint8_t>(row[i] - prev[i]);
}
inline uint8_t sub_at(const uint8_t* row, const uint8_t*, size_t i) {
  return static_cast<uint8_t>(row[i] - row[i - kBpp]);
}
inline uint8_t avg_at(const uint8_t* row, const uint8_t* prev, size_t i) {
  return static_cast<uint8_t>(row[i] - ((unsigned{row[i - kBpp]} + unsigned{prev[i]}) >> 1));
}
inline uint8_t paeth_at(const uint8_t* row, const uint8_t* prev, size_t i) {
  return static_cast<uint8_t>(row[i] - paeth(row[i - kBpp], prev[i], prev[i - kBpp]));
}
// For the first pixel there is no left neighbour: Sub keeps the byte, Average halves the byte
// above, Paeth(0, b, 0) is b, as Up.
inline uint8_t first_of(uint8_t type, const uint8_t* row, const uint8_t* prev, size_t i) {
  switch (type) {
    case 1: return row[i];
    case 3: return static_cast<uint8_t>(row[i] - (prev[i] >> 1));
    default: return static_cast<uint8_t>(row[i] - prev[i]);
  }
}

// Sum of the absolute signed filtered bytes of one filter over indices [kBpp, n), in pieces
// small enough for 32-bit lanes (at most 128 per byte) so that the loop vectorises.
template <uint8_t (*At)(const uint8_t*, const uint8_t*, size_t)>
uint64_t filtered_sum(const uint8_t* row, const uint8_t* prev, size_t n) {
  constexpr size_t kPiece = size_t{1} << 24;
  uint64_t total = 0;
  for (size_t b = kBpp; b < n; b += kPiece) {
    const size_t e = std::min(n, b + kPiece);
    uint32_t sum = 0;
    for (size_t i = b; i < e; ++i) sum += abs_signed(At(row, prev, i));
    total += sum;
  }
  return total;
}

template <uint8_t (*At)(const uint8_t*, const uint8_t*, size_t)>
void write_filtered(const uint8_t* row, const uint8_t* prev, size_t n, uint8_t* out) {
  for (size_t i = kBpp; i < n; ++i) out[i] = At(row, prev, i);
}

// Filters one scanline into out[0] (type) and out[1..]: Up, Sub, Average and Paeth in this
// order, the least sum of absolute signed bytes kept, the later filter on equal sums, and a zero
// sum ending the search. `prev` is the raw row above (all zero for the first row). The sums are
// formed first and only the chosen filter is written.
void filter_row(const uint8_t* row, const uint8_t* prev, size_t n, uint8_t* out) {
  uint64_t best_sum = UINT64_MAX;
  uint8_t best_type = 2;
  for (const uint8_t type : {uint8_t{2}, uint8_t{1}, uint8_t{3}, uint8_t{4}}) {
    uint64_t sum = 0;
    for (size_t i = 0; i < kBpp && i < n; ++i) sum += abs_signed(first_of(type, row, prev, i));
    switch (type) {
      case 2: sum += filtered_sum<up_at>(row, prev, n); break;
      case 1: sum += filtered_sum<sub_at>(row, prev, n); break;
      case 3: sum += filtered_sum<avg_at>(row, prev, n); break;
      default: sum += filtered_sum<paeth_at>(row, prev, n); break;
    }
    if (sum <= best_sum) {
      best_sum = sum;
      best_type = type;
      if (sum == 0) break;
    }
  }
  out[0] = best_type;
  uint8_t* f = out + 1;
  for (size_t i = 0; i < kBpp && i < n; ++i) f[i] = first_of(best_type, row, prev, i);
  switch (best_type) {
    case 2: write_filtered<up_at>(row, prev, n, f); break;
    case 1: write_filtered<sub_at>(row, prev, n, f); break;
    case 3: write_filtered<avg_at>(row, prev, n, f); break;
    default: write_filtered<paeth_at>(row, prev, n, f); break;
  }
}

// An output buffer whose bytes are not initialised: only the pages deflate writes to are
// ever touched.
struct RawBuffer {
  ScratchBuffer bytes;
  size_t size = 0;
  uint8_t* data() const { return bytes.data(); }
  size_t capacity() const { return bytes.size(); }
};

struct Band {
  RawBuffer out;
  uLong adler = 0;
  uint32_t crc = 0;  // CRC-32 of the band's deflate bytes, for the IDAT chunk
  size_t raw_bytes = 0;
  std::string error;
};

// Filters rows [r0, r1) of `image` and deflates them as raw deflate blocks, in small batches that
// stay in cache. A band after the first is primed with the 32 KiB of filtered data before it as
// dictionary, so back-references may cross into the previous band exactly as in one continuous
// stream; every band but the last ends on a byte boundary (sync flush), the last one finishes
// the stream. The Adler-32 of the band's filtered bytes is kept for combining.
[[maybe_unused]] void deflate_rows_zlib(const RgbaPixels& image, uint32_t r0, uint32_t r1, bool last, Band& band) {
  const size_t stride = size_t{image.width} * 4, line = stride + 1;
  const uint8_t* pixels = image.data.data();
  std::vector<uint8_t> zero(stride, 0);
  auto filter = [&](uint32_t y, uint8_t* out) {
    const uint8_t* row = pixels + size_t{y} * stride;
    filter_row(row, y ? row - stride : zero.data(), stride, out);
  };

  z_stream z{};
  if (deflateInit2(&z, kDeflateLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    band.error = z.msg ? z.msg : "deflate setup failed";
    return;
  }
  struct Ender {
    z_stream* z;
    ~Ender() { deflateEnd(z); }
  } ender{&z};

  if (r0 > 0) {
    const uint32_t k = static_cast<uint32_t>(std::min<size_t>(r0, (kWindow + line - 1) / line));
    std::vector<uint8_t> dict(size_t{k} * line);
    for (uint32_t i = 0; i < k; ++i) filter(r0 - k + i, dict.data() + size_t{i} * line);
    const size_t n = std::min(dict.size(), kWindow);
    if (deflateSetDictionary(&z, dict.data() + dict.size() - n, static_cast<uInt>(n)) != Z_OK) {
      band.error = z.msg ? z.msg : "deflate dictionary refused";
      return;
    }
  }

  band.raw_bytes = size_t{r1 - r0} * line;
  if (!band.out.bytes.allocate(deflateBound(&z, static_cast<uLong>(band.raw_bytes)) + 64)) {
    band.error = "out of memory";
    return;
  }
  band.adler = adler32(0L, Z_NULL, 0);
  const uint32_t batch = static_cast<uint32_t>(std::max<size_t>(1, (size_t{1} << 18) / line));
  std::vector<uint8_t> buf(size_t{std::min(batch, r1 - r0)} * line);
  for (uint32_t y = r0; y < r1;) {
    const uint32_t end = std::min(r1, y + batch);
    for (uint32_t r = y; r < end; ++r) filter(r, buf.data() + size_t{r - y} * line);
    const size_t n = size_t{end - y} * line;
    band.adler = adler32(band.adler, buf.data(), static_cast<uInt>(n));
    z.next_in = buf.data();
    z.avail_in = static_cast<uInt>(n);
    const int flush = end < r1 ? Z_NO_FLUSH : last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      if (band.out.size == band.out.capacity()) {  // deflateBound makes this rare
        ScratchBuffer bigger;
        if (!bigger.allocate(band.out.capacity() * 2)) {
          band.error = "out of memory";
          return;
        }
        std::memcpy(bigger.data(), band.out.data(), band.out.size);
        band.out.bytes = std::move(bigger);
      }
      z.next_out = band.out.data() + band.out.size;
      z.avail_out = static_cast<uInt>(std::min<size_t>(band.out.capacity() - band.out.size, 1u << 30));
      const uInt room = z.avail_out;
      const int rc = deflate(&z, flush);
      band.out.size += room - z.avail_out;
      if (rc == Z_STREAM_ERROR) {
        band.error = z.msg ? z.msg : "deflate failed";
        return;
      }
      // Done when the flush is complete: Z_FINISH ends the stream; the other flushes are
      // complete once all input is taken and output space was left over.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) break;
      if (rc == Z_BUF_ERROR && z.avail_out != 0) {
        band.error = "deflate made no progress";
        return;
      }
    }
    y = end;
  }
}

#ifdef MORLA_HAVE_LIBDEFLATE
// Turns a complete raw deflate stream into one that continues: the final block's BFINAL bit is
// cleared and an empty stored block brings the end to a byte boundary (what a sync flush
// writes). zlib's inflate, stopping at every block boundary, finds the bit positions.
bool continue_stream(RawBuffer& out, std::string& error) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) {
    error = "inflate setup failed";
    return false;
  }
  std::vector<uint8_t> sink(1 << 16);
  z.next_in = out.data();
  z.avail_in = static_cast<uInt>(out.size);
  uint64_t last_boundary = 0, end_bit = 0;
  for (;;) {
    z.next_out = sink.data();
    z.avail_out = static_cast<uInt>(sink.size());
    const int rc = inflate(&z, Z_BLOCK);
    // The low six bits count the input bits inflate holds but has not used.
    const uint64_t bit = uint64_t{z.total_in} * 8 - (static_cast<unsigned>(z.data_type) & 63);
    if (rc == Z_STREAM_END) {
      if (!end_bit) end_bit = bit;
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      inflateEnd(&z);
      error = "deflate stream check failed";
      return false;
    }
    if (rc == Z_BUF_ERROR && z.avail_in == 0) {
      inflateEnd(&z);
      error = "deflate stream ended early";
      return false;
    }
    // 128: stopped between blocks; 64: the block just read was the final one, so this is the
    // stream's end rather than the start of another block.
    if ((z.data_type & 128) && !(z.data_type & 64)) last_boundary = bit;
    if ((z.data_type & 128) && (z.data_type & 64)) end_bit = bit;
  }
  inflateEnd(&z);
  uint8_t* data = out.data();
  data[last_boundary / 8] &= static_cast<uint8_t>(~(1u << (last_boundary % 8)));
  // Three zero header bits (not final, stored), padding to the byte, then LEN 0 and NLEN ~0.
  const size_t aligned = static_cast<size_t>((end_bit + 3 + 7) / 8);
  for (size_t i = out.size; i < aligned; ++i) data[i] = 0;
  if (end_bit % 8) data[end_bit / 8] &= static_cast<uint8_t>((1u << (end_bit % 8)) - 1);
  out.size = aligned;
  for (uint8_t b : {0x00, 0x00, 0xFF, 0xFF}) data[out.size++] = b;
  return true;
}

// What one encoding thread keeps from band to band: the filtered rows of its current band and,
// with libdeflate, its compressor, so that neither is set up and faulted in again per band.
struct BandWorker {
  ScratchBuffer filtered;
  std::vector<uint8_t> zero;  // the row above the first one
  libdeflate_compressor* compressor = nullptr;
  BandWorker() = default;
  BandWorker(const BandWorker&) = delete;
  BandWorker& operator=(const BandWorker&) = delete;
  ~BandWorker() { libdeflate_free_compressor(compressor); }
};

// libdeflate at level 6 for one band of rows, several times faster than zlib's level 6. Bands
// are compressed without a shared dictionary (libdeflate has none); at a megabyte or more per
// band that costs a fraction of a percent of size.
void deflate_rows(const RgbaPixels& image, uint32_t r0, uint32_t r1, bool last, Band& band,
                  BandWorker& worker) {
  const size_t stride = size_t{image.width} * 4, line = stride + 1;
  band.raw_bytes = size_t{r1 - r0} * line;
  if (worker.filtered.size() < band.raw_bytes && !worker.filtered.allocate(band.raw_bytes)) {
    band.error = "out of memory";
    return;
  }
  if (worker.zero.size() != stride) worker.zero.assign(stride, 0);
  uint8_t* filtered = worker.filtered.data();
  const uint8_t* pixels = image.data.data();
  for (uint32_t y = r0; y < r1; ++y) {
    const uint8_t* row = pixels + size_t{y} * stride;
    filter_row(row, y ? row - stride : worker.zero.data(), stride, filtered + size_t{y - r0} * line);
  }
  band.adler = libdeflate_adler32(1, filtered, band.raw_bytes);
  if (!worker.compressor) worker.compressor = libdeflate_alloc_compressor(kDeflateLevel);
  if (!worker.compressor) {
    band.error = "out of memory";
    return;
  }
  const size_t bound = libdeflate_deflate_compress_bound(worker.compressor, band.raw_bytes);
  if (!band.out.bytes.allocate(bound + 16)) {
    band.error = "out of memory";
    return;
  }
  band.out.size =
      libdeflate_deflate_compress(worker.compressor, filtered, band.raw_bytes, band.out.data(), bound);
  if (band.out.size == 0) {
    band.error = "deflate output did not fit";
    return;
  }
  if (!last) continue_stream(band.out, band.error);
}

uint32_t crc32_of(uint32_t crc, const uint8_t* data, size_t size) {
  return static_cast<uint32_t>(libdeflate_crc32(crc, data, size));
}
#else
struct BandWorker {};

void deflate_rows(const RgbaPixels& image, uint32_t r0, uint32_t r1, bool last, Band& band,
                  BandWorker&) {
  deflate_rows_zlib(image, r0, r1, last, band);
}

uint32_t crc32_of(uint32_t crc, const uint8_t* data, size_t size) {
  return static_cast<uint32_t>(crc32_z(crc, data, size));
}
#endif

uint32_t round_half_away(float v) {
  return static_cast<uint32_t>(std::round(v));  // std::round rounds halves away from zero
}

}  // namespace

Result<std::vector<uint8_t>> encode_png_300_dpi(const RgbaPixels& image) {
  const uint32_t w = image.width, h = image.height;
  if (w == 0 || h == 0 || w > kMaxPngSide || h > kMaxPngSide)
    return fail("Cannot create PNG: invalid image size " + std::to_string(w) + " x " +
                std::to_string(h));
  const size_t stride = size_t{w} * 4;
  if (image.data.size() != stride * h)
    return fail("Cannot encode PNG: the pixel data holds " + std::to_string(image.data.size()) +
                " bytes, expected " + std::to_string(stride * h));

  std::vector<uint8_t> out(kSignature, kSignature + 8);
  uint8_t ihdr[13];
  for (int i = 0; i < 4; ++i) {
    ihdr[i] = static_cast<uint8_t>(w >> (24 - 8 * i));
    ihdr[4 + i] = static_cast<uint8_t>(h >> (24 - 8 * i));
  }
  ihdr[8] = 8;   // bit depth
  ihdr[9] = 6;   // RGBA
  ihdr[10] = 0;  // deflate
  ihdr[11] = 0;  // adaptive filtering
  ihdr[12] = 0;  // no interlace
  put_chunk(out, "IHDR", ihdr, sizeof ihdr);
  uint8_t phys[9];
  for (int i = 0; i < 4; ++i) phys[i] = phys[4 + i] = static_cast<uint8_t>(kPngPixelsPerMetre >> (24 - 8 * i));
  phys[8] = 1;  // metre
  put_chunk(out, "pHYs", phys, sizeof phys);

  // One zlib stream: header, the bands' deflate blocks in order, Adler-32 of all filtered
  // bytes. Rows are filtered inside the thread that deflates them. There are a few more bands
  // than threads, and each thread takes the next band left, so that a thread that drew cheap
  // rows (flat or transparent ones) does not sit idle while another still works.
  const size_t line = stride + 1;
  const size_t total = line * h;
  const size_t workers = worker_count();
  size_t bands = std::min<size_t>(
      {workers * kBandsPerWorker, h, std::max<size_t>(1, total / kMinBandBytes)});
  const uint32_t rows_per_band = static_cast<uint32_t>((h + bands - 1) / bands);
  bands = (h + rows_per_band - 1) / rows_per_band;
  std::vector<Band> parts(bands);
  std::atomic<size_t> next_band{0};
  parallel_bands(std::min(workers, bands), kMinBandBytes * kBandsPerWorker, [&](size_t b, size_t e) {
    for (size_t t = b; t < e; ++t) {
      BandWorker worker;
      for (size_t i; (i = next_band.fetch_add(1)) < bands;) {
        const uint32_t r0 = static_cast<uint32_t>(i * rows_per_band);
        const uint32_t r1 = std::min(h, r0 + rows_per_band);
        Band& band = parts[i];
        deflate_rows(image, r0, r1, i + 1 == bands, band, worker);
        if (band.error.empty()) band.crc = crc32_of(0, band.out.data(), band.out.size);
      }
    }
  });
  uLong adler = 0;
  size_t zsize = 2 + 4;
  for (size_t i = 0; i < bands; ++i) {
    if (!parts[i].error.empty()) return fail("Cannot encode PNG: " + parts[i].error);
    adler = i ? adler32_combine(adler, parts[i].adler, static_cast<z_off_t>(parts[i].raw_bytes))
              : parts[i].adler;
    zsize += parts[i].out.size;
  }
  uint8_t trailer[4] = {static_cast<uint8_t>(adler >> 24), static_cast<uint8_t>(adler >> 16),
                        static_cast<uint8_t>(adler >> 8), static_cast<uint8_t>(adler)};
  const uint8_t zheader[2] = {0x78, 0x9C};  // deflate, 32 KiB window, default level

  if (zsize <= kMaxChunkLength) {
    // The usual case, one IDAT chunk: the bands are copied in place on several threads and the
    // chunk's CRC is joined from theirs.
    const size_t header = out.size();
    resize_fresh(out, header + 8 + zsize + 4 + 12);  // room for IEND too
    out.resize(header + 8 + zsize + 4);
    uint8_t* at = out.data() + header;
    for (int i = 0; i < 4; ++i) *at++ = static_cast<uint8_t>(zsize >> (24 - 8 * i));
    std::memcpy(at, "IDAT", 4);
    std::memcpy(at + 4, zheader, 2);
    uint32_t crc = crc32_of(0, at, 6);
    at += 6;
    std::vector<size_t> offset(bands);
    for (size_t i = 0, o = 0; i < bands; ++i) {
      offset[i] = o;
      o += parts[i].out.size;
      crc = static_cast<uint32_t>(
          crc32_combine(crc, parts[i].crc, static_cast<z_off_t>(parts[i].out.size)));
    }
    parallel_bands(bands, std::max<size_t>(1, zsize / bands), [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i)
        if (parts[i].out.size) std::memcpy(at + offset[i], parts[i].out.data(), parts[i].out.size);
    });
    at += zsize - 6;
    std::memcpy(at, trailer, 4);
    crc = crc32_of(crc, at, 4);
    at += 4;
    for (int i = 0; i < 4; ++i) *at++ = static_cast<uint8_t>(crc >> (24 - 8 * i));
    put_chunk(out, "IEND", nullptr, 0);
    return out;
  }

  // Lay the stream into IDAT chunks of at most 2^31 - 1 bytes, copying each byte once.
  const size_t chunks = std::max<size_t>(1, (zsize + kMaxChunkLength - 1) / kMaxChunkLength);
  const size_t header = out.size();
  resize_fresh(out, header + zsize + 12 * chunks + 12);
  uint8_t* at = out.data() + header;
  size_t part = 0, part_at = 0, written = 0;
  // Copies the next n bytes of the zlib stream to p.
  auto take = [&](uint8_t* p, size_t n) {
    while (n) {
      const uint8_t* from;
      size_t avail;
      if (written < 2) {
        from = zheader + written;
        avail = 2 - written;
      } else if (part < bands) {
        from = parts[part].out.data() + part_at;
        avail = parts[part].out.size - part_at;
        if (avail == 0) {
          ++part;
          part_at = 0;
          continue;
        }
      } else {
        const size_t t = written - (zsize - 4);
        from = trailer + t;
        avail = 4 - t;
      }
      const size_t k = std::min(avail, n);
      std::memcpy(p, from, k);
      p += k;
      n -= k;
      written += k;
      if (written > 2 && part < bands) part_at += k;
    }
  };
  for (size_t c = 0; c < chunks; ++c) {
    const size_t len = std::min<size_t>(kMaxChunkLength, zsize - c * kMaxChunkLength);
    uint8_t* start = at;
    for (int i = 0; i < 4; ++i) *at++ = static_cast<uint8_t>(len >> (24 - 8 * i));
    std::memcpy(at, "IDAT", 4);
    at += 4;
    take(at, len);
    at += len;
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), start + 4, static_cast<uInt>(len + 4));
    for (int i = 0; i < 4; ++i) *at++ = static_cast<uint8_t>(crc >> (24 - 8 * i));
  }
  out.resize(static_cast<size_t>(at - out.data()));
  put_chunk(out, "IEND", nullptr, 0);
  return out;
}

uint32_t trim_margin(uint32_t longer) {
  const uint32_t m = round_half_away(static_cast<float>(longer) * 0.035f);
  return std::clamp<uint32_t>(m, 2, 64);
}

RgbaPixels trim_to_content(RgbaPixels image) {
  const uint32_t w = image.width, h = image.height;
  uint32_t min_x = UINT32_MAX, min_y = UINT32_MAX, max_x = 0, max_y = 0;
  bool any = false;
  // Per row, the first content pixel from the left and the last from the right: rows with
  // content are read only up to it from each side.
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* alpha = image.data.data() + size_t{y} * w * 4 + 3;
    uint32_t first = 0;
    while (first < w && alpha[size_t{first} * 4] <= 2) ++first;
    if (first == w) continue;
    uint32_t last = w - 1;
    while (alpha[size_t{last} * 4] <= 2) --last;
    if (!any) min_y = y;
    any = true;
    max_y = y;
    min_x = std::min(min_x, first);
    max_x = std::max(max_x, last);
  }
  if (!any) return image;  // moved out, not copied
  const int64_t m = trim_margin(std::max(max_x - min_x + 1, max_y - min_y + 1));
  const int64_t W = w, H = h;
  if (min_x <= m && min_y <= m && max_x + 1 + m >= W && max_y + 1 + m >= H) return image;
  const size_t x0 = static_cast<size_t>(std::max<int64_t>(min_x - m, 0));
  const size_t y0 = static_cast<size_t>(std::max<int64_t>(min_y - m, 0));
  const size_t x1 = static_cast<size_t>(std::min<int64_t>(max_x + 1 + m, W));
  const size_t y1 = static_cast<size_t>(std::min<int64_t>(max_y + 1 + m, H));
  // Cropped in place, the image being this function's own: each kept row moves to its new
  // place, which never lies after its old one, so rows still to be moved stay intact.
  const size_t cw = x1 - x0, ch = y1 - y0;
  uint8_t* data = image.data.data();
  for (size_t r = 0; r < ch; ++r)
    std::memmove(data + r * cw * 4, data + ((y0 + r) * w + x0) * 4, cw * 4);
  image.data.resize(cw * ch * 4);
  image.width = static_cast<uint32_t>(cw);
  image.height = static_cast<uint32_t>(ch);
  return image;
}

void print_upscale_size(uint32_t width, uint32_t height, uint32_t& out_width, uint32_t& out_height) {
  const uint32_t longer = std::max(width, height);
  out_width = width;
  out_height = height;
  if (longer == 0 || longer >= 4096) return;
  const float f = std::min(4096.0f / static_cast<float>(longer), 4.0f);
  out_width = std::max<uint32_t>(1, round_half_away(f * static_cast<float>(width)));
  out_height = std::max<uint32_t>(1, round_half_away(f * static_cast<float>(height)));
}

RgbaPixels upscale_for_print(RgbaPixels image) {
  uint32_t nw = 0, nh = 0;
  print_upscale_size(image.width, image.height, nw, nh);
  if (nw == image.width && nh == image.height) return image;
  const size_t w4 = size_t{image.width} * 4;
  // Premultiplied in place: the image is this function's own copy.
  uint8_t* pre = image.data.data();
  parallel_bands(image.height, w4, [&](size_t b, size_t e) {
    for (uint8_t *p = pre + b * w4, *end = pre + e * w4; p < end; p += 4) {
      const uint32_t a = p[3];
      for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>((p[c] * a + 127) / 255);
    }
  });
  RgbaPixels out;
  out.width = nw;
  out.height = nh;
  resize_fresh(out.data, size_t{nw} * nh * 4);
  resample_u8(pre, image.width, image.height, 4, out.data.data(), nw, nh, ResampleFilter::Lanczos3);
  image.data = {};
  // min(255, (c * 255 + a div 2) div a) for every alpha a > 0 and channel c, looked up.
  static const std::vector<uint8_t> unpremultiplied = [] {
    std::vector<uint8_t> t(256 * 256, 0);
    for (uint32_t a = 1; a < 256; ++a)
      for (uint32_t c = 0; c < 256; ++c)
        t[a * 256 + c] = static_cast<uint8_t>(std::min<uint32_t>(255, (c * 255 + a / 2) / a));
    return t;
  }();
  const uint8_t* table = unpremultiplied.data();
  parallel_bands(nh, size_t{nw} * 4, [&](size_t b, size_t e) {
    uint8_t* p = out.data.data() + b * nw * 4;
    for (size_t i = b * nw; i < e * nw; ++i, p += 4) {
      const uint8_t* row = table + size_t{p[3]} * 256;  // alpha 0: the row of zeros
      p[0] = row[p[0]];
      p[1] = row[p[1]];
      p[2] = row[p[2]];
    }
  });
  return out;
}

Result<std::vector<uint8_t>> prepare_export_png(std::span<const uint8_t> png, bool trim_transparent,
                                                bool upscale_for_print_flag) {
  auto decoded = decode_image_limited(png);
  if (!decoded) return std::move(decoded).take_error();
  RgbaPixels image;
  if (decoded->bit_depth == 8 && decoded->layout == PixelLayout::Rgba) {
    // Already 8-bit RGBA (as every file encode_png_300_dpi writes): taken over, not copied.
    image = RgbaPixels{decoded->width, decoded->height, std::move(decoded->data)};
  } else {
    image = to_rgba8(*decoded);
  }
  decoded->data = {};
  if (trim_transparent) image = trim_to_content(std::move(image));
  if (upscale_for_print_flag) image = upscale_for_print(std::move(image));
  return encode_png_300_dpi(image);
}

}  // namespace morla
