/*
 * Feeds image files built in memory to decode_image_limited and read_image_size, and checks
 * layout, depth, pixels, limits and error texts. The PNG, JPEG and WebP inputs mostly come from
 * the shared fixtures, some of them then cut or damaged. Accepted images are often passed through
 * to_rgba8 or to_rgb8, so those conversions are exercised as well. Refusals go through
 * expect_refused, which holds them to one message format, while the size test compares its errors
 * with those of the decoder.
 */
#include "inference/imaging/decode.h"

#include <gtest/gtest.h>

#include "inference/imaging/codec.h"
#include "inference/core_fixtures.h"

namespace morla {
namespace {

using namespace morla::testing;

const std::string kPrefix = "Cannot read image: ";

// The search from position 0 is a starts-with test, and the length check demands some reason after
// the prefix. The ASSERT leaves only this helper, before error() is asked of a successful result;
// the calling test goes on.
void expect_refused(const Result<DecodedImage>& r, const std::string& what) {
  ASSERT_FALSE(r.ok()) << what;
  EXPECT_EQ(r.error().rfind(kPrefix, 0), 0u) << what << ": " << r.error();
  EXPECT_GT(r.error().size(), kPrefix.size()) << what << ": the codec's text is missing";
}

// One row of two pixels and what it must decode to. The decoded depth is separate from the stored
// one because samples of less than 8 bits are expanded to 8.
struct PngCase {
  const char* name;
  uint8_t depth, colour_type;
  Bytes row;  // one row of 2 pixels, as stored in the file
  Bytes plte, trns;
  PixelLayout layout;
  uint8_t decoded_depth;
  uint8_t rgba[2][4];  // both pixels after to_rgba8
};

TEST(DecodePng, EveryColourTypeAndDepthKeepsItsLayout) {
  // Packed bits start at the top, so 0b10000000 is a white pixel and then a black one. The 16-bit
  // samples stay 16-bit after decoding and are rounded by to_rgba8: 0x8000 / 257 is 127.502 and
  // gives 128, 0x7FFF / 257 is 127.498 and gives 127. The palette rows use entry 1 before entry 0
  // to show that indices are followed. The tRNS chunk has one value, for entry 0, so entry 1 stays
  // opaque and the layout gains an alpha channel.
  const std::vector<PngCase> cases = {
      {"grey 8", 8, 0, {0, 200}, {}, {}, PixelLayout::Gray, 8, {{0, 0, 0, 255}, {200, 200, 200, 255}}},
      {"grey 1", 1, 0, {0b10000000}, {}, {}, PixelLayout::Gray, 8, {{255, 255, 255, 255}, {0, 0, 0, 255}}},
      {"grey 16", 16, 0, {0xFF, 0xFF, 0x80, 0x00}, {}, {}, PixelLayout::Gray, 16,
       {{255, 255, 255, 255}, {128, 128, 128, 255}}},
      {"grey+alpha 8", 8, 4, {10, 0, 20, 255}, {}, {}, PixelLayout::GrayAlpha, 8,
       {{10, 10, 10, 0}, {20, 20, 20, 255}}},
      {"rgb 8", 8, 2, {1, 2, 3, 4, 5, 6}, {}, {}, PixelLayout::Rgb, 8, {{1, 2, 3, 255}, {4, 5, 6, 255}}},
      {"rgb 16", 16, 2, {0, 0, 0x01, 0x01, 0xFF, 0xFF, 0x12, 0x34, 0x80, 0x80, 0, 0xFF},
       {}, {}, PixelLayout::Rgb, 16, {{0, 1, 255, 255}, {18, 128, 1, 255}}},
      {"rgba 8", 8, 6, {255, 255, 255, 0, 9, 8, 7, 6}, {}, {}, PixelLayout::Rgba, 8,
       {{255, 255, 255, 0}, {9, 8, 7, 6}}},
      {"rgba 16", 16, 6, {0xFF, 0xFF, 0, 0, 0, 0, 0x7F, 0xFF, 0, 0, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF},
       {}, {}, PixelLayout::Rgba, 16, {{255, 0, 0, 127}, {0, 255, 0, 255}}},
      {"palette", 8, 3, {1, 0}, {10, 20, 30, 40, 50, 60}, {}, PixelLayout::Rgb, 8,
       {{40, 50, 60, 255}, {10, 20, 30, 255}}},
      {"palette with tRNS", 8, 3, {1, 0}, {10, 20, 30, 40, 50, 60}, {77}, PixelLayout::Rgba, 8,
       {{40, 50, 60, 255}, {10, 20, 30, 77}}},
  };
  for (const auto& c : cases) {
    const Bytes png = make_png(2, 1, c.depth, c.colour_type, c.row, c.plte, c.trns);
    auto r = decode_image_limited(png);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r->width, 2u) << c.name;
    EXPECT_EQ(r->height, 1u) << c.name;
    EXPECT_EQ(r->layout, c.layout) << c.name;
    EXPECT_EQ(r->bit_depth, c.decoded_depth) << c.name;
    const RgbaPixels rgba = to_rgba8(*r);
    for (int p = 0; p < 2; ++p)
      for (int ch = 0; ch < 4; ++ch)
        EXPECT_EQ(rgba.data[p * 4 + ch], c.rgba[p][ch]) << c.name << " pixel " << p << " channel " << ch;
  }
}

TEST(DecodeLimits, SidesAndMemoryAreCheckedBeforeThePixelsExist) {
  struct Case {
    uint32_t w, h;
    uint8_t colour_type;
    uint32_t channels;
    bool accepted;
  };
  // The channel count must match the colour type (0 has 1, 2 has 3, 6 has 4), because
  // make_zero_png sizes its rows by it. A side of 20,000 is the longest accepted. The 20000 x
  // 20000 image passes that limit on both sides, but would need 1,600,000,000 bytes.
  const Case cases[] = {
      {20000, 1, 0, 1, true},   {20001, 1, 0, 1, false},  {1, 20000, 2, 3, true},
      {1, 20001, 2, 3, false},  {20000, 20000, 6, 4, false},
      // 900,000,000 bytes of RGBA pixels exceed the allowance; the grey image's 225,000,000 fit.
      {15000, 15000, 6, 4, false}, {15000, 15000, 0, 1, true},
  };
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.w) + " x " + std::to_string(c.h) + " type " +
                             std::to_string(c.colour_type);
    // These files are complete and valid, so a refusal comes from the limits and not from damaged
    // data.
    auto r = decode_image_limited(make_zero_png(c.w, c.h, c.colour_type, c.channels));
    if (c.accepted) {
      ASSERT_TRUE(r.ok()) << what << ": " << r.error();
      EXPECT_EQ(r->width, c.w);
      EXPECT_EQ(r->height, c.h);
      // Samples are 8-bit and rows are stored without padding.
      EXPECT_EQ(r->data.size(), size_t{c.w} * c.h * c.channels);
    } else {
      expect_refused(r, what);
    }
  }
}

// The header of a lossless WebP (the rest of the file is missing).
Bytes webp_lossless_header(uint32_t w, uint32_t h, bool alpha) {
  // Width and height are stored less one in 14 bits each, followed by the alpha flag in bit 28;
  // 14000 is written as 13999. Both sides must be at least 1, or the subtraction wraps.
  const uint32_t bits = (w - 1) | (h - 1) << 14 | uint32_t{alpha} << 28;
  Bytes b = {'R', 'I', 'F', 'F', 26, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L', 5, 0, 0, 0, 0x2F};
  // The format stores this word with its lowest byte first.
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  b.insert(b.end(), {0, 0, 0, 0, 0, 0, 0});
  return b;
}

TEST(DecodeLimits, WebPWorkingMemoryCountsAgainstTheAllowance) {
  // 14000 x 14000 RGBA pixels (784,000,000 bytes) fit alone, but lossless decoding needs as much
  // again for its own copy.
  auto r = decode_image_limited(webp_lossless_header(14000, 14000, true));
  expect_refused(r, "lossless 14000 x 14000");
  // The file has no pixel data and would be refused in any case, so the text is what proves that
  // the memory check answered first.
  EXPECT_NE(r.error().find("memory limit"), std::string::npos) << r.error();
  // Both sides are under 20,000, yet the pixels alone take 1,073,610,756 bytes, more than the
  // 900,000,000 refused for a PNG.
  expect_refused(decode_image_limited(webp_lossless_header(16383, 16383, true)), "lossless 16383");
}

TEST(DecodeJpeg, ContentDecidesTheFormatAndOrientationIsIgnored) {
  // 4 x 2 RGB: left half red, right half blue.
  Bytes rgb;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) rgb.insert(rgb.end(), {uint8_t(x < 2 ? 250 : 0), 0, uint8_t(x < 2 ? 0 : 250)});
  // The same bytes whatever name they would have been saved under; the quarter-turn tag is not
  // applied, so the image keeps its stored 4 x 2 shape.
  for (const Bytes& exif : {Bytes{}, exif_orientation(6)}) {
    auto r = decode_image_limited(make_jpeg(4, 2, 3, rgb, 100, exif));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->width, 4u);
    EXPECT_EQ(r->height, 2u);
    EXPECT_EQ(r->layout, PixelLayout::Rgb);
    const RgbPixels p = to_rgb8(*r);
    // Even at top quality JPEG is lossy, so the colours are checked by thresholds: red of the
    // first pixel here, blue of the fourth below.
    EXPECT_GT(p.data[0], 200);  // red stays at the left
    EXPECT_GT(p.data[3 * 3 + 2], 200);
  }
  auto grey = decode_image_limited(make_jpeg(3, 3, 1, Bytes(9, 128)));
  ASSERT_TRUE(grey.ok()) << grey.error();
  EXPECT_EQ(grey->layout, PixelLayout::Gray);
  EXPECT_NEAR(grey->data[4], 128, 2);

  // CMYK as Adobe writers store it (inverted): no ink is white, full black ink is black.
  auto cmyk = decode_image_limited(make_jpeg(2, 1, 4, {255, 255, 255, 255, 255, 255, 255, 0}));
  ASSERT_TRUE(cmyk.ok()) << cmyk.error();
  EXPECT_EQ(cmyk->layout, PixelLayout::Rgb);
  EXPECT_GT(cmyk->data[0], 240);
  EXPECT_LT(cmyk->data[3], 15);
}

TEST(DecodeWebP, WithAndWithoutAlpha) {
  Bytes rgba;
  // Red grows by 10 per pixel, and the first eight pixels are fully transparent.
  for (int i = 0; i < 16; ++i) rgba.insert(rgba.end(), {uint8_t(i * 10), 100, 200, uint8_t(i < 8 ? 0 : 255)});
  auto lossless = decode_image_limited(make_webp(4, 4, rgba, true, true));
  ASSERT_TRUE(lossless.ok()) << lossless.error();
  EXPECT_EQ(lossless->layout, PixelLayout::Rgba);
  EXPECT_EQ(lossless->data[15 * 4 + 3], 255);
  // Only the alpha is checked here, as WebP's simple lossless encoder may change the colour under
  // fully transparent pixels. The opaque pixel 15 must keep its red of exactly 150.
  EXPECT_EQ(lossless->data[0 * 4 + 3], 0);
  EXPECT_EQ(lossless->data[15 * 4 + 0], 150);

  auto lossy = decode_image_limited(make_webp(8, 8, Bytes(8 * 8 * 3, 90), false, false));
  ASSERT_TRUE(lossy.ok()) << lossy.error();
  EXPECT_EQ(lossy->layout, PixelLayout::Rgb);
  EXPECT_EQ(lossy->width, 8u);
  EXPECT_NEAR(lossy->data[0], 90, 4);
}

TEST(DecodeRefusals, EveryFailureIsATextWithTheCodecsReason) {
  // Random pixels hardly compress, so half of this file ends inside the compressed data, well
  // after the header.
  const Bytes png = make_png(8, 8, 8, 2, random_bytes(8 * 8 * 3, 1));
  Bytes jpeg = make_jpeg(16, 16, 3, random_bytes(16 * 16 * 3, 2));
  Bytes bad_crc = png;
  bad_crc[8 + 8 + 5] ^= 0x40;  // inside IHDR's width
  Bytes bad_idat = png;
  // The file ends with the 12-byte IEND chunk, preceded by the 4-byte CRC of IDAT, so this hits
  // the first byte of the Adler-32 trailer. The chunk's CRC is left as it was and no longer
  // matches either.
  bad_idat[bad_idat.size() - 20] ^= 0xFF;  // inside the compressed data or its checksum
  const Bytes webp = make_webp(8, 8, Bytes(8 * 8 * 3, 90), false, false);

  // Covers no data, formats that are not supported, and supported formats that are cut short,
  // damaged or without any pixels. Each must yield an error text.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"empty", {}},
      {"GIF", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0}},
      {"BMP", {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0}},
      {"HEIC", {0, 0, 0, 24, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c', 0, 0, 0, 0}},
      {"text", {'h', 'e', 'l', 'l', 'o'}},
      {"PNG signature only", png_signature()},
      {"PNG cut in half", Bytes(png.begin(), png.begin() + static_cast<long>(png.size() / 2))},
      {"PNG header damaged", bad_crc},
      {"PNG data damaged", bad_idat},
      {"PNG of zero width", make_zero_png(0, 4, 0, 1)},
      {"JPEG cut in half", Bytes(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2))},
      {"JPEG marker only", {0xFF, 0xD8, 0xFF}},
      {"WebP cut short", Bytes(webp.begin(), webp.begin() + 30)},
  };
  for (const auto& [name, bytes] : cases) expect_refused(decode_image_limited(bytes), name);
}

// The sides come from the header alone, as decoding finds them; a header that decoding refuses
// is refused with the same text, and one whose pixels are missing still gives its sides.
TEST(ReadImageSize, TheHeaderGivesTheSidesThatDecodingFinds) {
  const Bytes png = make_png(5, 3, 8, 2, random_bytes(5 * 3 * 3, 3));
  const Bytes jpeg = make_jpeg(7, 2, 3, random_bytes(7 * 2 * 3, 4));
  const Bytes webp = make_webp(6, 4, Bytes(6 * 4 * 4, 90), true, true);
  // Width and height differ in the small files, so swapped sides would show. The 20000 x 15000 PNG
  // holds one byte per row, far too little to decode. The 16383 x 16383 header is refused by the
  // decoder for its size, yet its sides are reported, so the memory allowance does not apply to
  // reading them, while the side limit does, as the 20001 case shows.
  const struct {
    const char* name;
    Bytes bytes;
    uint32_t width, height;  // 0 x 0: refused
  } cases[] = {
      {"PNG", png, 5, 3},
      {"JPEG", jpeg, 7, 2},
      {"WebP", webp, 6, 4},
      {"PNG without its pixels", make_png(20000, 15000, 8, 2, Bytes(15000, 0)), 20000, 15000},
      {"lossless WebP header", webp_lossless_header(16383, 16383, true), 16383, 16383},
      {"empty", {}, 0, 0},
      {"GIF", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0}, 0, 0},
      {"PNG signature only", png_signature(), 0, 0},
      {"PNG 20001 wide", make_zero_png(20001, 1, 0, 1), 0, 0},
      {"PNG of zero width", make_zero_png(0, 4, 0, 1), 0, 0},
      {"JPEG marker only", {0xFF, 0xD8, 0xFF}, 0, 0},
      {"WebP cut short", Bytes(webp.begin(), webp.begin() + 20), 0, 0},
  };
  for (const auto& c : cases) {
    const Result<ImageSize> size = read_image_size(c.bytes);
    if (c.width == 0) {
      ASSERT_FALSE(size.ok()) << c.name;
      // The expected text is taken from the decoder at run time, so the wording may change as long
      // as both functions agree.
      EXPECT_EQ(size.error(), decode_image_limited(c.bytes).error()) << c.name;
      // A refused result has no sides, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(size.ok()) << c.name << ": " << size.error();
    EXPECT_EQ(size->width, c.width) << c.name;
    EXPECT_EQ(size->height, c.height) << c.name;
  }
}

}  // namespace
}  // namespace morla
