// First half of the graphic cutout: feature planes, texture, model and colour prior, guided
// filter, border suppression, first clean-up, local background and colour classes.
#include <algorithm>
#include <array>
#include <cmath>
#include <type_traits>
#include <utility>

#include "inference/imaging/codec.h"
#include "inference/core/lanes.h"
#include "inference/modes/logo/graphic_stages.h"
#include "inference/core/parallel.h"
#include "inference/ops/model_confidence.h"

namespace morla {

uint64_t size_limit(uint64_t pixels, float factor) {
  const float product = static_cast<float>(pixels) * factor;
  const long long rounded = std::llround(product);
  return rounded < 1 ? 1 : static_cast<uint64_t>(rounded);
}

BoolMask binary_erode4(const BoolMask& mask) { return every_in_window(mask, {1, 0}); }

BoolMask binary_dilate4(const BoolMask& mask) { return any_in_window(mask, {1, 0}); }

BoolMask binary_erode8(const BoolMask& mask) { return every_in_window(mask, {1, 1}); }

BoolMask border_touching_components(const BoolMask& mask) { return border_components(mask); }

MaskedColourMeans masked_colour_means(const FloatPlane& red, const FloatPlane& green,
                                      const FloatPlane& blue, const BoolMask& mask,
                                      uint32_t radius) {
  MaskedColourMeans means;
  means.share = box_fraction(mask, radius);
  const FloatPlane* inputs[3] = {&red, &green, &blue};
  side_by_side(3, [&](size_t c) { means.channels[c] = box_mean_where(*inputs[c], mask, radius); });
  return means;
}

FloatPlane guided_filter(const FloatPlane& guide, const FloatPlane& input, uint32_t radius,
                         float eps) {
  const size_t n = guide.data.size();
  // The means of the products are taken without the products being stored, and the means are
  // replaced by a and b, to keep few planes alive. The four means are made side by side.
  FloatPlane mean_i, mean_p, a, b;
  side_by_side(4, [&](size_t k) {
    if (k == 0) mean_i = box_mean(guide, radius);
    if (k == 1) mean_p = box_mean(input, radius);
    if (k == 2) a = box_mean_of_product(guide, input, radius);  // mean of I x p
    if (k == 3) b = box_mean_of_product(guide, guide, radius);  // mean of I x I
  });
  each_pixel(n, [&](size_t i) {
    const float mi = mean_i.data[i];
    const float cov = a.data[i] - mi * mean_p.data[i];
    const float var = b.data[i] - mi * mi;
    const float ai = cov / (var + eps);
    a.data[i] = ai;
    b.data[i] = mean_p.data[i] - ai * mi;
  });
  recycle(mean_i);
  recycle(mean_p);
  FloatPlane q, mean_b;
  side_by_side(2, [&](size_t k) {
    if (k == 0) q = box_mean(a, radius);
    if (k == 1) mean_b = box_mean(b, radius);
  });
  recycle(a);
  recycle(b);
  each_pixel(n, [&](size_t i) { q.data[i] = q.data[i] * guide.data[i] + mean_b.data[i]; });
  recycle(mean_b);
  return q;
}

void remove_small_pieces(FloatPlane& alpha, uint64_t min_size) {
  BoolMask solid =
      mask_from(alpha.width, alpha.height, [&](size_t i) { return alpha.data[i] > 0.5f; });
  BoolMask kept = remove_small_components(solid, min_size);
  recycle(solid);
  each_pixel(kept.data.size(), [&](size_t i) {
    if (!kept.data[i]) alpha.data[i] = 0.0f;
  });
  recycle(kept);
}

namespace {

// Saturation, luma and hue of `count` pixels from `start` on, from their channel values, through
// restricted pointers and with the hue rules as selections, so that the loop is vectorised (with
// the three channel planes written here too it was not). Every value is formed as the rules
// below write it.
void feature_block(const float* __restrict in_r, const float* __restrict in_g,
                   const float* __restrict in_b, size_t count, size_t start, GraphicPlanes& p) {
  float* __restrict saturation = p.saturation.data.data() + start;
  float* __restrict luma = p.luma.data.data() + start;
  float* __restrict hues = p.hue.data.data() + start;
  for (size_t j = 0; j < count; ++j) {
    const float r = in_r[j], g = in_g[j], b = in_b[j];
    const float mx = std::max(std::max(r, g), b);
    const float mn = std::min(std::min(r, g), b);
    saturation[j] = mx > 1e-6f ? (mx - mn) / mx : 0.0f;
    luma[j] = (0.299f * r + 0.587f * g) + 0.114f * b;
    const float delta = std::max(mx - mn, 1e-6f);
    // Later rules win: a neutral pixel ends with the blue rule (240).
    const float by_red = (g - b) * 60.0f / delta;
    const float by_green = ((b - r) / delta + 2.0f) * 60.0f;
    const float by_blue = ((r - g) / delta + 4.0f) * 60.0f;
    const float hue = mx == b ? by_blue : mx == g ? by_green : mx == r ? by_red : 0.0f;
    hues[j] = hue < 0.0f ? hue + 360.0f : hue;
  }
}

}  // namespace

void compute_feature_planes(const RgbPixels& rgb, GraphicPlanes& p) {
  const uint32_t w = rgb.width, h = rgb.height;
  const size_t n = size_t{w} * h;
  p.width = w;
  p.height = h;
  // Every value of the six planes is written below.
  for (FloatPlane* plane : {&p.red, &p.green, &p.blue, &p.saturation, &p.luma, &p.hue})
    *plane = FloatPlane{w, h, UnsetVector<float>(n)};
  // The channel values k / 255, looked up.
  float by_byte[256];
  for (int k = 0; k < 256; ++k) by_byte[k] = static_cast<float>(k) / 255.0f;
  // A block of pixels at a time: its channels are taken apart first (the compiler does not
  // vectorise loads three bytes apart), then feature_block forms the rest.
  parallel_bands(n, 16, [&](size_t begin, size_t end) {
    constexpr size_t kBlock = 512;
    float block_r[kBlock], block_g[kBlock], block_b[kBlock];
    const uint8_t* source = rgb.data.data();
    for (size_t start = begin; start < end; start += kBlock) {
      const size_t count = std::min(kBlock, end - start);
      for (size_t j = 0; j < count; ++j) {
        const uint8_t* px = source + (start + j) * 3;
        p.red.data[start + j] = block_r[j] = by_byte[px[0]];
        p.green.data[start + j] = block_g[j] = by_byte[px[1]];
        p.blue.data[start + j] = block_b[j] = by_byte[px[2]];
      }
      feature_block(block_r, block_g, block_b, count, start, p);
    }
  });
  p.min_region = size_limit(n, 0.0004f);
  p.min_alpha_region = size_limit(n, 0.0003f);
}

void compute_texture_mask(GraphicPlanes& p) {
  // Local luma deviation over a 5 x 5 window, widened by 2.
  FloatPlane mean_sq, mean;
  side_by_side(2, [&](size_t k) {
    if (k == 0) mean_sq = box_mean_of_product(p.luma, p.luma, 2);
    if (k == 1) mean = box_mean(p.luma, 2);
  });
  BoolMask textured = mask_from(p.width, p.height, [&](size_t i) {
    const float var = mean_sq.data[i] - mean.data[i] * mean.data[i];
    return std::sqrt(std::max(var, 0.0f)) > 0.05f;
  });
  recycle(mean_sq);
  recycle(mean);
  p.texture_mask = dilate_disk(textured, 2);
  recycle(textured);
}

void compute_model_prior(const GrayMask& model_mask, GraphicPlanes& p) {
  const uint32_t w = p.width, h = p.height;
  // A mask without pixels (or without the pixels its size promises) says nothing: the prior
  // stays 0 and the colour evidence alone decides.
  const size_t mask_pixels = size_t{model_mask.width} * model_mask.height;
  if (mask_pixels == 0 || model_mask.data.size() < mask_pixels) {
    p.model_prior = plane_of(w, h);
    return;
  }
  const GrayMask* mask = &model_mask;
  GrayMask resized;
  if (model_mask.width != w || model_mask.height != h) {
    resized = resize_triangle(model_mask, w, h);
    mask = &resized;
  }
  const uint8_t* levels = mask->data.data();
  p.model_prior =
      plane_from(w, h, [levels](size_t i) { return static_cast<float>(levels[i]) / 255.0f; });
}

namespace {

// A region enclosed by the graphic that the model calls background is taken for a see-through
// hole when, on average, it has the colour of the border-connected background around it (the
// length of its mean colour difference to that background, as restore_enclosed_details measures
// it, at most this) ...
constexpr double kSeeThroughColour = 0.12;
// ... and about as much luma texture (the shares of textured pixels differ by at most this). A
// flat fill that the model dropped inside an outline differs from the ground in one of the two.
constexpr double kSeeThroughTexture = 0.35;
// The window of the background around a region, as for the local background colour.
constexpr uint32_t kSeeThroughRadius = 60;
// A region is judged by its pixels farther than this from its edge, where neither the graphic's
// anti-aliased outline nor a faint part of it that the model let into the region weighs in; a
// region too thin to have any such pixel, by all of its pixels.
constexpr uint32_t kSeeThroughMargin = 2;

}  // namespace

void compute_model_background(GraphicPlanes& p) {
  const uint32_t w = p.width, h = p.height;
  const size_t n = size_t{w} * h;
  const float level = static_cast<float>(kModelBackground) / 255.0f;
  const float sure = static_cast<float>(kModelSubject) / 255.0f;
  p.model_subject = mask_from(w, h, [&](size_t i) { return p.model_prior.data[i] >= sure; });
  BoolMask doubtless = mask_from(w, h, [&](size_t i) { return p.model_prior.data[i] <= level; });
  p.model_background = border_touching_components(doubtless);
  BoolMask& enclosed = doubtless;
  each_pixel(n, [&](size_t i) { enclosed.data[i] = enclosed.data[i] && !p.model_background.data[i]; });
  ComponentLabels labels = label_components(enclosed);
  if (labels.count == 0) return;
  const BoolMask inner = erode_disk(enclosed, kSeeThroughMargin);
  recycle(enclosed);

  // The ground's colour and textured share over the whole image, for the regions that have none
  // of it near.
  const BoolMask& ground = p.model_background;
  const FloatPlane* channels[3] = {&p.red, &p.green, &p.blue};
  // Row sums on parallel threads, added up in row order, so that the result does not depend on
  // how the rows were shared out.
  std::vector<std::array<double, 5>> rows(h);
  parallel_bands(h, w, [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) {
      std::array<double, 5> row{};
      for (size_t i = y * w; i < (y + 1) * w; ++i) {
        if (!ground.data[i]) continue;
        for (int c = 0; c < 3; ++c) row[c] += channels[c]->data[i];
        row[3] += p.texture_mask.data[i];
        row[4] += 1.0;
      }
      rows[y] = row;
    }
  });
  double all[5] = {0, 0, 0, 0, 0};
  for (const auto& row : rows) {
    for (int q = 0; q < 5; ++q) all[q] += row[q];
  }
  const double ground_count = all[4];
  if (ground_count == 0) return;
  float overall[4];
  for (int q = 0; q < 4; ++q) overall[q] = static_cast<float>(all[q] / ground_count);

  // Per region, over its inner pixels (index 1) and over all of them (index 0): the pixel count,
  // the sums of the colour differences to the ground near each pixel, the textured pixels and the
  // ground's textured share near each pixel.
  struct Sums {
    uint64_t count = 0;
    double difference[3] = {0, 0, 0};
    double texture = 0, ground_texture = 0;
  };
  const size_t k = size_t{labels.count} + 1;
  std::vector<Sums> sums[2] = {std::vector<Sums>(k), std::vector<Sums>(k)};
  const std::vector<size_t> in_regions =
      pixels_where(n, [&](size_t i) { return labels.labels[i] != 0; });
  const auto each = [&](auto&& add) {
    for (size_t i : in_regions) {
      const uint32_t l = labels.labels[i];
      for (int part = 0; part < (inner.data[i] ? 2 : 1); ++part) add(sums[part][l], i);
    }
  };
  each([&](Sums& s, size_t i) {
    ++s.count;
    s.texture += p.texture_mask.data[i];
  });
  // The ground near each pixel: its share of the window and the window means of the three
  // channels and of the textured ground, one mean at a time, so that few planes are held at once.
  // They are taken over the regions' bounding box widened by the window's radius, which holds
  // every window that a region's pixel sees (a photograph's few small regions need no window
  // means over the whole image).
  uint32_t x0 = w, y0 = h, x1 = 0, y1 = 0;
  for (size_t i : in_regions) {
    const uint32_t x = static_cast<uint32_t>(i % w), y = static_cast<uint32_t>(i / w);
    x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
  }
  x0 = x0 > kSeeThroughRadius ? x0 - kSeeThroughRadius : 0;
  y0 = y0 > kSeeThroughRadius ? y0 - kSeeThroughRadius : 0;
  x1 = std::min(w - 1, x1 + kSeeThroughRadius);
  y1 = std::min(h - 1, y1 + kSeeThroughRadius);
  const uint32_t cw = x1 - x0 + 1, ch = y1 - y0 + 1;
  const auto cropped = [&](size_t i) {  // the box's index of image pixel i
    return (i / w - y0) * cw + (i % w - x0);
  };
  const auto crop = [&](auto&& value) {  // value(image index) over the box, row by row
    using T = std::decay_t<decltype(value(size_t{0}))>;
    UnsetVector<T> out(size_t{cw} * ch);
    parallel_bands(ch, cw, [&](size_t r0, size_t r1) {
      for (size_t r = r0; r < r1; ++r) {
        const size_t from = (y0 + r) * w + x0;
        for (size_t c = 0; c < cw; ++c) out[r * cw + c] = value(from + c);
      }
    });
    return out;
  };
  const BoolMask ground_here{cw, ch, crop([&](size_t i) { return ground.data[i]; })};
  const FloatPlane share = box_fraction(ground_here, kSeeThroughRadius);
  for (int q = 0; q < 4; ++q) {
    FloatPlane mean;
    if (q < 3) {
      const FloatPlane channel{cw, ch, crop([&](size_t i) { return channels[q]->data[i]; })};
      mean = box_mean_where(channel, ground_here, kSeeThroughRadius);
    } else {
      const BoolMask textured{cw, ch, crop([&](size_t i) {
                                return static_cast<uint8_t>(ground.data[i] && p.texture_mask.data[i]);
                              })};
      mean = box_fraction(textured, kSeeThroughRadius);
    }
    each([&](Sums& s, size_t i) {
      const size_t j = cropped(i);
      const float f = share.data[j];
      const float around = f > 0.01f ? (1.0f / (f + 1e-6f)) * mean.data[j] : overall[q];
      if (q < 3) {
        s.difference[q] += static_cast<double>(channels[q]->data[i] - around);
      } else {
        s.ground_texture += around;
      }
    });
  }
  std::vector<uint8_t> see_through(k, 0);
  bool any = false;
  for (uint32_t l = 1; l < k; ++l) {
    const Sums& s = sums[1][l].count > 0 ? sums[1][l] : sums[0][l];
    const double c = static_cast<double>(s.count);
    const double mr = s.difference[0] / c, mg = s.difference[1] / c, mb = s.difference[2] / c;
    see_through[l] = std::sqrt((mr * mr + mg * mg) + mb * mb) <= kSeeThroughColour &&
                     std::abs(s.texture / c - s.ground_texture / c) <= kSeeThroughTexture;
    any = any || see_through[l];
  }
  if (!any) return;
  each_pixel(n, [&](size_t i) {
    if (see_through[labels.labels[i]]) p.model_background.data[i] = 1;
  });
}

void compute_global_background(GraphicPlanes& p) {
  const size_t n = size_t{p.width} * p.height;
  double sr = 0, sg = 0, sb = 0;
  uint64_t count = 0;
  for (size_t i = 0; i < n; ++i) {
    if (p.model_prior.data[i] < 0.08f && p.saturation.data[i] < 0.18f) {
      sr += p.red.data[i];
      sg += p.green.data[i];
      sb += p.blue.data[i];
      ++count;
    }
  }
  p.global_background = {0.5f, 0.5f, 0.5f};
  if (count > 0) {
    const double c = static_cast<double>(count);
    p.global_background = {static_cast<float>(sr / c), static_cast<float>(sg / c),
                           static_cast<float>(sb / c)};
  }
}

void apply_colour_prior(GraphicPlanes& p) {
  const uint32_t w = p.width, h = p.height;
  const size_t n = size_t{w} * h;
  // Strongly saturated regions, opened, cleaned of small pieces, filled and softened.
  BoolMask chromatic = mask_from(
      w, h, [&](size_t i) { return smoothstep(0.34f, 0.50f, p.saturation.data[i]) > 0.5f; });
  BoolMask opened = binary_erode4(chromatic);
  chromatic = binary_dilate4(opened);
  opened = remove_small_components(chromatic, p.min_region);
  chromatic = binary_fill_holes(opened);
  recycle(opened);
  const bool bounded = p.model_background.data.size() == n;
  p.alpha = FloatPlane{w, h, UnsetVector<float>(n)};  // every row is written below
  each_pixel_with_blur_of(
      w, h, 1.0f, [&](size_t i) { return chromatic.data[i] != 0; },
      [&](size_t i, float colour_prior) {
        p.alpha.data[i] = bounded && p.model_background.data[i]
                              ? p.model_prior.data[i]
                              : std::max(p.model_prior.data[i], colour_prior);
      });
}

void apply_guided_filter(GraphicPlanes& p) {
  FloatPlane q = guided_filter(p.luma, p.alpha, 3, 0.001f);
  each_pixel(q.data.size(), [&](size_t i) {
    const float v = q.data[i] - 0.5f;
    p.alpha.data[i] = clamp01((v + v) + 0.5f);
  });
  recycle(q);
}

void suppress_light_border_areas(GraphicPlanes& p) {
  const uint32_t w = p.width, h = p.height;
  BoolMask candidates = mask_from(
      w, h, [&](size_t i) { return p.saturation.data[i] < 0.16f && p.luma.data[i] > 0.22f; });
  candidates = border_touching_components(candidates);
  each_pixel_with_blur_of(
      w, h, 1.0f, [&](size_t i) { return candidates.data[i] != 0; },
      [&](size_t i, float spread) {
        const float k = clamp01(spread * (1.0f - smoothstep(0.4f, 0.7f, p.model_prior.data[i])));
        p.alpha.data[i] = p.alpha.data[i] * (1.0f - k);
      });
}

void compute_local_background(GraphicPlanes& p) {
  const size_t n = size_t{p.width} * p.height;
  BoolMask clear = mask_from(p.width, p.height, [&](size_t i) { return p.alpha.data[i] < 0.04f; });
  MaskedColourMeans means = masked_colour_means(p.red, p.green, p.blue, clear, 60);
  recycle(clear);
  // Each channel: 1 / (f + 1e-6) x its window mean where the clear share f exceeds 0.01, the
  // global colour elsewhere.
  FloatPlane* outputs[3] = {&p.local_red, &p.local_green, &p.local_blue};
  const float globals[3] = {p.global_background.red, p.global_background.green,
                            p.global_background.blue};
  for (size_t c = 0; c < 3; ++c) {
    const Lanes background = splat(globals[c]);
    parallel_bands(n, 4, [&](size_t begin, size_t end) {
      float* values = means.channels[c].data.data() + begin;
      by_lanes<2, 1>(end - begin, {means.share.data.data() + begin, values}, {values},
                     {sizeof(float)}, [&](const float* const (&in)[2], void* const (&out)[1]) {
                       const Lanes share = load_lanes(in[0]);
                       const Lanes mean = (1.0f / (share + 1e-6f)) * load_lanes(in[1]);
                       store_lanes(static_cast<float*>(out[0]), share > 0.01f ? mean : background);
                     });
    });
    *outputs[c] = std::move(means.channels[c]);
  }
}

namespace {

// The colour classes of pixels begin .. end - 1. The pointers are restricted parameters (the
// bytes stored might otherwise alias the planes read) and every test is evaluated (no short
// cuts), so that the loop is vectorised.
void classify_colours(const float* __restrict hues, const float* __restrict sats,
                      const float* __restrict lumas, const uint8_t* __restrict textured,
                      uint8_t* __restrict warm_smooth, uint8_t* __restrict warm,
                      uint8_t* __restrict red, size_t begin, size_t end) {
  for (size_t i = begin; i < end; ++i) {
    const float hue = hues[i], sat = sats[i], luma = lumas[i];
    warm_smooth[i] = (hue > 18.0f) & (hue < 50.0f) & (sat > 0.08f) & (sat < 0.62f) &
                     (luma > 0.3f) & (textured[i] == 0);
    warm[i] = (hue > 16.0f) & (hue < 50.0f) & (sat > 0.08f) & (sat < 0.9f) & (luma > 0.3f);
    red[i] = (hue < 16.0f) & (sat > 0.4f) & (luma > 0.12f);
  }
}

}  // namespace

void compute_colour_classes(GraphicPlanes& p) {
  const uint32_t w = p.width, h = p.height;
  const size_t n = size_t{w} * h;
  // Every byte of the three masks is written below.
  BoolMask warm_smooth{w, h, UnsetVector<uint8_t>(n)};
  p.warm_mask = BoolMask{w, h, UnsetVector<uint8_t>(n)};
  BoolMask red{w, h, UnsetVector<uint8_t>(n)};
  parallel_bands(n, 8, [&](size_t begin, size_t end) {
    classify_colours(p.hue.data.data(), p.saturation.data.data(), p.luma.data.data(),
                     p.texture_mask.data.data(), warm_smooth.data.data(), p.warm_mask.data.data(),
                     red.data.data(), begin, end);
  });
  p.warm_smooth_mask = remove_small_components(warm_smooth, p.min_region);
  recycle(warm_smooth);
  red = remove_small_components(red, 500);
  p.red_guard = dilate_disk(red, 5);
  recycle(red);
}

GraphicPlanes build_graphic_planes(RgbPixels rgb, GrayMask model_mask) {
  GraphicPlanes p;
  compute_feature_planes(rgb, p);
  rgb = RgbPixels{};  // the feature planes hold the colours from here on
  // The texture mask comes first: the colour classes and the model's background both read it.
  // The steps after it form three chains that write nothing another one reads: the colour classes
  // need only the feature planes and the texture; the global background, a sum
  // over the pixels in their order on one thread, is read only by the local background; the
  // alpha chain needs the model's mask. The first two run beside the third, which fills the
  // moments when its own steps keep fewer threads busy than there are.
  compute_texture_mask(p);
  side_by_side(2, [&](size_t chain) {
    if (chain == 0) {
      compute_colour_classes(p);
      return;
    }
    compute_model_prior(model_mask, p);
    model_mask = GrayMask{};
    compute_model_background(p);
    side_by_side(2, [&](size_t part) {
      if (part == 0) {
        compute_global_background(p);
        return;
      }
      apply_colour_prior(p);
      apply_guided_filter(p);
      suppress_light_border_areas(p);
      remove_small_pieces(p.alpha, p.min_alpha_region);
    });
    // The prior's last readers are done: its plane makes room for the local background's.
    recycle(p.model_prior);
    compute_local_background(p);
  });
  return p;
}

}  // namespace morla
