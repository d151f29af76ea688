#include "inference/imaging/png_export.h"

#include <gtest/gtest.h>

#include "inference/imaging/codec.h"
#include "inference/core_fixtures.h"
#include "inference/imaging/decode.h"

namespace morla {
namespace {

using namespace morla::testing;

RgbaPixels decode_rgba(const Bytes& png) {
  auto d = decode_image_limited(png);
  if (!d) throw std::runtime_error(d.error());
  EXPECT_EQ(d->layout, PixelLayout::Rgba);
  EXPECT_EQ(d->bit_depth, 8);
  return to_rgba8(*d);
}

Bytes encode(const RgbaPixels& img) {
  auto r = encode_png_300_dpi(img);
  if (!r) throw std::runtime_error(r.error());
  return std::move(r).value();
}

// Transparent image with an opaque box [x0, x1] x [y0, y1] (inclusive).
RgbaPixels with_box(uint32_t w, uint32_t h, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
                    uint8_t alpha = 255) {
  RgbaPixels img{w, h, std::vector<uint8_t>(size_t{w} * h * 4, 0)};
  for (uint32_t y = y0; y <= y1; ++y)
    for (uint32_t x = x0; x <= x1; ++x) {
      uint8_t* p = &img.data[(size_t{y} * w + x) * 4];
      p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = 9, p[3] = alpha;
    }
  return img;
}

TEST(EncodePng, RoundTripsWithTheFixedChunkSet) {
  struct Size {
    uint32_t w, h;
  };
  // The 1100 x 1000 image is deflated in several bands that must form one valid zlib stream.
  // Random pixels deflate to stored blocks, smooth ones to Huffman-coded blocks.
  auto smooth = [](uint32_t w, uint32_t h) {
    RgbaPixels img{w, h, random_bytes(size_t{w} * h * 4, 3)};
    for (size_t i = 0; i < img.data.size(); ++i)
      img.data[i] = static_cast<uint8_t>((i / 4 % w + i / 4 / w) / 8 + (img.data[i] & 3) * (i % 4 != 3));
    return img;
  };
  for (Size s : {Size{1, 1}, Size{3, 2}, Size{257, 31}, Size{1100, 1000}, Size{1200, 1001}}) {
    const RgbaPixels img = s.w == 1200 ? smooth(s.w, s.h) : RgbaPixels{s.w, s.h, random_bytes(size_t{s.w} * s.h * 4, s.w)};
    const Bytes png = encode(img);
    const auto chunks = read_chunks(png);
    ASSERT_GE(chunks.size(), 4u);
    EXPECT_EQ(chunks[0].type, "IHDR");
    EXPECT_EQ(chunks[0].data, ihdr(s.w, s.h, 8, 6));
    EXPECT_EQ(chunks[1].type, "pHYs");
    EXPECT_EQ(chunks[1].data, (Bytes{0, 0, 0x2E, 0x23, 0, 0, 0x2E, 0x23, 1}));
    for (size_t i = 2; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i].type, "IDAT");
    EXPECT_EQ(chunks.back().type, "IEND");
    EXPECT_TRUE(chunks.back().data.empty());
    // One zlib stream at level 6 (header 78 9C) whose Adler-32 checks out.
    EXPECT_EQ(chunks[2].data[0], 0x78);
    EXPECT_EQ(chunks[2].data[1], 0x9C);
    EXPECT_EQ(inflate_idat(chunks, size_t{s.h} * (s.w * 4 + 1)).size(), size_t{s.h} * (s.w * 4 + 1));
    EXPECT_EQ(decode_rgba(png).data, img.data) << s.w << "x" << s.h;
  }
}

TEST(EncodePng, FilterChoiceFollowsTheFixedOrder) {
  auto filter_types = [](const RgbaPixels& img) {
    const Bytes raw = inflate_idat(read_chunks(encode(img)), size_t{img.height} * (img.width * 4 + 1));
    std::vector<int> types;
    for (uint32_t y = 0; y < img.height; ++y) types.push_back(raw[y * (img.width * 4 + 1)]);
    return types;
  };
  auto two_rows = [](uint32_t w, std::vector<uint8_t> top, std::vector<uint8_t> bottom) {
    RgbaPixels img{w, 2, {}};
    for (auto* row : {&top, &bottom})
      for (uint32_t x = 0; x < w; ++x) img.data.insert(img.data.end(), row->begin(), row->end());
    return img;
  };
  struct Case {
    const char* name;
    RgbaPixels img;
    std::vector<int> types;
  };
  const Case cases[] = {
      // Zero rows: Up gives a zero sum at once and stops the search.
      {"zero rows", two_rows(5, {0, 0, 0, 0}, {0, 0, 0, 0}), {2, 2}},
      // A flat first row: Sub and Paeth both cost only the first pixel, the later Paeth wins;
      // the repeated row below it has a zero Up.
      {"repeated row", two_rows(5, {10, 20, 30, 40}, {10, 20, 30, 40}), {4, 2}},
      // Flat rows of different colours: in the second row Sub (100) beats Paeth (300).
      {"flat rows", two_rows(6, {100, 100, 100, 100}, {10, 20, 30, 40}), {4, 1}},
      // One pixel per row with nothing above: all four filters tie and the last, Paeth, wins.
      {"ties", RgbaPixels{1, 1, {7, 8, 9, 10}}, {4}},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_types(c.img), c.types) << c.name;
}

TEST(EncodePng, RefusesImpossibleImages) {
  auto empty = encode_png_300_dpi(RgbaPixels{0, 4, {}});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().rfind("Cannot create PNG: ", 0), 0u) << empty.error();
  auto short_data = encode_png_300_dpi(RgbaPixels{4, 4, Bytes(10)});
  ASSERT_FALSE(short_data.ok());
  EXPECT_EQ(short_data.error().rfind("Cannot encode PNG: ", 0), 0u) << short_data.error();
}

TEST(ExportTrim, Margins) {
  const std::pair<uint32_t, uint32_t> cases[] = {{1, 2},     {71, 2},    {72, 3},     {100, 4},
                                                 {1000, 35}, {1814, 63}, {1815, 64}, {20000, 64}};
  for (auto [longer, margin] : cases) EXPECT_EQ(trim_margin(longer), margin) << longer;
}

TEST(ExportTrim, CropBoxes) {
  struct Case {
    const char* name;
    RgbaPixels img;
    uint32_t x, y, w, h;  // expected crop; the whole image when unchanged
  };
  const Case cases[] = {
      {"content in the middle", with_box(2000, 1000, 500, 400, 599, 449), 496, 396, 108, 58},
      {"nothing visible", with_box(50, 40, 10, 10, 20, 20, 2), 0, 0, 50, 40},
      {"alpha 3 counts", with_box(200, 200, 100, 100, 100, 100, 3), 98, 98, 5, 5},
      {"grown box reaches all borders", with_box(30, 30, 2, 1, 27, 28), 0, 0, 30, 30},
      {"touches the left border", with_box(300, 200, 0, 50, 99, 79), 0, 46, 104, 38},
      {"reaches three borders", with_box(100, 100, 1, 1, 98, 50), 0, 0, 100, 54},
  };
  for (const auto& c : cases) {
    const RgbaPixels out = trim_to_content(c.img);
    EXPECT_EQ(out.width, c.w) << c.name;
    EXPECT_EQ(out.height, c.h) << c.name;
    EXPECT_EQ(out.data, crop(c.img, c.x, c.y, c.w, c.h).data) << c.name;
  }
}

TEST(ExportUpscale, Sizes) {
  struct Case {
    uint32_t w, h, nw, nh;
  };
  const Case cases[] = {{1000, 500, 4000, 2000}, {1024, 1024, 4096, 4096}, {1025, 700, 4096, 2797},
                        {3000, 2000, 4096, 2731}, {4095, 10, 4096, 10},     {2047, 1, 4096, 2},
                        {1, 1, 4, 4},             {4096, 100, 4096, 100},   {5000, 6000, 5000, 6000},
                        {0, 0, 0, 0}};
  for (const auto& c : cases) {
    uint32_t nw = 0, nh = 0;
    print_upscale_size(c.w, c.h, nw, nh);
    EXPECT_EQ(nw, c.nw) << c.w << "x" << c.h;
    EXPECT_EQ(nh, c.nh) << c.w << "x" << c.h;
  }
}

TEST(ExportUpscale, TransparentPixelsAreClearedAndEdgesStayClean) {
  // Opaque white square with a half-transparent red border on a transparent background whose
  // stored colour is green.
  RgbaPixels img{20, 10, {}};
  for (uint32_t y = 0; y < 10; ++y)
    for (uint32_t x = 0; x < 20; ++x) {
      const bool inside = x >= 6 && x < 14 && y >= 2 && y < 8;
      const bool border = x >= 5 && x < 15 && y >= 1 && y < 9;
      if (inside) img.data.insert(img.data.end(), {255, 255, 255, 255});
      else if (border) img.data.insert(img.data.end(), {255, 0, 0, 128});
      else img.data.insert(img.data.end(), {0, 255, 0, 0});
    }
  const RgbaPixels up = upscale_for_print(img);
  ASSERT_EQ(up.width, 80u);
  ASSERT_EQ(up.height, 40u);
  for (size_t i = 0; i < size_t{80} * 40; ++i) {
    const uint8_t* p = &up.data[i * 4];
    if (p[3] == 0) {
      ASSERT_TRUE(p[0] == 0 && p[1] == 0 && p[2] == 0) << i;
    }
    // Premultiplied resampling never bleeds the hidden green into visible pixels.
    ASSERT_LE(p[1], p[0]) << i;
  }
  EXPECT_EQ(up.data[(size_t{20} * 80 + 40) * 4 + 3], 255);
  EXPECT_EQ(up.data[(size_t{20} * 80 + 40) * 4 + 1], 255);  // white, clamped overshoot
  // A flat half-transparent colour stays that colour: 128 un-premultiplies back to 255.
  RgbaPixels half{4, 4, {}};
  for (int i = 0; i < 16; ++i) half.data.insert(half.data.end(), {255, 64, 0, 128});
  const RgbaPixels u = upscale_for_print(half);
  ASSERT_EQ(u.width, 16u);
  for (size_t i = 0; i < 16 * 16; ++i) {
    ASSERT_EQ(u.data[i * 4 + 0], 255) << i;
    ASSERT_EQ(u.data[i * 4 + 1], 64) << i;
    ASSERT_EQ(u.data[i * 4 + 3], 128) << i;
  }
}

TEST(ExportUpscale, PremultiplicationRoundsToTheNearest) {
  // A flat colour resamples to itself, so each pixel of the upscale shows the round trip
  // c -> p = (c x a + 127) div 255 -> min(255, (p x 255 + a div 2) div a) exactly.
  struct Case {
    uint8_t c, a, want;
  };
  const Case cases[] = {
      {1, 128, 2},    // p = 255 div 255 = 1; (255 + 64) div 128 = 2
      {2, 100, 3},    // p = 327 div 255 = 1; (255 + 50) div 100 = 3
      {215, 3, 255},  // p = 772 div 255 = 3; 766 div 3 = 255
      {127, 1, 0},    // p = 254 div 255 = 0: just below the half
      {128, 1, 255},  // p = 255 div 255 = 1; 255 div 1 = 255
      {200, 255, 200},
      {0, 77, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int{c.c} << " at alpha " << int{c.a});
    RgbaPixels flat{2, 2, {}};
    for (int i = 0; i < 4; ++i) flat.data.insert(flat.data.end(), {c.c, c.c, c.c, c.a});
    const RgbaPixels up = upscale_for_print(flat);
    ASSERT_EQ(up.width, 8u);
    ASSERT_EQ(up.height, 8u);
    for (size_t i = 0; i < 64; ++i) {
      ASSERT_EQ(up.data[i * 4 + 0], c.want) << i;
      ASSERT_EQ(up.data[i * 4 + 2], c.want) << i;
      ASSERT_EQ(up.data[i * 4 + 3], c.a) << i;
    }
  }
}

TEST(PrepareExport, FlagsFormatsAndFailures) {
  const RgbaPixels img = with_box(40, 30, 10, 10, 19, 14, 200);
  RgbaPixels hidden = img;
  hidden.data[0] = 123;  // colour stored in a transparent pixel
  const Bytes png = encode(hidden);

  auto plain = prepare_export_png(png, false, false);
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(decode_rgba(*plain).data, hidden.data);  // transparent colours pass through

  auto trimmed = prepare_export_png(png, true, false);
  ASSERT_TRUE(trimmed.ok());
  const RgbaPixels t = decode_rgba(*trimmed);
  EXPECT_EQ(t.width, 14u);
  EXPECT_EQ(t.height, 9u);

  // The upscale measures the image as the trim left it.
  auto both = prepare_export_png(png, true, true);
  ASSERT_TRUE(both.ok());
  const RgbaPixels b = decode_rgba(*both);
  EXPECT_EQ(b.width, 56u);
  EXPECT_EQ(b.height, 36u);
  EXPECT_EQ(read_chunks(*both)[1].type, "pHYs");

  // Other formats and depths come back as 8-bit RGBA PNGs with the same pixels.
  const Bytes grey16 = make_png(2, 1, 16, 0, {0xFF, 0xFF, 0, 0});
  const Bytes palette = make_png(2, 1, 8, 3, {1, 0}, {10, 20, 30, 40, 50, 60}, {77});
  const Bytes webp = make_webp(2, 1, {1, 2, 3, 4, 5, 6, 7, 8}, true, true);
  const Bytes jpeg = make_jpeg(2, 1, 1, {128, 128});
  const std::pair<const Bytes*, Bytes> cases[] = {
      {&grey16, {255, 255, 255, 255, 0, 0, 0, 255}},
      {&palette, {40, 50, 60, 255, 10, 20, 30, 77}},
      {&webp, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const auto& [input, pixels] : cases) {
    auto r = prepare_export_png(*input, false, false);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(read_chunks(*r)[0].data, ihdr(2, 1, 8, 6));
    EXPECT_EQ(decode_rgba(*r).data, pixels);
  }
  auto j = prepare_export_png(jpeg, false, false);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(read_chunks(*j)[0].data, ihdr(2, 1, 8, 6));

  auto bad = prepare_export_png(Bytes{'G', 'I', 'F', '8', '9', 'a'}, true, true);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("Cannot read image: ", 0), 0u);
}

}  // namespace
}  // namespace morla
