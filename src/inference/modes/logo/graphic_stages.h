// The stages of the graphic cutout (see graphic_cutout.h), exposed for their own tests.
//
// The cutout works on float planes: the feature planes `red`, `green`, `blue` (8-bit channel /
// 255), `saturation`, `luma` and `hue`, and the working alpha (0..1) that the stages read and
// change in place and that becomes the output alpha. A stage whose tests fail leaves the working
// alpha exactly as it was. Per-pixel arithmetic is in 32-bit floats; window sums, pixel-count
// ratios and component sums in 64-bit floats.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "inference/ops/field_ops.h"
#include "inference/core/image.h"
#include "inference/core/parallel.h"

namespace morla {

struct Colour {
  float red = 0.0f;
  float green = 0.0f;
  float blue = 0.0f;
};

// fn(i) for every pixel index below n, bands of pixels on parallel threads. Only for work in
// which every pixel is computed on its own.
template <class Fn>
void each_pixel(size_t n, Fn&& fn) {
  parallel_bands(n, 4, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) fn(i);
  });
}

// The number of pixel indices below n for which pred(i) holds.
template <class Pred>
uint64_t count_pixels(size_t n, Pred&& pred) {
  std::atomic<uint64_t> total{0};
  parallel_bands(n, 2, [&](size_t begin, size_t end) {
    uint64_t c = 0;
    for (size_t i = begin; i < end; ++i) c += pred(i) ? 1 : 0;
    total += c;
  });
  return total;
}

// The pixel indices below n for which pred(i) holds, in increasing order: the pixels are tested
// on parallel threads, and sums over the result taken in its order add as a loop over all pixels
// would.
template <class Pred>
std::vector<size_t> pixels_where(size_t n, Pred&& pred) {
  const size_t parts = worker_count();
  const size_t step = (n + parts - 1) / parts;
  std::vector<std::vector<size_t>> found(parts);
  parallel_bands(parts, step, [&](size_t first, size_t last) {
    for (size_t part = first; part < last; ++part) {
      for (size_t i = part * step; i < std::min(n, (part + 1) * step); ++i) {
        if (pred(i)) found[part].push_back(i);
      }
    }
  });
  size_t total = 0;
  for (const auto& part : found) total += part.size();
  std::vector<size_t> all;
  all.reserve(total);
  for (const auto& part : found) all.insert(all.end(), part.begin(), part.end());
  return all;
}

inline FloatPlane plane_of(uint32_t width, uint32_t height, float value = 0.0f) {
  return new_plane(width, height, value);
}

inline BoolMask mask_of(uint32_t width, uint32_t height) { return new_mask(width, height); }

// A plane whose every value is fn(i), written once (not first set to zero).
template <class Fn>
FloatPlane plane_from(uint32_t width, uint32_t height, Fn&& fn) {
  FloatPlane p{width, height, UnsetVector<float>(size_t{width} * height)};
  each_pixel(p.data.size(), [&](size_t i) { p.data[i] = fn(i); });
  return p;
}

// A mask whose every byte is fn(i), written once (not first set to zero). The bytes are formed
// in a block of the thread's own first: a byte stored straight into the mask might alias
// anything fn reads, which keeps the loop from being vectorised.
template <class Fn>
BoolMask mask_from(uint32_t width, uint32_t height, Fn&& fn) {
  BoolMask m{width, height, UnsetVector<uint8_t>(size_t{width} * height)};
  uint8_t* out = m.data.data();
  parallel_bands(m.data.size(), 4, [&](size_t begin, size_t end) {
    constexpr size_t kBlock = 256;
    uint8_t block[kBlock];
    for (size_t i = begin; i < end; i += kBlock) {
      const size_t count = std::min(kBlock, end - i);
      for (size_t j = 0; j < count; ++j) block[j] = fn(i + j) ? 1 : 0;
      std::memcpy(out + i, block, count);
    }
  });
  return m;
}

// fn(i, soft) for every pixel i, bands of rows on parallel threads, where soft is the value at i
// of gaussian_blur(sigma) of the plane that is 1.0 where set(i) holds and 0.0 elsewhere, bit for
// bit, without that plane or its blur being made. fn may change pixel i alone.
template <class Set, class Fn>
void each_pixel_with_blur_of(uint32_t width, uint32_t height, float sigma, Set&& set, Fn&& fn) {
  blur_rows(
      width, height, sigma,
      [&](size_t row, float* scratch) {
        const size_t at = row * width;
        for (size_t x = 0; x < width; ++x) scratch[x] = set(at + x) ? 1.0f : 0.0f;
        return static_cast<const float*>(scratch);
      },
      [&](size_t y, const float* soft, const float*) {
        const size_t at = y * width;
        for (size_t x = 0; x < width; ++x) fn(at + x, soft[x]);
      });
}

inline float clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

// t = (x - e0) / (e1 - e0), the width formed in 32-bit float, clamped to 0..1; t^2 (3 - 2t).
// Inline, like the distance below, so that the per-pixel loops that call them are vectorised.
inline float smoothstep(float e0, float e1, float x) {
  const float width = e1 - e0;
  const float t = clamp01((x - e0) / width);
  return t * t * (3.0f - 2.0f * t);
}

// Colour distance sqrt(((dr^2 + dg^2) + db^2)) in 32-bit floats.
inline float colour_distance(float r, float g, float b, const Colour& c) {
  const float dr = r - c.red, dg = g - c.green, db = b - c.blue;
  return std::sqrt((dr * dr + dg * dg) + db * db);
}

// Everything the first half of the cutout builds for the second.
struct GraphicPlanes {
  uint32_t width = 0;
  uint32_t height = 0;
  FloatPlane red, green, blue, saturation, luma, hue;
  BoolMask texture_mask;
  FloatPlane model_prior;
  BoolMask model_background;  // what the model calls background: the ground and see-through holes
  BoolMask model_subject;     // what the model is sure of (prior at least kModelSubject / 255)
  Colour global_background{0.5f, 0.5f, 0.5f};
  FloatPlane alpha;
  FloatPlane local_red, local_green, local_blue;  // local background colour
  BoolMask warm_smooth_mask, warm_mask, red_guard;
  uint64_t min_region = 1;        // max(1, round(0.0004 n))
  uint64_t min_alpha_region = 1;  // max(1, round(0.0003 n))
};

// max(1, round(factor * n)) with the product in 32-bit float.
uint64_t size_limit(uint64_t pixels, float factor);

// The first half of the cutout, step by step; `build_graphic_planes` runs them all in order.
// Feature planes (red, green, blue, saturation, luma, hue) and the size limits.
void compute_feature_planes(const RgbPixels& rgb, GraphicPlanes& planes);
// Pixels near visible luma texture.
void compute_texture_mask(GraphicPlanes& planes);
// Model mask / 255, resized to the image (triangle filter) when its size differs.
void compute_model_prior(const GrayMask& model_mask, GraphicPlanes& planes);
// The pixels the model calls background (prior at most kModelBackground / 255) that are
// 4-connected to the image border, and the regions of them that the graphic encloses and that
// look like that background (its see-through holes): background beyond doubt, which no colour
// rule may keep. Reads the texture mask. Also the pixels the model is sure of (model_subject).
void compute_model_background(GraphicPlanes& planes);
// Mean colour of unsaturated pixels the model calls background; grey when there is none.
void compute_global_background(GraphicPlanes& planes);
// alpha = max(model prior, blurred mask of strongly saturated regions), except on the model's
// background, where alpha = model prior: a saturated texture around a graphic is no evidence.
void apply_colour_prior(GraphicPlanes& planes);
// Guided filter of alpha along luma, then contrast doubled about 0.5.
void apply_guided_filter(GraphicPlanes& planes);
// Light neutral areas reaching the image border lose alpha where the model is not confident.
void suppress_light_border_areas(GraphicPlanes& planes);
// Mean colour of the clear pixels (alpha < 0.04) within 60 pixels; global background elsewhere.
void compute_local_background(GraphicPlanes& planes);
// warm_smooth_mask, warm_mask and red_guard.
void compute_colour_classes(GraphicPlanes& planes);
// All of the above plus the first small-piece clean-up. The image must not be empty. The colours
// and the mask are released as soon as their planes are made, and the model prior once its last
// reader is done (it is empty in the result).
GraphicPlanes build_graphic_planes(RgbPixels rgb, GrayMask model_mask);

// Window statistics of the colour planes over a mask, radius r: the share of each window that is
// set (box_fraction) and each channel's window mean with its unset pixels taken as 0
// (box_mean_where), the channels side by side.
struct MaskedColourMeans {
  FloatPlane share;
  FloatPlane channels[3];  // red, green, blue
};
MaskedColourMeans masked_colour_means(const FloatPlane& red, const FloatPlane& green,
                                      const FloatPlane& blue, const BoolMask& mask,
                                      uint32_t radius);

// A pixel stays set when it and its four edge neighbours are set (never on the image's frame).
BoolMask binary_erode4(const BoolMask& mask);
// A pixel is set when it or one of its four edge neighbours inside the image is set.
BoolMask binary_dilate4(const BoolMask& mask);
// A pixel stays set when it and all eight neighbours are set (never on the image's frame).
BoolMask binary_erode8(const BoolMask& mask);
// The pixels of the 4-connected components that reach the first or last row or column.
BoolMask border_touching_components(const BoolMask& mask);
// Guided filter of p with guide I, every mean a box mean of `radius`.
FloatPlane guided_filter(const FloatPlane& guide, const FloatPlane& input, uint32_t radius,
                         float eps);

// alpha = 0 wherever the solid (alpha > 0.5) component holding the pixel has fewer than
// `min_size` pixels, or where the pixel is not solid.
void remove_small_pieces(FloatPlane& alpha, uint64_t min_size);

// The second half, in the order the cutout runs them.
void suppress_warm_regions(GraphicPlanes& planes);
void restore_enclosed_details(GraphicPlanes& planes);
// On the graphic's edge against the model's background, where the model is unsure: alpha at most
// the share of the graphic's colour (of the kept pixels it is sure of within 3) in the pixel's
// mix of it and the local background, where that mix explains the colour. Reads model_subject,
// model_background and the local background.
void fit_edges_to_colour(GraphicPlanes& planes);
// The shapes that sticker fill and substrate removal look at: the foreground (alpha > 0.5), the
// 4-connected components of it with its holes filled, their sizes (index 0 unused) and the main
// one (the largest; of equal sizes the later label) with its pixels and bounding box.
// `main.label` is 0 when there is no shape.
struct FilledShapes {
  BoolMask foreground;
  LargestComponent main;
};
FilledShapes filled_shapes(const FloatPlane& alpha);

// Width of a sticker's rim: max(round(0.012 x the shorter side), 3).
uint32_t sticker_rim_width(uint32_t width, uint32_t height);
// Smallest design piece that substrate removal keeps: max(round(0.0005 n), 1), in 64-bit float.
uint64_t substrate_min_design_size(uint64_t pixels);

void sticker_fill(FloatPlane& alpha, const FloatPlane& red, const FloatPlane& green,
                  const FloatPlane& blue, const FloatPlane& luma);
void drop_border_fragments(FloatPlane& alpha);
void substrate_strip(FloatPlane& alpha, const FloatPlane& red, const FloatPlane& green,
                     const FloatPlane& blue);
void shadow_strip(FloatPlane& alpha, const FloatPlane& red, const FloatPlane& green,
                  const FloatPlane& blue, const Colour& global_background);
// Decontaminates and sharpens the colours of the visible pixels and writes the 8-bit result.
RgbaPixels finish_colours(const GraphicPlanes& planes);

}  // namespace morla
