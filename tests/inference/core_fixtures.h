// Image files built in memory for the engine-core tests: PNGs of any colour type and depth
// (written chunk by chunk, so that huge-dimension files cost only their zero stream), JPEGs,
// WebPs, and a PNG chunk reader.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <webp/encode.h>
#include <zlib.h>

namespace morla::testing {

using Bytes = std::vector<uint8_t>;

inline void put_u32(Bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

inline uint32_t get_u32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

inline void put_chunk(Bytes& out, const char* type, const Bytes& data) {
  put_u32(out, static_cast<uint32_t>(data.size()));
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  put_u32(out, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

inline Bytes png_signature() { return {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}; }

inline Bytes ihdr(uint32_t w, uint32_t h, uint8_t depth, uint8_t colour_type) {
  Bytes d;
  put_u32(d, w);
  put_u32(d, h);
  d.insert(d.end(), {depth, colour_type, 0, 0, 0});
  return d;
}

// A PNG from raw scanlines (filter type 0 is added here). `rows` holds h rows of packed samples
// (16-bit samples big-endian, as in the file).
inline Bytes make_png(uint32_t w, uint32_t h, uint8_t depth, uint8_t colour_type, const Bytes& rows,
                      const Bytes& plte = {}, const Bytes& trns = {}) {
  const size_t row_bytes = rows.size() / h;
  Bytes raw;
  for (uint32_t y = 0; y < h; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), rows.begin() + static_cast<long>(y * row_bytes),
               rows.begin() + static_cast<long>((y + 1) * row_bytes));
  }
  uLongf len = compressBound(static_cast<uLong>(raw.size()));
  Bytes z(len);
  if (compress(z.data(), &len, raw.data(), static_cast<uLong>(raw.size())) != Z_OK)
    throw std::runtime_error("compress");
  z.resize(len);
  Bytes out = png_signature();
  put_chunk(out, "IHDR", ihdr(w, h, depth, colour_type));
  if (!plte.empty()) put_chunk(out, "PLTE", plte);
  if (!trns.empty()) put_chunk(out, "tRNS", trns);
  put_chunk(out, "IDAT", z);
  put_chunk(out, "IEND", {});
  return out;
}

// An 8-bit PNG of the given size whose every byte is zero, deflated as a stream so that even
// 15000 x 15000 files are built in a fraction of a second.
inline Bytes make_zero_png(uint32_t w, uint32_t h, uint8_t colour_type, uint32_t channels) {
  z_stream z{};
  deflateInit(&z, 1);
  const size_t line = size_t{w} * channels + 1;
  Bytes row(line, 0), z_out, buf(1 << 16);
  for (uint32_t y = 0; y <= h; ++y) {
    const bool last = y == h;
    z.next_in = row.data();
    z.avail_in = last ? 0 : static_cast<uInt>(line);
    do {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      z_out.insert(z_out.end(), buf.data(), buf.data() + (buf.size() - z.avail_out));
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  Bytes out = png_signature();
  put_chunk(out, "IHDR", ihdr(w, h, 8, colour_type));
  put_chunk(out, "IDAT", z_out);
  put_chunk(out, "IEND", {});
  return out;
}

struct Chunk {
  std::string type;
  Bytes data;
};

// Splits a PNG file into its chunks (checking each CRC); throws on a malformed file.
inline std::vector<Chunk> read_chunks(const Bytes& png) {
  if (png.size() < 8 || !std::equal(png.begin(), png.begin() + 8, png_signature().begin()))
    throw std::runtime_error("no PNG signature");
  std::vector<Chunk> chunks;
  size_t at = 8;
  while (at + 12 <= png.size()) {
    const uint32_t len = get_u32(&png[at]);
    if (at + 12 + len > png.size()) throw std::runtime_error("chunk past the end");
    Chunk c{std::string(png.begin() + static_cast<long>(at + 4), png.begin() + static_cast<long>(at + 8)),
            Bytes(png.begin() + static_cast<long>(at + 8), png.begin() + static_cast<long>(at + 8 + len))};
    const uint32_t crc = static_cast<uint32_t>(crc32(0, &png[at + 4], len + 4));
    if (crc != get_u32(&png[at + 8 + len])) throw std::runtime_error("bad CRC in " + c.type);
    chunks.push_back(std::move(c));
    at += 12 + len;
  }
  if (at != png.size()) throw std::runtime_error("trailing bytes");
  return chunks;
}

// Inflates the concatenated IDAT data with zlib, which checks the Adler-32 trailer.
inline Bytes inflate_idat(const std::vector<Chunk>& chunks, size_t expected_size) {
  Bytes z;
  for (const auto& c : chunks)
    if (c.type == "IDAT") z.insert(z.end(), c.data.begin(), c.data.end());
  Bytes out(expected_size + 1);
  uLongf len = static_cast<uLongf>(out.size());
  const int rc = uncompress(out.data(), &len, z.data(), static_cast<uLong>(z.size()));
  if (rc != Z_OK) throw std::runtime_error("inflate failed: " + std::to_string(rc));
  out.resize(len);
  return out;
}

// A JPEG from packed samples: 1 (grey), 3 (RGB) or 4 (CMYK, written with an Adobe marker) per
// pixel. `exif` is written as an APP1 segment when given.
inline Bytes make_jpeg(uint32_t w, uint32_t h, int components, const Bytes& pixels, int quality = 95,
                       const Bytes& exif = {}) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = components;
  c.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  if (!exif.empty()) jpeg_write_marker(&c, JPEG_APP0 + 1, exif.data(), static_cast<unsigned>(exif.size()));
  while (c.next_scanline < h) {
    JSAMPROW row = const_cast<uint8_t*>(pixels.data() + size_t{c.next_scanline} * w * components);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes out(mem, mem + size);
  free(mem);
  return out;
}

// Exif APP1 payload holding only an orientation tag.
inline Bytes exif_orientation(uint16_t value) {
  Bytes e = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1,  // one IFD entry
             0x01, 0x12, 0, 3, 0, 0, 0, 1, static_cast<uint8_t>(value >> 8),
             static_cast<uint8_t>(value), 0, 0, 0, 0, 0, 0};
  return e;
}

inline Bytes make_webp(uint32_t w, uint32_t h, const Bytes& pixels, bool alpha, bool lossless) {
  uint8_t* out = nullptr;
  size_t size = 0;
  const int stride = static_cast<int>(w * (alpha ? 4 : 3));
  const int iw = static_cast<int>(w), ih = static_cast<int>(h);
  if (lossless)
    size = alpha ? WebPEncodeLosslessRGBA(pixels.data(), iw, ih, stride, &out)
                 : WebPEncodeLosslessRGB(pixels.data(), iw, ih, stride, &out);
  else
    size = alpha ? WebPEncodeRGBA(pixels.data(), iw, ih, stride, 90, &out)
                 : WebPEncodeRGB(pixels.data(), iw, ih, stride, 90, &out);
  Bytes b(out, out + size);
  WebPFree(out);
  return b;
}

inline Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& v : b) v = static_cast<uint8_t>(rng());
  return b;
}

}  // namespace morla::testing
