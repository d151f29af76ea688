// Sticker fill: a dominant shape with a light, even rim around a differing inside becomes opaque
// as a whole, holes included.
#include <algorithm>
#include <cmath>

#include "inference/modes/logo/graphic_stages.h"

namespace morla {

// Turns the largest filled shape of the working alpha opaque in place when it looks like a
// sticker. The tests run from cheap to costly (dominance, rim size, lightness, evenness, inside
// contrast), and each returns before alpha is written. The rim is the band between the shape and
// its erosion by the rim width; for 1000 x 800 pixels that is 9.6, rounded to 10.
uint32_t sticker_rim_width(uint32_t width, uint32_t height) {
  const long long r = std::llround(0.012 * static_cast<double>(std::min(width, height)));
  return static_cast<uint32_t>(std::max(r, 3LL));
}

void sticker_fill(FloatPlane& alpha, const FloatPlane& red, const FloatPlane& green,
                  const FloatPlane& blue, const FloatPlane& luma) {
  const uint32_t w = alpha.width, h = alpha.height;
  const size_t n = size_t{w} * h;
  const double total = static_cast<double>(n);
  FilledShapes shapes = filled_shapes(alpha);
  if (shapes.main.label == 0) return;
  const BoolMask& foreground = shapes.foreground;
  const std::vector<uint64_t>& sizes = shapes.main.sizes;
  uint64_t labelled = 0;
  for (size_t l = 1; l < sizes.size(); ++l) labelled += sizes[l];
  const double main_size = static_cast<double>(sizes[shapes.main.label]);
  // A main shape of 6,000 pixels among 7,600 labelled ones fails, its share being 0.79.
  if (!(main_size >= 0.05 * total && main_size >= 0.8 * static_cast<double>(labelled))) return;

  BoolMask main_mask = std::move(shapes.main.mask);
  BoolMask interior = erode_disk(main_mask, sticker_rim_width(w, h));

  const uint64_t interior_count =
      count_pixels(n, [&](size_t i) { return interior.data[i] != 0; });
  // The shape has its holes filled, so the foreground test keeps hole colours out of the rim's
  // mean.
  const std::vector<size_t> rim = pixels_where(n, [&](size_t i) {
    return main_mask.data[i] && !interior.data[i] && foreground.data[i];
  });
  const uint64_t rim_count = rim.size();
  if (rim_count < 32 || interior_count == 0) return;
  double sr = 0, sg = 0, sb = 0, sl = 0;
  for (size_t i : rim) {
    sr += red.data[i];
    sg += green.data[i];
    sb += blue.data[i];
    sl += luma.data[i];
  }
  const double q = 1.0 / static_cast<double>(rim_count);
  const double mr = q * sr, mg = q * sg, mb = q * sb, ml = q * sl;
  if (ml < 0.55) return;  // the rim is not light

  // Root mean square distance of the rim pixels from their mean colour.
  double spread_sum = 0.0;
  for (size_t i : rim) {
    const double dr = red.data[i] - mr, dg = green.data[i] - mg, db = blue.data[i] - mb;
    spread_sum += (dr * dr + dg * dg) + db * db;
  }
  if (std::sqrt(q * spread_sum) > 0.16) return;  // the rim is not of one colour

  const uint64_t differing = count_pixels(n, [&](size_t i) {
    if (!interior.data[i]) return false;
    const double dr = red.data[i] - mr, dg = green.data[i] - mg, db = blue.data[i] - mb;
    return std::sqrt((dr * dr + dg * dg) + db * db) > 0.25;
  });
  // At least half of the interior differs from the rim.
  if (2 * differing < interior_count) return;

  recycle(interior);
  // A thinner erosion than the rim's: only the outermost pixels keep a soft edge.
  BoolMask core = erode_disk(main_mask, 2);
  each_pixel_with_blur_of(
      w, h, 0.8f, [&](size_t i) { return main_mask.data[i] && !foreground.data[i]; },
      [&](size_t i, float soft_holes) {
        // Taking the maximum means the blurred holes can raise the edge's alpha but not lower it.
        float a = std::max(alpha.data[i], soft_holes);
        if (a < 0.0f) a = 0.0f;
        // The condition groups as (core or a > 1).
        alpha.data[i] = core.data[i] || a > 1.0f ? 1.0f : a;
      });
  recycle(main_mask);
  recycle(core);
}

}  // namespace morla
