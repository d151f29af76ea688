#include "inference/png_export.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include <zlib.h>
#ifdef MORLA_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include "inference/codec.h"
#include "inference/decode.h"
#include "inference/memory_hint.h"
#include "inference/parallel.h"

namespace morla {
namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint64_t kMaxChunkLength = 2'147'483'647;  // the largest chunk length PNG allows
constexpr uint32_t kMaxPngSide = 2'147'483'647;
constexpr int kDeflateLevel = 6;
constexpr size_t kWindow = 32768;
// Row bands smaller than this are not worth a thread of their own.
constexpr size_t kMinBandBytes = 1u << 20;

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

inline uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
  const int p = int{a} + int{b} - int{c};
  const int pa = std::abs(p - int{a}), pb = std::abs(p - int{b}), pc = std::abs(p - int{c});
  if (pa <= pb && pa <= pc) return a;
  if (pb <= pc) return b;
  return c;
}

// Filters one scanline into out[0] (type) and out[1..]: Up, Sub, Average and Paeth in this
// order, the least sum of absolute signed bytes kept, the later filter on equal sums, and a zero
// sum ending the search. `prev` is the raw row above (all zero for the first row).
void filter_row(const uint8_t* row, const uint8_t* prev, size_t n, uint8_t* out, uint8_t* scratch) {
  constexpr size_t bpp = 4;
  uint8_t* best = out + 1;
  uint8_t* cand = scratch;
  uint64_t best_sum = UINT64_MAX;
  uint8_t best_type = 2;
  for (const uint8_t type : {uint8_t{2}, uint8_t{1}, uint8_t{3}, uint8_t{4}}) {
    uint64_t sum = 0;
    switch (type) {
      case 2:
        for (size_t i = 0; i < n; ++i) sum += abs_signed(cand[i] = static_cast<uint8_t>(row[i] - prev[i]));
        break;
      case 1:
        for (size_t i = 0; i < bpp && i < n; ++i) sum += abs_signed(cand[i] = row[i]);
        for (size_t i = bpp; i < n; ++i)
          sum += abs_signed(cand[i] = static_cast<uint8_t>(row[i] - row[i - bpp]));
        break;
      case 3:
        for (size_t i = 0; i < bpp && i < n; ++i)
          sum += abs_signed(cand[i] = static_cast<uint8_t>(row[i] - (prev[i] >> 1)));
        for (size_t i = bpp; i < n; ++i)
          sum += abs_signed(cand[i] = static_cast<uint8_t>(
                                row[i] - ((unsigned{row[i - bpp]} + unsigned{prev[i]}) >> 1)));
        break;
      default:
        for (size_t i = 0; i < bpp && i < n; ++i)
          sum += abs_signed(cand[i] = static_cast<uint8_t>(row[i] - prev[i]));  // paeth(0, b, 0) = b
        for (size_t i = bpp; i < n; ++i)
          sum += abs_signed(cand[i] = static_cast<uint8_t>(
                                row[i] - paeth(row[i - bpp], prev[i], prev[i - bpp])));
        break;
    }
    if (sum <= best_sum) {
      std::memcpy(best, cand, n);
      best_sum = sum;
      best_type = type;
      if (sum == 0) break;
    }
  }
  out[0] = best_type;
}

// An output buffer whose bytes are not initialised: only the pages deflate writes to are
// ever touched.
struct RawBuffer {
  std::unique_ptr<uint8_t[]> data;
  size_t capacity = 0;
  size_t size = 0;
};

struct Band {
  RawBuffer out;
  uLong adler = 0;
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
  std::vector<uint8_t> zero(stride, 0), scratch(stride);
  auto filter = [&](uint32_t y, uint8_t* out) {
    const uint8_t* row = pixels + size_t{y} * stride;
    filter_row(row, y ? row - stride : zero.data(), stride, out, scratch.data());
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
  band.out.capacity = deflateBound(&z, static_cast<uLong>(band.raw_bytes)) + 64;
  band.out.data.reset(new uint8_t[band.out.capacity]);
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
      if (band.out.size == band.out.capacity) {  // deflateBound makes this rare
        RawBuffer bigger;
        bigger.capacity = band.out.capacity * 2;
        bigger.data.reset(new uint8_t[bigger.capacity]);
        std::memcpy(bigger.data.get(), band.out.data.get(), band.out.size);
        bigger.size = band.out.size;
        band.out = std::move(bigger);
      }
      z.next_out = band.out.data.get() + band.out.size;
      z.avail_out = static_cast<uInt>(std::min<size_t>(band.out.capacity - band.out.size, 1u << 30));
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
  z.next_in = out.data.get();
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
  out.data[last_boundary / 8] &= static_cast<uint8_t>(~(1u << (last_boundary % 8)));
  // Three zero header bits (not final, stored), padding to the byte, then LEN 0 and NLEN ~0.
  const size_t aligned = static_cast<size_t>((end_bit + 3 + 7) / 8);
  for (size_t i = out.size; i < aligned; ++i) out.data[i] = 0;
  if (end_bit % 8) out.data[end_bit / 8] &= static_cast<uint8_t>((1u << (end_bit % 8)) - 1);
  out.size = aligned;
  for (uint8_t b : {0x00, 0x00, 0xFF, 0xFF}) out.data[out.size++] = b;
  return true;
}

// libdeflate at level 6 for one band of rows, several times faster than zlib's level 6. Bands
// are compressed without a shared dictionary (libdeflate has none); at a megabyte or more per
// band that costs a fraction of a percent of size.
void deflate_rows(const RgbaPixels& image, uint32_t r0, uint32_t r1, bool last, Band& band) {
  const size_t stride = size_t{image.width} * 4, line = stride + 1;
  band.raw_bytes = size_t{r1 - r0} * line;
  std::unique_ptr<uint8_t[]> filtered(new uint8_t[band.raw_bytes]);
  prefer_huge_pages(filtered.get(), band.raw_bytes);
  {
    std::vector<uint8_t> zero(stride, 0), scratch(stride);
    const uint8_t* pixels = image.data.data();
    for (uint32_t y = r0; y < r1; ++y) {
      const uint8_t* row = pixels + size_t{y} * stride;
      filter_row(row, y ? row - stride : zero.data(), stride,
                 filtered.get() + size_t{y - r0} * line, scratch.data());
    }
  }
  band.adler = libdeflate_adler32(1, filtered.get(), band.raw_bytes);
  libdeflate_compressor* c = libdeflate_alloc_compressor(kDeflateLevel);
  if (!c) {
    band.error = "out of memory";
    return;
  }
  const size_t bound = libdeflate_deflate_compress_bound(c, band.raw_bytes);
  band.out.capacity = bound + 16;
  band.out.data.reset(new uint8_t[band.out.capacity]);
  prefer_huge_pages(band.out.data.get(), band.out.capacity);
  band.out.size = libdeflate_deflate_compress(c, filtered.get(), band.raw_bytes,
                                              band.out.data.get(), bound);
  libdeflate_free_compressor(c);
  if (band.out.size == 0) {
    band.error = "deflate output did not fit";
    return;
  }
  if (!last) continue_stream(band.out, band.error);
}
#else
void deflate_rows(const RgbaPixels& image, uint32_t r0, uint32_t r1, bool last, Band& band) {
  deflate_rows_zlib(image, r0, r1, last, band);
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
  // bytes. Rows are filtered inside each band's thread, as it deflates them.
  const size_t line = stride + 1;
  const size_t total = line * h;
  size_t bands = std::min<size_t>({worker_count(), h, std::max<size_t>(1, total / kMinBandBytes)});
  const uint32_t rows_per_band = static_cast<uint32_t>((h + bands - 1) / bands);
  bands = (h + rows_per_band - 1) / rows_per_band;
  std::vector<Band> parts(bands);
  parallel_bands(bands, kMinBandBytes, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      const uint32_t r0 = static_cast<uint32_t>(i * rows_per_band);
      const uint32_t r1 = std::min(h, r0 + rows_per_band);
      deflate_rows(image, r0, r1, i + 1 == bands, parts[i]);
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

  // Lay the stream into IDAT chunks of at most 2^31 - 1 bytes, copying each byte once.
  const size_t chunks = std::max<size_t>(1, (zsize + kMaxChunkLength - 1) / kMaxChunkLength);
  const size_t header = out.size();
  resize_fresh(out, header + zsize + 12 * chunks + 12);
  uint8_t* at = out.data() + header;
  size_t part = 0, part_at = 0, written = 0;
  uint8_t trailer[4] = {static_cast<uint8_t>(adler >> 24), static_cast<uint8_t>(adler >> 16),
                        static_cast<uint8_t>(adler >> 8), static_cast<uint8_t>(adler)};
  const uint8_t zheader[2] = {0x78, 0x9C};  // deflate, 32 KiB window, default level
  // Copies the next n bytes of the zlib stream to p.
  auto take = [&](uint8_t* p, size_t n) {
    while (n) {
      const uint8_t* from;
      size_t avail;
      if (written < 2) {
        from = zheader + written;
        avail = 2 - written;
      } else if (part < bands) {
        from = parts[part].out.data.get() + part_at;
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
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* row = image.data.data() + size_t{y} * w * 4;
    for (uint32_t x = 0; x < w; ++x) {
      if (row[size_t{x} * 4 + 3] > 2) {
        any = true;
        min_x = std::min(min_x, x);
        max_x = std::max(max_x, x);
        min_y = std::min(min_y, y);
        max_y = std::max(max_y, y);
      }
    }
  }
  if (!any) return image;  // moved out, not copied
  const int64_t m = trim_margin(std::max(max_x - min_x + 1, max_y - min_y + 1));
  const int64_t W = w, H = h;
  if (min_x <= m && min_y <= m && max_x + 1 + m >= W && max_y + 1 + m >= H) return image;
  const int64_t x0 = std::max<int64_t>(min_x - m, 0), y0 = std::max<int64_t>(min_y - m, 0);
  const int64_t x1 = std::min<int64_t>(max_x + 1 + m, W), y1 = std::min<int64_t>(max_y + 1 + m, H);
  return crop(image, static_cast<uint32_t>(x0), static_cast<uint32_t>(y0),
              static_cast<uint32_t>(x1 - x0), static_cast<uint32_t>(y1 - y0));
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
  const size_t n = size_t{image.width} * image.height;
  // Premultiplied in place: the image is this function's own copy.
  std::vector<uint8_t>& pre = image.data;
  for (size_t i = 0; i < n; ++i) {
    uint8_t* p = &pre[i * 4];
    const uint32_t a = p[3];
    for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>((p[c] * a + 127) / 255);
  }
  RgbaPixels out;
  out.width = nw;
  out.height = nh;
  resize_fresh(out.data, size_t{nw} * nh * 4);
  resample_u8(pre.data(), image.width, image.height, 4, out.data.data(), nw, nh,
              ResampleFilter::Lanczos3);
  parallel_bands(nh, size_t{nw} * 4, [&](size_t b, size_t e) {
    for (size_t i = b * nw; i < e * nw; ++i) {
      uint8_t* p = &out.data[i * 4];
      const uint32_t a = p[3];
      if (a == 0) {
        p[0] = p[1] = p[2] = 0;
        continue;
      }
      for (int c = 0; c < 3; ++c)
        p[c] = static_cast<uint8_t>(std::min<uint32_t>(255, (p[c] * 255u + a / 2) / a));
    }
  });
  return out;
}

Result<std::vector<uint8_t>> prepare_export_png(std::span<const uint8_t> png, bool trim_transparent,
                                                bool upscale_for_print_flag) {
  auto decoded = decode_image_limited(png);
  if (!decoded) return std::move(decoded).take_error();
  RgbaPixels image = to_rgba8(*decoded);
  decoded->data = {};
  if (trim_transparent) image = trim_to_content(std::move(image));
  if (upscale_for_print_flag) image = upscale_for_print(std::move(image));
  return encode_png_300_dpi(image);
}

}  // namespace morla
