#include "inference/modes/general/general_refine.h"

#include <gtest/gtest.h>

#include <random>

#include "inference/ops/mask_ops.h"
#include "pixel_grids.h"

namespace morla {
namespace {

std::vector<uint8_t> pixel(const RgbaPixels& img, uint32_t x, uint32_t y) {
  const uint8_t* p = img.data.data() + (size_t{y} * img.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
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
    remove_general_connected_background(result, input);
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
    remove_general_connected_background(result, input);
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
    remove_general_connected_background(result, input);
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
  remove_general_connected_background(result, input);
  EXPECT_EQ(result.data, before.data);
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
  // A product shot: light-grey background, a dark box in the middle, a speck of dirt, and the
  // model's soft halo around the box. The chain clears the background the model kept, drops the
  // speck, and leaves the box opaque.
  const uint32_t w = 48;
  const uint32_t h = 40;
  RgbPixels input = testing::solid_rgb(w, h, 235, 235, 235);
  testing::fill_rgb(input, 14, 10, 34, 30, 40, 60, 90);
  testing::fill_rgb(input, 3, 3, 5, 5, 30, 30, 30);
  RgbaPixels result = testing::rgba_of(input, 0);
  testing::fill_alpha(result, 12, 8, 36, 32, 200);  // halo over the background
  testing::fill_alpha(result, 14, 10, 34, 30, 255);
  testing::fill_alpha(result, 3, 3, 5, 5, 255);
  refine_general(result, input);
  EXPECT_EQ(testing::alpha_at(result, 20, 20), 255);
  EXPECT_EQ(pixel(result, 12, 8), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(pixel(result, 3, 3), (std::vector<uint8_t>{0, 0, 0, 0}));
  size_t opaque = 0;
  for (size_t i = 3; i < result.data.size(); i += 4) opaque += result.data[i] >= 24;
  EXPECT_EQ(opaque, 20u * 20u);
}

}  // namespace
}  // namespace morla
