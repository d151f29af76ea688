// General-mode refinement chain; see general_refine.h.
#include "inference/general_refine.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>

#include "inference/mask_ops.h"
#include "inference/parallel.h"
#include "inference/subject_isolation.h"

namespace morla {
namespace {

constexpr int kBackgroundDistanceSq = 27225;  // 165^2

int spread_of(int r, int g, int b) { return std::max({r, g, b}) - std::min({r, g, b}); }

inline void clear_pixel(RgbaPixels& image, size_t i) {
  std::fill_n(image.data.begin() + static_cast<std::ptrdiff_t>(i * 4), 4, 0);
}

}  // namespace

// A flood fill over the input's colours, seeded from the whole border, so that a
// background-coloured area enclosed by the subject stays. `result` must have the input's size,
// because one pixel index addresses both. Nothing changes when `corner_background` gives no
// colour.
void remove_general_connected_background(RgbaPixels& result, const RgbPixels& input) {
  const uint32_t w = input.width;
  const uint32_t h = input.height;
  if (w == 0 || h == 0) return;
  const std::optional<Rgb8> bg = corner_background(input);
  if (!bg) return;
  // Holds only for a pale, nearly grey background: (205, 205, 205) sums to 615 and qualifies,
  // (204, 204, 204) with 612 does not.
  const bool light_neutral =
      spread_of(bg->r, bg->g, bg->b) <= 22 && int{bg->r} + bg->g + bg->b > 614;
  const uint8_t* c = input.data.data();
  // With a light neutral background, near-grey pixels pass down to a sum of 216, such as (72, 72,
  // 72), however far they are from its colour.
  auto passes = [&](size_t i) {
    const int r = c[i * 3];
    const int g = c[i * 3 + 1];
    const int b = c[i * 3 + 2];
    if (squared_rgb_distance(r, g, b, bg->r, bg->g, bg->b) <= kBackgroundDistanceSq) return true;
    return light_neutral && spread_of(r, g, b) <= 26 && r + g + b > 215;
  };

  const size_t n = size_t{w} * h;
  std::vector<uint8_t> visited(n, 0);
  std::vector<uint32_t> queue;
  auto seed = [&](uint32_t x, uint32_t y) {
    const size_t i = size_t{y} * w + x;
    // Marked when queued, so that no pixel enters twice: the corners are seeded from both a row
    // and a column.
    if (visited[i] || !passes(i)) return;
    visited[i] = 1;
    queue.push_back(static_cast<uint32_t>(i));
  };
  for (uint32_t x = 0; x < w; ++x) {
    seed(x, 0);
    seed(x, h - 1);
  }
  for (uint32_t y = 0; y < h; ++y) {
    seed(0, y);
    seed(w - 1, y);
  }
  static constexpr int kDx[8] = {-1, 1, 0, 0, -1, 1, -1, 1};
  static constexpr int kDy[8] = {0, 0, -1, 1, -1, -1, 1, 1};
  // The queue grows while it is walked, hence an index and not iterators, which `push_back` may
  // invalidate. Nothing is taken out, so at the end it lists exactly the pixels to clear.
  for (size_t head = 0; head < queue.size(); ++head) {
    const uint32_t p = queue[head];
    const int64_t x = p % w;
    const int64_t y = p / w;
    for (int d = 0; d < 8; ++d) {
      const int64_t nx = x + kDx[d];
      const int64_t ny = y + kDy[d];
      if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
      const size_t q = static_cast<size_t>(ny) * w + static_cast<size_t>(nx);
      if (visited[q] || !passes(q)) continue;
      visited[q] = 1;
      queue.push_back(static_cast<uint32_t>(q));
    }
  }
  for (uint32_t p : queue) clear_pixel(result, p);
}

void clean_edge_pixels(RgbaPixels& result, const RgbPixels& input) {
  const uint32_t w = result.width;
  const uint32_t h = result.height;
  const size_t n = size_t{w} * h;
  if (n == 0) return;
  // Decisions read the alpha of this snapshot, so the order of the pixels does not matter.
  std::vector<uint8_t> alpha(n);
  parallel_bands(h, w, [&](size_t y0, size_t y1) {
    for (size_t i = y0 * w; i < y1 * w; ++i) alpha[i] = result.data[i * 4 + 3];
  });
  const uint8_t* c = input.data.data();
  parallel_bands(h, size_t{w} * 8, [&](size_t y_begin, size_t y_end) {
    for (uint32_t y = static_cast<uint32_t>(y_begin); y < y_end; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        const size_t i = size_t{y} * w + x;
        const uint8_t a = alpha[i];
        // Fully clear pixels need no work, and from 252 on a pixel counts as solid and keeps its
        // colour.
        if (a == 0 || a >= 252) continue;
        if (a <= 6) {
          clear_pixel(result, i);
          continue;
        }
        uint64_t sum[3] = {0, 0, 0};
        uint64_t count = 0;
        // Gathers input colours of nearly clear pixels, ring by ring, until a finished ring brings
        // the count to 3. At distance 1 `hd` is 0, so each horizontal or vertical neighbour
        // appears three times in the table and a single clear one ends the search.
        for (int d = 1; d <= 7; ++d) {
          const int hd = d / 2;
          const int offsets[16][2] = {{-d, 0},   {d, 0},   {0, -d},   {0, d},   {-d, -d}, {d, -d},
                                      {-d, d},   {d, d},   {-d, -hd}, {d, -hd}, {-d, hd}, {d, hd},
                                      {-hd, -d}, {hd, -d}, {-hd, d},  {hd, d}};
          for (const auto& o : offsets) {
            const int64_t sx = int64_t{x} + o[0];
            const int64_t sy = int64_t{y} + o[1];
            if (sx < 0 || sy < 0 || sx >= w || sy >= h) continue;
            const size_t j = static_cast<size_t>(sy) * w + static_cast<size_t>(sx);
            if (alpha[j] > 3) continue;
            for (int ch = 0; ch < 3; ++ch) sum[ch] += c[j * 3 + ch];
            ++count;
          }
          if (count >= 3) break;
        }
        if (count == 0) continue;
        // The lower bound limits how far the division below can amplify an error: alpha 7 would
        // give 0.027 but is treated as 0.12.
        const float f = std::clamp(static_cast<float>(a) / 255.0f, 0.12f, 0.985f);
        for (int ch = 0; ch < 3; ++ch) {
          const float k = static_cast<float>(sum[ch] / count);
          const float own = static_cast<float>(c[i * 3 + ch]);
          // Solves own = f * v + (1 - f) * k for the foreground colour v. With alpha 128, own 150
          // and k 50, f is 0.502 and v about 249. The alpha itself stays.
          const float v = (own - (1.0f - f) * k) / f;
          result.data[i * 4 + ch] = static_cast<uint8_t>(std::round(std::clamp(v, 0.0f, 255.0f)));
        }
      }
    }
  });
}

void refine_general(RgbaPixels& result, const RgbPixels& input) {
  const uint32_t w = input.width;
  const uint32_t h = input.height;
  if (w >= 1 && h >= 1) remove_general_connected_background(result, input);  // A
  retain_primary_components(result);                                         // B
  const bool varied = w >= 1 && h >= 1 && has_varied_scene_corners(input);
  if (w >= 16 && h >= 16 && varied) isolate_primary_subject(result, input);            // C
  if (w >= 64 && h >= 64 && varied) remove_secondary_person_fragments(result, input);  // D
  retain_primary_components(result);                                                   // E
  // Last, because it samples background wherever the earlier steps left an alpha of 3 or less.
  clean_edge_pixels(result, input);                                                    // F
}

}  // namespace morla
