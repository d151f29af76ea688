#include "inference/ops/compose.h"

#include <gtest/gtest.h>

#include <string>

#include "inference/ops/mask_ops.h"
#include "pixel_grids.h"

namespace morla {
namespace {

TEST(LevelMapping, TellingValues) {
  const struct {
    const char* mode;
    uint8_t a;
    uint8_t alpha;
  } cases[] = {
      {"general", 18, 0},  {"general", 19, 4},    {"general", 40, 43},   {"general", 119, 146},
      {"general", 219, 254}, {"general", 220, 255}, {"", 19, 4},         {"Logo", 30, 27},
      {"logo", 8, 0},      {"logo", 9, 5},        {"logo", 30, 54},      {"logo", 84, 146},
      {"logo", 159, 254},  {"logo", 160, 255},    {"logo", 0, 0},        {"general", 255, 255},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(level_alpha(c.a, c.mode), c.alpha) << "mode '" << c.mode << "' a=" << int{c.a};
  }
}

// A field of one mask value with a single 0 pixel in the middle; the image is mid grey with the
// middle pixel in `colour`.
struct Hole {
  RgbaPixels image;
  GrayMask mask;
};

Hole hole_in_field(uint8_t field, Rgb8 colour) {
  Hole h{testing::rgba_of(testing::solid_rgb(7, 7, 90, 90, 90), 255),
         GrayMask{7, 7, std::vector<uint8_t>(49, field)}};
  h.mask.data[24] = 0;
  uint8_t* p = h.image.data.data() + 24 * 4;
  p[0] = colour.r;
  p[1] = colour.g;
  p[2] = colour.b;
  return h;
}

TEST(ComposeAlpha, BoostRaisesTowardTheClosing) {
  // The hole's closing equals the field value; it is boosted by 0.95, rounded half away from zero.
  const struct {
    uint8_t closing;
    uint8_t boosted;
  } cases[] = {{10, 10}, {50, 48}, {200, 190}, {255, 242}};
  for (const auto& c : cases) {
    for (const char* mode : {"general", "logo", "other"}) {
      const Hole h = hole_in_field(c.closing, {90, 90, 90});
      const RgbaPixels out = compose_alpha(h.image, h.mask, true, mode, 320, false);
      EXPECT_EQ(testing::alpha_at(out, 3, 3), level_alpha(c.boosted, mode))
          << mode << " closing " << int{c.closing};
      // Without refinement, or when a print was found, the alpha is the bare level mapping.
      EXPECT_EQ(testing::alpha_at(compose_alpha(h.image, h.mask, false, mode, 320, false), 3, 3), 0);
      EXPECT_EQ(testing::alpha_at(compose_alpha(h.image, h.mask, true, mode, 320, true), 3, 3), 0);
    }
  }
}

TEST(ComposeAlpha, NearWhiteIsNeverRaisedInLogoMode) {
  const struct {
    const char* name;
    Rgb8 colour;
    bool raised;
  } cases[] = {
      {"spread 15, sum 570", {195, 195, 180}, false},
      {"white", {255, 255, 255}, false},
      {"spread 16", {200, 184, 186}, true},
      {"sum 569", {190, 190, 189}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Hole h = hole_in_field(255, c.colour);
    EXPECT_EQ(testing::alpha_at(compose_alpha(h.image, h.mask, true, "logo", 320, false), 3, 3),
              c.raised ? 255 : 0);
    // Only the logo mode has the exception.
    EXPECT_EQ(testing::alpha_at(compose_alpha(h.image, h.mask, true, "general", 320, false), 3, 3),
              255);
  }
}

// Logo mode with a large model: a gap of 30 black columns between blue blocks is too wide for the
// radius-8 closing but filled by the radius-24 one. The pixel (55, 2) in the gap takes the wide closing's value only
// when a confident pixel of nearly its colour lies in line within 48 pixels.
TEST(ComposeAlpha, RecoveryScanReaches48Pixels) {
  const struct {
    const char* name;
    uint32_t match_x;
    uint8_t match_mask;
    Rgb8 match_colour;
    uint32_t input_size;
    uint8_t want;
  } cases[] = {
      {"match at 48", 103, 255, {200, 0, 0}, 1024, 255},
      {"match at 49", 104, 255, {200, 0, 0}, 1024, 0},
      {"match to the left at 48", 7, 255, {200, 0, 0}, 1024, 255},
      {"mask 96 is confident", 103, 96, {200, 0, 0}, 1024, 255},
      {"mask 95 is not", 103, 95, {200, 0, 0}, 1024, 0},
      {"colour at 900", 103, 255, {230, 0, 0}, 1024, 255},
      {"colour at 901", 103, 255, {230, 1, 0}, 1024, 0},
      {"small model: no wide closing", 103, 255, {200, 0, 0}, 512, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t w = 130;
    const uint32_t h = 5;
    RgbPixels rgb = testing::solid_rgb(w, h, 0, 0, 0);
    GrayMask mask{w, h, std::vector<uint8_t>(size_t{w} * h, 0)};
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        if (x < 40 || x >= 70) {
          mask.data[size_t{y} * w + x] = 255;
          testing::set_rgb(rgb, x, y, 0, 0, 200);
        }
      }
    }
    testing::set_rgb(rgb, 55, 2, 200, 0, 0);
    testing::set_rgb(rgb, c.match_x, 2, c.match_colour.r, c.match_colour.g, c.match_colour.b);
    mask.data[2 * w + c.match_x] = c.match_mask;
    const RgbaPixels out =
        compose_alpha(testing::rgba_of(rgb, 255), mask, true, "logo", c.input_size, false);
    EXPECT_EQ(testing::alpha_at(out, 55, 2), c.want);
    // A gap pixel of another colour stays transparent.
    EXPECT_EQ(testing::alpha_at(out, 50, 2), 0);
  }
}

TEST(ComposeAlpha, KeepsTheInputColourAndIgnoresItsAlpha) {
  RgbaPixels image = testing::rgba_of(testing::solid_rgb(3, 1, 10, 20, 30), 0);
  image.data[4 * 1 + 3] = 255;
  const GrayMask mask{3, 1, {255, 0, 119}};
  for (const char* mode : {"general", "", "Portrait"}) {
    const RgbaPixels out = compose_alpha(image, mask, false, mode, 320, false);
    EXPECT_EQ(out.data, (std::vector<uint8_t>{10, 20, 30, 255, 10, 20, 30, 0, 10, 20, 30, 146}))
        << "mode '" << mode << "'";
  }
}

}  // namespace
}  // namespace morla
