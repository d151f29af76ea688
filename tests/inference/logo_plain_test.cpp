#include "inference/modes/logo/logo_plain.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "pixel_grids.h"

namespace morla {
namespace {

using testing::fill_rgb;
using testing::set_rgb;
using testing::solid_rgb;

// A 100 x 100 white page (band width 4) with a dark logo in the middle.
RgbPixels white_page() {
  RgbPixels img = solid_rgb(100, 100, 255, 255, 255);
  fill_rgb(img, 30, 40, 70, 60, 20, 20, 120);
  return img;
}

TEST(PlainLightBackground, CornersBandAndLuma) {
  const struct {
    const char* name;
    std::function<RgbPixels()> make;
    bool want;
  } cases[] = {
      {"white page", white_page, true},
      {"grey 115 is light", [] { return solid_rgb(64, 64, 115, 115, 115); }, true},
      {"grey 114 is not", [] { return solid_rgb(64, 64, 114, 114, 114); }, false},
      {"one black corner: no corner background",
       [] {
         RgbPixels img = white_page();
         set_rgb(img, 99, 99, 0, 0, 0);
         return img;
       },
       false},
      {"corners near their mean but far from each other",
       [] {
         RgbPixels img = solid_rgb(64, 64, 210, 200, 200);
         set_rgb(img, 0, 0, 170, 200, 200);
         set_rgb(img, 63, 63, 250, 200, 200);
         return img;
       },
       false},
      // 4 x 46 dark band pixels of 1536 are 11.98%; 4 x 48 are 12.5%.
      {"logo touching the border just under 12%",
       [] {
         RgbPixels img = white_page();
         fill_rgb(img, 0, 10, 30, 56, 20, 20, 120);
         return img;
       },
       true},
      {"logo touching the border at 12.5%",
       [] {
         RgbPixels img = white_page();
         fill_rgb(img, 0, 10, 30, 58, 20, 20, 120);
         return img;
       },
       false},
      // The band of a 100 x 100 image is 4 pixels wide (100 div 64 = 1, raised to 4).
      {"dark columns just inside the band width",
       [] {
         RgbPixels img = white_page();
         fill_rgb(img, 4, 1, 5, 99, 0, 0, 0);
         fill_rgb(img, 95, 1, 96, 99, 0, 0, 0);
         return img;
       },
       true},
      {"dark columns on the band",
       [] {
         RgbPixels img = white_page();
         fill_rgb(img, 3, 1, 4, 99, 0, 0, 0);
         fill_rgb(img, 96, 1, 97, 99, 0, 0, 0);
         return img;
       },
       false},
      {"one pixel", [] { return solid_rgb(1, 1, 255, 255, 255); }, true},
      {"no pixels", [] { return RgbPixels{}; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_plain_light_background(c.make()), c.want);
  }
}

TEST(ConnectedBackground, FloodClearsOnlyWhatTouchesTheBorder) {
  // White page; a dark ring whose white inside stays; a grey patch at the border just within
  // 128 of white, and another just beyond it.
  RgbPixels rgb = solid_rgb(40, 30, 255, 255, 255);
  fill_rgb(rgb, 10, 8, 26, 22, 30, 30, 30);
  fill_rgb(rgb, 14, 12, 22, 18, 255, 255, 255);
  fill_rgb(rgb, 0, 23, 6, 27, 182, 182, 182);  // 3 x 73^2 = 15987
  fill_rgb(rgb, 34, 23, 40, 27, 181, 181, 181);  // 3 x 74^2 = 16428
  GrayMask mask{40, 30, std::vector<uint8_t>(1200, 100)};
  remove_connected_background(rgb, mask);
  const auto at = [&](uint32_t x, uint32_t y) { return mask.data[y * 40 + x]; };
  EXPECT_EQ(at(0, 0), 0);
  EXPECT_EQ(at(30, 10), 0);
  EXPECT_EQ(at(2, 25), 0);
  EXPECT_EQ(at(37, 25), 100);
  EXPECT_EQ(at(11, 9), 100);   // the ring
  EXPECT_EQ(at(18, 15), 100);  // inside the ring: the model decides

  // Without a corner background nothing changes.
  set_rgb(rgb, 39, 0, 0, 0, 0);
  GrayMask untouched{40, 30, std::vector<uint8_t>(1200, 100)};
  remove_connected_background(rgb, untouched);
  EXPECT_EQ(untouched.data, std::vector<uint8_t>(1200, 100));
}

TEST(ConnectedBackground, TakesTheRimButDoesNotRunIntoAFillTheModelKeeps) {
  // White paper (mask 60). A light grey fill that the model half keeps (mask 200) lies behind a
  // dark outline with a gap in it, and within 128 of the paper: the flood takes the fill's first
  // two pixels past the gap, as it takes an anti-aliased rim, and no more of it.
  RgbPixels rgb = solid_rgb(40, 30, 255, 255, 255);
  fill_rgb(rgb, 10, 5, 30, 25, 20, 20, 20);      // the outline
  fill_rgb(rgb, 12, 7, 28, 23, 200, 200, 200);   // the fill inside it
  fill_rgb(rgb, 28, 14, 30, 16, 200, 200, 200);  // the gap in its right side
  GrayMask mask{40, 30, std::vector<uint8_t>(1200, 60)};
  for (uint32_t y = 5; y < 25; ++y)
    for (uint32_t x = 10; x < 30; ++x) mask.data[y * 40 + x] = 200;
  remove_connected_background(rgb, mask);
  const auto at = [&](uint32_t x, uint32_t y) { return mask.data[y * 40 + x]; };
  EXPECT_EQ(at(35, 15), 0);   // the paper
  EXPECT_EQ(at(29, 15), 0);   // the gap, next to the paper
  EXPECT_EQ(at(28, 15), 0);   // two pixels in
  EXPECT_EQ(at(27, 15), 200);  // three pixels in: the fill stays
  EXPECT_EQ(at(20, 15), 200);
  EXPECT_EQ(at(11, 15), 200);  // the outline
}

TEST(ConnectedBackground, NeverFloodsWhatTheModelIsSureOf) {
  // A pale yellow badge on white paper lies within 128 of the paper, so the colour flood alone
  // would erase it; the model is sure of it (mask at kModelSubject), so it stays, and the flood
  // does not pass through it to the paper-white pocket it encloses either.
  RgbPixels rgb = solid_rgb(40, 30, 255, 255, 255);
  fill_rgb(rgb, 10, 8, 30, 22, 250, 235, 160);
  fill_rgb(rgb, 16, 13, 24, 17, 255, 255, 255);
  GrayMask mask{40, 30, std::vector<uint8_t>(1200, 30)};
  for (uint32_t y = 8; y < 22; ++y)
    for (uint32_t x = 10; x < 30; ++x) mask.data[y * 40 + x] = kModelSubject;
  for (uint32_t y = 13; y < 17; ++y)
    for (uint32_t x = 16; x < 24; ++x) mask.data[y * 40 + x] = 30;
  remove_connected_background(rgb, mask);
  EXPECT_EQ(mask.data[0], 0);
  EXPECT_EQ(mask.data[9 * 40 + 11], kModelSubject);
  EXPECT_EQ(mask.data[15 * 40 + 20], 30);
}

TEST(OutlinedShapes, FlatFillsAreFilledAndHolesShowingThePaperAreNot) {
  // Cream paper; two dark outlines the model found (mask 255) whose insides it left out (mask
  // 20): one filled with white, one showing the paper. A white speck of 15 pixels inside a third
  // outline is too small to count as a fill.
  const Rgb8 paper{236, 233, 226};
  RgbPixels rgb = solid_rgb(60, 30, paper.r, paper.g, paper.b);
  GrayMask mask{60, 30, std::vector<uint8_t>(1800, 20)};
  auto outline = [&](uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, Rgb8 inside) {
    fill_rgb(rgb, x0, y0, x1, y1, 10, 10, 10);
    fill_rgb(rgb, x0 + 1, y0 + 1, x1 - 1, y1 - 1, inside.r, inside.g, inside.b);
    for (uint32_t y = y0; y < y1; ++y)
      for (uint32_t x = x0; x < x1; ++x) {
        const bool edge = x == x0 || y == y0 || x == x1 - 1 || y == y1 - 1;
        mask.data[y * 60 + x] = edge ? 255 : 20;
      }
  };
  outline(2, 2, 18, 18, {255, 255, 255});  // white, 41 from the paper: a fill
  outline(22, 2, 38, 18, paper);           // the paper itself: a hole
  outline(42, 2, 49, 7, {255, 255, 255});  // 5 x 3 = 15 pixels
  std::vector<uint8_t> reached = remove_connected_background(rgb, mask);
  fill_outlined_shapes(rgb, mask, std::move(reached));
  const auto at = [&](uint32_t x, uint32_t y) { return mask.data[y * 60 + x]; };
  EXPECT_EQ(at(10, 10), 255);
  EXPECT_EQ(at(30, 10), 20);
  EXPECT_EQ(at(45, 4), 20);
  EXPECT_EQ(at(10, 25), 0);  // the paper around them
}

// One pixel of a one-row result and of its input colours.
struct PixelCase {
  const char* name;
  std::array<uint8_t, 3> colour;
  uint8_t alpha;
  std::array<uint8_t, 4> want;
};

void check_row(const std::vector<PixelCase>& cases, const std::function<void(RgbaPixels&, const RgbPixels&)>& step) {
  const auto w = static_cast<uint32_t>(cases.size());
  RgbPixels rgb{w, 1, {}};
  RgbaPixels result{w, 1, {}};
  for (const PixelCase& c : cases) {
    rgb.data.insert(rgb.data.end(), c.colour.begin(), c.colour.end());
    result.data.insert(result.data.end(), {c.colour[0], c.colour[1], c.colour[2], c.alpha});
  }
  step(result, rgb);
  for (uint32_t i = 0; i < w; ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::array<uint8_t, 4> got{result.data[i * 4], result.data[i * 4 + 1],
                                     result.data[i * 4 + 2], result.data[i * 4 + 3]};
    EXPECT_EQ(got, cases[i].want);
  }
}

TEST(EdgeDecontamination, BackgroundColourLeavesSemiTransparentPixels) {
  // The row's ends are white, so the corner background is white.
  check_row(
      {
          {"background corner", {255, 255, 255}, 0, {255, 255, 255, 0}},
          {"alpha 4 untouched", {255, 253, 252}, 4, {255, 253, 252, 4}},
          {"alpha 5 recoloured", {255, 253, 252}, 5, {255, 153, 102, 5}},
          {"half transparent", {200, 230, 250}, 128, {145, 205, 245, 128}},
          {"alpha 249 recoloured", {180, 190, 200}, 249, {178, 188, 199, 249}},
          {"alpha 250 untouched", {180, 190, 200}, 250, {180, 190, 200, 250}},
          {"farther than 180 from the background", {0, 0, 0}, 128, {0, 0, 0, 128}},
          {"background corner", {255, 255, 255}, 0, {255, 255, 255, 0}},
      },
      decontaminate_edge_colors);
}

TEST(PrintDecontamination, GarmentColourLeavesThePrint) {
  const Rgb8 garment{20, 60, 160};
  check_row(
      {
          {"transparent untouched", {20, 60, 160}, 0, {20, 60, 160, 0}},
          {"alpha 17 cleared", {200, 100, 50}, 17, {0, 0, 0, 0}},
          {"alpha 18 recoloured with the floor 0.16", {200, 100, 50}, 18, {255, 255, 0, 18}},
          {"half transparent", {90, 110, 120}, 128, {159, 160, 80, 128}},
          {"alpha 249 recoloured", {200, 100, 50}, 249, {204, 101, 47, 249}},
          {"alpha 250 kept", {200, 100, 50}, 250, {200, 100, 50, 250}},
          {"opaque but 32.98 from the garment", {52, 68, 160}, 255, {0, 0, 0, 0}},
          {"opaque and 33 from the garment", {53, 60, 160}, 255, {53, 60, 160, 255}},
      },
      [&](RgbaPixels& r, const RgbPixels& rgb) { decontaminate_print_colors(r, rgb, garment); });
}

}  // namespace
}  // namespace morla
