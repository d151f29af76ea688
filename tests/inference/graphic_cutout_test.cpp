#include "inference/modes/logo/graphic_cutout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "inference/modes/logo/graphic_stages.h"
#include "inference/pixel_grids.h"

namespace morla {
namespace {

using testing::bool_grid;
using testing::bool_rows;

struct Rgb {
  uint8_t r, g, b;
};

RgbPixels solid_image(uint32_t w, uint32_t h, Rgb c) {
  RgbPixels img;
  img.width = w;
  img.height = h;
  for (size_t i = 0; i < size_t{w} * h; ++i) img.data.insert(img.data.end(), {c.r, c.g, c.b});
  return img;
}

// Paints the rectangle x0 <= x < x1, y0 <= y < y1.
void paint(RgbPixels& img, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, Rgb c) {
  for (uint32_t y = y0; y < y1; ++y) {
    for (uint32_t x = x0; x < x1; ++x) {
      uint8_t* p = img.data.data() + (size_t{y} * img.width + x) * 3;
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
    }
  }
}

[[maybe_unused]] void set_rect(FloatPlane& plane, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, float v) {
  for (uint32_t y = y0; y < y1; ++y) {
    for (uint32_t x = x0; x < x1; ++x) plane.data[size_t{y} * plane.width + x] = v;
  }
}

[[maybe_unused]] bool at(const BoolMask& mask, uint32_t x, uint32_t y) {
  return mask.data[size_t{y} * mask.width + x] != 0;
}

[[maybe_unused]] float at(const FloatPlane& plane, uint32_t x, uint32_t y) {
  return plane.data[size_t{y} * plane.width + x];
}

DecodedImage decoded(const RgbPixels& img) {
  DecodedImage d;
  d.width = img.width;
  d.height = img.height;
  d.layout = PixelLayout::Rgb;
  d.bit_depth = 8;
  d.data = img.data;
  return d;
}

GrayMask gray_of(uint32_t w, uint32_t h, uint8_t v) {
  GrayMask m;
  m.width = w;
  m.height = h;
  m.data.assign(size_t{w} * h, v);
  return m;
}

void paint_mask(GrayMask& m, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint8_t v) {
  for (uint32_t y = y0; y < y1; ++y) {
    for (uint32_t x = x0; x < x1; ++x) m.data[size_t{y} * m.width + x] = v;
  }
}

// Greenish-grey textured background: every pixel varies by up to +-30 per channel.
RgbPixels textured_background(uint32_t w, uint32_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-30, 30);
  RgbPixels img = solid_image(w, h, {0, 0, 0});
  for (size_t i = 0; i < size_t{w} * h; ++i) {
    const int base[3] = {100, 120, 110};
    for (int c = 0; c < 3; ++c) img.data[i * 3 + c] = static_cast<uint8_t>(base[c] + noise(rng));
  }
  return img;
}

// Planes of `img` with everything else neutral: alpha, model prior, the model's sure mask and
// texture empty, local background and global background white.
GraphicPlanes planes_for(const RgbPixels& img) {
  GraphicPlanes p;
  compute_feature_planes(img, p);
  const uint32_t w = img.width, h = img.height;
  p.alpha = plane_of(w, h);
  p.model_prior = plane_of(w, h);
  p.model_subject = mask_of(w, h);
  p.texture_mask = mask_of(w, h);
  p.warm_smooth_mask = mask_of(w, h);
  p.warm_mask = mask_of(w, h);
  p.red_guard = mask_of(w, h);
  p.global_background = {1.0f, 1.0f, 1.0f};
  p.local_red = plane_of(w, h, 1.0f);
  p.local_green = plane_of(w, h, 1.0f);
  p.local_blue = plane_of(w, h, 1.0f);
  return p;
}

TEST(Smoothstep, WidthInSinglePrecisionAndClamped) {
  struct Case {
    float e0, e1, x, expected;
  };
  for (const Case& c : {Case{0.3f, 0.5f, 0.3f, 0.0f}, Case{0.3f, 0.5f, 0.5f, 1.0f},
                        Case{0.3f, 0.5f, 0.2f, 0.0f}, Case{0.3f, 0.5f, 0.9f, 1.0f},
                        Case{0.4f, 0.7f, 0.55f, 0.5f}, Case{0.05f, 0.15f, 0.075f, 0.15625f}}) {
    EXPECT_NEAR(smoothstep(c.e0, c.e1, c.x), c.expected, 1e-6f) << c.e0 << ".." << c.e1 << " at " << c.x;
  }
  // The width is formed in single precision: 0.7f - 0.4f is 0.29999998, so the point a third of
  // the way gives exactly the value of t = (x - e0) / 0.29999998.
  const float t = (0.5f - 0.4f) / (0.7f - 0.4f);
  EXPECT_EQ(smoothstep(0.4f, 0.7f, 0.5f), t * t * (3.0f - 2.0f * t));
}

TEST(SizeLimits, RoundHalfAwayAndNeverZero) {
  struct Case {
    uint64_t pixels;
    float factor;
    uint64_t expected;
  };
  for (const Case& c : {Case{1'000'000, 0.0004f, 400}, Case{1'000'000, 0.0003f, 300},
                        Case{900, 0.0004f, 1}, Case{900, 0.0003f, 1}, Case{1, 0.0004f, 1},
                        Case{3750, 0.0004f, 2}, Case{6250, 0.0004f, 3}}) {
    EXPECT_EQ(size_limit(c.pixels, c.factor), c.expected) << c.pixels << " x " << c.factor;
  }
}

TEST(SizeLimits, StickerRimAndSmallestDesignPiece) {
  struct Rim {
    uint32_t w, h, expected;
  };
  for (const Rim& c : {Rim{291, 500, 3}, Rim{500, 292, 4}, Rim{375, 375, 5}, Rim{800, 1200, 10},
                       Rim{1000, 1000, 12}, Rim{10, 10, 3}}) {
    EXPECT_EQ(sticker_rim_width(c.w, c.h), c.expected) << c.w << "x" << c.h;
  }
  EXPECT_EQ(substrate_min_design_size(1'000'000), 500u);
  EXPECT_EQ(substrate_min_design_size(900), 1u);
  EXPECT_EQ(substrate_min_design_size(3000), 2u);  // 1.5 rounds up
}

TEST(FeaturePlanes, SaturationHueAndLumaOfTellingColours) {
  struct Case {
    Rgb colour;
    float saturation, hue, luma;
  };
  const std::vector<Case> cases = {
      {{0, 0, 0}, 0.0f, 240.0f, 0.0f},          // black: neutral, so the blue rule wins
      {{128, 128, 128}, 0.0f, 240.0f, 128.0f / 255.0f},
      {{255, 255, 255}, 0.0f, 240.0f, 1.0f},
      {{255, 0, 0}, 1.0f, 0.0f, 0.299f},
      {{0, 255, 0}, 1.0f, 120.0f, 0.587f},
      {{0, 0, 255}, 1.0f, 240.0f, 0.114f},
      {{255, 255, 0}, 1.0f, 60.0f, 0.886f},
      {{255, 0, 255}, 1.0f, 300.0f, 0.413f},
      {{255, 128, 0}, 1.0f, 128.0f / 255.0f * 60.0f, 0.299f + 0.587f * 128.0f / 255.0f},
      {{200, 100, 100}, 0.5f, 0.0f, (0.299f * 200 + 0.587f * 100 + 0.114f * 100) / 255.0f},
  };
  RgbPixels img = solid_image(static_cast<uint32_t>(cases.size()), 1, {0, 0, 0});
  for (size_t i = 0; i < cases.size(); ++i) {
    paint(img, static_cast<uint32_t>(i), 0, static_cast<uint32_t>(i) + 1, 1, cases[i].colour);
  }
  GraphicPlanes p;
  compute_feature_planes(img, p);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_NEAR(p.saturation.data[i], cases[i].saturation, 1e-6f) << "colour " << i;
    EXPECT_NEAR(p.hue.data[i], cases[i].hue, 1e-4f) << "colour " << i;
    EXPECT_NEAR(p.luma.data[i], cases[i].luma, 1e-6f) << "colour " << i;
    EXPECT_GE(p.hue.data[i], 0.0f);
    EXPECT_LT(p.hue.data[i], 360.0f);
  }
}


TEST(CutoutMaskOperations, SmallMorphologyAndBorderComponents) {
  const BoolMask m = bool_grid({
      "######.",
      "######.",
      "####...",
      "####.##",
      "......#",
  });
  EXPECT_EQ(bool_rows(binary_erode4(m)),
            (std::vector<std::string>{".......", ".###...", ".##....", ".......", "......."}));
  // (3, 1) has all four edge neighbours but not its lower-right one.
  EXPECT_EQ(bool_rows(binary_erode8(m)),
            (std::vector<std::string>{".......", ".##....", ".##....", ".......", "......."}));
  EXPECT_EQ(bool_rows(binary_dilate4(bool_grid({".....", "..#..", ".....", "....#"}))),
            (std::vector<std::string>{"..#..", ".###.", "..#.#", "...##"}));
  // The middle blob does not reach the border; the two others do.
  EXPECT_EQ(bool_rows(border_touching_components(bool_grid({
                "##.....",
                ".......",
                "..###..",
                "..###..",
                ".....#.",
                ".....##",
            }))),
            (std::vector<std::string>{"##.....", ".......", ".......", ".......", ".....#.",
                                      ".....##"}));
  EXPECT_EQ(bool_rows(border_touching_components(bool_grid({"...", "..."}))),
            (std::vector<std::string>{"...", "..."}));
}

TEST(GuidedFilter, KeepsEdgesOfTheGuideAndConstantInputs) {
  // A step of the guide carried by the input survives the filter nearly unchanged, where a plain
  // window mean would halve it; a constant input comes back unchanged.
  FloatPlane guide = plane_of(20, 8, 0.2f);
  set_rect(guide, 10, 0, 20, 8, 0.8f);
  const FloatPlane q = guided_filter(guide, guide, 3, 0.001f);
  EXPECT_NEAR(at(q, 9, 4), 0.2f, 0.01f);
  EXPECT_NEAR(at(q, 10, 4), 0.8f, 0.01f);
  const FloatPlane flat = guided_filter(guide, plane_of(20, 8, 0.6f), 3, 0.001f);
  for (float v : flat.data) EXPECT_NEAR(v, 0.6f, 1e-6f);
}

TEST(GraphicPlanesBuild, ConfidentModelGivesFullAlphaOnATexturedImage) {
  const RgbPixels img = textured_background(48, 40, 3);
  const GraphicPlanes p = build_graphic_planes(img, gray_of(48, 40, 255));
  for (float a : p.alpha.data) ASSERT_EQ(a, 1.0f);
  // No pixel qualifies for the global background: it is grey.
  EXPECT_EQ(p.global_background.red, 0.5f);
  EXPECT_EQ(p.global_background.green, 0.5f);
  EXPECT_EQ(p.global_background.blue, 0.5f);
}

TEST(GraphicPlanesBuild, GlobalBackgroundIsTheMeanOfUnsaturatedModelBackground) {
  RgbPixels img = solid_image(10, 10, {200, 200, 200});
  paint(img, 0, 0, 10, 5, {100, 100, 100});
  paint(img, 0, 9, 10, 10, {250, 0, 0});  // saturated: left out
  GraphicPlanes p;
  compute_feature_planes(img, p);
  GrayMask mask = gray_of(10, 10, 0);
  paint_mask(mask, 0, 0, 10, 1, 255);  // the model's foreground: left out
  compute_model_prior(mask, p);
  compute_global_background(p);
  // 40 pixels of 100 and 40 of 200.
  EXPECT_FLOAT_EQ(p.global_background.red, 150.0f / 255.0f);
  EXPECT_FLOAT_EQ(p.global_background.blue, 150.0f / 255.0f);
}

TEST(GraphicPlanesBuild, ColourPriorKeepsOnlySaturatedRegionsThatSurviveTheOpening) {
  // 200 x 200: min_region is 16.
  RgbPixels img = solid_image(200, 200, {128, 128, 128});
  paint(img, 20, 20, 23, 23, {0, 200, 0});      // 3 x 3: opening leaves 5 pixels, too few
  paint(img, 60, 20, 61, 80, {0, 0, 220});      // one-pixel line: opened away
  paint(img, 100, 100, 106, 106, {220, 0, 0});  // 6 x 6: 32 pixels after the opening
  paint(img, 140, 140, 180, 180, {230, 120, 0});
  paint(img, 150, 150, 170, 170, {128, 128, 128});  // a neutral hole, filled
  GraphicPlanes p;
  compute_feature_planes(img, p);
  ASSERT_EQ(p.min_region, 16u);
  compute_model_prior(gray_of(200, 200, 0), p);
  apply_colour_prior(p);
  EXPECT_EQ(at(p.alpha, 21, 21), 0.0f);
  EXPECT_EQ(at(p.alpha, 60, 50), 0.0f);
  EXPECT_GT(at(p.alpha, 102, 102), 0.9f);
  EXPECT_GT(at(p.alpha, 160, 160), 0.99f);
  // Away from every region the prior is the model's (0).
  EXPECT_EQ(at(p.alpha, 10, 190), 0.0f);
}

TEST(GraphicPlanesBuild, FirstCleanUpLeavesOnlySolidPiecesOfTheLeastSize) {
  // 200 x 100 on a dark background: min_alpha_region is 6. The model is sure of two light
  // specks, of 5 and of 6 pixels, and unsure (0.47) of a patch of the background, which the
  // contrast step leaves below 0.5. After the first clean-up only solid pieces (alpha above
  // 0.5) of at least min_alpha_region pixels keep any alpha.
  RgbPixels img = solid_image(200, 100, {40, 40, 40});
  GrayMask mask = gray_of(200, 100, 0);
  paint(img, 40, 50, 45, 51, {220, 220, 220});
  paint_mask(mask, 40, 50, 45, 51, 255);
  paint(img, 80, 50, 83, 52, {220, 220, 220});
  paint_mask(mask, 80, 50, 83, 52, 255);
  paint_mask(mask, 120, 20, 180, 80, 120);
  const GraphicPlanes p = build_graphic_planes(img, mask);
  ASSERT_EQ(p.min_alpha_region, 6u);
  EXPECT_EQ(at(p.alpha, 42, 50), 0.0f);
  EXPECT_GT(at(p.alpha, 81, 51), 0.5f);
  for (uint32_t y = 0; y < 100; ++y) {
    for (uint32_t x = 0; x < 200; ++x) {
      const float a = at(p.alpha, x, y);
      ASSERT_TRUE(a == 0.0f || a > 0.5f) << a << " at " << x << "," << y;
    }
  }
  EXPECT_EQ(at(p.alpha, 150, 50), 0.0f);
}

TEST(GraphicPlanesBuild, BorderSuppressionActsOnTheFilteredAlpha) {
  // A plain light-grey picture: one light neutral area that reaches the border, so its blurred
  // mask is 1 everywhere. The model is sure of the right half and half sure (mask 140, prior
  // 0.549) of the left. With a flat guide the guided filter is a double box mean of radius 3:
  // from 0.549 in the left half to 1 in the right, at least 0.8 on the right half's first
  // column, which the contrast step raises to 1. The suppression then takes nothing where the
  // model is sure and about half elsewhere, leaving at most 0.49 on the left, which the first
  // clean-up clears. Suppressing first would let the filter carry the lowered left half into
  // the right one and keep a solid column on the left.
  RgbPixels img = solid_image(40, 20, {200, 200, 200});
  GrayMask mask = gray_of(40, 20, 255);
  paint_mask(mask, 0, 0, 20, 20, 140);
  const GraphicPlanes p = build_graphic_planes(img, mask);
  for (uint32_t y = 0; y < 20; ++y) {
    for (uint32_t x = 0; x < 40; ++x) {
      ASSERT_EQ(at(p.alpha, x, y), x < 20 ? 0.0f : 1.0f) << x << "," << y;
    }
  }
}

TEST(GraphicPlanesBuild, ModelPriorOfAnotherSizeIsResized) {
  const RgbPixels img = solid_image(40, 20, {10, 10, 10});
  GrayMask half = gray_of(20, 10, 255);
  GraphicPlanes p;
  compute_feature_planes(img, p);
  compute_model_prior(half, p);
  ASSERT_EQ(p.model_prior.data.size(), 800u);
  for (float v : p.model_prior.data) EXPECT_EQ(v, 1.0f);
  // A mask without pixels gives a prior of 0 everywhere.
  for (const GrayMask& broken : {GrayMask{}, GrayMask{20, 10, {}}}) {
    GraphicPlanes q;
    compute_feature_planes(img, q);
    compute_model_prior(broken, q);
    ASSERT_EQ(q.model_prior.data.size(), 800u);
    for (float v : q.model_prior.data) EXPECT_EQ(v, 0.0f);
  }
}

TEST(GraphicPlanesBuild, LightNeutralBorderAreasGoUnlessTheModelIsConfident) {
  // A light grey frame 10 pixels wide on the border, a dark inside, and a grey patch in the
  // middle that does not reach the border.
  RgbPixels img = solid_image(80, 80, {200, 200, 200});
  paint(img, 10, 10, 70, 70, {30, 30, 30});
  paint(img, 30, 30, 50, 50, {200, 200, 200});
  for (float prior : {0.4f, 0.7f}) {
    GraphicPlanes p = planes_for(img);
    p.model_prior = plane_of(80, 80, prior);
    p.alpha = plane_of(80, 80, 1.0f);
    suppress_light_border_areas(p);
    if (prior <= 0.4f) {
      // The blurred frame is 1 up to the rounding of the kernel's weight sum.
      EXPECT_LT(at(p.alpha, 3, 3), 1e-6f);
      EXPECT_LT(at(p.alpha, 5, 40), 1e-6f);
      EXPECT_LT(at(p.alpha, 9, 40), 0.5f);  // next to the frame's edge, partly
    } else {
      EXPECT_EQ(at(p.alpha, 3, 3), 1.0f);
    }
    EXPECT_EQ(at(p.alpha, 40, 40), 1.0f) << "inner patch, prior " << prior;
    EXPECT_EQ(at(p.alpha, 20, 20), 1.0f) << "dark inside, prior " << prior;
  }
}

TEST(GraphicPlanesBuild, EnclosedRegionsThatLookLikeTheGroundAreModelBackground) {
  // A dark ring on the textured ground; the model keeps the ring and leaves its inside out. What
  // the inside shows decides: the ground itself is a see-through hole; a flat light fill, a flat
  // fill of the ground's mean colour (no texture) or a different texture is not; nor is the
  // ground where the model is unsure of it.
  struct Case {
    const char* name;
    int inside;  // 0 the ground, 1 flat light grey, 2 flat in the ground's mean colour, 3 red noise
    uint8_t model;
    bool see_through;
  };
  const std::vector<Case> cases = {
      {"the ground seen through", 0, 0, true},
      {"the ground, the model unsure", 0, 150, false},
      {"a flat light fill", 1, 0, false},
      {"a flat fill of the ground's colour", 2, 0, false},
      {"another texture", 3, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RgbPixels img = textured_background(160, 120, 4);
    paint(img, 40, 20, 120, 100, {25, 25, 30});
    const RgbPixels other = textured_background(160, 120, 9);
    for (uint32_t y = 30; y < 90; ++y) {
      for (uint32_t x = 50; x < 110; ++x) {
        uint8_t* q = img.data.data() + (size_t{y} * 160 + x) * 3;
        const uint8_t* o = other.data.data() + (size_t{y} * 160 + x) * 3;
        if (c.inside == 0) std::copy(o, o + 3, q);
        if (c.inside == 1) std::fill(q, q + 3, uint8_t{225});
        if (c.inside == 2) q[0] = 100, q[1] = 120, q[2] = 110;
        if (c.inside == 3) q[0] = static_cast<uint8_t>(150 + o[0] - 100), q[1] = 40, q[2] = 40;
      }
    }
    GrayMask mask = gray_of(160, 120, 0);
    paint_mask(mask, 40, 20, 120, 100, 255);
    paint_mask(mask, 50, 30, 110, 90, c.model);
    GraphicPlanes p;
    compute_feature_planes(img, p);
    compute_texture_mask(p);
    compute_model_prior(mask, p);
    compute_model_background(p);
    EXPECT_TRUE(at(p.model_background, 5, 5));
    EXPECT_FALSE(at(p.model_background, 45, 60)) << "the ring";
    EXPECT_EQ(at(p.model_background, 80, 60), c.see_through);
    EXPECT_EQ(at(p.model_background, 52, 32), c.see_through);
    EXPECT_EQ(at(p.model_subject, 45, 60), true);
    EXPECT_EQ(at(p.model_subject, 80, 60), false);
  }
}

TEST(GraphicPlanesBuild, RedGuardNeedsFiveHundredPixelsAndIsWidened) {
  RgbPixels img = solid_image(120, 60, {128, 128, 128});
  paint(img, 10, 10, 30, 30, {220, 20, 20});  // 400 pixels
  paint(img, 60, 10, 90, 40, {220, 20, 20});  // 900 pixels
  GraphicPlanes p = planes_for(img);
  compute_colour_classes(p);
  EXPECT_FALSE(p.red_guard.data[size_t{20} * 120 + 20]);
  EXPECT_TRUE(p.red_guard.data[size_t{20} * 120 + 70]);
  EXPECT_TRUE(p.red_guard.data[size_t{20} * 120 + 94]);   // 5 right of the region
  EXPECT_FALSE(p.red_guard.data[size_t{20} * 120 + 95]);  // 6 right
}

// A dark blue mark and a warm, smooth tan shape, both opaque, on a clear light background.
GraphicPlanes warm_scene(uint32_t tan_side) {
  RgbPixels img = solid_image(100, 100, {235, 235, 235});
  paint(img, 10, 30, 40, 70, {20, 30, 120});
  paint(img, 55, 30, 55 + tan_side, 30 + tan_side, {230, 190, 140});
  GraphicPlanes p = planes_for(img);
  set_rect(p.alpha, 10, 30, 40, 70, 1.0f);
  set_rect(p.alpha, 55, 30, 55 + tan_side, 30 + tan_side, 1.0f);
  compute_texture_mask(p);
  compute_colour_classes(p);
  return p;
}

TEST(SuppressWarmRegions, FadesWarmSmoothRegionsAndKeepsTheMark) {
  GraphicPlanes p = warm_scene(30);
  suppress_warm_regions(p);
  EXPECT_EQ(at(p.alpha, 70, 45), 0.0f);
  EXPECT_LT(at(p.alpha, 56, 31), 0.5f);
  EXPECT_EQ(at(p.alpha, 25, 50), 1.0f);
}

TEST(SuppressWarmRegions, FadesOnlyWarmGroundTheModelIsUnsureOfAndTheClearBackgroundReaches) {
  // A tan square beside a dark mark goes when the model is unsure of it, and stays when the model
  // is sure of it. A tan square inside a larger mark stays too: no clear background reaches it.
  struct Case {
    const char* name;
    bool model_sure;
    bool enclosed;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"unsure, next to the clear background", false, false, false},
      {"sure, next to the clear background", true, false, true},
      {"unsure, inside the mark", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t mark_right = c.enclosed ? 90 : 40;
    const uint32_t x0 = c.enclosed ? 45 : 55;
    RgbPixels img = solid_image(100, 100, {235, 235, 235});
    paint(img, 10, 20, mark_right, 80, {20, 30, 120});
    paint(img, x0, 35, x0 + 30, 65, {230, 190, 140});
    GraphicPlanes p = planes_for(img);
    set_rect(p.alpha, 10, 20, mark_right, 80, 1.0f);
    set_rect(p.alpha, x0, 35, x0 + 30, 65, 1.0f);
    p.model_subject = mask_of(100, 100);
    for (uint32_t y = 35; y < 65; ++y) {
      for (uint32_t x = x0; x < x0 + 30; ++x) p.model_subject.data[size_t{y} * 100 + x] = c.model_sure;
    }
    compute_texture_mask(p);
    compute_colour_classes(p);
    suppress_warm_regions(p);
    EXPECT_EQ(at(p.alpha, x0 + 15, 50), c.kept ? 1.0f : 0.0f);
    EXPECT_EQ(at(p.alpha, 25, 50), 1.0f) << "the mark";
  }
}

TEST(SuppressWarmRegions, SkipsWhenWarmSmoothPixelsAreAtMostOnePerMille) {
  // 100 x 100: ten warm pixels are 0.1 %; the mask keeps them (min_region is 4).
  RgbPixels img = solid_image(100, 100, {235, 235, 235});
  paint(img, 60, 30, 65, 32, {230, 190, 140});
  GraphicPlanes p = planes_for(img);
  set_rect(p.alpha, 60, 30, 65, 32, 1.0f);
  compute_colour_classes(p);
  ASSERT_EQ(std::count(p.warm_smooth_mask.data.begin(), p.warm_smooth_mask.data.end(), 1), 10);
  const auto before = p.alpha.data;
  suppress_warm_regions(p);
  EXPECT_EQ(p.alpha.data, before);
  // One more warm pixel and the step runs.
  paint(img, 65, 30, 66, 31, {230, 190, 140});
  GraphicPlanes q = planes_for(img);
  set_rect(q.alpha, 60, 30, 66, 32, 1.0f);
  compute_colour_classes(q);
  suppress_warm_regions(q);
  EXPECT_LT(at(q.alpha, 62, 31), 0.5f);
}

TEST(SuppressWarmRegions, GivesSmallRedHuedLossesBack) {
  // 200 x 200: pieces of fewer than 16 pixels with a mean hue below 21 come back. A semi-opaque
  // tan area (alpha 0.4, so not itself lost) carries an opaque patch that the fade takes away.
  struct Case {
    const char* name;
    Rgb colour;
    uint32_t side;
    bool restored;
  };
  const std::vector<Case> cases = {
      {"hue 20, 9 pixels", {230, 150, 110}, 3, true},
      {"hue 22, 9 pixels", {230, 154, 110}, 3, false},
      {"hue 20, 16 pixels", {230, 150, 110}, 4, false},
  };
  for (const Case& c : cases) {
    RgbPixels img = solid_image(200, 200, {235, 235, 235});
    paint(img, 60, 60, 120, 120, {230, 190, 140});
    paint(img, 88, 88, 88 + c.side, 88 + c.side, c.colour);
    GraphicPlanes p = planes_for(img);
    set_rect(p.alpha, 60, 60, 120, 120, 0.4f);
    set_rect(p.alpha, 88, 88, 88 + c.side, 88 + c.side, 1.0f);
    compute_colour_classes(p);
    suppress_warm_regions(p);
    if (c.restored) {
      EXPECT_EQ(at(p.alpha, 89, 89), 1.0f) << c.name;
    } else {
      EXPECT_LT(at(p.alpha, 89, 89), 0.01f) << c.name;
    }
    EXPECT_LT(at(p.alpha, 70, 70), 0.01f) << c.name;
  }
}

TEST(RestoreEnclosedDetails, RestoresSmallNeutralHolesThatDifferFromTheBackground) {
  struct Case {
    const char* name;
    uint32_t hole_w, hole_h;
    Rgb colour;
    bool restored;
  };
  // 60 x 60 = 3600 pixels; 2 % is 72.
  const std::vector<Case> cases = {
      {"16 pixels, grey", 4, 4, {128, 128, 128}, true},
      {"15 pixels", 3, 5, {128, 128, 128}, false},
      {"72 pixels", 8, 9, {128, 128, 128}, true},
      {"81 pixels, more than 2 %", 9, 9, {128, 128, 128}, false},
      {"background colour", 4, 4, {255, 255, 255}, false},
      {"saturated", 4, 4, {200, 40, 40}, false},
      {"faintly warm", 4, 4, {200, 180, 160}, false},
      {"faintly cool", 4, 4, {160, 180, 200}, true},
  };
  for (const Case& c : cases) {
    RgbPixels img = solid_image(60, 60, {255, 255, 255});
    paint(img, 15, 15, 45, 45, {60, 90, 200});
    paint(img, 25, 25, 25 + c.hole_w, 25 + c.hole_h, c.colour);
    GraphicPlanes p = planes_for(img);
    set_rect(p.alpha, 15, 15, 45, 45, 1.0f);
    set_rect(p.alpha, 25, 25, 25 + c.hole_w, 25 + c.hole_h, 0.0f);
    const auto before = p.alpha.data;
    restore_enclosed_details(p);
    if (c.restored) {
      EXPECT_GT(at(p.alpha, 26, 26), 0.5f) << c.name;
      for (size_t i = 0; i < before.size(); ++i) ASSERT_GE(p.alpha.data[i], before[i]) << c.name;
    } else {
      EXPECT_EQ(p.alpha.data, before) << c.name;
    }
  }
}

// A black bar (x 20 to 39) on a maroon ground, kept with the fat edge a model leaves at its side:
// alpha 1 from x 18 to 41, the model sure of x 21 to 38 and calling x < 18 and x >= 42
// background. Column 19 is the bar's anti-aliased edge, half black; rows 20 to 29 of columns 40
// and 41 are a white fill beside the bar.
struct EdgeScene {
  GraphicPlanes planes;
};

EdgeScene edge_scene(Rgb bar) {
  const Rgb ground{140, 30, 70};
  RgbPixels img = solid_image(60, 40, ground);
  paint(img, 20, 0, 40, 40, bar);
  paint(img, 19, 0, 20, 40,
        {static_cast<uint8_t>((ground.r + bar.r) / 2), static_cast<uint8_t>((ground.g + bar.g) / 2),
         static_cast<uint8_t>((ground.b + bar.b) / 2)});
  paint(img, 40, 20, 42, 30, {250, 250, 250});
  paint(img, 30, 5, 31, 6, ground);  // a ground-coloured speck inside what the model is sure of
  EdgeScene s{planes_for(img)};
  GraphicPlanes& p = s.planes;
  set_rect(p.alpha, 18, 0, 42, 40, 1.0f);
  p.model_background = mask_of(60, 40);
  for (uint32_t y = 0; y < 40; ++y) {
    for (uint32_t x = 0; x < 60; ++x) {
      p.model_background.data[size_t{y} * 60 + x] = x < 18 || x >= 42;
      p.model_subject.data[size_t{y} * 60 + x] = x >= 21 && x < 39;
    }
  }
  p.local_red = plane_of(60, 40, ground.r / 255.0f);
  p.local_green = plane_of(60, 40, ground.g / 255.0f);
  p.local_blue = plane_of(60, 40, ground.b / 255.0f);
  return s;
}

TEST(FitEdgesToColour, TheFatEdgeGoesAndOnlyColoursOnTheWayToTheGroundAreRead) {
  EdgeScene s = edge_scene({0, 0, 0});
  fit_edges_to_colour(s.planes);
  const GraphicPlanes& p = s.planes;
  EXPECT_EQ(at(p.alpha, 18, 10), 0.0f) << "ground the model kept";
  EXPECT_EQ(at(p.alpha, 40, 10), 0.0f) << "ground the model kept, other side";
  EXPECT_EQ(at(p.alpha, 41, 10), 0.0f) << "ground the model kept, other side";
  EXPECT_NEAR(at(p.alpha, 19, 10), 0.5f, 0.02f) << "the anti-aliased edge";
  EXPECT_EQ(at(p.alpha, 20, 10), 1.0f) << "the bar, unsure";
  EXPECT_EQ(at(p.alpha, 41, 25), 1.0f) << "a white fill is no mix of black and maroon";
  EXPECT_EQ(at(p.alpha, 30, 5), 1.0f) << "what the model is sure of";
}

TEST(FitEdgesToColour, LeavesAlphaWhereTheGraphicHasTheGroundsColour) {
  // A bar within 0.12 of the ground: no mix can be read, nothing changes.
  EdgeScene s = edge_scene({130, 40, 80});
  const auto before = s.planes.alpha.data;
  fit_edges_to_colour(s.planes);
  EXPECT_EQ(s.planes.alpha.data, before);
}

// A sticker on a 100 x 100 image: a white 60 x 60 shape with a navy inside and two transparent
// holes in it; `edit` changes the scene before the stage runs.
struct Sticker {
  RgbPixels img = solid_image(100, 100, {90, 140, 90});
  FloatPlane alpha = plane_of(100, 100);
};

Sticker sticker_scene() {
  Sticker s;
  paint(s.img, 20, 20, 80, 80, {245, 245, 240});
  paint(s.img, 26, 26, 74, 74, {20, 30, 90});
  set_rect(s.alpha, 20, 20, 80, 80, 1.0f);
  set_rect(s.alpha, 35, 35, 45, 45, 0.0f);
  set_rect(s.alpha, 55, 50, 65, 70, 0.1f);
  return s;
}

void run_sticker(Sticker& s) {
  GraphicPlanes p;
  compute_feature_planes(s.img, p);
  sticker_fill(s.alpha, p.red, p.green, p.blue, p.luma);
}

TEST(StickerFill, ClosesTheInsideOfALightEvenRimmedShape) {
  Sticker s = sticker_scene();
  const auto before = s.alpha.data;
  run_sticker(s);
  for (uint32_t y = 0; y < 100; ++y) {
    for (uint32_t x = 0; x < 100; ++x) {
      const bool inner = x >= 22 && x < 78 && y >= 22 && y < 78;
      const float a = at(s.alpha, x, y);
      ASSERT_GE(a, before[size_t{y} * 100 + x]);
      if (inner) {
        ASSERT_EQ(a, 1.0f) << x << "," << y;
      } else if (x < 20 || x >= 80 || y < 20 || y >= 80) {
        ASSERT_EQ(a, 0.0f) << x << "," << y;
      }
    }
  }
}

TEST(StickerFill, LeavesOtherSubjectsUnchanged) {
  struct Case {
    const char* name;
    std::function<void(Sticker&)> edit;
  };
  const std::vector<Case> cases = {
      {"no foreground", [](Sticker& s) { s.alpha = plane_of(100, 100, 0.5f); }},
      {"rim of mean luma below 0.55",
       [](Sticker& s) {
         paint(s.img, 20, 20, 80, 80, {139, 139, 139});
         paint(s.img, 26, 26, 74, 74, {20, 30, 90});
       }},
      {"rim of uneven colour",
       [](Sticker& s) {
         for (uint32_t y = 20; y < 80; ++y) {
           paint(s.img, 20, y, 80, y + 1, y % 2 ? Rgb{255, 255, 255} : Rgb{255, 150, 150});
         }
         paint(s.img, 26, 26, 74, 74, {20, 30, 90});
       }},
      {"inside like the rim", [](Sticker& s) { paint(s.img, 26, 26, 74, 74, {235, 235, 235}); }},
      {"main component too small against the rest",
       [](Sticker& s) {
         set_rect(s.alpha, 0, 85, 100, 100, 1.0f);  // 1500 pixels beside the 3600 of the shape
         set_rect(s.alpha, 82, 0, 100, 84, 1.0f);
       }},
      {"main component below 5 %",
       [](Sticker& s) {
         s.alpha = plane_of(100, 100);
         paint(s.img, 0, 0, 100, 100, {90, 140, 90});
         paint(s.img, 40, 40, 62, 62, {245, 245, 240});
         paint(s.img, 44, 44, 58, 58, {20, 30, 90});
         set_rect(s.alpha, 40, 40, 62, 62, 1.0f);  // 484 pixels, 4.84 %
         set_rect(s.alpha, 48, 48, 52, 52, 0.0f);
       }},
  };
  for (const Case& c : cases) {
    Sticker s = sticker_scene();
    c.edit(s);
    const auto before = s.alpha.data;
    run_sticker(s);
    EXPECT_EQ(s.alpha.data, before) << c.name;
  }
}

TEST(StickerFill, NeedsHalfOfTheInteriorToDifferFromTheRim) {
  // A 60 x 60 square: the rim width is 3, so the interior is 54 x 54 = 2916 pixels. With its top
  // 27 rows dark exactly half differ from the rim colour; one dark pixel fewer and the stage
  // stops. A transparent hole shows whether it ran.
  for (int differing_delta : {0, -1}) {
    Sticker s;
    paint(s.img, 20, 20, 80, 80, {245, 245, 240});
    paint(s.img, 23, 23, 77, 50, {20, 30, 90});
    if (differing_delta < 0) paint(s.img, 23, 23, 24, 24, {245, 245, 240});
    set_rect(s.alpha, 20, 20, 80, 80, 1.0f);
    set_rect(s.alpha, 40, 30, 44, 34, 0.0f);
    run_sticker(s);
    EXPECT_EQ(at(s.alpha, 41, 31), differing_delta == 0 ? 1.0f : 0.0f) << differing_delta;
  }
}

TEST(DropBorderFragments, RemovesSmallBorderPiecesFarFromTheMainShape) {
  // 100 x 100: 0.5 % is 50 pixels.
  FloatPlane alpha = plane_of(100, 100);
  set_rect(alpha, 30, 30, 70, 70, 1.0f);     // main
  set_rect(alpha, 0, 0, 5, 5, 0.9f);         // 25 pixels on the corner, far: dropped
  set_rect(alpha, 95, 95, 100, 100, 0.45f);  // not solid: only cleared when near a doomed piece
  set_rect(alpha, 50, 0, 55, 4, 1.0f);       // touches, 26 from the main shape: dropped
  set_rect(alpha, 84, 40, 100, 43, 1.0f);    // 48 pixels, touches, 15 from the main shape: kept
  set_rect(alpha, 85, 55, 100, 58, 1.0f);    // 45 pixels, touches, 16 from the main shape: dropped
  set_rect(alpha, 0, 60, 5, 70, 1.0f);       // 50 pixels, far: dropped
  set_rect(alpha, 0, 80, 3, 97, 1.0f);       // 51 pixels: too large to drop
  set_rect(alpha, 10, 50, 13, 53, 1.0f);     // inside, touches nothing: kept
  set_rect(alpha, 5, 0, 7, 2, 0.3f);         // faint pixels beside a dropped piece
  drop_border_fragments(alpha);
  EXPECT_EQ(at(alpha, 2, 2), 0.0f);
  EXPECT_EQ(at(alpha, 6, 1), 0.0f);  // within 4 of the dropped piece
  EXPECT_EQ(at(alpha, 52, 1), 0.0f);
  EXPECT_EQ(at(alpha, 97, 97), 0.45f);
  EXPECT_EQ(at(alpha, 84, 41), 1.0f);
  EXPECT_EQ(at(alpha, 85, 56), 0.0f);
  EXPECT_EQ(at(alpha, 2, 65), 0.0f);
  EXPECT_EQ(at(alpha, 1, 88), 1.0f);
  EXPECT_EQ(at(alpha, 11, 51), 1.0f);
  EXPECT_EQ(at(alpha, 50, 50), 1.0f);

  // Equal sizes: the component whose first pixel comes later is the main one, so the earlier
  // square, small and on the border, is the fragment.
  FloatPlane tie = plane_of(200, 100);
  set_rect(tie, 10, 0, 18, 8, 1.0f);
  set_rect(tie, 150, 50, 158, 58, 1.0f);
  drop_border_fragments(tie);
  EXPECT_EQ(at(tie, 12, 2), 0.0f);
  EXPECT_EQ(at(tie, 152, 52), 1.0f);

  // One solid component: nothing changes.
  FloatPlane single = plane_of(40, 40);
  set_rect(single, 0, 0, 3, 3, 1.0f);
  set_rect(single, 20, 20, 22, 22, 0.4f);
  const auto before = single.data;
  drop_border_fragments(single);
  EXPECT_EQ(single.data, before);
}

// A sheet of paper (100 x 100 of 120 x 120) whose colour varies by up to +-0.1 per channel, with
// a navy design printed on it; everything but the sheet is clear.
struct PaperScene {
  RgbPixels img = solid_image(120, 120, {60, 60, 60});
  FloatPlane alpha = plane_of(120, 120);
};

PaperScene paper_scene(int noise_amplitude) {
  PaperScene s;
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> noise(-noise_amplitude, noise_amplitude);
  for (uint32_t y = 10; y < 110; ++y) {
    for (uint32_t x = 10; x < 110; ++x) {
      paint(s.img, x, y, x + 1, y + 1,
            {static_cast<uint8_t>(225 + noise(rng)), static_cast<uint8_t>(215 + noise(rng)),
             static_cast<uint8_t>(200 + noise(rng))});
    }
  }
  set_rect(s.alpha, 10, 10, 110, 110, 1.0f);
  paint(s.img, 40, 45, 70, 65, {20, 25, 100});
  paint(s.img, 75, 75, 80, 95, {20, 25, 100});
  return s;
}

void run_substrate(PaperScene& s) {
  GraphicPlanes p;
  compute_feature_planes(s.img, p);
  substrate_strip(s.alpha, p.red, p.green, p.blue);
}

TEST(SubstrateStrip, TakesAwayThePaperAndKeepsTheDesign) {
  PaperScene s = paper_scene(25);
  // A separate piece outside the paper goes as well.
  set_rect(s.alpha, 112, 112, 118, 118, 1.0f);
  run_substrate(s);
  for (uint32_t y = 0; y < 120; ++y) {
    for (uint32_t x = 0; x < 120; ++x) {
      const bool design = (x >= 40 && x < 70 && y >= 45 && y < 65) || (x >= 75 && x < 80 && y >= 75 && y < 95);
      if (design) {
        ASSERT_EQ(at(s.alpha, x, y), 1.0f) << x << "," << y;
      } else {
        ASSERT_EQ(at(s.alpha, x, y), 0.0f) << x << "," << y;
      }
    }
  }
}

TEST(SubstrateStrip, LeavesSubjectsThatAreNotPrintedSheetsUnchanged) {
  struct Case {
    const char* name;
    int noise;
    std::function<void(PaperScene&)> edit;
  };
  const std::vector<Case> cases = {
      {"flat sheet: the rim is three colours exactly", 0, [](PaperScene&) {}},
      {"no foreground", 25, [](PaperScene& s) { s.alpha = plane_of(120, 120, 0.5f); }},
      {"no design", 25, [](PaperScene& s) { paint(s.img, 40, 45, 80, 95, {225, 215, 200}); }},
      {"a blended design: too many middle distances", 25,
       [](PaperScene& s) { paint(s.img, 20, 20, 100, 100, {150, 140, 130}); }},
  };
  for (const Case& c : cases) {
    PaperScene s = paper_scene(c.noise);
    c.edit(s);
    const auto before = s.alpha.data;
    run_substrate(s);
    EXPECT_EQ(s.alpha.data, before) << c.name;
  }
}

TEST(SubstrateStrip, NeedsThirtyFivePercentOfTheImageAndNinetyPercentOfTheBox) {
  // Printed sheets that pass every later test, on both sides of the two size rules. 120 x 120
  // is 14400 pixels, of which 35 % is 5040. A notch in a corner of the sheet leaves its box as
  // it was and lowers the fill.
  struct Case {
    const char* name;
    uint32_t x1, y0;              // sheet x 10 .. x1 - 1, rows y0 .. 109
    uint32_t notch_x0, notch_y1;  // notch x notch_x0 .. 109, rows 10 .. notch_y1 - 1
    bool strips;
  };
  const Case cases[] = {
      {"35 % of the image", 82, 40, 110, 0, true},     // 72 x 70
      {"34.5 % of the image", 81, 40, 110, 0, false},  // 71 x 70
      {"fill 0.9", 110, 10, 70, 35, true},             // a notch of 40 x 25
      {"fill 0.898", 110, 10, 76, 40, false},          // a notch of 34 x 30
  };
  for (const Case& c : cases) {
    RgbPixels img = solid_image(120, 120, {60, 60, 60});
    FloatPlane alpha = plane_of(120, 120);
    std::mt19937 rng(21);
    std::uniform_int_distribution<int> noise(-25, 25);
    for (uint32_t y = c.y0; y < 110; ++y) {
      for (uint32_t x = 10; x < c.x1; ++x) {
        if (x >= c.notch_x0 && y < c.notch_y1) continue;
        paint(img, x, y, x + 1, y + 1,
              {static_cast<uint8_t>(225 + noise(rng)), static_cast<uint8_t>(215 + noise(rng)),
               static_cast<uint8_t>(200 + noise(rng))});
        set_rect(alpha, x, y, x + 1, y + 1, 1.0f);
      }
    }
    paint(img, 30, 60, 60, 85, {20, 25, 100});
    const auto before = alpha.data;
    GraphicPlanes p;
    compute_feature_planes(img, p);
    substrate_strip(alpha, p.red, p.green, p.blue);
    if (c.strips) {
      EXPECT_EQ(at(alpha, 45, 72), 1.0f) << c.name;
      EXPECT_EQ(at(alpha, 20, 100), 0.0f) << c.name;
    } else {
      EXPECT_EQ(alpha.data, before) << c.name;
    }
  }
}

// A clear light-grey background, a dark opaque mark, and an opaque grey band (a shadow) along
// its right and lower sides in nearly the background's colour.
struct ShadowScene {
  RgbPixels img = solid_image(100, 100, {204, 204, 204});
  FloatPlane alpha = plane_of(100, 100);
  Colour global{0.8f, 0.8f, 0.8f};
};

ShadowScene shadow_scene() {
  ShadowScene s;
  paint(s.img, 30, 30, 60, 60, {25, 25, 25});
  set_rect(s.alpha, 30, 30, 60, 60, 1.0f);
  paint(s.img, 60, 36, 66, 66, {190, 190, 190});
  paint(s.img, 36, 60, 60, 66, {190, 190, 190});
  set_rect(s.alpha, 60, 36, 66, 66, 1.0f);
  set_rect(s.alpha, 36, 60, 60, 66, 1.0f);
  return s;
}

void run_shadow(ShadowScene& s) {
  GraphicPlanes p;
  compute_feature_planes(s.img, p);
  shadow_strip(s.alpha, p.red, p.green, p.blue, s.global);
}

TEST(ShadowStrip, RemovesTheShadowAndFadesFaintBackgroundPixels) {
  ShadowScene s = shadow_scene();
  // Faint pixels away from the mark: one in the background's colour, one dark.
  set_rect(s.alpha, 10, 80, 14, 84, 0.3f);
  paint(s.img, 20, 80, 24, 84, {40, 40, 40});
  set_rect(s.alpha, 20, 80, 24, 84, 0.3f);
  run_shadow(s);
  // The band is six pixels wide, so the blurred shadow falls just short of 1 in its middle;
  // what is left rounds to an 8-bit alpha of 0.
  EXPECT_LT(at(s.alpha, 63, 50), 0.5f / 255.0f);
  EXPECT_LT(at(s.alpha, 45, 63), 0.5f / 255.0f);
  EXPECT_EQ(at(s.alpha, 62, 33), 0.0f);  // clear before, clear after
  EXPECT_EQ(at(s.alpha, 40, 40), 1.0f);
  EXPECT_EQ(at(s.alpha, 12, 82), 0.0f);
  EXPECT_EQ(at(s.alpha, 22, 82), 0.3f);
}

TEST(ShadowStrip, KeepsEnclosedOrOversizedShadowColouredRegions) {
  struct Case {
    const char* name;
    std::function<void(ShadowScene&)> edit;
  };
  const std::vector<Case> cases = {
      {"enclosed in the mark",
       [](ShadowScene& s) {
         s.img = solid_image(100, 100, {204, 204, 204});
         s.alpha = plane_of(100, 100);
         paint(s.img, 30, 30, 60, 60, {25, 25, 25});
         paint(s.img, 38, 38, 52, 52, {190, 190, 190});
         set_rect(s.alpha, 30, 30, 60, 60, 1.0f);
       }},
      {"larger than 30 % of the foreground",
       [](ShadowScene& s) {
         paint(s.img, 60, 20, 80, 80, {190, 190, 190});
         set_rect(s.alpha, 60, 20, 80, 80, 1.0f);
         set_rect(s.alpha, 10, 10, 14, 14, 0.3f);  // not even the fading runs
       }},
      {"no foreground", [](ShadowScene& s) { s.alpha = plane_of(100, 100, 0.5f); }},
  };
  for (const Case& c : cases) {
    ShadowScene s = shadow_scene();
    c.edit(s);
    const auto before = s.alpha.data;
    run_shadow(s);
    EXPECT_EQ(s.alpha.data, before) << c.name;
  }
}

TEST(ShadowStrip, WithoutClearPixelsNearbyTheGlobalBackgroundDecides) {
  // Nothing is clear (alpha < 0.04) anywhere, so every pixel's background colour is the global
  // one. A grey square beside a faint patch is a shadow only when the global colour is grey.
  for (const bool grey_background : {true, false}) {
    RgbPixels img = solid_image(120, 120, {30, 20, 90});
    paint(img, 40, 40, 60, 60, {128, 128, 128});
    GraphicPlanes p;
    compute_feature_planes(img, p);
    FloatPlane alpha = plane_of(120, 120, 1.0f);
    set_rect(alpha, 60, 40, 70, 60, 0.3f);
    const Colour global = grey_background ? Colour{0.5f, 0.5f, 0.5f} : Colour{1.0f, 1.0f, 1.0f};
    shadow_strip(alpha, p.red, p.green, p.blue, global);
    EXPECT_EQ(at(alpha, 45, 50) < 0.01f, grey_background) << at(alpha, 45, 50);
    EXPECT_EQ(at(alpha, 20, 20), 1.0f);
  }
}

TEST(FinishColours, DecontaminatesAgainstTheLocalBackgroundAndKeepsOpaqueColours) {
  // Left: clear white background. Right: alpha 0.5 pixels that are half red, half white. Bottom
  // rows: opaque mid grey and a nearly clear pixel.
  RgbPixels img = solid_image(40, 30, {255, 255, 255});
  paint(img, 10, 0, 40, 20, {255, 128, 128});
  paint(img, 10, 20, 40, 30, {128, 128, 128});
  GraphicPlanes p = planes_for(img);
  p.global_background = {0.0f, 0.0f, 0.0f};
  set_rect(p.alpha, 10, 0, 40, 20, 0.5f);
  set_rect(p.alpha, 10, 20, 40, 30, 1.0f);
  set_rect(p.alpha, 2, 25, 3, 26, 0.003f);
  const RgbaPixels out = finish_colours(p);
  ASSERT_EQ(out.width, 40u);
  ASSERT_EQ(out.height, 30u);
  auto pixel = [&](uint32_t x, uint32_t y) {
    const uint8_t* q = out.data.data() + (size_t{y} * 40 + x) * 4;
    return std::vector<int>{q[0], q[1], q[2], q[3]};
  };
  // (128/255 - 0.5 * 1) / 0.5 is just above 0: the white is taken out.
  EXPECT_EQ(pixel(20, 8), (std::vector<int>{255, 1, 1, 128}));
  EXPECT_EQ(pixel(25, 27), (std::vector<int>{128, 128, 128, 255}));
  EXPECT_EQ(pixel(2, 25), (std::vector<int>{255, 255, 255, 1}));
  EXPECT_EQ(pixel(2, 5), (std::vector<int>{255, 255, 255, 0}));
}

TEST(FinishColours, SharpensOnlyVisiblePixelsAndClearDifferences) {
  // A dark and a light half, opaque except for the column just left of the edge, whose rows
  // carry the alphas of the table. The global background is the dark half's colour and no pixel
  // is clear, so decontamination leaves that column's colour as it was; only sharpening, which
  // takes pixels with alpha above 0.1, can darken it.
  RgbPixels img = solid_image(30, 10, {51, 51, 51});
  paint(img, 15, 0, 30, 10, {204, 204, 204});
  GraphicPlanes p = planes_for(img);
  p.global_background = {0.2f, 0.2f, 0.2f};
  p.alpha = plane_of(30, 10, 1.0f);
  const struct {
    float alpha;
    bool sharpened;
  } rows[] = {{1.0f, true}, {0.11f, true}, {0.1f, false}, {0.05f, false}, {0.004f, false}};
  for (uint32_t y = 0; y < std::size(rows); ++y) set_rect(p.alpha, 14, y, 15, y + 1, rows[y].alpha);
  const RgbaPixels out = finish_colours(p);
  auto red = [&](uint32_t x, uint32_t y) { return int(out.data[(size_t{y} * 30 + x) * 4]); };
  for (uint32_t y = 0; y < std::size(rows); ++y) {
    if (rows[y].sharpened) {
      EXPECT_LT(red(14, y), 51) << "alpha " << rows[y].alpha;  // the dark side gets darker
    } else {
      EXPECT_EQ(red(14, y), 51) << "alpha " << rows[y].alpha;
    }
  }
  EXPECT_GT(red(15, 0), 204);  // the light side lighter
  EXPECT_EQ(red(7, 0), 51);    // far from the edge nothing changes
}

// The finish is formed a band of rows at a time and several pixels at once: its bytes must be
// those of its rules applied plane by plane and pixel by pixel, on widths that are and are not a
// multiple of four, with clear, opaque, semi-transparent and out-of-range alphas.
TEST(FinishColours, BytesAreThoseOfTheRulesAppliedPixelByPixel) {
  const auto clamp = [](float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); };
  const auto byte = [](float v) {
    return static_cast<uint8_t>(std::clamp(std::round(v * 255.0f), 0.0f, 255.0f));
  };
  for (const auto& [w, h] : {std::pair{37u, 23u}, std::pair{64u, 48u}, std::pair{3u, 70u}}) {
    std::mt19937 rng(w * 100 + h);
    std::uniform_int_distribution<int> level(0, 255);
    RgbPixels img = solid_image(w, h, {0, 0, 0});
    for (uint8_t& v : img.data) v = static_cast<uint8_t>(level(rng));
    GraphicPlanes p = planes_for(img);
    p.global_background = {0.25f, 0.5f, 0.75f};
    const float alphas[] = {0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 0.003f, 0.006f, 0.05f, 0.3f, 0.7f, -0.2f, 1.3f};
    std::uniform_int_distribution<size_t> pick(0, std::size(alphas) - 1);
    for (float& a : p.alpha.data) a = alphas[pick(rng)];
    const RgbaPixels out = finish_colours(p);

    BoolMask clear{w, h, UnsetVector<uint8_t>(size_t{w} * h)};
    for (size_t i = 0; i < clear.data.size(); ++i) clear.data[i] = p.alpha.data[i] < 0.04f;
    const FloatPlane share = box_fraction(clear, 20);
    const FloatPlane* channels[3] = {&p.red, &p.green, &p.blue};
    const float globals[3] = {0.25f, 0.5f, 0.75f};
    size_t differing = 0;
    std::vector<FloatPlane> clean(3), soft(3);
    for (size_t c = 0; c < 3; ++c) {
      const FloatPlane around = box_mean_where(*channels[c], clear, 20);
      clean[c] = FloatPlane{w, h, UnsetVector<float>(size_t{w} * h)};
      for (size_t i = 0; i < clean[c].data.size(); ++i) {
        const float a = clamp(p.alpha.data[i]), value = channels[c]->data[i];
        const float bg = share.data[i] > 0.02f ? (1.0f / (share.data[i] + 1e-6f)) * around.data[i]
                                               : globals[c];
        clean[c].data[i] = a <= 0.004f ? value
                                       : clamp((value - (1.0f - a) * bg) / std::max(a, 0.001f));
      }
      soft[c] = gaussian_blur(clean[c], 1.2f);
    }
    for (size_t i = 0; i < size_t{w} * h; ++i) {
      for (size_t c = 0; c < 3; ++c) {
        const float value = clean[c].data[i], diff = value - soft[c].data[i];
        const bool sharpen = p.alpha.data[i] > 0.1f && std::fabs(diff) >= 2.0f / 255.0f;
        differing += out.data[i * 4 + c] != byte(sharpen ? clamp(value + 0.6f * diff) : value);
      }
      differing += out.data[i * 4 + 3] != byte(clamp(p.alpha.data[i]));
    }
    EXPECT_EQ(differing, 0u) << w << " x " << h;
  }
}

TEST(ProcessLogoHybrid, CutsALogoOutOfATexturedBackground) {
  const uint32_t w = 160, h = 120;
  RgbPixels img = textured_background(w, h, 1);
  GrayMask mask = gray_of(w, h, 0);
  auto in_disc = [](uint32_t x, uint32_t y) {
    const int dx = int(x) - 55, dy = int(y) - 60;
    return dx * dx + dy * dy <= 25 * 25;
  };
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      if (in_disc(x, y)) {
        paint(img, x, y, x + 1, y + 1, {220, 30, 40});
        paint_mask(mask, x, y, x + 1, y + 1, 255);
      }
    }
  }
  paint(img, 100, 54, 140, 66, {20, 30, 90});
  paint_mask(mask, 100, 54, 140, 66, 240);
  const DecodedImage image = decoded(img);
  const RgbaPixels out = process_logo_hybrid(image, mask);
  ASSERT_EQ(out.width, w);
  ASSERT_EQ(out.height, h);
  ASSERT_EQ(out.data.size(), size_t{w} * h * 4);
  auto alpha = [&](uint32_t x, uint32_t y) { return out.data[(size_t{y} * w + x) * 4 + 3]; };
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const int dx = int(x) - 55, dy = int(y) - 60;
      const bool deep_disc = dx * dx + dy * dy <= 21 * 21;
      const bool deep_bar = x >= 103 && x < 137 && y >= 57 && y < 63;
      const bool far_disc = dx * dx + dy * dy >= 29 * 29;
      const bool far_bar = x < 96 || x >= 144 || y < 50 || y >= 70;
      if (deep_disc || deep_bar) {
        ASSERT_EQ(alpha(x, y), 255) << x << "," << y;
      } else if (far_disc && far_bar) {
        ASSERT_EQ(alpha(x, y), 0) << x << "," << y;
      }
    }
  }
  // Opaque pixels keep their colour: the disc stays the input red.
  const uint8_t* centre = out.data.data() + (size_t{60} * w + 55) * 4;
  EXPECT_EQ((std::vector<int>{centre[0], centre[1], centre[2]}), (std::vector<int>{220, 30, 40}));

  // An alpha channel in the input is ignored, and a model mask of another size is resized.
  DecodedImage with_alpha;
  with_alpha.width = w;
  with_alpha.height = h;
  with_alpha.layout = PixelLayout::Rgba;
  for (size_t i = 0; i < size_t{w} * h; ++i) {
    with_alpha.data.insert(with_alpha.data.end(),
                           {img.data[i * 3], img.data[i * 3 + 1], img.data[i * 3 + 2], 0});
  }
  EXPECT_EQ(process_logo_hybrid(with_alpha, mask).data, out.data);
}

TEST(ProcessLogoHybrid, APrintedCardLosesItsPaperAndKeepsThePrint) {
  // The model takes the whole card for the subject; the cutout keeps only what is printed on it.
  const uint32_t w = 160, h = 120;
  RgbPixels img = textured_background(w, h, 2);
  GrayMask mask = gray_of(w, h, 0);
  std::mt19937 rng(4);
  std::uniform_int_distribution<int> noise(-25, 25);
  for (uint32_t y = 20; y < 100; ++y) {
    for (uint32_t x = 30; x < 130; ++x) {
      paint(img, x, y, x + 1, y + 1,
            {static_cast<uint8_t>(225 + noise(rng)), static_cast<uint8_t>(225 + noise(rng)),
             static_cast<uint8_t>(228 + noise(rng))});
    }
  }
  paint_mask(mask, 30, 20, 130, 100, 255);
  paint(img, 50, 40, 110, 52, {20, 25, 100});
  paint(img, 50, 64, 90, 80, {20, 25, 100});
  const RgbaPixels out = process_logo_hybrid(decoded(img), mask);
  auto in_print = [](uint32_t x, uint32_t y, uint32_t margin) {
    return (x + margin >= 50 && x < 110 + margin && y + margin >= 40 && y < 52 + margin) ||
           (x + margin >= 50 && x < 90 + margin && y + margin >= 64 && y < 80 + margin);
  };
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t a = out.data[(size_t{y} * w + x) * 4 + 3];
      if (in_print(x, y, 0)) {
        ASSERT_EQ(a, 255) << x << "," << y;
      } else if (!in_print(x, y, 1)) {
        ASSERT_EQ(a, 0) << x << "," << y;
      }
    }
  }
}

TEST(ProcessLogoHybrid, ADropShadowTheModelKeptIsTakenAway) {
  // A red card with a grey drop shadow on a light, slightly noisy background; the model mask
  // covers card and shadow alike.
  const uint32_t w = 160, h = 120;
  std::mt19937 rng(4);
  std::uniform_int_distribution<int> noise(-6, 6);
  RgbPixels img = solid_image(w, h, {0, 0, 0});
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t v = static_cast<uint8_t>(180 + noise(rng));
      paint(img, x, y, x + 1, y + 1, {v, static_cast<uint8_t>(v + 4), static_cast<uint8_t>(v + 10)});
    }
  }
  GrayMask mask = gray_of(w, h, 0);
  // Shadow: offset by 6, a little darker than the background.
  for (uint32_t y = 36; y < 96; ++y) {
    for (uint32_t x = 46; x < 126; ++x) {
      const uint8_t v = static_cast<uint8_t>(170 + noise(rng) / 2);
      paint(img, x, y, x + 1, y + 1, {v, static_cast<uint8_t>(v + 4), static_cast<uint8_t>(v + 10)});
    }
  }
  paint_mask(mask, 40, 30, 126, 96, 255);
  paint(img, 40, 30, 120, 90, {200, 30, 40});
  const RgbaPixels out = process_logo_hybrid(decoded(img), mask);
  auto alpha = [&](uint32_t x, uint32_t y) { return int(out.data[(size_t{y} * w + x) * 4 + 3]); };
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const bool card = x >= 40 && x < 120 && y >= 30 && y < 90;
      const bool shadow = !card && x >= 46 && x < 126 && y >= 36 && y < 96;
      if (card && x >= 42 && x < 116 && y >= 32 && y < 86) {
        ASSERT_EQ(alpha(x, y), 255) << x << "," << y;
      } else if (shadow) {
        // Along its edges the blurred shadow leaves at most a faint trace.
        ASSERT_LE(alpha(x, y), 32) << x << "," << y;
      } else if (!card && (x < 38 || x >= 128 || y < 28 || y >= 98)) {
        ASSERT_EQ(alpha(x, y), 0) << x << "," << y;
      }
    }
  }
  for (uint32_t y = 40; y < 88; ++y) EXPECT_EQ(alpha(122, y), 0) << "shadow's right band, row " << y;
  for (uint32_t x = 50; x < 118; ++x) EXPECT_EQ(alpha(x, 92), 0) << "shadow's lower band, column " << x;
}

// A picture for the whole cutout: the textured background, which the model calls background,
// with shapes painted in and given the model's value for them.
struct LogoScene {
  RgbPixels img;
  GrayMask mask;
  LogoScene(uint32_t w, uint32_t h, uint32_t seed)
      : img(textured_background(w, h, seed)), mask(gray_of(w, h, 0)) {}
  void shape(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, Rgb c, uint8_t model = 255) {
    paint(img, x0, y0, x1, y1, c);
    paint_mask(mask, x0, y0, x1, y1, model);
  }
  RgbaPixels cut() const { return process_logo_hybrid(decoded(img), mask); }
};

// Checks that every output alpha of the rectangle x0 <= x < x1, y0 <= y < y1 lies in lo..hi.
::testing::AssertionResult alphas_within(const RgbaPixels& out, uint32_t x0, uint32_t y0,
                                         uint32_t x1, uint32_t y1, int lo, int hi) {
  for (uint32_t y = y0; y < y1; ++y) {
    for (uint32_t x = x0; x < x1; ++x) {
      const int a = out.data[(size_t{y} * out.width + x) * 4 + 3];
      if (a < lo || a > hi) {
        return ::testing::AssertionFailure() << "alpha " << a << " at " << x << "," << y
                                             << " is outside " << lo << ".." << hi;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(ProcessLogoHybrid, AWarmPlainLabelGoesWithTheSpeckOnlyWhereTheModelDoubtsIt) {
  // Beside a navy mark, a plain tan label (warm and untextured) with a small dark speck printed in
  // its middle. Where the model is unsure of the label, it is taken for warm ground and goes; the
  // fade around it leaves a few solid pixels of the speck, fewer than min_alpha_region (6 of these
  // 19200 pixels), and the small-piece clean-up takes them. Where the model is sure of it, it is
  // a warm fill of the graphic and stays, speck and all.
  for (const uint8_t model : {uint8_t{200}, uint8_t{255}}) {
    SCOPED_TRACE(static_cast<int>(model));
    LogoScene s(160, 120, 5);
    s.shape(20, 40, 60, 80, {20, 30, 90});
    s.shape(90, 40, 130, 80, {230, 190, 140}, model);
    s.shape(109, 59, 112, 62, {20, 30, 90}, model);
    const RgbaPixels out = s.cut();
    const int label = model == 255 ? 255 : 0;
    EXPECT_TRUE(alphas_within(out, 22, 42, 58, 78, 255, 255)) << "the mark";
    EXPECT_TRUE(alphas_within(out, 92, 42, 128, 56, label, label)) << "the label";
    EXPECT_TRUE(alphas_within(out, 92, 56, 128, 66, label, label)) << "the speck's rows";
  }
}

TEST(ProcessLogoHybrid, ASmallEnclosedDetailTheModelDroppedComesBack) {
  // A charcoal badge with a white dot inside that the model left out. The dot is an enclosed
  // hole of 256 pixels (16 up to 2 % of the image), neutral and far from the background around
  // it, so it gets its alpha back: fully inside, where the blurred hole is 1. (The badge is not
  // saturated, so the colour evidence does not fill the dot already.)
  LogoScene s(160, 120, 6);
  s.shape(40, 30, 100, 90, {35, 38, 45});
  s.shape(62, 52, 78, 68, {255, 255, 255}, 0);
  const RgbaPixels out = s.cut();
  EXPECT_TRUE(alphas_within(out, 64, 54, 76, 66, 255, 255)) << "the dot";
  EXPECT_TRUE(alphas_within(out, 42, 32, 98, 50, 255, 255)) << "the badge";
}

TEST(ProcessLogoHybrid, AStickerIsClosedWhereTheModelDroppedItsInsideButNotWhereItIsSeeThrough) {
  // A sticker: an even white rim 6 pixels wide around a charcoal inside, with a 20 x 20 patch
  // that the model left out (model 0). Where the patch is more of the charcoal inside, the
  // sticker fill makes the whole shape opaque, the patch included. Where it is a hole through
  // which the background texture shows, it is background and stays clear; the rest of the
  // sticker is kept.
  for (const bool see_through : {false, true}) {
    SCOPED_TRACE(see_through ? "see-through hole" : "dropped inside");
    LogoScene s(160, 120, 7);
    s.shape(40, 25, 110, 95, {245, 245, 240});
    s.shape(46, 31, 104, 89, {35, 38, 45});
    const RgbPixels through = textured_background(160, 120, 8);
    for (uint32_t y = 50; y < 70; ++y) {
      for (uint32_t x = 65; x < 85; ++x) {
        const uint8_t* q = through.data.data() + (size_t{y} * 160 + x) * 3;
        const Rgb inside = see_through ? Rgb{q[0], q[1], q[2]} : Rgb{35, 38, 45};
        s.shape(x, y, x + 1, y + 1, inside, 0);
      }
    }
    const RgbaPixels out = s.cut();
    if (see_through) {
      EXPECT_TRUE(alphas_within(out, 68, 53, 82, 67, 0, 0)) << "the hole";
      EXPECT_TRUE(alphas_within(out, 42, 27, 108, 45, 255, 255)) << "above the hole";
    } else {
      EXPECT_TRUE(alphas_within(out, 42, 27, 108, 93, 255, 255));
    }
    EXPECT_TRUE(alphas_within(out, 0, 0, 160, 20, 0, 0)) << "the background above";
  }
}

TEST(ProcessLogoHybrid, APieceCutByTheFrameFarFromTheGraphicGoes) {
  // A navy mark and a 6 x 6 piece of another graphic cut by the right edge of the picture, far
  // from the mark. The piece is solid and larger than min_alpha_region but no more than 0.5 %
  // of the image, so it goes as a border fragment, with a margin of 4 pixels.
  LogoScene s(160, 120, 9);
  s.shape(30, 30, 90, 90, {20, 30, 90});
  s.shape(154, 10, 160, 16, {20, 30, 90});
  const RgbaPixels out = s.cut();
  EXPECT_TRUE(alphas_within(out, 32, 32, 88, 88, 255, 255)) << "the mark";
  EXPECT_TRUE(alphas_within(out, 150, 6, 160, 20, 0, 0)) << "the piece";
}

TEST(ProcessLogoHybrid, ACardAndItsShadowAreOneSubstrate) {
  // A printed card with a grey drop shadow on a light background; the model covers both. Card
  // and shadow together are 38 % of the picture and fill their box: a substrate around the
  // print, so everything but the print goes. The card alone is 33 %: had the shadow been taken
  // first, the card would be too small to be a substrate and would stay, paper and all.
  const uint32_t w = 160, h = 120;
  std::mt19937 rng(12);
  std::uniform_int_distribution<int> fine(-6, 6), coarse(-30, 30);
  auto noisy = [&](int r, int g, int b, std::uniform_int_distribution<int>& noise) {
    return Rgb{static_cast<uint8_t>(r + noise(rng)), static_cast<uint8_t>(g + noise(rng)),
               static_cast<uint8_t>(b + noise(rng))};
  };
  RgbPixels img = solid_image(w, h, {0, 0, 0});
  GrayMask mask = gray_of(w, h, 0);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const bool card = x >= 30 && x < 130 && y >= 24 && y < 88;
      const bool shadow = !card && x >= 36 && x < 136 && y >= 30 && y < 94;
      // Bluish paper: its noise never makes it warm.
      const Rgb c = card ? noisy(185, 200, 225, coarse) : shadow ? noisy(170, 174, 180, fine) : noisy(180, 184, 190, fine);
      paint(img, x, y, x + 1, y + 1, c);
      if (card || shadow) paint_mask(mask, x, y, x + 1, y + 1, 255);
    }
  }
  paint(img, 50, 40, 100, 70, {20, 25, 100});
  const RgbaPixels out = process_logo_hybrid(decoded(img), mask);
  EXPECT_TRUE(alphas_within(out, 50, 40, 100, 70, 255, 255)) << "the print";
  EXPECT_TRUE(alphas_within(out, 30, 24, 130, 38, 0, 0)) << "the paper above the print";
  EXPECT_TRUE(alphas_within(out, 104, 24, 130, 88, 0, 0)) << "the paper right of it";
  EXPECT_TRUE(alphas_within(out, 130, 30, 136, 94, 0, 0)) << "the shadow";
}

TEST(ProcessLogoHybrid, EmptyImagesGiveEmptyResultsOfTheirSize) {
  for (auto [w, h] : {std::pair<uint32_t, uint32_t>{0, 0}, {0, 7}, {5, 0}}) {
    DecodedImage image;
    image.width = w;
    image.height = h;
    const RgbaPixels out = process_logo_hybrid(image, GrayMask{});
    EXPECT_EQ(out.width, w);
    EXPECT_EQ(out.height, h);
    EXPECT_TRUE(out.data.empty());
  }
}

}  // namespace
}  // namespace morla
