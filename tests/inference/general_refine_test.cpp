#include "inference/modes/general/general_refine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "inference/ops/mask_ops.h"
#include "pixel_grids.h"

namespace morla {
namespace {

std::vector<uint8_t> pixel(const RgbaPixels& img, uint32_t x, uint32_t y) {
  const uint8_t* p = img.data.data() + (size_t{y} * img.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// A model mask of one value everywhere (0: the model calls every pixel background).
GrayMask flat_mask(uint32_t w, uint32_t h, uint8_t value = 0) {
  return GrayMask{w, h, std::vector<uint8_t>(size_t{w} * h, value)};
}

TEST(ConnectedBackground, BackgroundTestAndLightNeutralRule) {
  // A 5 x 5 picture of the background colour with one test pixel in the middle, everything
  // opaque in the result: the flood from the border reaches the middle pixel exactly when it
  // passes the test.
  const struct {
    const char* name;
    Rgb8 bg;
    Rgb8 px;
    bool cleared;
  } cases[] = {
      {"light-neutral background admits grey", {240, 240, 240}, {100, 100, 100}, true},
      {"dark grey (sum 210) is no background", {240, 240, 240}, {70, 70, 70}, false},
      {"sum 216 is enough", {240, 240, 240}, {72, 72, 72}, true},
      {"spread 26 is neutral", {240, 240, 240}, {100, 100, 126}, true},
      {"spread 27 is not", {240, 240, 240}, {100, 100, 127}, false},
      {"background sum 614 is not light-neutral", {205, 205, 204}, {100, 100, 100}, false},
      {"background sum 615 is", {205, 205, 205}, {100, 100, 100}, true},
      {"distance 165^2 passes", {0, 0, 0}, {165, 0, 0}, true},
      {"distance 165^2 + 1 does not", {0, 0, 0}, {165, 1, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RgbPixels input = testing::solid_rgb(5, 5, c.bg.r, c.bg.g, c.bg.b);
    testing::set_rgb(input, 2, 2, c.px.r, c.px.g, c.px.b);
    RgbaPixels result = testing::rgba_of(input, 255);
    remove_general_connected_background(result, input, flat_mask(5, 5));
    EXPECT_EQ(pixel(result, 0, 0), (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(testing::alpha_at(result, 2, 2), c.cleared ? 0 : 255);
  }
}

TEST(ConnectedBackground, FloodsOnlyWhatTouchesTheBorderEightConnected) {
  // Background white; a black ring encloses white pixels, which stay. A ring whose only gap is
  // diagonal still lets the flood in, since the flood is 8-connected.
  const std::vector<std::string> closed = {
      ".......",
      ".XXXXX.",
      ".X...X.",
      ".X...X.",
      ".XXXXX.",
      ".......",
  };
  std::vector<std::string> diagonal = closed;
  diagonal[1][1] = '.';  // the ring's corner gone: (0, 0) touches (1, 1) touches (2, 2)
  for (const auto& [rows, inside_cleared] :
       {std::pair{closed, false}, std::pair{diagonal, true}}) {
    RgbPixels input = testing::solid_rgb(7, 6, 255, 255, 255);
    for (uint32_t y = 0; y < 6; ++y) {
      for (uint32_t x = 0; x < 7; ++x) {
        if (rows[y][x] == 'X') testing::set_rgb(input, x, y, 0, 0, 0);
      }
    }
    RgbaPixels result = testing::rgba_of(input, 0);  // alpha plays no part
    testing::fill_alpha(result, 0, 0, 7, 6, 255);
    remove_general_connected_background(result, input, flat_mask(7, 6));
    EXPECT_EQ(testing::alpha_at(result, 0, 0), 0);
    EXPECT_EQ(testing::alpha_at(result, 1, 2), 255);
    EXPECT_EQ(testing::alpha_at(result, 3, 3), inside_cleared ? 0 : 255);
  }
}

// The flood as written out: seeds on the border, a queue, eight neighbours.
std::vector<uint8_t> reference_flood(const std::vector<uint8_t>& pass, uint32_t w, uint32_t h) {
  std::vector<uint8_t> marked(pass.size(), 0);
  std::vector<size_t> queue;
  auto visit = [&](int64_t x, int64_t y) {
    if (x < 0 || y < 0 || x >= w || y >= h) return;
    const size_t i = static_cast<size_t>(y) * w + static_cast<size_t>(x);
    if (marked[i] || !pass[i]) return;
    marked[i] = 1;
    queue.push_back(i);
  };
  for (uint32_t x = 0; x < w; ++x) {
    visit(x, 0);
    visit(x, h - 1);
  }
  for (uint32_t y = 0; y < h; ++y) {
    visit(0, y);
    visit(w - 1, y);
  }
  for (size_t head = 0; head < queue.size(); ++head) {
    const int64_t x = static_cast<int64_t>(queue[head] % w);
    const int64_t y = static_cast<int64_t>(queue[head] / w);
    for (int64_t dy = -1; dy <= 1; ++dy) {
      for (int64_t dx = -1; dx <= 1; ++dx) visit(x + dx, y + dy);
    }
  }
  return marked;
}

TEST(ConnectedBackground, MatchesTheBorderFloodOnRandomScenes) {
  std::mt19937 rng(4242);
  for (int density : {30, 45, 55, 70}) {
    const uint32_t w = 41;
    const uint32_t h = 33;
    RgbPixels input = testing::solid_rgb(w, h, 250, 250, 250);
    std::vector<uint8_t> pass(size_t{w} * h, 1);
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        const bool corner = (x == 0 || x == w - 1) && (y == 0 || y == h - 1);
        if (!corner && static_cast<int>(rng() % 100) >= density) {
          testing::set_rgb(input, x, y, 200, 30, 30);  // far from white and not neutral
          pass[size_t{y} * w + x] = 0;
        }
      }
    }
    RgbaPixels result = testing::rgba_of(input, 255);
    remove_general_connected_background(result, input, flat_mask(w, h));
    const std::vector<uint8_t> want = reference_flood(pass, w, h);
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(result.data[i * 4 + 3], want[i] ? 0 : 255) << "density " << density << " pixel " << i;
    }
  }
}

TEST(ConnectedBackground, CornersThatDisagreeSkipTheStage) {
  RgbPixels input = testing::solid_rgb(6, 6, 255, 255, 255);
  testing::set_rgb(input, 5, 5, 0, 0, 0);
  RgbaPixels result = testing::rgba_of(input, 255);
  const RgbaPixels before = result;
  remove_general_connected_background(result, input, flat_mask(6, 6));
  EXPECT_EQ(result.data, before.data);
}

TEST(ConnectedBackground, FloodsOnlyWhatTheModelCallsBackground) {
  // A green animal on green grass: every pixel has the backdrop's colour, so the colour test
  // alone would clear the animal. The model's mask decides: above kModelBackground the flood
  // neither clears a pixel nor passes through it, so a backdrop-coloured pocket that the
  // animal's body encloses stays too.
  const std::vector<std::string> model = {
      "........",
      "..####..",
      "..#..#..",
      "..####..",
      "........",
  };
  const uint32_t w = 8, h = 5;
  RgbPixels input = testing::solid_rgb(w, h, 60, 140, 50);
  testing::set_rgb(input, 3, 1, 70, 150, 60);
  RgbaPixels result = testing::rgba_of(input, 255);
  GrayMask mask = flat_mask(w, h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      if (model[y][x] == '#') mask.data[size_t{y} * w + x] = kModelBackground + 1;
    }
  }
  remove_general_connected_background(result, input, mask);
  EXPECT_EQ(testing::alpha_rows(result), (std::vector<std::string>{
                                             "........",
                                             "..####..",
                                             "..####..",
                                             "..####..",
                                             "........",
                                         }));
}

// A 15 x 15 opaque result whose middle pixel gets the given alpha.
struct EdgeScene {
  RgbPixels input = testing::solid_rgb(15, 15, 100, 100, 100);
  RgbaPixels result = testing::rgba_of(input, 255);
  void transparent(uint32_t x, uint32_t y, Rgb8 colour) {
    testing::set_rgb(input, x, y, colour.r, colour.g, colour.b);
    result.data[(size_t{y} * 15 + x) * 4 + 3] = 0;
  }
};

TEST(EdgeCleaning, AlphaBands) {
  const struct {
    uint8_t alpha;
    std::vector<uint8_t> want;
  } cases[] = {
      {6, {0, 0, 0, 0}},
      {1, {0, 0, 0, 0}},
      {7, {100, 100, 100, 7}},  // no transparent pixel among its 112 sample positions
      {252, {100, 100, 100, 252}},
  };
  for (const auto& c : cases) {
    EdgeScene s;
    s.result.data[(7 * 15 + 7) * 4 + 3] = c.alpha;
    clean_edge_pixels(s.result, s.input);
    EXPECT_EQ(pixel(s.result, 7, 7), c.want) << "alpha " << int{c.alpha};
  }
}

TEST(EdgeCleaning, UnmixesAgainstTheNearbyBackground) {
  {
    // Half-covered red over blue: the background colour comes out.
    EdgeScene s;
    for (uint32_t y = 0; y < 15; ++y) {
      for (uint32_t x = 0; x < 15; ++x) s.transparent(x, y, {0, 0, 255});
    }
    testing::set_rgb(s.input, 7, 7, 128, 0, 127);
    s.result.data[(7 * 15 + 7) * 4 + 3] = 128;
    clean_edge_pixels(s.result, s.input);
    EXPECT_EQ(pixel(s.result, 7, 7), (std::vector<uint8_t>{255, 0, 0, 128}));
  }
  {
    // One transparent sample, found only at radius 7; alpha 7 is raised to f = 0.12.
    EdgeScene s;
    s.transparent(14, 7, {100, 0, 110});
    s.result.data[(7 * 15 + 7) * 4 + 3] = 7;
    clean_edge_pixels(s.result, s.input);
    EXPECT_EQ(pixel(s.result, 7, 7), (std::vector<uint8_t>{100, 255, 27, 7}));
  }
  {
    // An axial neighbour at radius 1 counts three times, so radius 2 is never looked at.
    EdgeScene s;
    s.transparent(6, 7, {0, 0, 255});
    s.transparent(9, 7, {255, 255, 0});
    s.transparent(5, 7, {255, 255, 0});
    testing::set_rgb(s.input, 7, 7, 128, 0, 127);
    s.result.data[(7 * 15 + 7) * 4 + 3] = 128;
    clean_edge_pixels(s.result, s.input);
    EXPECT_EQ(pixel(s.result, 7, 7), (std::vector<uint8_t>{255, 0, 0, 128}));
  }
}

TEST(GeneralChain, PlainBackgroundProduct) {
  // A product shot: light-grey background, a dark box in the middle, a speck of dirt the model
  // is unsure of, and a halo around the box that the model calls background but the closing of
  // the composition raised. The chain clears the halo, drops the speck, and leaves the box
  // opaque.
  const uint32_t w = 48;
  const uint32_t h = 40;
  RgbPixels input = testing::solid_rgb(w, h, 235, 235, 235);
  testing::fill_rgb(input, 14, 10, 34, 30, 40, 60, 90);
  testing::fill_rgb(input, 3, 3, 5, 5, 30, 30, 30);
  RgbaPixels result = testing::rgba_of(input, 0);
  GrayMask mask = flat_mask(w, h);
  testing::fill_alpha(result, 12, 8, 36, 32, 200);  // halo over the background
  testing::fill_alpha(result, 14, 10, 34, 30, 255);
  testing::fill_alpha(result, 3, 3, 5, 5, 255);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t& m = mask.data[size_t{y} * w + x];
      if (x >= 12 && x < 36 && y >= 8 && y < 32) m = 40;
      if (x >= 14 && x < 34 && y >= 10 && y < 30) m = 250;
      if (x >= 3 && x < 5 && y >= 3 && y < 5) m = 150;
    }
  }
  refine_general(result, input, mask);
  EXPECT_EQ(testing::alpha_at(result, 20, 20), 255);
  EXPECT_EQ(pixel(result, 12, 8), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(pixel(result, 3, 3), (std::vector<uint8_t>{0, 0, 0, 0}));
  size_t opaque = 0;
  for (size_t i = 3; i < result.data.size(); i += 4) opaque += result.data[i] >= 24;
  EXPECT_EQ(opaque, 20u * 20u);
}

TEST(GeneralChain, NeverTakesWhatTheModelIsSureOf) {
  // A busy scene (corners of four colours) with a large subject in the middle, a small second
  // object the model is sure of, a small blob it is unsure of, and a long tail that turns back
  // upward below the subject, which the row-by-row reach of the isolation cannot follow. The
  // component filter and the isolation would drop both small objects and cut the tail; the
  // model's sure parts survive whole, the unsure blob goes.
  const uint32_t w = 80, h = 64;
  RgbPixels input = testing::solid_rgb(w, h, 90, 90, 90);
  testing::set_rgb(input, 0, 0, 255, 0, 0);
  testing::set_rgb(input, w - 1, 0, 0, 255, 0);
  testing::set_rgb(input, 0, h - 1, 0, 0, 255);
  testing::set_rgb(input, w - 1, h - 1, 255, 255, 0);
  RgbaPixels result = testing::rgba_of(input, 0);
  GrayMask mask = flat_mask(w, h);
  auto object = [&](uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint8_t m) {
    testing::fill_alpha(result, x0, y0, x1, y1, 255);
    for (uint32_t y = y0; y < y1; ++y) {
      for (uint32_t x = x0; x < x1; ++x) mask.data[size_t{y} * w + x] = m;
    }
  };
  object(20, 16, 60, 40, 250);  // the subject
  object(60, 36, 64, 56, 250);  // the tail goes right and down ...
  object(64, 52, 76, 56, 250);
  object(72, 30, 76, 52, 250);  // ... and back up, beside the subject
  object(4, 4, 10, 8, 250);     // a small object the model is sure of
  object(4, 50, 10, 54, 150);   // a blob it is unsure of
  refine_general(result, input, mask);
  EXPECT_EQ(testing::alpha_at(result, 40, 28), 255);
  EXPECT_EQ(testing::alpha_at(result, 74, 31), 255);  // top of the upturned tail
  EXPECT_EQ(testing::alpha_at(result, 6, 6), 255);
  EXPECT_EQ(pixel(result, 6, 52), (std::vector<uint8_t>{0, 0, 0, 0}));
}

// Paints the input's four corners (2 x 2 each, which covers the sample points of
// `has_varied_scene_corners` up to 79 pixels) in four far-apart colours: a busy scene.
void vary_corners(RgbPixels& input) {
  const uint32_t w = input.width, h = input.height;
  testing::fill_rgb(input, 0, 0, 2, 2, 255, 0, 0);
  testing::fill_rgb(input, w - 2, 0, w, 2, 0, 255, 0);
  testing::fill_rgb(input, 0, h - 2, 2, h, 0, 0, 255);
  testing::fill_rgb(input, w - 2, h - 2, w, h, 255, 255, 0);
}

// A uniform grey input whose result holds opaque objects the model is fairly sure of (mask 200:
// above kModelBackground, below kModelSubject, so no stage is kept from clearing them).
struct Objects {
  RgbPixels input;
  RgbaPixels result;
  GrayMask mask;
  Objects(uint32_t w, uint32_t h)
      : input(testing::solid_rgb(w, h, 90, 90, 90)), result(testing::rgba_of(input, 0)),
        mask(flat_mask(w, h)) {}
  void object(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, Rgb8 colour = {90, 90, 90}) {
    testing::fill_rgb(input, x0, y0, x1, y1, colour.r, colour.g, colour.b);
    testing::fill_alpha(result, x0, y0, x1, y1, 255);
    for (uint32_t y = y0; y < y1; ++y) {
      for (uint32_t x = x0; x < x1; ++x) mask.data[size_t{y} * mask.width + x] = 200;
    }
  }
};

TEST(GeneralChain, SubjectIsolationNeedsABusySceneOfAtLeastSixteenBySixteen) {
  // A subject holding the middle row, and apart from it (farther than the isolation's reach
  // tolerance of 3 columns) a second object of 49 pixels, which the component filter keeps (at
  // least 48 and 12 % of the subject). Only the isolation drops it, and the isolation runs only
  // on busy scenes (corners of differing colours) whose sides are both at least 16 pixels.
  const struct {
    uint32_t w, h;
    bool busy, isolated;
  } cases[] = {
      {40, 40, false, false}, {40, 40, true, true},  {15, 40, true, false},
      {40, 15, true, false},  {16, 40, true, true},  {40, 16, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h) + (c.busy ? ", busy" : ", plain"));
    Objects s(c.w, c.h);
    s.object(0, 0, 7, 7);
    s.object(11, 2, std::min(c.w, 31u), std::min(c.h, 22u));
    if (c.busy) vary_corners(s.input);
    refine_general(s.result, s.input, s.mask);
    EXPECT_EQ(testing::alpha_at(s.result, 3, 3), c.isolated ? 0 : 255);
    EXPECT_EQ(testing::alpha_at(s.result, 12, 10), 255);
  }
}

TEST(GeneralChain, SecondaryPersonRemovalNeedsABusySceneOfAtLeastSixtyFourBySixtyFour) {
  // A person the model is fairly sure of: a face of 400 skin pixels above a blue body, two hands
  // of 16 on the body (with the face, three skin parts of at least 2 % of the largest), and a
  // skin fragment of 4 pixels (at least 0.25 %, below 2 %) low on the body and far left of the
  // centre. Everything is one connected part, which the isolation keeps whole; the fragment and
  // what lies within 2 pixels of it go only when the secondary-person stage runs: on busy scenes
  // whose sides are both at least 64 pixels.
  constexpr Rgb8 kSkinTone{220, 170, 140};
  constexpr Rgb8 kBody{0, 0, 200};
  const struct {
    uint32_t w, h;
    bool busy, removed;
  } cases[] = {
      {64, 64, true, true}, {63, 64, true, false}, {64, 63, true, false}, {64, 64, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h) + (c.busy ? ", busy" : ", plain"));
    Objects s(c.w, c.h);
    s.object(22, 2, 42, 22, kSkinTone);
    s.object(8, 22, 56, 60, kBody);
    s.object(8, 30, 12, 34, kSkinTone);
    s.object(52, 30, 56, 34, kSkinTone);
    s.object(12, 44, 14, 46, kSkinTone);
    if (c.busy) vary_corners(s.input);
    refine_general(s.result, s.input, s.mask);
    EXPECT_EQ(testing::alpha_at(s.result, 12, 44), c.removed ? 0 : 255);
    EXPECT_EQ(testing::alpha_at(s.result, 10, 47), c.removed ? 0 : 255);
    EXPECT_EQ(testing::alpha_at(s.result, 9, 47), 255);
    EXPECT_EQ(testing::alpha_at(s.result, 30, 50), 255);
    EXPECT_EQ(testing::alpha_at(s.result, 32, 10), 255);
  }
}

}  // namespace
}  // namespace morla
