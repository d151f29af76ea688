// The encoder's scanline filtering against a plain, one-row-at-a-time reading of the rule: the
// inflated image data must be exactly the reference's filter bytes, row for row, across the
// bands the encoder deflates separately and joins into one stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>

#include "inference/core_fixtures.h"
#include "inference/imaging/png_export.h"

namespace morla {
namespace {

using namespace morla::testing;

uint8_t paeth_reference(uint8_t a, uint8_t b, uint8_t c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  if (pb <= pc) return b;
  return c;
}

// Up, Sub, Average, Paeth in this order; the least sum of absolute signed bytes; the later
// filter on equal sums; a zero sum ends the search.
Bytes reference_filtered(const RgbaPixels& img) {
  const size_t n = size_t{img.width} * 4;
  const Bytes zero(n, 0);
  Bytes out;
  for (uint32_t y = 0; y < img.height; ++y) {
    const uint8_t* row = img.data.data() + y * n;
    const uint8_t* prev = y ? row - n : zero.data();
    Bytes best;
    int best_type = 0;
    uint64_t best_sum = UINT64_MAX;
    for (int type : {2, 1, 3, 4}) {
      Bytes f(n);
      uint64_t sum = 0;
      for (size_t i = 0; i < n; ++i) {
        const uint8_t a = i >= 4 ? row[i - 4] : 0, b = prev[i], c = i >= 4 ? prev[i - 4] : 0;
        const int pred = type == 2 ? b : type == 1 ? a : type == 3 ? (a + b) / 2 : paeth_reference(a, b, c);
        f[i] = static_cast<uint8_t>(row[i] - pred);
        sum += static_cast<uint64_t>(std::abs(static_cast<int8_t>(f[i])));
      }
      if (sum <= best_sum) {
        best = std::move(f);
        best_sum = sum;
        best_type = type;
        if (sum == 0) break;
      }
    }
    out.push_back(static_cast<uint8_t>(best_type));
    out.insert(out.end(), best.begin(), best.end());
  }
  return out;
}

// Rows of several kinds, so that each filter wins somewhere: noise, horizontal ramps (Sub),
// repeats of the row above (Up, zero sum), smooth two-dimensional shading (Average or Paeth),
// transparent black, and edges where the filters' sums tie.
RgbaPixels mixed_rows(uint32_t w, uint32_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  RgbaPixels img{w, h, Bytes(size_t{w} * h * 4)};
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* row = img.data.data() + size_t{y} * w * 4;
    const uint32_t kind = (y / 3 + y * 7) % 6;
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = row + size_t{x} * 4;
      switch (kind) {
        case 0:
          for (int c = 0; c < 4; ++c) p[c] = static_cast<uint8_t>(rng());
          break;
        case 1:
          for (int c = 0; c < 4; ++c) p[c] = static_cast<uint8_t>(x * (c + 1) + y);
          break;
        case 2:
          if (y) std::memcpy(p, p - size_t{w} * 4, 4);
          break;
        case 3:
          for (int c = 0; c < 3; ++c)
            p[c] = static_cast<uint8_t>((x * 3 + y * 5) / 4 + c * 40 + (rng() & 1));
          p[3] = 255;
          break;
        case 4:
          break;  // transparent black
        default:
          for (int c = 0; c < 4; ++c) p[c] = static_cast<uint8_t>(x / 16 * 16 + (x % 5 == 0) * 9 + c);
          break;
      }
    }
  }
  return img;
}

TEST(PngFilter, ImageDataIsExactlyTheReferenceFiltering) {
  struct Case {
    const char* name;
    RgbaPixels img;
  };
  const Case cases[] = {
      // Large enough to be deflated in several bands.
      {"mixed rows in bands", mixed_rows(640, 1200, 1)},
      {"narrow mixed rows", mixed_rows(3, 50, 2)},
      {"one pixel wide", mixed_rows(1, 40, 3)},
      {"noise", RgbaPixels{97, 61, random_bytes(size_t{97} * 61 * 4, 4)}},
  };
  for (const auto& c : cases) {
    const size_t raw = size_t{c.img.height} * (c.img.width * 4 + 1);
    auto png = encode_png_300_dpi(c.img);
    ASSERT_TRUE(png.ok()) << c.name << ": " << png.error();
    const Bytes filtered = inflate_idat(read_chunks(*png), raw);
    const Bytes expected = reference_filtered(c.img);
    ASSERT_EQ(filtered.size(), expected.size()) << c.name;
    for (uint32_t y = 0; y < c.img.height; ++y) {
      const size_t at = size_t{y} * (c.img.width * 4 + 1);
      ASSERT_TRUE(std::equal(expected.begin() + static_cast<long>(at),
                             expected.begin() + static_cast<long>(at + c.img.width * 4 + 1),
                             filtered.begin() + static_cast<long>(at)))
          << c.name << ", row " << y << ": filter " << int{filtered[at]} << ", expected "
          << int{expected[at]};
    }
  }
  // The mixed image exercises every filter type.
  const Bytes big = reference_filtered(cases[0].img);
  std::set<int> types;
  for (uint32_t y = 0; y < cases[0].img.height; ++y) types.insert(big[y * (640 * 4 + 1)]);
  EXPECT_EQ(types, (std::set<int>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace morla
