#include "inference/ops/mask_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "pixel_grids.h"

namespace morla {
namespace {

using testing::alpha_grid;
using testing::alpha_rows;
using testing::gray_grid;
using testing::gray_rows;

// Straightforward (2r + 1)^2 window with clamped coordinates, the yardstick for the fast filters.
GrayMask reference_filter(const GrayMask& m, uint32_t r, bool take_max) {
  GrayMask out = m;
  const int64_t w = m.width;
  const int64_t h = m.height;
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      uint8_t v = take_max ? 0 : 255;
      for (int64_t j = -int64_t{r}; j <= int64_t{r}; ++j) {
        for (int64_t i = -int64_t{r}; i <= int64_t{r}; ++i) {
          const int64_t sx = std::clamp<int64_t>(x + i, 0, w - 1);
          const int64_t sy = std::clamp<int64_t>(y + j, 0, h - 1);
          const uint8_t s = m.data[static_cast<size_t>(sy * w + sx)];
          v = take_max ? std::max(v, s) : std::min(v, s);
        }
      }
      out.data[static_cast<size_t>(y * w + x)] = v;
    }
  }
  return out;
}

TEST(GreyMorphology, MatchesTheFullWindowOnRandomMasks) {
  std::mt19937 rng(7767517);
  const struct {
    uint32_t w, h;
  } sizes[] = {{13, 17}, {1, 9}, {9, 1}, {31, 6}, {60, 50}};
  for (const auto& s : sizes) {
    GrayMask m{s.w, s.h, std::vector<uint8_t>(size_t{s.w} * s.h)};
    for (uint8_t& v : m.data) v = static_cast<uint8_t>(rng() % 4 == 0 ? rng() % 256 : 0);
    for (uint32_t r : {0u, 1u, 2u, 3u, 4u, 7u, 24u}) {
      SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " r=" + std::to_string(r));
      const GrayMask dilated = reference_filter(m, r, true);
      EXPECT_EQ(dilate_mask(m, r).data, dilated.data);
      EXPECT_EQ(close_mask(m, r).data, reference_filter(dilated, r, false).data);
    }
  }
}

// The same filter as two separable naive passes; fast enough for images large enough that the
// filters split their work over threads.
GrayMask separable_reference(const GrayMask& m, uint32_t r, bool take_max) {
  const int64_t w = m.width;
  const int64_t h = m.height;
  auto pick = [&](uint8_t a, uint8_t b) { return take_max ? std::max(a, b) : std::min(a, b); };
  GrayMask t = m;
  GrayMask out = m;
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      uint8_t v = m.data[static_cast<size_t>(y * w + x)];
      for (int64_t i = -int64_t{r}; i <= int64_t{r}; ++i) {
        v = pick(v, m.data[static_cast<size_t>(y * w + std::clamp<int64_t>(x + i, 0, w - 1))]);
      }
      t.data[static_cast<size_t>(y * w + x)] = v;
    }
  }
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      uint8_t v = t.data[static_cast<size_t>(y * w + x)];
      for (int64_t j = -int64_t{r}; j <= int64_t{r}; ++j) {
        v = pick(v, t.data[static_cast<size_t>(std::clamp<int64_t>(y + j, 0, h - 1) * w + x)]);
      }
      out.data[static_cast<size_t>(y * w + x)] = v;
    }
  }
  return out;
}

TEST(GreyMorphology, LargeMasksMatchTheSeparableReference) {
  std::mt19937 rng(20240611);
  GrayMask m{641, 479, std::vector<uint8_t>(641 * 479)};
  for (uint8_t& v : m.data) v = static_cast<uint8_t>(rng() % 64 == 0 ? rng() % 256 : 0);
  for (uint32_t r : {2u, 24u}) {
    SCOPED_TRACE(r);
    const GrayMask dilated = separable_reference(m, r, true);
    EXPECT_EQ(dilate_mask(m, r).data, dilated.data);
    EXPECT_EQ(close_mask(m, r).data, separable_reference(dilated, r, false).data);
  }
}

TEST(GreyMorphology, ReplicatesTheBorder) {
  const GrayMask corner = gray_grid({"#....", ".....", ".....", "....."});
  EXPECT_EQ(gray_rows(dilate_mask(corner, 2)),
            (std::vector<std::string>{"###..", "###..", "###..", "....."}));

  // One hole closes for any radius, even at the border, because the border is replicated.
  for (uint32_t r : {1u, 2u, 8u}) {
    EXPECT_EQ(gray_rows(close_mask(gray_grid({"#.", "##"}), r)),
              (std::vector<std::string>{"##", "##"}));
    EXPECT_EQ(gray_rows(close_mask(gray_grid({"###", "#.#", "###"}), r)),
              (std::vector<std::string>{"###", "###", "###"}));
  }
  const GrayMask empty{};
  EXPECT_TRUE(dilate_mask(empty, 3).data.empty());
  EXPECT_TRUE(close_mask(empty, 3).data.empty());
}

TEST(MaskCombination, UnionAndOverlapByRows) {
  GrayMask target = gray_grid({"#...", "....", "...."});
  const GrayMask other = gray_grid({"..5.", "....", ".#.."});
  union_mask(target, other);
  EXPECT_EQ(gray_rows(target), (std::vector<std::string>{"#.#.", "....", ".#.."}));

  const GrayMask a = gray_grid({"#...", "....", ".#.."});
  const GrayMask b = gray_grid({"#...", "#...", ".1.."});
  const struct {
    uint32_t y0, y1;
    bool want;
  } cases[] = {{0, 1, true}, {1, 2, false}, {1, 3, true}, {2, 3, true}, {3, 3, false}, {2, 1, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(masks_overlap(a, b, c.y0, c.y1), c.want) << c.y0 << ".." << c.y1;
  }
}

TEST(RowOperations, RunsUseAlpha24AsOpaque) {
  RgbaPixels img = alpha_grid({"#o##", "####", "....", "#..#"});
  EXPECT_EQ(foreground_runs(img, 0), (std::vector<morla::Run>{{0, 0}, {2, 3}}));
  EXPECT_EQ(foreground_runs(img, 1), (std::vector<morla::Run>{{0, 3}}));
  EXPECT_TRUE(foreground_runs(img, 2).empty());
  EXPECT_EQ(foreground_runs(img, 3), (std::vector<morla::Run>{{0, 0}, {3, 3}}));
  img.data[0 * 4 + 3] = 24;
  img.data[1 * 4 + 3] = 23;
  EXPECT_EQ(foreground_runs(img, 0), (std::vector<morla::Run>{{0, 0}, {2, 3}}));
}

TEST(RowOperations, PropagationReachesWithinTheTolerance) {
  const std::string full(20, '#');
  const RgbaPixels img = alpha_grid({full, full});
  const struct {
    uint32_t source_x;
    std::string want;
  } cases[] = {
      {10, ".......#######......"},
      {1, "#####..............."},
      {19, "................####"},
  };
  for (const auto& c : cases) {
    GrayMask q = gray_grid({std::string(20, '.'), std::string(20, '.')});
    q.data[c.source_x] = 255;
    propagate_primary_row(img, q, 0, 1, 3);
    EXPECT_EQ(gray_rows(q)[1], c.want) << "source column " << c.source_x;
  }
  // Only opaque target pixels are reached, and values already present stay.
  const RgbaPixels holes = alpha_grid({full, "##.o################"});
  GrayMask q = gray_grid({"#...................", "..........#........."});
  propagate_primary_row(holes, q, 0, 1, 3);
  EXPECT_EQ(gray_rows(q)[1], "##........#.........");
}

TEST(RowOperations, ReachClimbsAndDescendsButNeverTurns) {
  // A U seeded on its left arm at the middle row climbs that arm and descends into the bottom
  // bar, widening by at most the tolerance per row; the right arm is never reached above the
  // bar, since that would mean going down and then up again. Row 3 keeps only the seed run.
  const RgbaPixels u = alpha_grid({
      "##..........##",
      "##..........##",
      "##..........##",
      "##..........##",
      "##..........##",
      "##############",
      "##############",
      "##############",
      "##############",
  });
  EXPECT_EQ(gray_rows(reach_from_run(u, 3, 0, 1, 3)), (std::vector<std::string>{
                                                          "##............",
                                                          "##............",
                                                          "##............",
                                                          "##............",
                                                          "##............",
                                                          "#####.........",
                                                          "########......",
                                                          "###########...",
                                                          "##############",
                                                      }));
  // A diagonal staircase is followed only as far as the tolerance allows.
  const RgbaPixels stairs = alpha_grid({"#......", "..#....", "....#..", "......#"});
  EXPECT_EQ(gray_rows(reach_from_run(stairs, 0, 0, 0, 2)),
            (std::vector<std::string>{"#......", "..#....", "....#..", "......#"}));
  EXPECT_EQ(gray_rows(reach_from_run(stairs, 0, 0, 0, 1)),
            (std::vector<std::string>{"#......", ".......", ".......", "......."}));
}

TEST(CornerTests, BackgroundColourFromAgreeingCorners) {
  const struct {
    const char* name;
    Rgb8 odd;
    std::optional<Rgb8> want;
  } cases[] = {
      {"odd corner at exactly 72^2", {196, 100, 100}, Rgb8{124, 100, 100}},
      {"odd corner at 73^2", {197, 100, 100}, std::nullopt},
      {"all equal", {100, 100, 100}, Rgb8{100, 100, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RgbPixels img = testing::solid_rgb(5, 4, 100, 100, 100);
    testing::set_rgb(img, 4, 3, c.odd.r, c.odd.g, c.odd.b);
    testing::set_rgb(img, 2, 2, 0, 255, 0);  // the inside plays no part
    EXPECT_EQ(corner_background(img), c.want);
  }
  RgbPixels bw = testing::solid_rgb(3, 3, 255, 255, 255);
  testing::set_rgb(bw, 0, 2, 0, 0, 0);
  EXPECT_EQ(corner_background(bw), std::nullopt);
  EXPECT_EQ(corner_background(testing::solid_rgb(1, 1, 7, 8, 9)), (Rgb8{7, 8, 9}));
  EXPECT_EQ(corner_background(RgbPixels{}), std::nullopt);
}

TEST(CornerTests, VariedSceneSamplesInsetPoints) {
  // 100 x 100 samples (2, 2), (97, 2), (2, 97), (97, 97): the very corners play no part.
  RgbPixels img = testing::solid_rgb(100, 100, 50, 50, 50);
  testing::set_rgb(img, 99, 99, 255, 255, 255);
  testing::set_rgb(img, 98, 98, 255, 255, 255);
  EXPECT_FALSE(has_varied_scene_corners(img));
  testing::set_rgb(img, 97, 97, 122, 50, 50);  // 72^2 from the others: not more
  EXPECT_FALSE(has_varied_scene_corners(img));
  testing::set_rgb(img, 97, 97, 123, 50, 50);
  EXPECT_TRUE(has_varied_scene_corners(img));
  RgbPixels one = testing::solid_rgb(1, 1, 0, 0, 0);
  EXPECT_FALSE(has_varied_scene_corners(one));
}

// An image 60 wide whose rows hold blocks of the given sizes (each block a horizontal strip).
RgbaPixels blocks(const std::vector<uint32_t>& sizes) {
  const uint32_t w = 60;
  RgbaPixels img{w, 0, {}};
  for (uint32_t size : sizes) {
    // Each block gets its own band of rows, separated by 3 empty rows so no growth reaches across.
    const uint32_t rows = (size + w - 1) / w;
    for (uint32_t y = 0; y < rows; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        const bool on = y * w + x < size;
        img.data.insert(img.data.end(), {90, 90, 90, static_cast<uint8_t>(on ? 255 : 0)});
      }
    }
    for (int gap = 0; gap < 3; ++gap) {
      for (uint32_t x = 0; x < w; ++x) img.data.insert(img.data.end(), {90, 90, 90, 0});
    }
    img.height += rows + 3;
  }
  return img;
}

size_t opaque_count(const RgbaPixels& img) {
  size_t n = 0;
  for (size_t i = 3; i < img.data.size(); i += 4) n += img.data[i] >= 24;
  return n;
}

TEST(ComponentFilter, KeepsComponentsFromTheLeastSize) {
  const struct {
    const char* name;
    std::vector<uint32_t> sizes;
    size_t kept;
  } cases[] = {
      {"largest 400: least 48", {400, 48, 47}, 448},
      {"largest 404: least 48", {404, 48}, 452},
      {"largest 405: least 49", {405, 49, 48}, 454},
      {"largest 1000: least 120", {1000, 120, 119}, 1120},
      {"largest below 48 clears everything", {47, 30}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RgbaPixels img = blocks(c.sizes);
    retain_primary_components(img);
    EXPECT_EQ(opaque_count(img), c.kept);
  }
}

TEST(ComponentFilter, ClearsFullyAndKeepsTheGrownNeighbourhood) {
  // A kept square, a lone dot 2 pixels away (inside the growth) and one 3 pixels away.
  std::vector<std::string> rows(12, std::string(20, '.'));
  for (int y = 1; y <= 8; ++y) rows[y].replace(1, 8, "########");
  rows[4][10] = '#';   // 2 columns right of the square's edge at x = 8
  rows[4][14] = '#';
  rows[10][5] = 'o';   // faint pixel 2 rows below the square: inside the growth
  RgbaPixels img = alpha_grid(rows, 200, 77);
  retain_primary_components(img);
  const auto out = alpha_rows(img);
  EXPECT_EQ(out[4][10], '#');
  EXPECT_EQ(out[4][14], '.');
  EXPECT_EQ(out[10][5], 'o');  // within the growth: left exactly as it was
  // A cleared pixel loses its colour too; a kept transparent one keeps it.
  const auto px = [&](uint32_t x, uint32_t y) {
    const uint8_t* p = img.data.data() + (size_t{y} * img.width + x) * 4;
    return std::vector<uint8_t>(p, p + 4);
  };
  EXPECT_EQ(px(14, 4), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(px(0, 0), (std::vector<uint8_t>{77, 77, 77, 0}));
  EXPECT_EQ(px(19, 11), (std::vector<uint8_t>{0, 0, 0, 0}));

  // Without any opaque pixel nothing changes, colours of transparent pixels included.
  RgbaPixels none = alpha_grid({"..o", "..."}, 200, 77);
  const RgbaPixels before = none;
  retain_primary_components(none);
  EXPECT_EQ(none.data, before.data);

  // The labelled form clears the same pixels and gives the components it found, the cleared
  // far dot among them.
  RgbaPixels labelled = alpha_grid(rows, 200, 77);
  std::vector<uint8_t> field(size_t{labelled.width} * labelled.height);
  for (size_t i = 0; i < field.size(); ++i) field[i] = labelled.data[i * 4 + 3] >= kOpaqueAlpha;
  const RunComponents want = eight_connected_runs(field, labelled.width, labelled.height);
  const RunComponents got = retain_primary_components_labelled(labelled);
  EXPECT_EQ(labelled.data, img.data);
  EXPECT_EQ(got.sizes, want.sizes);
  EXPECT_EQ(got.component, want.component);
  ASSERT_EQ(got.runs.size(), want.runs.size());
  for (size_t k = 0; k < got.runs.size(); ++k) {
    EXPECT_EQ(got.runs[k].y, want.runs[k].y);
    EXPECT_EQ(got.runs[k].start, want.runs[k].start);
    EXPECT_EQ(got.runs[k].end, want.runs[k].end);
  }
  EXPECT_EQ(got.sizes.size(), 3u);  // the square and the two dots
}

// Component sizes by a plain 8-connected flood, the yardstick for the run-based labelling.
std::vector<uint64_t> flood_sizes(const std::vector<uint8_t>& on, uint32_t w, uint32_t h) {
  std::vector<uint8_t> seen(on.size(), 0);
  std::vector<uint64_t> sizes;
  for (size_t s = 0; s < on.size(); ++s) {
    if (!on[s] || seen[s]) continue;
    std::vector<size_t> stack = {s};
    seen[s] = 1;
    uint64_t n = 0;
    while (!stack.empty()) {
      const size_t p = stack.back();
      stack.pop_back();
      ++n;
      const int64_t x = static_cast<int64_t>(p % w);
      const int64_t y = static_cast<int64_t>(p / w);
      for (int64_t dy = -1; dy <= 1; ++dy) {
        for (int64_t dx = -1; dx <= 1; ++dx) {
          const int64_t nx = x + dx;
          const int64_t ny = y + dy;
          if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
          const size_t q = static_cast<size_t>(ny * w + nx);
          if (on[q] && !seen[q]) {
            seen[q] = 1;
            stack.push_back(q);
          }
        }
      }
    }
    sizes.push_back(n);
  }
  return sizes;
}

TEST(ComponentLabelling, RunsMatchAPlainFloodOnRandomFields) {
  std::mt19937 rng(99);
  for (int density : {10, 35, 50, 65, 95}) {
    const uint32_t w = 37;
    const uint32_t h = 29;
    std::vector<uint8_t> on(size_t{w} * h);
    // Any nonzero byte is set.
    for (uint8_t& v : on) {
      v = static_cast<int>(rng() % 100) < density ? static_cast<uint8_t>(1 + rng() % 255) : 0;
    }
    const RunComponents c = eight_connected_runs(on, w, h);
    // Components come in raster order of their first pixel, as the flood finds them.
    EXPECT_EQ(c.sizes, flood_sizes(on, w, h)) << "density " << density;
    std::vector<uint8_t> painted(on.size(), 0);
    for (const RowRun& r : c.runs) {
      for (uint32_t x = r.start; x <= r.end; ++x) painted[size_t{r.y} * w + x] = 1;
    }
    for (uint8_t& v : on) v = v != 0;
    EXPECT_EQ(painted, on);
  }
}

TEST(ComponentFilter, DiagonalNeighboursJoinOneComponent) {
  // Two 7x7 squares touching only at a corner form one component of 98 pixels and stay whole;
  // a separate piece of 40 pixels is below the least size of 48 and goes.
  std::vector<std::string> rows(24, std::string(30, '.'));
  for (int y = 0; y < 7; ++y) rows[y].replace(0, 7, "#######");
  for (int y = 7; y < 14; ++y) rows[y].replace(7, 7, "#######");
  for (int y = 18; y < 24; ++y) rows[y].replace(20, 7, "#######");
  rows[23].replace(20, 2, "..");  // 6 x 7 - 2 = 40 pixels: below 48
  RgbaPixels img = alpha_grid(rows);
  retain_primary_components(img);
  EXPECT_EQ(opaque_count(img), 98u);
}

}  // namespace
}  // namespace morla
