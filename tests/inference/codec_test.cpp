/*
 * Compares the resizing, conversion, cropping and blurring functions with a slow reference or with
 * values worked out by hand. For resizing, reference_resize asks reference_pixel for each output
 * pixel, which multiplies a row and a column weight vector from reference_weights. The fast result
 * may differ from that by one level, since it works in float. Random inputs use fixed seeds, so a
 * failure repeats, and the tests share no state.
 */
#include "inference/imaging/codec.h"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "inference/core_fixtures.h"

namespace morla {
namespace {

using morla::testing::random_bytes;

GrayMask gray(uint32_t w, uint32_t h, std::vector<uint8_t> data) { return {w, h, std::move(data)}; }

// A direct, non-separable evaluation of the documented resampling in double precision, used to
// check the fast separable resampler (which works in float) to within one level.
std::vector<double> reference_weights(uint32_t src, uint32_t dst, uint32_t o, bool lanczos,
                                      uint32_t& first) {
  // Shrinking widens the kernel by the ratio so that it covers the source pixels merged into one;
  // enlarging keeps it at its natural width. From 300 to 97 the scale is about 3.09, from 2 to 4
  // it is 1.
  const double ratio = double(src) / dst, scale = std::max(ratio, 1.0);
  const double support = (lanczos ? 3.0 : 1.0) * scale;
  // Aligns pixel centres rather than corners. Going from 4 to 2 pixels, the outputs sit at source
  // positions 0.5 and 2.5, each midway between two pixels.
  const double pos = (o + 0.5) * ratio - 0.5;
  auto kernel = [&](double x) {
    x = std::fabs(x);
    if (!lanczos) return x < 1 ? 1 - x : 0.0;
    if (x >= 3) return 0.0;
    auto sinc = [](double v) { return v == 0 ? 1.0 : std::sin(std::numbers::pi * v) / (std::numbers::pi * v); };
    return sinc(x) * sinc(x / 3);
  };
  std::vector<double> w(src, 0.0);
  double sum = 0;
  for (uint32_t i = 0; i < src; ++i)
    if (std::fabs(i - pos) < support) sum += w[i] = kernel((i - pos) / scale);
  // Near a border part of the kernel falls outside the image and adds nothing, so the rest is
  // rescaled to sum to 1. For 2 to 4 with the triangle, output 0 sits at -0.25: only pixel 0 is in
  // reach, with weight 0.75, which becomes 1.
  for (auto& v : w) v /= sum;
  first = 0;
  return w;
}

// Sums over the whole source with the product of both weights and rounds once at the end, so no
// intermediate rounding between passes can enter the reference.
uint8_t reference_pixel(const GrayMask& m, uint32_t w, uint32_t h, uint32_t x, uint32_t y, bool lanczos) {
  uint32_t f;
  const auto wy = reference_weights(m.height, h, y, lanczos, f);
  const auto wx = reference_weights(m.width, w, x, lanczos, f);
  double acc = 0;
  for (uint32_t sy = 0; sy < m.height; ++sy) {
    if (wy[sy] == 0) continue;
    for (uint32_t sx = 0; sx < m.width; ++sx) acc += wy[sy] * wx[sx] * m.data[sy * m.width + sx];
  }
  // The negative lobes of Lanczos can push the sum below 0 or above 255, and converting such a
  // double to uint8_t would be undefined, so the clamp must come before the cast.
  return static_cast<uint8_t>(std::clamp(std::round(acc), 0.0, 255.0));
}

// Recomputes both weight vectors for each output pixel, which is affordable only for small images;
// the large-image test samples reference_pixel instead.
GrayMask reference_resize(const GrayMask& m, uint32_t w, uint32_t h, bool lanczos) {
  GrayMask out{w, h, std::vector<uint8_t>(size_t{w} * h)};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) out.data[y * w + x] = reference_pixel(m, w, h, x, y, lanczos);
  return out;
}

TEST(Resample, MatchesTheDirectDefinitionUpAndDown) {
  const GrayMask src = gray(13, 9, random_bytes(13 * 9, 7));
  struct Size {
    uint32_t w, h;
  };
  // The sizes cover an unchanged size, growth and shrinkage on both axes, a single pixel, and one
  // axis growing while the other shrinks.
  for (bool lanczos : {true, false})
    for (Size s : {Size{13, 9}, Size{40, 31}, Size{5, 4}, Size{1, 1}, Size{26, 3}, Size{7, 20}}) {
      const GrayMask fast = lanczos ? resize_lanczos3(src, s.w, s.h) : resize_triangle(src, s.w, s.h);
      const GrayMask ref = reference_resize(src, s.w, s.h, lanczos);
      ASSERT_EQ(fast.width, s.w);
      ASSERT_EQ(fast.height, s.h);
      for (size_t i = 0; i < ref.data.size(); ++i)
        ASSERT_NEAR(fast.data[i], ref.data[i], 1)
            << (lanczos ? "lanczos3 " : "triangle ") << s.w << "x" << s.h << " at " << i;
    }
}

TEST(Resample, TelltaleValues) {
  // Same size is an exact copy for both filters.
  const RgbaPixels img{7, 5, random_bytes(7 * 5 * 4, 3)};
  // At ratio 1 each output sits exactly on a source pixel, and both kernels are zero at other
  // whole distances, so nothing is blended in.
  EXPECT_EQ(resize_lanczos3(img, 7, 5).data, img.data);
  EXPECT_EQ(resize_triangle(img, 7, 5).data, img.data);
  // Triangle doubling of a two-pixel ramp: positions -0.25, 0.25, 0.75, 1.25.
  EXPECT_EQ(resize_triangle(gray(2, 1, {0, 255}), 4, 1).data, (std::vector<uint8_t>{0, 64, 191, 255}));
  // A constant image stays constant through every size change, channels kept apart.
  const RgbPixels flat{9, 6, std::vector<uint8_t>(9 * 6 * 3)};
  RgbPixels coloured = flat;
  for (size_t i = 0; i < coloured.data.size(); ++i) coloured.data[i] = uint8_t(i % 3 == 0 ? 200 : i % 3 == 1 ? 17 : 90);
  for (auto [w, h] : {std::pair{31u, 2u}, std::pair{3u, 3u}, std::pair{1000u, 1u}}) {
    const RgbPixels r = resize_lanczos3(coloured, w, h);
    for (size_t i = 0; i < r.data.size(); ++i) ASSERT_EQ(r.data[i], coloured.data[i % 3]) << w << "x" << h;
  }
  // Shrinking a fine checkerboard averages it instead of aliasing to black or white.
  GrayMask checker{64, 64, std::vector<uint8_t>(64 * 64)};
  for (uint32_t y = 0; y < 64; ++y)
    for (uint32_t x = 0; x < 64; ++x) checker.data[y * 64 + x] = (x + y) % 2 ? 255 : 0;
  // Half the squares are 255, so the mean is 127.5. The kernel is stretched by 64 / 5 = 12.8 and
  // spans many squares, which leaves only a small deviation.
  for (uint8_t v : resize_lanczos3(checker, 5, 5).data) EXPECT_NEAR(v, 128, 4);
  // Lanczos3 undershoot and overshoot beside an edge are clamped, never wrapped around.
  std::vector<uint8_t> step(12, 0);
  std::fill(step.begin() + 6, step.end(), 255);
  const GrayMask up = resize_lanczos3(gray(12, 1, step), 48, 1);
  // The edge lies at source position 5.5. Outputs 23 and 24 sit at 5.375 and 5.625, so the sides
  // part at 24; a wrapped undershoot would show as a bright pixel on the dark side.
  for (uint32_t x = 0; x < 48; ++x) {
    if (x < 24) EXPECT_LT(up.data[x], 128) << x;
    else EXPECT_GT(up.data[x], 127) << x;
  }
  EXPECT_EQ(up.data.front(), 0);
  EXPECT_EQ(up.data.back(), 255);
  // Empty targets give empty images.
  EXPECT_TRUE(resize_lanczos3(img, 0, 5).data.empty());
}

TEST(Resample, LargeImagesSplitAcrossThreadsMatchTheDefinition) {
  // Big enough for the banded, multi-threaded path in both passes.
  const GrayMask src = gray(300, 200, random_bytes(300 * 200, 11));
  std::mt19937 rng(5);
  for (bool lanczos : {true, false})
    for (auto [w, h] : {std::pair{1500u, 1100u}, std::pair{97u, 1300u}}) {
      const GrayMask big = lanczos ? resize_lanczos3(src, w, h) : resize_triangle(src, w, h);
      // Each reference pixel scans the source, so 40 sampled positions stand in for the full
      // output.
      for (int i = 0; i < 40; ++i) {
        const uint32_t x = rng() % w, y = rng() % h;
        ASSERT_NEAR(big.data[size_t{y} * w + x], reference_pixel(src, w, h, x, y, lanczos), 1)
            << w << "x" << h << " at " << x << "," << y;
      }
    }
}

TEST(Convert, AlphaIsDroppedGreyCopiedDeepSamplesScaled) {
  DecodedImage rgba{2, 1, PixelLayout::Rgba, 8, {255, 255, 255, 0, 1, 2, 3, 128}};
  EXPECT_EQ(to_rgb8(rgba).data, (std::vector<uint8_t>{255, 255, 255, 1, 2, 3}));
  EXPECT_EQ(to_rgba8(rgba).data, rgba.data);
  DecodedImage ga{1, 1, PixelLayout::GrayAlpha, 8, {77, 9}};
  EXPECT_EQ(to_rgba8(ga).data, (std::vector<uint8_t>{77, 77, 77, 9}));
  EXPECT_EQ(to_rgb8(ga).data, (std::vector<uint8_t>{77, 77, 77}));
  // Deep samples are stored in native byte order and are scaled by 257 with rounding: 128 / 257 is
  // 0.498 and gives 0, while 129 / 257 is 0.502 and gives 1. Keeping just the high byte would turn
  // both into 0.
  DecodedImage g16{3, 1, PixelLayout::Gray, 16, {}};
  for (uint16_t v : {uint16_t{65535}, uint16_t{128}, uint16_t{129}})
    g16.data.insert(g16.data.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 2);
  EXPECT_EQ(to_rgba8(g16).data, (std::vector<uint8_t>{255, 255, 255, 255, 0, 0, 0, 255, 1, 1, 1, 255}));
  RgbaPixels px{1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
  EXPECT_EQ(rgba_to_rgb(px).data, (std::vector<uint8_t>{1, 2, 3, 5, 6, 7}));
}

TEST(Crop, KeepsTheRectangleForEveryBuffer) {
  GrayMask g{4, 3, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}};
  const GrayMask c = crop(g, 1, 1, 2, 2);
  EXPECT_EQ(c.width, 2u);
  EXPECT_EQ(c.data, (std::vector<uint8_t>{5, 6, 9, 10}));
  // A rectangle reaching past the image is clipped.
  EXPECT_EQ(crop(g, 3, 2, 5, 5).data, (std::vector<uint8_t>{11}));
  // A pixel takes 4 bytes here (two 16-bit samples) and a row 8, so column 1 is bytes 4 to 7 and
  // 12 to 15.
  DecodedImage d{2, 2, PixelLayout::GrayAlpha, 16, random_bytes(2 * 2 * 2 * 2, 5)};
  const DecodedImage dc = crop(d, 1, 0, 1, 2);
  EXPECT_EQ(dc.layout, PixelLayout::GrayAlpha);
  EXPECT_EQ(dc.bit_depth, 16);
  EXPECT_EQ(dc.data, (std::vector<uint8_t>{d.data[4], d.data[5], d.data[6], d.data[7], d.data[12],
                                           d.data[13], d.data[14], d.data[15]}));
  RgbaPixels r{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}};
  EXPECT_EQ(crop(r, 1, 0, 1, 1).data, (std::vector<uint8_t>{5, 6, 7, 8}));
}

TEST(GaussianBlur, SpreadsSymmetricallyAndKeepsFlatAreas) {
  GrayMask dot{9, 9, std::vector<uint8_t>(81, 0)};
  dot.data[4 * 9 + 4] = 255;
  const GrayMask b = gaussian_blur_gray(dot, 0.65f);
  EXPECT_LT(b.data[40], 255);
  EXPECT_GT(b.data[40], b.data[41]);
  EXPECT_GT(b.data[41], 0);
  for (uint32_t y = 0; y < 9; ++y)
    for (uint32_t x = 0; x < 9; ++x) {
      // Swapping the axes and mirroring left to right together imply top-to-bottom symmetry too,
      // so a difference between the two directions of the blur would show.
      EXPECT_EQ(b.data[y * 9 + x], b.data[x * 9 + y]);
      EXPECT_EQ(b.data[y * 9 + x], b.data[y * 9 + (8 - x)]);
    }
  int total = 0;
  for (uint8_t v : b.data) total += v;
  // Blurring preserves the sum, but each pixel is rounded on its own, hence the tolerance.
  EXPECT_NEAR(total, 255, 12);
  // Flat areas, borders included, stay exactly flat.
  for (float sigma : {0.65f, 0.72f, 3.0f, 0.0f}) {
    const GrayMask flat = gaussian_blur_gray(GrayMask{5, 7, std::vector<uint8_t>(35, 200)}, sigma);
    for (uint8_t v : flat.data) ASSERT_EQ(v, 200) << sigma;
  }
  EXPECT_TRUE(gaussian_blur_gray(GrayMask{}, 1.0f).data.empty());
}

}  // namespace
}  // namespace morla
