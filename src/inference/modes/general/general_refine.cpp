// General-mode refinement chain; see general_refine.h.
#include "inference/modes/general/general_refine.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "inference/ops/mask_ops.h"
#include "inference/core/parallel.h"
#include "inference/modes/general/subject_isolation.h"

namespace morla {
namespace {

constexpr int kBackgroundDistanceSq = 27225;  // 165^2

int spread_of(int r, int g, int b) { return std::max({r, g, b}) - std::min({r, g, b}); }

inline void clear_pixel(RgbaPixels& image, size_t i) {
  std::fill_n(image.data.begin() + static_cast<std::ptrdiff_t>(i * 4), 4, 0);
}

// What the clearing stages may not take: the pixels the model is sure of, and every connected
// part (8-connected opaque pixels, as the stages see them) that is mostly such pixels. A stage
// only ever clears pixels, so a pixel it cleared had, just before it, the value it had when the
// chain's clearing began; `guard` gives such pixels that value back. Nothing but guarded stages
// may change the result between two guards: each guard hands the alpha it leaves to the next.
class SureSubject {
 public:
  // First, where the model calls the pixel background, the result becomes transparent: neither
  // the closing of the composition nor a faint level may keep it. The colour stays, as after the
  // composition. The result as it then stands is what `guard` restores from.
  SureSubject(RgbaPixels& result, const GrayMask& mask)
      : start_(std::make_unique_for_overwrite<uint8_t[]>(result.data.size())), mask_(mask) {
    const size_t w = result.width;
    parallel_bands(result.height, w * 2, [&](size_t y0, size_t y1) {
      uint8_t* pixels = result.data.data();
      for (size_t i = y0 * w; i < y1 * w; ++i) {
        if (mask.data[i] <= kModelBackground) pixels[i * 4 + 3] = 0;
      }
      std::copy(pixels + y0 * w * 4, pixels + y1 * w * 4, start_.get() + y0 * w * 4);
    });
  }

  template <class Stage>
  void guard(RgbaPixels& result, Stage&& stage) {
    const uint32_t w = result.width;
    const uint32_t h = result.height;
    const size_t n = size_t{w} * h;
    // Every per-pixel pass below reads and writes its own pixels only, so rows are split over
    // threads; the per-part counts are sums of integers, the same in any order.
    // `before_` is the alpha as the stage finds it: taken here, unless the previous guard left
    // it as it stands.
    if (!before_current_) {
      before_.resize(n);
      parallel_bands(h, w, [&](size_t y0, size_t y1) {
        for (size_t i = y0 * w; i < y1 * w; ++i) before_[i] = result.data[i * 4 + 3];
      });
    }
    before_current_ = false;
    // A stage that labels the opaque parts as it finds them hands them on.
    std::optional<RunComponents> seen;
    if constexpr (std::is_same_v<std::invoke_result_t<Stage>, RunComponents>) {
      seen.emplace(stage());
    } else {
      stage();
    }
    std::atomic<bool> cleared{false};
    std::atomic<bool> changed{false};
    parallel_bands(h, w, [&](size_t y0, size_t y1) {
      for (size_t i = y0 * w; i < y1 * w; ++i) {
        const uint8_t a = result.data[i * 4 + 3];
        if (a == before_[i]) continue;
        changed.store(true, std::memory_order_relaxed);
        if (before_[i] != 0 && a == 0) {
          cleared.store(true, std::memory_order_relaxed);
          return;
        }
      }
    });
    if (!cleared.load()) {
      before_current_ = !changed.load();
      return;
    }

    // Parts as the stage saw them, and how much of each the model is sure of.
    if (!seen) {
      std::vector<uint8_t> opaque(n);
      parallel_bands(h, w, [&](size_t y0, size_t y1) {
        for (size_t i = y0 * w; i < y1 * w; ++i) opaque[i] = before_[i] >= kOpaqueAlpha ? 1 : 0;
      });
      seen.emplace(eight_connected_runs(opaque, w, h));
    }
    const RunComponents& parts = *seen;
    std::vector<uint64_t> sure(parts.sizes.size(), 0);
    for (size_t k = 0; k < parts.runs.size(); ++k) {
      const RowRun& r = parts.runs[k];
      const uint8_t* m = mask_.data.data() + size_t{r.y} * w;
      uint64_t count = 0;
      for (uint32_t x = r.start; x <= r.end; ++x) count += m[x] >= kModelSubject ? 1 : 0;
      sure[parts.component[k]] += count;
    }
    std::vector<uint8_t> whole(n, 0);
    for (size_t k = 0; k < parts.runs.size(); ++k) {
      const uint32_t part = parts.component[k];
      if (2 * sure[part] < parts.sizes[part]) continue;
      const RowRun& r = parts.runs[k];
      std::fill_n(whole.begin() + static_cast<std::ptrdiff_t>(size_t{r.y} * w + r.start),
                  r.end - r.start + 1, 1);
    }
    // The restored alpha is also what the next stage finds.
    parallel_bands(h, w, [&](size_t y0, size_t y1) {
      for (size_t i = y0 * w; i < y1 * w; ++i) {
        if (before_[i] != 0 && result.data[i * 4 + 3] == 0 &&
            (whole[i] || mask_.data[i] >= kModelSubject)) {
          std::copy_n(start_.get() + i * 4, 4,
                      result.data.begin() + static_cast<std::ptrdiff_t>(i * 4));
        }
        before_[i] = result.data[i * 4 + 3];
      }
    });
    before_current_ = true;
  }

 private:
  std::unique_ptr<uint8_t[]> start_;
  const GrayMask& mask_;
  std::vector<uint8_t> before_;
  bool before_current_ = false;
};

}  // namespace

void remove_general_connected_background(RgbaPixels& result, const RgbPixels& input,
                                         const GrayMask& mask) {
  const uint32_t w = input.width;
  const uint32_t h = input.height;
  if (w == 0 || h == 0) return;
  const std::optional<Rgb8> bg = corner_background(input);
  if (!bg) return;
  const bool light_neutral =
      spread_of(bg->r, bg->g, bg->b) <= 22 && int{bg->r} + bg->g + bg->b > 614;
  const uint8_t* c = input.data.data();
  const uint8_t* m = mask.data.data();
  auto passes = [&](size_t i) {
    if (m[i] > kModelBackground) return false;
    const int r = c[i * 3];
    const int g = c[i * 3 + 1];
    const int b = c[i * 3 + 2];
    if (squared_rgb_distance(r, g, b, bg->r, bg->g, bg->b) <= kBackgroundDistanceSq) return true;
    return light_neutral && spread_of(r, g, b) <= 26 && r + g + b > 215;
  };

  // The marked set is the union of the 8-connected components of passing pixels that hold a
  // border pixel; labelling the runs of the passing field finds exactly that set, testing each
  // pixel once, without a pixel queue.
  const size_t n = size_t{w} * h;
  std::vector<uint8_t> pass(n);
  parallel_bands(h, size_t{w} * 4, [&](size_t y0, size_t y1) {
    for (size_t i = y0 * w; i < y1 * w; ++i) pass[i] = passes(i) ? 1 : 0;
  });
  const RunComponents comps = eight_connected_runs(pass, w, h);
  std::vector<uint8_t> touches_border(comps.sizes.size(), 0);
  for (size_t i = 0; i < comps.runs.size(); ++i) {
    const RowRun& r = comps.runs[i];
    if (r.y == 0 || r.y == h - 1 || r.start == 0 || r.end == w - 1) {
      touches_border[comps.component[i]] = 1;
    }
  }
  for (size_t i = 0; i < comps.runs.size(); ++i) {
    if (!touches_border[comps.component[i]]) continue;
    const RowRun& r = comps.runs[i];
    std::fill_n(result.data.begin() + static_cast<std::ptrdiff_t>((size_t{r.y} * w + r.start) * 4),
                size_t{r.end - r.start + 1} * 4, 0);
  }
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
        if (a == 0 || a >= 252) continue;
        if (a <= 6) {
          clear_pixel(result, i);
          continue;
        }
        uint64_t sum[3] = {0, 0, 0};
        uint64_t count = 0;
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
        const float f = std::clamp(static_cast<float>(a) / 255.0f, 0.12f, 0.985f);
        for (int ch = 0; ch < 3; ++ch) {
          const float k = static_cast<float>(sum[ch] / count);
          const float own = static_cast<float>(c[i * 3 + ch]);
          const float v = (own - (1.0f - f) * k) / f;
          result.data[i * 4 + ch] = static_cast<uint8_t>(std::round(std::clamp(v, 0.0f, 255.0f)));
        }
      }
    }
  });
}

void refine_general(RgbaPixels& result, const RgbPixels& input, const GrayMask& mask) {
  const uint32_t w = input.width;
  const uint32_t h = input.height;
  SureSubject sure(result, mask);
  if (w >= 1 && h >= 1) remove_general_connected_background(result, input, mask);  // A
  sure.guard(result, [&] { return retain_primary_components_labelled(result); });  // B
  const bool varied = w >= 1 && h >= 1 && has_varied_scene_corners(input);
  if (w >= 16 && h >= 16 && varied) {
    sure.guard(result, [&] { isolate_primary_subject(result, input); });  // C
  }
  if (w >= 64 && h >= 64 && varied) {
    sure.guard(result, [&] { remove_secondary_person_fragments(result, input); });  // D
  }
  sure.guard(result, [&] { return retain_primary_components_labelled(result); });  // E
  clean_edge_pixels(result, input);                                 // F
}

}  // namespace morla
