// Second half of the graphic cutout: warm-region suppression, restoring enclosed details, the
// fragment clean-ups and the colour finishing.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>

#include "inference/modes/logo/graphic_stages.h"
#include "inference/core/parallel.h"

namespace morla {
namespace {

uint64_t count_set(const BoolMask& mask) {
  return count_pixels(mask.data.size(), [&](size_t i) { return mask.data[i] != 0; });
}

// alpha = alpha * (1 - clamp(blur(mask), 0, 1)).
void fade_by(FloatPlane& alpha, const BoolMask& mask, float sigma) {
  FloatPlane plane = as_plane(mask);
  FloatPlane soft = gaussian_blur(plane, sigma);
  recycle(plane);
  each_pixel(alpha.data.size(), [&](size_t i) {
    alpha.data[i] = alpha.data[i] * (1.0f - clamp01(soft.data[i]));
  });
  recycle(soft);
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

  BoolMask pale = mask_of(w, h);
  BoolMask seed = mask_of(w, h);
  each_pixel(n, [&](size_t i) {
    pale.data[i] = (p.warm_mask.data[i] || (p.saturation.data[i] <= 0.1f && p.luma.data[i] > 0.5f)) &&
                   !p.red_guard.data[i];
    seed.data[i] = p.alpha.data[i] < 0.04f || p.warm_smooth_mask.data[i];
  });
  BoolMask passable = binary_erode8(pale);
  each_pixel(n, [&](size_t i) { passable.data[i] = passable.data[i] || seed.data[i]; });
  BoolMask reached = binary_propagation(seed, passable);
  BoolMask grown = binary_dilate8(reached);
  recycle(reached);
  BoolMask region = mask_of(w, h);
  each_pixel(n, [&](size_t i) {
    region.data[i] = p.warm_smooth_mask.data[i] || (grown.data[i] && pale.data[i]);
  });
  region = remove_small_components(region, p.min_region);
  recycle(grown);
  recycle(pale);
  recycle(seed);
  recycle(passable);

  FloatPlane before = plane_from(w, h, [&](size_t i) { return p.alpha.data[i]; });
  fade_by(p.alpha, region, 1.2f);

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

  // Opaque pixels close in colour to the warm core around them go as well.
  BoolMask core = mask_from(w, h, [&](size_t i) { return region.data[i] && p.warm_mask.data[i]; });
  if (static_cast<double>(count_set(core)) <= 0.001 * total) return;
  const FloatPlane f = box_fraction(core, 80);
  FloatPlane mr, mg, mb;
  side_by_side(3, [&](size_t c) {
    if (c == 0) mr = box_mean_where(p.red, core, 80);
    if (c == 1) mg = box_mean_where(p.green, core, 80);
    if (c == 2) mb = box_mean_where(p.blue, core, 80);
  });
  BoolMask near = mask_of(w, h);
  each_pixel(n, [&](size_t i) {
    const float hue = p.hue.data[i], sat = p.saturation.data[i];
    if (!(f.data[i] > 0.005f && hue > 6.0f && hue < 50.0f && sat > 0.1f && sat < 0.9f &&
          p.luma.data[i] > 0.24f && p.alpha.data[i] > 0.5f && !p.red_guard.data[i])) {
      return;
    }
    const float wt = 1.0f / (f.data[i] + 1e-6f);
    const Colour warm{wt * mr.data[i], wt * mg.data[i], wt * mb.data[i]};
    near.data[i] = colour_distance(p.red.data[i], p.green.data[i], p.blue.data[i], warm) < 0.13f;
  });
  fade_by(p.alpha, remove_small_components(near, 16), 1.0f);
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
  FloatPlane plane =
      plane_from(w, h, [&](size_t i) { return restored[labels.labels[i]] ? 1.0f : 0.0f; });
  const FloatPlane soft = gaussian_blur(plane, 0.8f);
  each_pixel(n, [&](size_t i) { p.alpha.data[i] = std::max(p.alpha.data[i], soft.data[i]); });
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

RgbaPixels finish_colours(const GraphicPlanes& p) {
  const uint32_t w = p.width, h = p.height;
  const size_t n = size_t{w} * h;
  BoolMask clear = mask_from(w, h, [&](size_t i) { return p.alpha.data[i] < 0.04f; });
  FloatPlane f = box_fraction(clear, 20);

  // Each channel is decontaminated and blurred, one after the other (side by side they were no
  // faster and held more memory). The sharpening is done where the bytes are written.
  const float Colour::*members[3] = {&Colour::red, &Colour::green, &Colour::blue};
  const FloatPlane* inputs[3] = {&p.red, &p.green, &p.blue};
  FloatPlane fr, fg, fb, blur_r, blur_g, blur_b;
  FloatPlane* outputs[3] = {&fr, &fg, &fb};
  FloatPlane* blurs[3] = {&blur_r, &blur_g, &blur_b};
  for (size_t c = 0; c < 3; ++c) {
    // Decontamination: the background colour is taken out of semi-transparent pixels; the
    // nearly clear ones keep their colour.
    const FloatPlane& input = *inputs[c];
    FloatPlane mean = box_mean_where(input, clear, 20);
    const float global = p.global_background.*members[c];
    // Every value is read and computed and the one the rules pick is kept, so that the loops
    // have no branches and are vectorised.
    FloatPlane& channel = *outputs[c];
    channel = FloatPlane{w, h, UnsetVector<float>(n)};
    parallel_bands(n, 8, [&](size_t begin, size_t end) {
      // Through pointers and a value held by the loop itself, as in the byte pass below.
      const float* __restrict alpha = p.alpha.data.data();
      const float* __restrict here = input.data.data();
      const float* __restrict clear_share = f.data.data();
      const float* __restrict around = mean.data.data();
      float* __restrict out = channel.data.data();
      const float background = global;
      for (size_t i = begin; i < end; ++i) {
        const float value = here[i], share = clear_share[i], mean_here = around[i];
        const float a = clamp01(alpha[i]);
        const float wt = 1.0f / (share + 1e-6f);
        const float bg = share > 0.02f ? wt * mean_here : background;
        const float clean = clamp01((value - (1.0f - a) * bg) / std::max(a, 0.001f));
        out[i] = a <= 0.004f ? value : clean;
      }
    });
    recycle(mean);

    // The blur that the sharpening below measures each pixel against.
    *blurs[c] = gaussian_blur(channel, 1.2f);
  }
  recycle(clear);
  recycle(f);

  // std::round(v * 255) clamped to 0..255, without a library call for every channel: below 2^23
  // the fraction s - trunc(s) is exact, so halves go up as std::round takes them.
  // Written without branches (not a number and anything up to 0 give 0, 255 and above 255), so
  // that the loop below is vectorised.
  auto to_byte = [](float v) {
    float scaled = v * 255.0f;
    scaled = scaled > 0.0f ? scaled : 0.0f;
    scaled = scaled < 255.0f ? scaled : 255.0f;
    const int whole = static_cast<int>(scaled);
    return static_cast<uint32_t>(whole + (scaled - static_cast<float>(whole) >= 0.5f ? 1 : 0));
  };
  RgbaPixels out;
  out.width = w;
  out.height = h;
  out.data.resize(n * 4);
  // Sharpening of the visible pixels against the blur, and the bytes.
  const float threshold = 2.0f / 255.0f;
  parallel_bands(n, 16, [&](size_t begin, size_t end) {
    // Through pointers held by the loop itself: a byte stored through anything else might alias
    // the pointers, which would keep the loop from being vectorised.
    const float* __restrict red = fr.data.data();
    const float* __restrict green = fg.data.data();
    const float* __restrict blue = fb.data.data();
    const float* __restrict soft_red = blur_r.data.data();
    const float* __restrict soft_green = blur_g.data.data();
    const float* __restrict soft_blue = blur_b.data.data();
    const float* __restrict alpha = p.alpha.data.data();
    uint8_t* __restrict bytes = out.data.data();
    const float limit = threshold;
    for (size_t i = begin; i < end; ++i) {
      const float visible = alpha[i];
      const auto sharpened = [visible, limit](float value, float soft) {
        const float diff = value - soft;
        const float sharp = clamp01(value + 0.6f * diff);
        return (visible > 0.1f) & (std::fabs(diff) >= limit) ? sharp : value;
      };
      // The four bytes of a pixel as one little-endian word: red first in memory.
      static_assert(std::endian::native == std::endian::little);
      const uint32_t pixel = to_byte(sharpened(red[i], soft_red[i])) |
                             to_byte(sharpened(green[i], soft_green[i])) << 8 |
                             to_byte(sharpened(blue[i], soft_blue[i])) << 16 |
                             to_byte(clamp01(visible)) << 24;
      std::memcpy(bytes + i * 4, &pixel, 4);
    }
  });
  return out;
}

}  // namespace morla
