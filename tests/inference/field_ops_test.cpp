#include "inference/ops/field_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "inference/pixel_grids.h"

namespace morla {
namespace {

using testing::bool_grid;
using testing::bool_rows;


BoolMask random_mask(uint32_t w, uint32_t h, double density, uint32_t seed) {
  std::mt19937 rng(seed);
  std::bernoulli_distribution coin(density);
  BoolMask m;
  m.width = w;
  m.height = h;
  for (size_t i = 0; i < size_t{w} * h; ++i) m.data.push_back(coin(rng) ? 1 : 0);
  return m;
}

FloatPlane random_plane(uint32_t w, uint32_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(0.0f, 1.0f);
  FloatPlane p;
  p.width = w;
  p.height = h;
  for (size_t i = 0; i < size_t{w} * h; ++i) p.data.push_back(value(rng));
  return p;
}

// Brute-force squared distance to the nearest set pixel.
std::vector<double> brute_distance(const BoolMask& m) {
  std::vector<double> out(m.data.size(), kNoSetPixel);
  for (int64_t y = 0; y < m.height; ++y) {
    for (int64_t x = 0; x < m.width; ++x) {
      for (int64_t v = 0; v < m.height; ++v) {
        for (int64_t u = 0; u < m.width; ++u) {
          if (!m.data[static_cast<size_t>(v * m.width + u)]) continue;
          const double d = static_cast<double>((x - u) * (x - u) + (y - v) * (y - v));
          double& o = out[static_cast<size_t>(y * m.width + x)];
          o = std::min(o, d);
        }
      }
    }
  }
  return out;
}

TEST(Edt1d, IsTheLowerEnvelopeOfTheParabolas) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> value(0, 40);
  for (size_t n : {1u, 2u, 3u, 9u, 31u}) {
    std::vector<double> f(n), d(n), z(n + 1);
    std::vector<size_t> v(n);
    for (double& x : f) x = value(rng) < 8 ? kNoSetPixel : static_cast<double>(value(rng));
    edt_1d(f.data(), n, d.data(), v.data(), z.data());
    for (size_t q = 0; q < n; ++q) {
      double best = std::numeric_limits<double>::max();
      for (size_t p = 0; p < n; ++p) {
        const double dq = static_cast<double>(q) - static_cast<double>(p);
        best = std::min(best, dq * dq + f[p]);
      }
      EXPECT_EQ(d[q], best) << "n " << n << " q " << q;
    }
  }
}

TEST(DistanceSqToSet, IsExactOnRandomMasksAndFixedOnEmptyAndFullOnes) {
  struct Case {
    uint32_t w, h;
    double density;
  };
  for (const Case& c : {Case{1, 1, 0.5}, Case{17, 1, 0.2}, Case{1, 13, 0.2}, Case{23, 19, 0.05},
                        Case{16, 16, 0.4}, Case{12, 9, 0.0}, Case{12, 9, 1.0}}) {
    const BoolMask m = random_mask(c.w, c.h, c.density, c.w * 100 + c.h);
    const DistanceField d = distance_sq_to_set(m);
    ASSERT_EQ(d.data.size(), m.data.size());
    EXPECT_EQ(d.data, brute_distance(m)) << c.w << "x" << c.h << " density " << c.density;
  }
  EXPECT_TRUE(distance_sq_to_set(BoolMask{0, 5, {}}).data.empty());
}

TEST(DistanceSqToSet, LargeFieldsSplitIntoBandsStayExact) {
  // Large enough for the column and row passes to run in several bands.
  BoolMask m = random_mask(700, 500, 0.0, 1);
  m.data[size_t{10} * 700 + 20] = 1;
  m.data[size_t{400} * 700 + 650] = 1;
  const DistanceField d = distance_sq_to_set(m);
  for (int64_t y = 0; y < 500; y += 7) {
    for (int64_t x = 0; x < 700; x += 3) {
      const double a = double((x - 20) * (x - 20) + (y - 10) * (y - 10));
      const double b = double((x - 650) * (x - 650) + (y - 400) * (y - 400));
      ASSERT_EQ(d.data[size_t(y * 700 + x)], std::min(a, b)) << x << "," << y;
    }
  }
}

TEST(DiskMorphology, MatchesDisksOnRandomMasks) {
  const BoolMask m = random_mask(29, 23, 0.08, 3);
  const std::vector<double> dist = brute_distance(m);
  for (uint32_t r : {0u, 1u, 2u, 3u, 4u, 5u}) {
    const BoolMask dilated = dilate_disk(m, r);
    const BoolMask eroded = erode_disk(m, r);
    for (int64_t y = 0; y < m.height; ++y) {
      for (int64_t x = 0; x < m.width; ++x) {
        const size_t i = static_cast<size_t>(y * m.width + x);
        EXPECT_EQ(dilated.data[i] != 0, dist[i] <= double(r * r)) << "r " << r;
        // Survives when every pixel within r is set and inside the image.
        bool all = m.data[i] != 0;
        for (int64_t v = y - r; v <= y + int64_t{r} && all; ++v) {
          for (int64_t u = x - r; u <= x + int64_t{r}; ++u) {
            if ((u - x) * (u - x) + (v - y) * (v - y) > int64_t{r} * r) continue;
            if (u < 0 || v < 0 || u >= m.width || v >= m.height ||
                !m.data[static_cast<size_t>(v * m.width + u)]) {
              all = false;
              break;
            }
          }
        }
        EXPECT_EQ(eroded.data[i] != 0, all) << "r " << r << " at " << x << "," << y;
      }
    }
  }
}

// Radii up to 48 are answered by a search limited to the disk, larger ones by the distance
// transform: both must agree with the transform, at the frame too, on fields split into bands.
TEST(DiskMorphology, LocalSearchAgreesWithTheDistanceTransform) {
  const BoolMask m = random_mask(700, 451, 0.002, 11);
  BoolMask holes = random_mask(700, 451, 0.998, 12);
  const DistanceField to_set = distance_sq_to_set(m);
  BoolMask framed{702, 453, UnsetVector<uint8_t>(size_t{702} * 453, 1)};
  for (size_t y = 0; y < 451; ++y)
    for (size_t x = 0; x < 700; ++x) framed.data[(y + 1) * 702 + x + 1] = holes.data[y * 700 + x] ? 0 : 1;
  const DistanceField to_clear = distance_sq_to_set(framed);
  for (uint32_t r : {1u, 2u, 4u, 5u, 6u, 15u, 42u, 48u, 49u}) {
    const BoolMask dilated = dilate_disk(m, r);
    const BoolMask eroded = erode_disk(holes, r);
    size_t wrong = 0;
    for (size_t y = 0; y < 451; ++y) {
      for (size_t x = 0; x < 700; ++x) {
        const size_t i = y * 700 + x;
        const double r2 = double(r) * r;
        wrong += (dilated.data[i] != 0) != (to_set.data[i] <= r2);
        wrong += (eroded.data[i] != 0) != (holes.data[i] && to_clear.data[(y + 1) * 702 + x + 1] > r2);
      }
    }
    EXPECT_EQ(wrong, 0u) << "radius " << r;
  }
}

TEST(DiskMorphology, TellingShapes) {
  // A single pixel grows into the 13 pixels with dx^2 + dy^2 <= 4.
  BoolMask dot = bool_grid({".......", ".......", ".......", "...#...", ".......", ".......", "......."});
  EXPECT_EQ(bool_rows(dilate_disk(dot, 2)),
            (std::vector<std::string>{".......", "...#...", "..###..", ".#####.", "..###..",
                                      "...#...", "......."}));
  // Radius 2 of a 5 x 5 square keeps only its centre.
  const std::vector<std::string> square = {".......", ".#####.", ".#####.", ".#####.",
                                           ".#####.", ".#####.", "......."};
  EXPECT_EQ(bool_rows(erode_disk(bool_grid(square), 2)),
            (std::vector<std::string>{".......", ".......", ".......", "...#...", ".......",
                                      ".......", "......."}));
  // A full mask loses exactly the r outermost rows and columns (the frame counts as background).
  BoolMask full = random_mask(8, 6, 1.0, 1);
  EXPECT_EQ(bool_rows(erode_disk(full, 2)),
            (std::vector<std::string>{"........", "........", "..####..", "..####..", "........",
                                      "........"}));
  // Empty masks stay empty for every radius.
  const BoolMask empty = random_mask(6, 5, 0.0, 1);
  for (uint32_t r : {0u, 1u, 4u, 100u}) {
    EXPECT_EQ(dilate_disk(empty, r).data, empty.data);
    EXPECT_EQ(erode_disk(empty, r).data, empty.data);
  }
  EXPECT_TRUE(dilate_disk(BoolMask{3, 0, {}}, 2).data.empty());
  EXPECT_TRUE(erode_disk(BoolMask{0, 3, {}}, 2).data.empty());
}

// The small windows (the 3 x 3 square, the cross of four neighbours, a disk) tested offset by
// offset against every offset looked up one by one, on fields split into bands and on fields one
// or two pixels wide or high.
TEST(WindowTests, AgreeWithEveryOffsetLookedUpOneByOne) {
  const std::vector<std::vector<uint32_t>> windows = {{1, 1}, {1, 0}, {2, 1, 0}, {0}};
  const std::vector<BoolMask> masks = {random_mask(700, 451, 0.5, 31), random_mask(700, 451, 0.97, 32),
                                       random_mask(1, 9, 0.8, 33), random_mask(9, 1, 0.8, 34),
                                       random_mask(2, 2, 1.0, 35)};
  for (const BoolMask& m : masks) {
    for (const std::vector<uint32_t>& half : windows) {
      const BoolMask any = any_in_window(m, half), every = every_in_window(m, half);
      const int64_t r = int64_t(half.size()) - 1, w = m.width, h = m.height;
      size_t wrong = 0;
      for (int64_t y = 0; y < h; ++y) {
        for (int64_t x = 0; x < w; ++x) {
          bool some = false, all = true;
          for (int64_t dy = -r; dy <= r; ++dy) {
            const int64_t k = half[size_t(dy < 0 ? -dy : dy)];
            for (int64_t dx = -k; dx <= k; ++dx) {
              const int64_t u = x + dx, v = y + dy;
              const bool inside = u >= 0 && v >= 0 && u < w && v < h;
              const bool set = inside && m.data[size_t(v * w + u)] != 0;
              some = some || set;
              all = all && set;
            }
          }
          wrong += (any.data[size_t(y * w + x)] != 0) != some;
          wrong += (every.data[size_t(y * w + x)] != 0) != all;
        }
      }
      EXPECT_EQ(wrong, 0u) << m.width << " x " << m.height << ", rows " << half.size();
    }
  }
}

TEST(BinaryDilate8, JoinsDiagonalNeighboursWithinTheImage) {
  const BoolMask m = bool_grid({"#....", ".#...", ".....", "....#"});
  EXPECT_EQ(bool_rows(binary_dilate8(m)),
            (std::vector<std::string>{"###..", "###..", "#####", "...##"}));
}

TEST(LabelComponents, NumbersFourConnectedComponentsInRasterOrder) {
  // The diagonal pair is two components; the U is one, although its right arm starts a row
  // earlier than the bar that joins it.
  const BoolMask m = bool_grid({
      "...#.#",
      "#..#.#",
      ".#.###",
      "......",
      "##..#.",
  });
  const ComponentLabels labels = label_components(m);
  EXPECT_EQ(labels.count, 5u);
  const UnsetVector<uint32_t> expected = {
      0, 0, 0, 1, 0, 1,
      2, 0, 0, 1, 0, 1,
      0, 3, 0, 1, 1, 1,
      0, 0, 0, 0, 0, 0,
      4, 4, 0, 0, 5, 0,
  };
  EXPECT_EQ(labels.labels, expected);
  EXPECT_EQ(label_components(random_mask(4, 3, 0.0, 1)).count, 0u);
  EXPECT_EQ(label_components(BoolMask{0, 0, {}}).count, 0u);
}

// Plain flood-fill labelling, the definition that the band-parallel search must reproduce.
UnsetVector<uint32_t> flood_labels(const BoolMask& m) {
  const size_t w = m.width, h = m.height;
  UnsetVector<uint32_t> labels(w * h, 0);
  uint32_t count = 0;
  std::vector<size_t> queue;
  for (size_t start = 0; start < w * h; ++start) {
    if (!m.data[start] || labels[start]) continue;
    labels[start] = ++count;
    queue.assign(1, start);
    for (size_t head = 0; head < queue.size(); ++head) {
      const size_t p = queue[head], x = p % w, y = p / w;
      for (const auto& [ok, q] : {std::pair{x > 0, p - 1}, std::pair{x + 1 < w, p + 1},
                                  std::pair{y > 0, p - w}, std::pair{y + 1 < h, p + w}}) {
        if (ok && m.data[q] && !labels[q]) {
          labels[q] = count;
          queue.push_back(q);
        }
      }
    }
  }
  return labels;
}

TEST(LabelComponents, TallImagesSplitIntoBandsLabelAsOneFloodFill) {
  // Densities around the percolation threshold give components that wind across many bands of
  // rows, join again lower down and start in every band; a serpentine joins the first and the
  // last row through one long path.
  for (const double density : {0.3, 0.55, 0.6, 0.75}) {
    const BoolMask m = random_mask(97, 1203, density, static_cast<uint32_t>(density * 100));
    std::vector<uint64_t> sizes;
    const ComponentLabels labels = label_components(m, &sizes);
    const UnsetVector<uint32_t> expected = flood_labels(m);
    EXPECT_EQ(labels.labels, expected) << density;
    EXPECT_EQ(labels.count, *std::max_element(expected.begin(), expected.end())) << density;
    // The sizes, index 0 counting the unlabelled pixels.
    std::vector<uint64_t> counted(size_t{labels.count} + 1, 0);
    for (uint32_t l : expected) ++counted[l];
    EXPECT_EQ(sizes, counted) << density;
  }
  BoolMask snake = random_mask(40, 800, 0.0, 1);
  for (uint32_t y = 0; y < 800; ++y) {
    for (uint32_t x = 0; x < 40; ++x) {
      const bool wall = y % 2 == 0 || (y % 4 == 1 ? x == 39 : x == 0);
      snake.data[size_t{y} * 40 + x] = wall ? 1 : 0;
    }
  }
  const ComponentLabels one = label_components(snake);
  EXPECT_EQ(one.count, 1u);
  EXPECT_EQ(one.labels, flood_labels(snake));
}

TEST(RecycledFields, ReleasedMemoryNeverShowsInAResult) {
  // Fields of two sizes; every result is given back (with its stale contents) and the allocator
  // may hand that memory to the next operation.
  const BoolMask masks[] = {random_mask(700, 400, 0.55, 3), random_mask(400, 700, 0.45, 4)};
  const FloatPlane planes[] = {random_plane(700, 400, 5), random_plane(400, 700, 6)};
  const BoolMask seeds[] = {random_mask(700, 400, 0.01, 7), random_mask(400, 700, 0.01, 8)};
  struct Results {
    std::vector<UnsetVector<float>> floats;
    std::vector<UnsetVector<uint8_t>> bytes;
    std::vector<UnsetVector<uint32_t>> labels;
  };
  const auto run = [&](bool reuse) {
    Results r;
    for (int round = 0; round < 2; ++round) {
      for (int k = 0; k < 2; ++k) {
        const BoolMask& m = masks[k];
        const FloatPlane& p = planes[k];
        auto keep = [&](auto field) {
          if constexpr (std::is_same_v<decltype(field), FloatPlane>) r.floats.push_back(field.data);
          else if constexpr (std::is_same_v<decltype(field), BoolMask>) r.bytes.push_back(field.data);
          else r.labels.push_back(field.labels);
          if (reuse) recycle(field);
        };
        keep(new_plane(p.width, p.height, 0.25f));
        keep(new_mask(m.width, m.height, 1));
        keep(box_mean(p, 3));
        keep(box_mean(p, 60));
        keep(gaussian_blur(p, 1.2f));
        keep(label_components(m));
        keep(remove_small_components(m, 5));
        keep(binary_fill_holes(m));
        keep(binary_propagation(seeds[k], m));
        keep(dilate_disk(m, 3));
        keep(erode_disk(m, 2));
        keep(erode_disk(m, 40));
        keep(binary_dilate8(m));
      }
    }
    return r;
  };
  const Results fresh = run(false);
  const Results reused = run(true);
  EXPECT_EQ(reused.floats, fresh.floats);
  EXPECT_EQ(reused.bytes, fresh.bytes);
  EXPECT_EQ(reused.labels, fresh.labels);
  // The results of one round equal those of the next: nothing of the first leaked into them.
  const size_t half = fresh.floats.size() / 2;
  for (size_t i = 0; i < half; ++i) EXPECT_EQ(reused.floats[i], reused.floats[half + i]) << i;
}

TEST(RemoveSmallComponents, KeepsComponentsOfAtLeastTheMinimum) {
  const BoolMask m = bool_grid({"##..#", "#...#", "....#", "#...."});
  EXPECT_EQ(bool_rows(remove_small_components(m, 3)),
            (std::vector<std::string>{"##..#", "#...#", "....#", "....."}));
  EXPECT_EQ(bool_rows(remove_small_components(m, 4)),
            (std::vector<std::string>{".....", ".....", ".....", "....."}));
  EXPECT_EQ(remove_small_components(m, 1).data, m.data);
}

TEST(BinaryFillHoles, FillsOnlyBackgroundCutOffFromTheBorder) {
  struct Case {
    const char* name;
    std::vector<std::string> in, out;
  };
  const std::vector<Case> cases = {
      {"closed ring", {"......", ".####.", ".#..#.", ".####.", "......"},
       {"......", ".####.", ".####.", ".####.", "......"}},
      {"gap of one pixel", {"......", ".####.", ".#..#.", ".##.#.", "......"},
       {"......", ".####.", ".#..#.", ".##.#.", "......"}},
      {"diagonal-only gap", {".....", ".##..", ".#.#.", "..##.", "....."},
       {".....", ".##..", ".###.", "..##.", "....."}},
      {"hole against the frame is not a hole", {"#.#", "#.#", "###"}, {"#.#", "#.#", "###"}},
      {"empty", {"...", "..."}, {"...", "..."}},
      {"full", {"###", "###"}, {"###", "###"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bool_rows(binary_fill_holes(bool_grid(c.in))), c.out) << c.name;
  }
}

TEST(BinaryPropagation, GrowsSeedsThroughTheConstraint) {
  const BoolMask seed = bool_grid({"#.....", "......", "....#."});
  const BoolMask constraint = bool_grid({".##...", "...#..", "##.###"});
  // The first seed lies outside the constraint and still spreads into it; (3, 1) is reached
  // through (3, 2) from the second seed; the pair at the lower left touches no seed.
  EXPECT_EQ(bool_rows(binary_propagation(seed, constraint)),
            (std::vector<std::string>{"###...", "...#..", "...###"}));
  EXPECT_EQ(binary_propagation(random_mask(3, 3, 0.0, 1), random_mask(3, 3, 1.0, 1)).data,
            random_mask(3, 3, 0.0, 1).data);
}

// These are answered from the component search over runs; on tall random masks, whose components
// wind across many bands of rows, they must agree with the flood-fill labelling.
TEST(ComponentFilters, AgreeWithFloodFillComponentsOnTallRandomMasks) {
  const size_t w = 97, h = 1203;
  for (const double density : {0.35, 0.45, 0.6}) {
    const BoolMask m = random_mask(w, h, density, static_cast<uint32_t>(density * 1000));
    BoolMask background = m;
    for (auto& v : background.data) v = v ? 0 : 1;
    const UnsetVector<uint32_t> holes = flood_labels(background);
    std::vector<uint8_t> open(w * h + 1, 0);
    for (size_t y = 0; y < h; ++y)
      for (size_t x = 0; x < w; ++x)
        if (y == 0 || x == 0 || y + 1 == h || x + 1 == w) open[holes[y * w + x]] = 1;
    const UnsetVector<uint32_t> parts_of_m = flood_labels(m);
    std::vector<size_t> part_size(w * h + 1, 0);
    for (uint32_t l : parts_of_m) ++part_size[l];
    const BoolMask kept = remove_small_components(m, 12);
    size_t wrong_kept = 0;
    for (size_t i = 0; i < w * h; ++i)
      wrong_kept += kept.data[i] != (parts_of_m[i] != 0 && part_size[parts_of_m[i]] >= 12);
    EXPECT_EQ(wrong_kept, 0u) << "small components, density " << density;

    const BoolMask filled = binary_fill_holes(m);
    size_t wrong = 0;
    for (size_t i = 0; i < w * h; ++i) wrong += filled.data[i] != (m.data[i] || !open[holes[i]]);
    EXPECT_EQ(wrong, 0u) << "fill holes, density " << density;

    std::vector<uint8_t> at_border(w * h + 1, 0);
    for (size_t y = 0; y < h; ++y)
      for (size_t x = 0; x < w; ++x)
        if (y == 0 || x == 0 || y + 1 == h || x + 1 == w) at_border[parts_of_m[y * w + x]] = 1;
    // The largest component (of equal sizes the later label), its box and everyone's sizes.
    const LargestComponent largest = largest_component(m);
    uint32_t main = 0;
    for (uint32_t l = 1; l < part_size.size(); ++l)
      if (part_size[l] != 0 && (main == 0 || part_size[l] >= part_size[main])) main = l;
    EXPECT_EQ(largest.label, main) << density;
    size_t x0 = w, x1 = 0, y0 = h, y1 = 0;
    wrong = 0;
    for (size_t i = 0; i < w * h; ++i) {
      const bool in_main = parts_of_m[i] == main;
      wrong += (largest.mask.data[i] != 0) != in_main;
      if (!in_main) continue;
      x0 = std::min(x0, i % w), x1 = std::max(x1, i % w);
      y0 = std::min(y0, i / w), y1 = std::max(y1, i / w);
    }
    EXPECT_EQ(wrong, 0u) << "largest component, density " << density;
    EXPECT_EQ((std::vector<size_t>{largest.x0, largest.y0, largest.x1, largest.y1}),
              (std::vector<size_t>{x0, y0, x1, y1}));
    for (uint32_t l = 1; l < largest.sizes.size(); ++l) EXPECT_EQ(largest.sizes[l], part_size[l]);

    const BoolMask reaching = border_components(m);
    wrong = 0;
    for (size_t i = 0; i < w * h; ++i)
      wrong += reaching.data[i] != (parts_of_m[i] != 0 && at_border[parts_of_m[i]]);
    EXPECT_EQ(wrong, 0u) << "border components, density " << density;

    const BoolMask seed = random_mask(w, h, 0.002, 7);
    BoolMask either = m;
    for (size_t i = 0; i < w * h; ++i) either.data[i] = m.data[i] || seed.data[i];
    const UnsetVector<uint32_t> parts = flood_labels(either);
    std::vector<uint8_t> seeded(w * h + 1, 0);
    for (size_t i = 0; i < w * h; ++i)
      if (seed.data[i]) seeded[parts[i]] = 1;
    const BoolMask grown = binary_propagation(seed, m);
    wrong = 0;
    for (size_t i = 0; i < w * h; ++i) wrong += grown.data[i] != (parts[i] != 0 && seeded[parts[i]]);
    EXPECT_EQ(wrong, 0u) << "propagation, density " << density;
  }
}

std::vector<float> kernel(float sigma, int r) {
  std::vector<float> w;
  float sum = 0.0f;
  for (int k = -r; k <= r; ++k) w.push_back(std::exp(-static_cast<float>(k * k) / (sigma * (sigma + sigma))));
  for (float v : w) sum += v;
  for (float& v : w) v /= sum;
  return w;
}

TEST(GaussianBlur, RadiusFromSigmaAndReflectionAtTheBorder) {
  // An impulse on the first column of a row spreads over r + 1 pixels; the taps beyond the
  // border reflect back onto it.
  struct Case {
    float sigma;
    int radius;
  };
  for (const Case& c : {Case{0.2f, 1}, Case{1.0f, 3}, Case{1.2f, 4}}) {
    FloatPlane row{16, 1, UnsetVector<float>(16, 0.0f)};
    row.data[0] = 1.0f;
    const FloatPlane out = gaussian_blur(row, c.sigma);
    const std::vector<float> w = kernel(c.sigma, c.radius);
    auto weight = [&](int k) { return std::abs(k) <= c.radius ? w[static_cast<size_t>(k + c.radius)] : 0.0f; };
    for (int x = 0; x < 16; ++x) {
      // Output x reads input 0 through tap k = -x and through the reflected tap k = -x - 1.
      const float expected = weight(-x) + weight(-x - 1);
      EXPECT_NEAR(out.data[static_cast<size_t>(x)], expected, 3e-7f) << "sigma " << c.sigma << " x " << x;
      if (x > c.radius) {
        EXPECT_EQ(out.data[static_cast<size_t>(x)], 0.0f);
      }
    }
  }
}

// The blur's results are part of every logo cutout's bytes: each output must be bit for bit the
// plain sum, in float, of its taps' products from the leftmost tap, first along the row and then
// down the column, on rows wider and narrower than the kernel.
TEST(GaussianBlur, EveryOutputIsItsTapsSummedInOrderBitForBit) {
  auto reflect = [](long long i, long long n) {
    long long j = ((i % (2 * n)) + 2 * n) % (2 * n);
    return size_t(j < n ? j : 2 * n - 1 - j);
  };
  struct Case {
    uint32_t w, h;
    float sigma;
    int radius;
  };
  // Radii 1 to 6 have their taps unrolled, larger ones not.
  for (const Case& c : {Case{517, 301, 1.2f, 4}, Case{517, 301, 0.8f, 3}, Case{6, 40, 3.0f, 9},
                        Case{13, 9, 1.5f, 5}, Case{211, 97, 0.3f, 1}, Case{211, 97, 0.6f, 2},
                        Case{211, 97, 2.0f, 6}, Case{211, 97, 2.3f, 7},
                        // Shorter and narrower than the radius: taps reflect more than once.
                        Case{5, 3, 2.0f, 6}, Case{40, 2, 3.0f, 9}}) {
    const FloatPlane p = random_plane(c.w, c.h, 23);
    const std::vector<float> wt = kernel(c.sigma, c.radius);
    std::vector<float> across(p.data.size());
    for (size_t y = 0; y < c.h; ++y) {
      for (size_t x = 0; x < c.w; ++x) {
        float acc = 0.0f;
        for (int k = -c.radius; k <= c.radius; ++k) {
          const float prod = wt[size_t(k + c.radius)] * p.data[y * c.w + reflect((long long)x + k, c.w)];
          acc += prod;
        }
        across[y * c.w + x] = acc;
      }
    }
    const FloatPlane out = gaussian_blur(p, c.sigma);
    size_t differing = 0;
    for (size_t y = 0; y < c.h; ++y) {
      for (size_t x = 0; x < c.w; ++x) {
        float acc = 0.0f;
        for (int k = -c.radius; k <= c.radius; ++k) {
          const float prod = wt[size_t(k + c.radius)] * across[reflect((long long)y + k, c.h) * c.w + x];
          acc += prod;
        }
        differing += std::memcmp(&acc, &out.data[y * c.w + x], sizeof acc) != 0;
      }
    }
    EXPECT_EQ(differing, 0u) << c.w << " x " << c.h << ", sigma " << c.sigma;
  }
}

TEST(GaussianBlur, SeparableAndConstantPreserving) {
  const FloatPlane p = random_plane(21, 17, 5);
  const FloatPlane out = gaussian_blur(p, 1.5f);
  const int r = 5;
  const std::vector<float> w = kernel(1.5f, r);
  auto reflect = [](int i, int n) {
    int j = ((i % (2 * n)) + 2 * n) % (2 * n);
    return j < n ? j : 2 * n - 1 - j;
  };
  for (int y = 0; y < 17; ++y) {
    for (int x = 0; x < 21; ++x) {
      double expected = 0.0;
      for (int j = -r; j <= r; ++j) {
        for (int i = -r; i <= r; ++i) {
          expected += double(w[size_t(j + r)]) * w[size_t(i + r)] *
                      p.data[size_t(reflect(y + j, 17) * 21 + reflect(x + i, 21))];
        }
      }
      EXPECT_NEAR(out.data[size_t(y * 21 + x)], expected, 1e-5);
    }
  }
  const FloatPlane flat{9, 1, UnsetVector<float>(9, 0.7f)};
  for (float v : gaussian_blur(flat, 3.0f).data) EXPECT_NEAR(v, 0.7f, 1e-6f);
  // A one-pixel dimension reads its one pixel for every tap.
  const FloatPlane column{1, 4, {0.25f, 0.25f, 0.25f, 0.25f}};
  for (float v : gaussian_blur(column, 2.0f).data) EXPECT_NEAR(v, 0.25f, 1e-6f);
  EXPECT_EQ(gaussian_blur(p, 0.0f).data, p.data);
  EXPECT_EQ(gaussian_blur(p, -1.0f).data, p.data);
  EXPECT_TRUE(gaussian_blur(FloatPlane{0, 4, {}}, 1.0f).data.empty());
}

TEST(BoxMean, AveragesTheWindowClippedToTheImage) {
  const FloatPlane p = random_plane(13, 11, 9);
  for (uint32_t r : {0u, 1u, 3u, 20u}) {
    const FloatPlane out = box_mean(p, r);
    for (int64_t y = 0; y < 11; ++y) {
      for (int64_t x = 0; x < 13; ++x) {
        double sum = 0;
        int count = 0;
        for (int64_t v = std::max<int64_t>(y - r, 0); v <= std::min<int64_t>(y + r, 10); ++v) {
          for (int64_t u = std::max<int64_t>(x - r, 0); u <= std::min<int64_t>(x + r, 12); ++u) {
            sum += p.data[size_t(v * 13 + u)];
            ++count;
          }
        }
        EXPECT_NEAR(out.data[size_t(y * 13 + x)], sum / count, 1e-6) << "r " << r;
      }
    }
  }
  // At a corner radius 2 averages the 3 x 3 pixels inside the image.
  FloatPlane corner{6, 6, UnsetVector<float>(36, 0.0f)};
  corner.data[0] = 9.0f;
  EXPECT_EQ(box_mean(corner, 2).data[0], 1.0f);
  EXPECT_TRUE(box_mean(FloatPlane{5, 0, {}}, 3).data.empty());
}

// The means are formed by strips of columns on several threads, each continuing its rows' running
// sums from the strip's left edge and keeping only the table rows its windows still read; every
// mean must be bit for bit the one of a table filled in one pass, row by row, on any field large
// enough to be split, with windows narrower and wider than a strip and taller than the field.
TEST(BoxMean, LargeFieldsSplitIntoStripsGiveTheSinglePassBits) {
  const uint32_t w = 1531, h = 1203;
  const FloatPlane p = random_plane(w, h, 17);
  const size_t sw = w + 1;
  std::vector<double> table(sw * (h + 1), 0.0);
  for (size_t y = 0; y < h; ++y) {
    double run = 0.0;
    for (size_t x = 0; x < w; ++x) {
      run += static_cast<double>(p.data[y * w + x]);
      table[(y + 1) * sw + x + 1] = run + table[y * sw + x + 1];
    }
  }
  for (uint32_t r : {0u, 3u, 60u, 200u, 1300u}) {
    const FloatPlane out = box_mean(p, r);
    size_t differing = 0;
    for (size_t y = 0; y < h; ++y) {
      const size_t y0 = y > r ? y - r : 0, y1 = std::min<size_t>(y + r + 1, h);
      for (size_t x = 0; x < w; ++x) {
        const size_t x0 = x > r ? x - r : 0, x1 = std::min<size_t>(x + r + 1, w);
        const double sum = ((table[y1 * sw + x1] - table[y0 * sw + x1]) - table[y1 * sw + x0]) +
                           table[y0 * sw + x0];
        const float want = static_cast<float>(sum / static_cast<double>((x1 - x0) * (y1 - y0)));
        differing += std::memcmp(&want, &out.data[y * w + x], sizeof want) != 0;
      }
    }
    EXPECT_EQ(differing, 0u) << "radius " << r;
  }
}

// The fraction of a mask, counted in whole numbers, must give the same bits as the box mean of the
// mask's plane of ones and zeros, and the mean of a plane where a mask is set (or of two planes'
// products) the same bits as the mean of the plane of products. Masks dense, sparse, all set and
// empty, one narrow and one a single column; radii inside a strip, wider than one and taller
// than the field.
TEST(BoxMean, MaskFractionsAndMeansWhereAMaskIsSetGiveTheBitsOfTheirPlanes) {
  const uint32_t w = 1187, h = 905;
  const auto same_bits = [](const FloatPlane& a, const FloatPlane& b) {
    return a.width == b.width && a.height == b.height &&
           std::memcmp(a.data.data(), b.data.data(), a.data.size() * sizeof(float)) == 0;
  };
  std::vector<BoolMask> masks = {random_mask(w, h, 0.5, 3), random_mask(w, h, 0.02, 4),
                                 random_mask(w, h, 1.0, 5), random_mask(w, h, 0.0, 6),
                                 random_mask(31, 7, 0.5, 7), random_mask(1, 40, 0.5, 8)};
  for (uint32_t r : {0u, 2u, 20u, 60u, 200u, 1000u}) {
    for (size_t m = 0; m < masks.size(); ++m) {
      const BoolMask& mask = masks[m];
      FloatPlane ones{mask.width, mask.height, UnsetVector<float>(mask.data.size())};
      for (size_t i = 0; i < mask.data.size(); ++i) ones.data[i] = mask.data[i] ? 1.0f : 0.0f;
      EXPECT_TRUE(same_bits(box_fraction(mask, r), box_mean(ones, r)))
          << "radius " << r << ", mask " << m;
      const FloatPlane values = random_plane(mask.width, mask.height, 40 + uint32_t(m));
      FloatPlane product = ones;
      for (size_t i = 0; i < product.data.size(); ++i) product.data[i] = values.data[i] * ones.data[i];
      EXPECT_TRUE(same_bits(box_mean_where(values, mask, r), box_mean(product, r)))
          << "radius " << r << ", mask " << m;
      // And the mean of two planes' products, without that plane, the same bits as with it.
      const FloatPlane other = random_plane(mask.width, mask.height, 80 + uint32_t(m));
      for (size_t i = 0; i < product.data.size(); ++i) product.data[i] = values.data[i] * other.data[i];
      EXPECT_TRUE(same_bits(box_mean_of_product(values, other, r), box_mean(product, r)))
          << "radius " << r << ", planes " << m;
    }
  }
  EXPECT_TRUE(box_fraction(BoolMask{0, 3, {}}, 2).data.empty());
}

}  // namespace
}  // namespace morla
