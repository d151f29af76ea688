// Second half of the graphic cutout: warm-region suppression, restoring enclosed details, the
// fragment clean-ups and the colour finishing.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>

#include "inference/core/lanes.h"
#include "inference/modes/logo/graphic_stages.h"
#include "inference/core/parallel.h"

namespace morla {
namespace {

uint64_t count_set(const BoolMask& mask) {
  return count_pixels(mask.data.size(), [&](size_t i) { return mask.data[i] != 0; });
}

// alpha = alpha * (1 - clamp(blur(mask), 0, 1)) on the pixels where `fades(i)` holds.
template <class Fades>
void fade_by(FloatPlane& alpha, const BoolMask& mask, float sigma, Fades&& fades) {
  each_pixel_with_blur_of(
      alpha.width, alpha.height, sigma, [&](size_t i) { return mask.data[i] != 0; },
      [&](size_t i, float soft) {
        if (fades(i)) alpha.data[i] = alpha.data[i] * (1.0f - clamp01(soft));
      });
}

// The component with the most pixels; on equal sizes the highest label wins.
uint32_t largest_label(const std::vector<uint64_t>& sizes) {
  uint32_t best = 0;
  for (uint32_t l = 1; l < sizes.size(); ++l) {
    if (best == 0 || sizes[l] >= sizes[best]) best = l;
  }
  return best;
}

}  // namespace

void suppress_warm_regions(GraphicPlanes& p) {
  const uint32_t w = p.width, h = p.height;
  const size_t n = size_t{w} * h;
  const double total = static_cast<double>(n);
  if (static_cast<double>(count_set(p.warm_smooth_mask)) <= 0.001 * total) return;

  // Warm ground is what a flood from the clear background around the graphic (the clear pixels
  // connected to the image border) reaches over pale and warm smooth pixels that the model is not
  // sure of. A warm fill of the graphic itself (an orange, a tiger's coat) is something the model
  // is sure of: the flood stops at it, however warm and smooth it is, and so does the fade. Nor
  // does it start in the graphic's see-through holes, from which it would eat into pale fills.
  const auto unsure = [&](size_t i) { return !p.model_subject.data[i]; };
  BoolMask pale = mask_of(w, h);
  BoolMask seed = mask_of(w, h);
  each_pixel(n, [&](size_t i) {
    pale.data[i] = (p.warm_mask.data[i] || (p.saturation.data[i] <= 0.1f && p.luma.data[i] > 0.5f)) &&
                   !p.red_guard.data[i];
    seed.data[i] = p.alpha.data[i] < 0.04f;
  });
  seed = border_touching_components(seed);
  BoolMask passable = binary_erode8(pale);
  each_pixel(n, [&](size_t i) {
    passable.data[i] =
        seed.data[i] || ((passable.data[i] || p.warm_smooth_mask.data[i]) && unsure(i));
  });
  BoolMask reached = binary_propagation(seed, passable);
  BoolMask grown = binary_dilate8(reached);
  recycle(reached);
  BoolMask region = mask_of(w, h);
  each_pixel(n, [&](size_t i) {
    region.data[i] = grown.data[i] && (p.warm_smooth_mask.data[i] || pale.data[i]) && unsure(i);
  });
  region = remove_small_components(region, p.min_region);
  recycle(grown);
  recycle(pale);
  recycle(seed);
  recycle(passable);

  FloatPlane before = plane_from(w, h, [&](size_t i) { return p.alpha.data[i]; });
  fade_by(p.alpha, region, 1.2f, unsure);

  // Small red-hued pieces that the fade took away come back.
  {
    BoolMask lost =
        mask_from(w, h, [&](size_t i) { return before.data[i] > 0.5f && p.alpha.data[i] <= 0.5f; });
    const ComponentLabels labels = label_components(lost);
    if (labels.count > 0) {
      std::vector<uint64_t> sizes(size_t{labels.count} + 1, 0);
      std::vector<double> hue_sum(size_t{labels.count} + 1, 0.0);
      for (size_t i = 0; i < n; ++i) {
        const uint32_t l = labels.labels[i];
        if (l == 0) continue;
        ++sizes[l];
        hue_sum[l] += p.hue.data[i];
      }
      std::vector<uint8_t> restore(size_t{labels.count} + 1, 0);
      for (uint32_t l = 1; l <= labels.count; ++l) {
        const double c = static_cast<double>(sizes[l]);
        restore[l] = c < 0.0004 * total && hue_sum[l] / c < 21.0;
      }
      each_pixel(n, [&](size_t i) {
        if (restore[labels.labels[i]]) p.alpha.data[i] = before.data[i];
      });
    }
  }
  recycle(before);

  // Opaque pixels close in colour to the warm core around them go as well.
  BoolMask core = mask_from(w, h, [&](size_t i) { return region.data[i] && p.warm_mask.data[i]; });
  recycle(region);
  if (static_cast<double>(count_set(core)) <= 0.001 * total) return;
  const MaskedColourMeans means = masked_colour_means(p.red, p.green, p.blue, core, 80);
  const FloatPlane& f = means.share;
  const FloatPlane &mr = means.channels[0], &mg = means.channels[1], &mb = means.channels[2];
  BoolMask near = mask_of(w, h);
  each_pixel(n, [&](size_t i) {
    const float hue = p.hue.data[i], sat = p.saturation.data[i];
    if (!(f.data[i] > 0.005f && hue > 6.0f && hue < 50.0f && sat > 0.1f && sat < 0.9f &&
          p.luma.data[i] > 0.24f && p.alpha.data[i] > 0.5f && !p.red_guard.data[i] &&
          unsure(i))) {
      return;
    }
    const float wt = 1.0f / (f.data[i] + 1e-6f);
    const Colour warm{wt * mr.data[i], wt * mg.data[i], wt * mb.data[i]};
    near.data[i] = colour_distance(p.red.data[i], p.green.data[i], p.blue.data[i], warm) < 0.13f;
  });
  fade_by(p.alpha, remove_small_components(near, 16), 1.0f, unsure);
}

void restore_enclosed_details(GraphicPlanes& p) {
  const uint32_t w = p.width, h = p.height;
  const size_t n = size_t{w} * h;
  const double total = static_cast<double>(n);
  BoolMask body = mask_from(w, h, [&](size_t i) {
    return p.alpha.data[i] > 0.5f || (p.luma.data[i] < 0.35f && p.texture_mask.data[i]);
  });
  BoolMask filled = binary_fill_holes(body);
  BoolMask holes = mask_from(w, h, [&](size_t i) { return filled.data[i] && !body.data[i]; });
  recycle(filled);
  const ComponentLabels labels = label_components(holes);
  if (labels.count == 0) return;
  const size_t k = size_t{labels.count} + 1;
  std::vector<uint64_t> count(k, 0);
  std::vector<double> sat(k, 0.0), hue(k, 0.0), dr(k, 0.0), dg(k, 0.0), db(k, 0.0);
  for (size_t i : pixels_where(n, [&](size_t i) { return labels.labels[i] != 0; })) {
    const uint32_t l = labels.labels[i];
    ++count[l];
    sat[l] += p.saturation.data[i];
    hue[l] += p.hue.data[i];
    dr[l] += static_cast<double>(p.red.data[i] - p.local_red.data[i]);
    dg[l] += static_cast<double>(p.green.data[i] - p.local_green.data[i]);
    db[l] += static_cast<double>(p.blue.data[i] - p.local_blue.data[i]);
  }
  std::vector<uint8_t> restored(k, 0);
  bool any = false;
  for (uint32_t l = 1; l <= labels.count; ++l) {
    const double c = static_cast<double>(count[l]);
    const double ms = sat[l] / c, mh = hue[l] / c;
    const double mr = dr[l] / c, mg = dg[l] / c, mb = db[l] / c;
    const bool ok = count[l] >= 16 && c <= 0.02 * total && ms <= 0.22 &&
                    !(ms > 0.1 && mh > 18.0 && mh < 50.0) &&
                    std::sqrt((mr * mr + mg * mg) + mb * mb) > 0.12;
    restored[l] = ok;
    any = any || ok;
  }
  if (!any) return;
  each_pixel_with_blur_of(
      w, h, 0.8f, [&](size_t i) { return restored[labels.labels[i]] != 0; },
      [&](size_t i, float soft) { p.alpha.data[i] = std::max(p.alpha.data[i], soft); });
}

namespace {

// At the network's side the model's mask runs a pixel or two past a graphic's outline, and the
// colour prior follows it wherever the ground is saturated. A pixel on that edge that the model
// is unsure of is taken for a mix of the ground behind it (the local background) and the colour
// of the graphic next to it: the mean colour of the pixels within this radius that the model is
// sure of and that are kept.
constexpr uint32_t kEdgeRadius = 3;
// The mix is read only where those two colours are told apart (the colour distance of the
// enclosed details and the see-through holes) ...
constexpr float kEdgeContrast = 0.12f;
// ... and where the pixel's colour lies this near the line between them; any other colour is
// a third one (a fill or a detail of the graphic) and says nothing of the edge.
constexpr float kEdgeResidual = 0.10f;

}  // namespace

void fit_edges_to_colour(GraphicPlanes& p) {
  const uint32_t w = p.width, h = p.height;
  const size_t n = size_t{w} * h;
  const std::vector<uint32_t> window(kEdgeRadius + 1, kEdgeRadius);
  const BoolMask near_ground = any_in_window(p.model_background, window);
  BoolMask kept = mask_from(w, h, [&](size_t i) {
    return p.model_subject.data[i] && p.alpha.data[i] > 0.5f;
  });
  MaskedColourMeans graphic = masked_colour_means(p.red, p.green, p.blue, kept, kEdgeRadius);
  recycle(kept);
  each_pixel(n, [&](size_t i) {
    const float share = graphic.share.data[i];
    if (p.model_subject.data[i] || p.model_background.data[i] || !near_ground.data[i] ||
        share <= 0.0f) {
      return;
    }
    const float scale = 1.0f / (share + 1e-6f);
    const float pixel[3] = {p.red.data[i], p.green.data[i], p.blue.data[i]};
    const float ground[3] = {p.local_red.data[i], p.local_green.data[i], p.local_blue.data[i]};
    float towards[3], span = 0.0f, along = 0.0f;
    for (int c = 0; c < 3; ++c) {
      towards[c] = scale * graphic.channels[c].data[i] - ground[c];
      span += towards[c] * towards[c];
      along += (pixel[c] - ground[c]) * towards[c];
    }
    if (span < kEdgeContrast * kEdgeContrast) return;
    const float mix = std::clamp(along / span, 0.0f, 1.0f);
    float off = 0.0f;
    for (int c = 0; c < 3; ++c) {
      const float d = pixel[c] - (ground[c] + mix * towards[c]);
      off += d * d;
    }
    if (off > kEdgeResidual * kEdgeResidual) return;
    p.alpha.data[i] = std::min(p.alpha.data[i], mix);
  });
}

void drop_border_fragments(FloatPlane& alpha) {
  const uint32_t w = alpha.width, h = alpha.height;
  const size_t n = size_t{w} * h;
  BoolMask solid = mask_from(w, h, [&](size_t i) { return alpha.data[i] > 0.5f; });
  std::vector<uint64_t> sizes;
  const ComponentLabels labels = label_components(solid, &sizes);
  recycle(solid);
  if (labels.count < 2) return;
  const size_t k = size_t{labels.count} + 1;
  sizes[0] = 0;
  const uint32_t main_label = largest_label(sizes);
  BoolMask main_mask = mask_from(w, h, [&](size_t i) { return labels.labels[i] == main_label; });
  const BoolMask near_main = dilate_disk(main_mask, 15);
  recycle(main_mask);
  std::vector<uint8_t> touches(k, 0), close(k, 0);
  // A flag is read before it is set, so that a large component does not have every thread
  // write the same byte over and over.
  const auto mark = [](uint8_t& flag) {
    std::atomic_ref<uint8_t> f(flag);
    if (!f.load(std::memory_order_relaxed)) f.store(1, std::memory_order_relaxed);
  };
  parallel_bands(h, w, [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) {
      for (size_t x = 0; x < w; ++x) {
        const size_t i = y * w + x;
        const uint32_t l = labels.labels[i];
        if (l == 0) continue;
        if (x == 0 || y == 0 || x + 1 == w || y + 1 == h) mark(touches[l]);
        if (near_main.data[i]) mark(close[l]);
      }
    }
  });
  const double limit = 0.005 * static_cast<double>(n);
  std::vector<uint8_t> goes(k, 0);
  bool any = false;
  for (uint32_t l = 1; l < k; ++l) {
    goes[l] = static_cast<double>(sizes[l]) <= limit && touches[l] && !close[l];
    any = any || goes[l];
  }
  if (!any) return;
  BoolMask doomed = mask_from(w, h, [&](size_t i) { return goes[labels.labels[i]]; });
  const BoolMask wide = dilate_disk(doomed, 4);
  each_pixel(n, [&](size_t i) {
    if (wide.data[i]) alpha.data[i] = 0.0f;
  });
}

namespace {

// Decontamination of a row of one channel: the background colour is taken out of
// semi-transparent pixels; the nearly clear ones keep their colour. `share` is the window's clear
// fraction and `around` the window mean of the channel's clear pixels. Per pixel:
//   a = clamp01(alpha), bg = share > 0.02 ? (1 / (share + 1e-6)) * around : global,
//   out = a <= 0.004 ? value : clamp01((value - (1 - a) * bg) / max(a, 0.001)).
void decontaminate_row(const float* alpha, const float* here, const float* share,
                       const float* around, float global, float* out, size_t width) {
  const Lanes background = splat(global);
  by_lanes<4, 1>(width, {alpha, here, share, around}, {out}, {sizeof(float)},
                 [&](const float* const (&in)[4], void* const (&result)[1]) {
                   const Lanes a = clamp01_lanes(load_lanes(in[0]));
                   const Lanes value = load_lanes(in[1]);
                   const Lanes clear_share = load_lanes(in[2]);
                   const Lanes wt = 1.0f / (clear_share + 1e-6f);
                   const Lanes bg = clear_share > 0.02f ? wt * load_lanes(in[3]) : background;
                   const Lanes floor = a < 0.001f ? splat(0.001f) : a;
                   const Lanes clean = clamp01_lanes((value - (1.0f - a) * bg) / floor);
                   store_lanes(static_cast<float*>(result[0]), a <= 0.004f ? value : clean);
                 });
}

// std::round(v * 255) clamped to 0..255 in every lane: below 2^23 the fraction s - trunc(s) is
// exact, so halves go up as std::round takes them. Not a number and anything up to 0 give 0,
// 255 and above give 255.
inline IntLanes to_bytes(Lanes v) {
  Lanes scaled = v * 255.0f;
  scaled = scaled > 0.0f ? scaled : splat(0.0f);
  scaled = scaled < 255.0f ? scaled : splat(255.0f);
  const IntLanes whole = __builtin_convertvector(scaled, IntLanes);
  const IntLanes up = scaled - __builtin_convertvector(whole, Lanes) >= 0.5f;  // -1 or 0
  return whole - up;
}

// The bytes of a row: the visible pixels' channels sharpened against their blur (by 0.6 times
// the difference where it is at least 2/255 and alpha is above 0.1), and alpha.
void finish_row(const float* red, const float* green, const float* blue, const float* soft_red,
                const float* soft_green, const float* soft_blue, const float* alpha,
                uint8_t* bytes, size_t width) {
  const float limit = 2.0f / 255.0f;
  by_lanes<7, 1>(
      width, {red, green, blue, soft_red, soft_green, soft_blue, alpha}, {bytes}, {4},
      [&](const float* const (&in)[7], void* const (&result)[1]) {
        const Lanes visible = load_lanes(in[6]);
        const IntLanes shown = visible > 0.1f;
        const auto sharpened = [&](const float* channel, const float* soft) {
          const Lanes value = load_lanes(channel);
          const Lanes diff = value - load_lanes(soft);
          const Lanes sharp = clamp01_lanes(value + 0.6f * diff);
          const Lanes magnitude = diff < 0.0f ? -diff : diff;
          return (shown & (magnitude >= limit)) ? sharp : value;
        };
        // The four bytes of a pixel as one little-endian word: red first in memory.
        static_assert(std::endian::native == std::endian::little);
        const IntLanes pixels = to_bytes(sharpened(in[0], in[3])) |
                                to_bytes(sharpened(in[1], in[4])) << 8 |
                                to_bytes(sharpened(in[2], in[5])) << 16 |
                                to_bytes(clamp01_lanes(visible)) << 24;
        std::memcpy(result[0], &pixels, sizeof pixels);
      });
}

}  // namespace

RgbaPixels finish_colours(const GraphicPlanes& p) {
  const uint32_t w = p.width, h = p.height;
  const size_t n = size_t{w} * h;
  RgbaPixels out;
  out.width = w;
  out.height = h;
  out.data.resize(n * 4);
  if (n == 0) return out;
  BoolMask clear = mask_from(w, h, [&](size_t i) { return p.alpha.data[i] < 0.04f; });
  const MaskedColourMeans means = masked_colour_means(p.red, p.green, p.blue, clear, 20);
  recycle(clear);
  const FloatPlane* inputs[3] = {&p.red, &p.green, &p.blue};
  const float globals[3] = {p.global_background.red, p.global_background.green,
                            p.global_background.blue};

  // A band of rows at a time: each channel is decontaminated row by row as its blur asks for the
  // rows, and each row's bytes are written as soon as its blurs are there, so that neither the
  // decontaminated channels nor their blurs are held whole.
  const GaussianRows blur(w, h, 1.2f);
  parallel_bands(h, size_t{w} * 64, [&](size_t y0, size_t y1) {
    GaussianRows::Band bands[3] = {GaussianRows::Band(blur), GaussianRows::Band(blur),
                                   GaussianRows::Band(blur)};
    GaussianRows::Make makes[3];
    for (size_t c = 0; c < 3; ++c) {
      makes[c] = [&, c](size_t row, float* scratch) {
        const size_t at = row * w;
        decontaminate_row(p.alpha.data.data() + at, inputs[c]->data.data() + at,
                          means.share.data.data() + at, means.channels[c].data.data() + at,
                          globals[c], scratch, w);
        return static_cast<const float*>(scratch);
      };
    }
    std::vector<float> soft(3 * size_t{w});
    const float* clean[3];
    for (size_t y = y0; y < y1; ++y) {
      for (size_t c = 0; c < 3; ++c) clean[c] = bands[c].next(y, makes[c], soft.data() + c * w);
      finish_row(clean[0], clean[1], clean[2], soft.data(), soft.data() + w, soft.data() + 2 * w,
                 p.alpha.data.data() + y * w, out.data.data() + y * w * 4, w);
    }
  });
  return out;
}

}  // namespace morla
