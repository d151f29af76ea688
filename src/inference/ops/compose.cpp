// Alpha composition of the model mask; see compose.h.
#include "inference/ops/compose.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>

#include "inference/ops/mask_ops.h"
#include "inference/core/parallel.h"

namespace morla {
namespace {

// Builds a result's alpha channel from a model mask while keeping the image's colours. With
// boosting on, the mask is first closed into one or two helper masks, which can raise a pixel's
// value before the level table turns it into alpha. Logo mode exempts near-white pixels and, for
// large inputs, also looks along the row and column for support of similar colour. Closings and
// tables are complete before the bands start and are only read there.
constexpr float kBoost = 0.95f;
constexpr uint32_t kWideRadius = 24;
constexpr uint32_t kLargeModelSize = 1024;
constexpr uint8_t kRecoveryMaskLevel = 96;
constexpr int kRecoveryColourSq = 900;

struct Levels {
  int low;
  int high;
};

Levels levels_for(std::string_view mode) {
  return mode == "logo" ? Levels{8, 160} : Levels{18, 220};
}

// In logo mode 84 lies halfway between 8 and 160, and 255 x 0.5^0.8 rounds to 146. The early
// returns keep the fraction strictly between 0 and 1.
uint8_t map_level(int a, Levels lv) {
  if (a <= lv.low) return 0;
  if (a >= lv.high) return 255;
  const float fraction = static_cast<float>(a - lv.low) / static_cast<float>(lv.high - lv.low);
  const float v = 255.0f * std::pow(fraction, 0.8f);
  return static_cast<uint8_t>(std::min(255.0f, std::round(v)));
}

std::array<uint8_t, 256> level_table(Levels lv) {
  std::array<uint8_t, 256> t{};
  for (int a = 0; a < 256; ++a) t[static_cast<size_t>(a)] = map_level(a, lv);
  return t;
}

// (190, 190, 190) just passes with a sum of 570; (206, 200, 190) is brighter but fails with a
// spread of 16.
bool near_white(int r, int g, int b) {
  const int spread = std::max({r, g, b}) - std::min({r, g, b});
  return spread <= 15 && r + g + b >= 570;
}

}  // namespace

uint8_t level_alpha(uint8_t a, std::string_view removal_mode) {
  return map_level(a, levels_for(removal_mode));
}

RgbaPixels compose_alpha(const RgbaPixels& image, const GrayMask& mask, bool refine_edges,
                         std::string_view removal_mode, uint32_t input_size, bool print_found) {
  const uint32_t w = image.width;
  const uint32_t h = image.height;
  const bool logo = removal_mode == "logo";
  const uint32_t radius = (logo && input_size >= kLargeModelSize) ? 8 : 2;
  const bool boost = refine_edges && !print_found;

  // Each closing is made only where it is used.
  std::optional<GrayMask> closed;
  std::optional<GrayMask> wide;
  if (boost) closed = close_mask(mask, radius);
  if (boost && logo && radius == 8) wide = close_mask(mask, kWideRadius);

  const std::array<uint8_t, 256> levels = level_table(levels_for(removal_mode));
  std::array<uint8_t, 256> boosted{};
  for (int c = 0; c < 256; ++c) {
    // A closed value of 200 becomes 190, and 255 becomes 242.
    boosted[static_cast<size_t>(c)] = static_cast<uint8_t>(
        std::min(255.0f, std::round(static_cast<float>(c) * kBoost)));
  }

  RgbaPixels out{w, h, image.data};
  const uint8_t* px = image.data.data();
  const int64_t reach = 6 * int64_t{radius};
  // Every pixel depends only on the inputs, so rows are split over threads.
  parallel_bands(h, size_t{w} * 4, [&](size_t y_begin, size_t y_end) {
    for (size_t i = y_begin * w; i < y_end * w; ++i) {
      int a = mask.data[i];
      if (boost) {
        const int r = px[i * 4];
        const int g = px[i * 4 + 1];
        const int b = px[i * 4 + 2];
        const bool white = logo && near_white(r, g, b);
        if (!white) {
          a = std::max<int>(a, boosted[closed->data[i]]);
          if (wide && wide->data[i] > a) {
            const int64_t x = static_cast<int64_t>(i % w);
            const int64_t y = static_cast<int64_t>(i / w);
            // Tests the original mask, not raised values, so one recovered pixel cannot support
            // another and the result does not depend on the order of rows.
            auto hit = [&](int64_t qx, int64_t qy) {
              if (qx < 0 || qy < 0 || qx >= w || qy >= h) return false;
              const size_t j = static_cast<size_t>(qy) * w + static_cast<size_t>(qx);
              if (mask.data[j] < kRecoveryMaskLevel) return false;
              return squared_rgb_distance(r, g, b, px[j * 4], px[j * 4 + 1], px[j * 4 + 2]) <=
                     kRecoveryColourSq;
            };
            // Searches outwards and stops at the first support. The wide closing exists only with
            // radius 8, so reach is 48 and a pixel costs at most 192 tests.
            for (int64_t d = 1; d <= reach; ++d) {
              if (hit(x - d, y) || hit(x + d, y) || hit(x, y - d) || hit(x, y + d)) {
                a = wide->data[i];
                break;
              }
            }
          }
        }
      }
      out.data[i * 4 + 3] = levels[static_cast<size_t>(a)];
    }
  });
  return out;
}

}  // namespace morla
