#include "inference/modes/logo/apparel_print.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "pixel_grids.h"

namespace morla {
namespace {

constexpr Rgb8 kFabric{20, 60, 160};
constexpr Rgb8 kInk{240, 220, 40};
constexpr Rgb8 kShadow{30, 30, 30};

// A garment photo of 100 x 100: a dark surround with mask 0, a T-shirt with mask 255 whose
// sleeves span x 10..89 on rows 5..34 and whose body spans x 22..78 on rows 35..94 (box 80 x 90,
// 81% of it filled, 58% of the picture), and a 30 x 30 print in its middle (12.5% of the box).
// The sides sampled for the fabric hold as many columns left and right on every row.
struct Photo {
  RgbPixels rgb = testing::solid_rgb(100, 100, kShadow.r, kShadow.g, kShadow.b);
  GrayMask mask{100, 100, std::vector<uint8_t>(10000, 0)};

  Photo() {
    area(10, 5, 90, 95, kFabric, 255);
    cut_below_sleeves();
    area(35, 30, 65, 60, kInk, 255);
  }
  static bool below_sleeves(uint32_t x, uint32_t y) { return y >= 35 && (x < 22 || x >= 79); }
  void cut_below_sleeves() {
    area(10, 35, 22, 95, kShadow, 0);
    area(79, 35, 90, 95, kShadow, 0);
  }
  void area(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, Rgb8 c, uint8_t m) {
    testing::fill_rgb(rgb, x0, y0, x1, y1, c.r, c.g, c.b);
    level(x0, y0, x1, y1, m);
  }
  void level(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint8_t m) {
    for (uint32_t y = y0; y < y1; ++y)
      for (uint32_t x = x0; x < x1; ++x) mask.data[y * 100 + x] = m;
  }
  uint8_t print_at(const ApparelPrint& p, uint32_t x, uint32_t y) const { return p.mask.data[y * 100 + x]; }
};

TEST(ApparelPrint, PrintOnUniformFabricIsFound) {
  const Photo photo;
  const auto print = extract_apparel_print_mask(photo.rgb, photo.mask);
  ASSERT_TRUE(print.has_value());
  EXPECT_EQ(print->garment, kFabric);
  ASSERT_EQ(print->mask.width, 100u);
  ASSERT_EQ(print->mask.height, 100u);
  EXPECT_EQ(photo.print_at(*print, 50, 45), 255);
  EXPECT_EQ(photo.print_at(*print, 36, 31), 255);
  EXPECT_EQ(photo.print_at(*print, 20, 45), 0);  // fabric
  EXPECT_EQ(photo.print_at(*print, 50, 70), 0);
  EXPECT_EQ(photo.print_at(*print, 2, 2), 0);    // surround
  // Evaluated again, the same answer.
  const auto again = extract_apparel_print_mask(photo.rgb, photo.mask);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->mask.data, print->mask.data);
}

TEST(ApparelPrint, PrintIsGradedByDistanceFromTheFabric) {
  Photo photo;
  // Blocks in the print window: 32 from the fabric (no print) and 70 from it (full print).
  photo.area(30, 65, 42, 77, Rgb8{52, 60, 160}, 255);
  photo.area(55, 65, 67, 77, Rgb8{90, 60, 160}, 255);
  const auto print = extract_apparel_print_mask(photo.rgb, photo.mask);
  ASSERT_TRUE(print.has_value());
  EXPECT_EQ(photo.print_at(*print, 36, 71), 0);
  EXPECT_EQ(photo.print_at(*print, 61, 71), 255);
}

TEST(ApparelPrint, NothingWhenATestFails) {
  const struct {
    const char* name;
    std::function<void(Photo&)> change;
  } cases[] = {
      {"no confident foreground", [](Photo& p) { p.level(0, 0, 100, 100, 159); }},
      {"a banner lower than half the picture",
       [](Photo& p) {
         p.level(0, 0, 100, 100, 0);
         p.level(0, 30, 100, 79, 255);
       }},
      // The box stays 80 x 90, but only its frame is confident: 30% of the picture.
      {"garment covering less than 42%", [](Photo& p) { p.level(20, 15, 80, 85, 150); }},
      {"striped sides",
       [](Photo& p) {
         for (uint32_t y = 5; y < 95; y += 2) {
           testing::fill_rgb(p.rgb, 10, y, 35, y + 1, 200, 200, 200);
           testing::fill_rgb(p.rgb, 65, y, 90, y + 1, 200, 200, 200);
         }
       }},
      {"a tiny label", [](Photo& p) { p.area(35, 30, 65, 60, kFabric, 255); p.area(45, 40, 53, 48, kInk, 255); }},
      {"print masked out by the model", [](Photo& p) { p.level(35, 30, 65, 60, 47); }},
      // A card with a picture on it fills its box: the card is the graphic, not a garment.
      {"a foreground that fills its box",
       [](Photo& p) {
         p.area(10, 35, 22, 95, kFabric, 255);
         p.area(79, 35, 90, 95, kFabric, 255);
         p.level(10, 35, 16, 71, 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Photo photo;
    c.change(photo);
    EXPECT_FALSE(extract_apparel_print_mask(photo.rgb, photo.mask).has_value());
  }
}

// The sides hold over a thousand sampled pixels; all but `samples` of them are lowered below
// the sample level (still confident, so the box stays).
Photo with_samples(uint32_t samples) {
  Photo photo;
  photo.level(10, 5, 90, 95, 180);
  photo.cut_below_sleeves();
  photo.level(35, 30, 65, 60, 255);
  uint32_t left = samples;
  for (uint32_t y = 18; y < 85 && left; ++y)
    for (uint32_t x = 10; x < 90 && left; ++x) {
      if ((x > 30 && x < 70) || Photo::below_sleeves(x, y)) continue;
      photo.mask.data[y * 100 + x] = 255;
      --left;
    }
  return photo;
}

TEST(ApparelPrint, AtLeast256SideSamples) {
  const Photo few = with_samples(255);
  EXPECT_FALSE(extract_apparel_print_mask(few.rgb, few.mask).has_value());
  const Photo enough = with_samples(256);
  EXPECT_TRUE(extract_apparel_print_mask(enough.rgb, enough.mask).has_value());
}

TEST(ApparelPrint, EqualBinsGoToTheHigherIndex) {
  // Two fabric shades 10 apart in each channel, in bins 314 and 330, on one side each; the
  // leftmost column is unsampled so that both sides give 20 columns of samples.
  const Rgb8 low{20, 60, 160}, high{30, 70, 170};
  for (bool high_on_left : {false, true}) {
    SCOPED_TRACE(high_on_left);
    Photo photo;
    const Rgb8 left = high_on_left ? high : low, right = high_on_left ? low : high;
    testing::fill_rgb(photo.rgb, 10, 5, 50, 95, left.r, left.g, left.b);
    testing::fill_rgb(photo.rgb, 50, 5, 90, 95, right.r, right.g, right.b);
    photo.cut_below_sleeves();
    testing::fill_rgb(photo.rgb, 35, 30, 65, 60, kInk.r, kInk.g, kInk.b);
    photo.level(10, 5, 11, 95, 170);
    const auto print = extract_apparel_print_mask(photo.rgb, photo.mask);
    ASSERT_TRUE(print.has_value());
    EXPECT_EQ(print->garment, high);
  }
}

TEST(ApparelPrint, DecodedImageIsReadAsRgb) {
  const Photo photo;
  const RgbaPixels rgba = testing::rgba_of(photo.rgb, 0);  // alpha is ignored
  const DecodedImage image{100, 100, PixelLayout::Rgba, 8, rgba.data};
  const auto print = extract_apparel_print_mask(image, photo.mask);
  ASSERT_TRUE(print.has_value());
  EXPECT_EQ(print->garment, kFabric);
}

TEST(SmoothApparelMask, DespeckleAndStretch) {
  // An isolated 111 with one strong neighbour goes, and the neighbour with it; a 111 between
  // two 72s stays (the 72s, with one strong neighbour each, go).
  GrayMask weak{7, 5, std::vector<uint8_t>(35, 0)};
  weak.data[2 * 7 + 3] = 111;
  weak.data[3 * 7 + 3] = 72;
  EXPECT_EQ(smooth_apparel_mask(weak).data, std::vector<uint8_t>(35, 0));
  GrayMask pair{7, 5, std::vector<uint8_t>(35, 0)};
  pair.data[2 * 7 + 2] = 72;
  pair.data[2 * 7 + 3] = 111;
  pair.data[2 * 7 + 4] = 72;
  const GrayMask kept = smooth_apparel_mask(pair);
  EXPECT_GT(kept.data[2 * 7 + 3], 0);
  EXPECT_EQ(kept.data[2 * 7 + 0], 0);

  // A uniform field is not changed by the blur, so its value shows the stretch alone.
  const struct {
    uint8_t in, out;
  } levels[] = {{72, 46}, {100, 85}, {128, 128}, {200, 228}, {249, 255}, {255, 255}};
  for (const auto& l : levels) {
    SCOPED_TRACE(int{l.in});
    const GrayMask field{9, 9, std::vector<uint8_t>(81, l.in)};
    EXPECT_EQ(smooth_apparel_mask(field).data, std::vector<uint8_t>(81, l.out));
  }
}

}  // namespace
}  // namespace morla
