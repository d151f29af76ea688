// Substrate and shadow removal: a design printed on a carrier loses the carrier; foreground in
// the colour of the background around it that touches the clear background (a shadow) goes.
#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "inference/core/lanes.h"
#include "inference/modes/logo/graphic_stages.h"

namespace morla {
namespace {

// Clears two kinds of unwanted foreground from an alpha plane: a near-rectangular carrier around a
// printed design, and background-coloured foreground beside the clear area. The carrier pass
// learns up to three rim colours, measures each pixel's distance to the nearest one and keeps what
// stands out. The shadow pass measures the distance to a background colour averaged nearby and
// fades regions that match it. Both edit alpha in place without raising it, and a failed test
// returns before the first write.
Colour pixel_colour(const FloatPlane& r, const FloatPlane& g, const FloatPlane& b, size_t i) {
  return {r.data[i], g.data[i], b.data[i]};
}

// Index of the nearest centre (equal distances go to the lower index) and its distance.
inline std::pair<int, float> nearest_centre(const std::array<Colour, 3>& centres, float r, float g,
                                            float b) {
  const float d0 = colour_distance(r, g, b, centres[0]);
  const float d1 = colour_distance(r, g, b, centres[1]);
  const float d2 = colour_distance(r, g, b, centres[2]);
  int best = 0;
  float bd = d0;
  if (d1 < bd) {
    best = 1;
    bd = d1;
  }
  if (d2 < bd) {
    best = 2;
    bd = d2;
  }
  return {best, bd};
}

}  // namespace

// The thresholded mask is kept as it is, while the main shape is taken after filling holes, so
// openings in a carrier count towards its area.
FilledShapes filled_shapes(const FloatPlane& alpha) {
  FilledShapes shapes;
  shapes.foreground =
      mask_from(alpha.width, alpha.height, [&](size_t i) { return alpha.data[i] > 0.5f; });
  shapes.main = largest_component(binary_fill_holes(shapes.foreground));
  return shapes;
}

// The floor of 1 matters for small images: 1,000,000 pixels give 500, but 900 give 0.45, which
// rounds to 0 and is raised to 1.
uint64_t substrate_min_design_size(uint64_t pixels) {
  const long long m = std::llround(0.0005 * static_cast<double>(pixels));
  return static_cast<uint64_t>(std::max(m, 1LL));
}

void substrate_strip(FloatPlane& alpha, const FloatPlane& red, const FloatPlane& green,
                     const FloatPlane& blue) {
  const uint32_t w = alpha.width, h = alpha.height;
  const size_t n = size_t{w} * h;
  const double total = static_cast<double>(n);
  FilledShapes shapes = filled_shapes(alpha);
  if (shapes.main.label == 0) return;
  const uint64_t area = shapes.main.sizes[shapes.main.label];
  if (static_cast<double>(area) < 0.35 * total) return;

  const BoolMask main_mask = std::move(shapes.main.mask);
  const size_t x0 = shapes.main.x0, x1 = shapes.main.x1, y0 = shapes.main.y0, y1 = shapes.main.y1;
  // The bounds are inclusive, hence the + 1. A full upright rectangle reaches a ratio of 1 below,
  // a disc only about 0.785, so a round shape is left alone.
  const uint64_t box = uint64_t{x1 - x0 + 1} * uint64_t{y1 - y0 + 1};
  if (static_cast<double>(area) / static_cast<double>(box) < 0.9) return;

  // Erosion treats everything beyond the image as clear, so a carrier that runs to the frame still
  // yields a rim along it.
  const BoolMask interior = erode_disk(main_mask, 6);
  std::vector<size_t> rim;
  for (size_t i = 0; i < n; ++i) {
    if (main_mask.data[i] && !interior.data[i]) rim.push_back(i);
  }
  if (rim.size() < 200) return;
  const size_t m = rim.size();

  // Three typical rim colours by a fixed number of k-means rounds.
  std::array<Colour, 3> centres = {pixel_colour(red, green, blue, rim[0]),
                                   pixel_colour(red, green, blue, rim[(m - 1) / 2]),
                                   pixel_colour(red, green, blue, rim[m - 1])};
  for (int iteration = 0; iteration < 12; ++iteration) {
    std::array<double, 3> sr{}, sg{}, sb{};
    std::array<uint64_t, 3> members{};
    for (size_t i : rim) {
      const int c = nearest_centre(centres, red.data[i], green.data[i], blue.data[i]).first;
      sr[c] += red.data[i];
      sg[c] += green.data[i];
      sb[c] += blue.data[i];
      ++members[c];
    }
    for (int c = 0; c < 3; ++c) {
      // A centre that drew no pixels keeps its colour; dividing by its zero count would give NaN.
      if (members[c] == 0) continue;
      const double k = static_cast<double>(members[c]);
      centres[c] = {static_cast<float>(sr[c] / k), static_cast<float>(sg[c] / k),
                    static_cast<float>(sb[c] / k)};
    }
  }
  double residual = 0.0;
  for (size_t i : rim) residual += nearest_centre(centres, red.data[i], green.data[i], blue.data[i]).second;
  if (residual / static_cast<double>(m) < 0.05) return;  // a rim of at most three flat colours

  FloatPlane centre_distance = plane_of(w, h);
  each_pixel(n, [&](size_t i) {
    centre_distance.data[i] = nearest_centre(centres, red.data[i], green.data[i], blue.data[i]).second;
  });

  const auto in_interior = [&](size_t i) { return interior.data[i] != 0; };
  const uint64_t k = count_pixels(n, in_interior);
  const uint64_t far = count_pixels(n, [&](size_t i) {
    return in_interior(i) && centre_distance.data[i] >= 0.55f;
  });
  const uint64_t middle = count_pixels(n, [&](size_t i) {
    const float d = centre_distance.data[i];
    return in_interior(i) && d > 0.25f && d < 0.55f;
  });
  // With no interior, the test below would compare 0 with 0 and pass.
  if (k == 0) return;
  const double kd = static_cast<double>(k);
  // The interior must split into two groups: of 100,000 pixels, at most 2,000 may lie between 0.25
  // and 0.55, and at least 3,000 at 0.55 or beyond.
  if (!(static_cast<double>(middle) <= 0.02 * kd && static_cast<double>(far) >= 0.03 * kd)) return;

  BoolMask design = mask_from(w, h, [&](size_t i) { return centre_distance.data[i] > 0.4f; });
  // Erosion then dilation by the same radius drops specks and strokes too thin to hold the disk,
  // and adds no pixels.
  design = dilate_disk(erode_disk(design, 2), 2);
  each_pixel(n, [&](size_t i) { design.data[i] = design.data[i] && main_mask.data[i]; });
  const uint64_t design_count = count_pixels(n, [&](size_t i) { return design.data[i] != 0; });
  std::vector<uint64_t> design_sizes;
  const ComponentLabels design_labels = label_components(design, &design_sizes);
  if (design_labels.count == 0) return;
  design_sizes[0] = 0;
  const uint64_t largest = *std::max_element(design_sizes.begin(), design_sizes.end());
  if (!(static_cast<double>(design_count) >= 0.02 * total &&
        static_cast<double>(largest) >= 0.002 * total)) {
    return;
  }
  // The largest piece holds at least 0.002 of the image, about four times this cut-off, so the
  // design cannot become empty.
  design = remove_small_components(design, substrate_min_design_size(n));
  // Growing and shrinking by 2 bridges narrow gaps; the extra 3 leaves room for the soft edge
  // drawn by the ramp below.
  const BoolMask region = dilate_disk(erode_disk(dilate_disk(design, 2), 2), 3);
  each_pixel(n, [&](size_t i) {
    // The ramp is centred on 0.4, the threshold that formed the design, where t is one half.
    // Outside the region t is 0, which clears the carrier.
    const float t = region.data[i] ? smoothstep(0.3f, 0.5f, centre_distance.data[i]) : 0.0f;
    alpha.data[i] = std::min(alpha.data[i], t);
  });
}

void shadow_strip(FloatPlane& alpha, const FloatPlane& red, const FloatPlane& green,
                  const FloatPlane& blue, const Colour& global_background) {
  const uint32_t w = alpha.width, h = alpha.height;
  const size_t n = size_t{w} * h;
  if (n == 0) return;
  const uint64_t foreground = count_pixels(n, [&](size_t i) { return alpha.data[i] > 0.5f; });
  if (foreground == 0) return;

  // Local background colour: the window mean of channel x clear (the channels side by side)
  // divided by the window mean of clear where that exceeds 0.01, the global colour elsewhere; and
  // each pixel's colour distance to it, formed a row at a time without the local colours being
  // stored.
  BoolMask clear = mask_from(w, h, [&](size_t i) { return alpha.data[i] < 0.04f; });
  MaskedColourMeans means = masked_colour_means(red, green, blue, clear, 60);
  // Masks and planes are released right after their last use to limit peak memory, so a new read
  // must come before the release.
  recycle(clear);
  FloatPlane local_distance{w, h, UnsetVector<float>(n)};  // every row is written below
  const Lanes backgrounds[3] = {splat(global_background.red), splat(global_background.green),
                                splat(global_background.blue)};
  parallel_bands(h, size_t{w} * 16, [&](size_t y0, size_t y1) {
    std::vector<float> squares(w);
    for (size_t y = y0; y < y1; ++y) {
      const size_t at = y * w;
      by_lanes<7, 1>(w,
                     {means.share.data.data() + at, means.channels[0].data.data() + at,
                      means.channels[1].data.data() + at, means.channels[2].data.data() + at,
                      red.data.data() + at, green.data.data() + at, blue.data.data() + at},
                     {squares.data()}, {sizeof(float)},
                     [&](const float* const (&in)[7], void* const (&out)[1]) {
                       const Lanes wt = load_lanes(in[0]);
                       Lanes d[3];
                       for (size_t c = 0; c < 3; ++c) {
                         // The quotient is formed in every lane, even where the share is 0; the
                         // choice on the next line discards it there.
                         const Lanes local = load_lanes(in[1 + c]) / wt;
                         d[c] = load_lanes(in[4 + c]) - (wt > 0.01f ? local : backgrounds[c]);
                       }
                       store_lanes(static_cast<float*>(out[0]),
                                   (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]);
                     });
      float* distance = local_distance.data.data() + at;
      for (size_t x = 0; x < w; ++x) distance[x] = std::sqrt(squares[x]);
    }
  });
  recycle(means.share);
  for (FloatPlane& plane : means.channels) recycle(plane);
  BoolMask candidates = mask_from(
      w, h, [&](size_t i) { return local_distance.data[i] < 0.1f && alpha.data[i] > 0.5f; });
  // Regions that can hold a disk of radius 2 leave a seed, and the propagation restores them
  // whole. Isolated thin lines in the background colour leave none and drop out.
  BoolMask core = erode_disk(candidates, 2);
  BoolMask shadow_candidates = binary_propagation(core, candidates);
  recycle(core);
  recycle(candidates);
  // The shadow: the components of the candidates that come next to (8-neighbour) a pixel that is
  // not foreground, found by growing those pixels through the candidates.
  BoolMask not_foreground = mask_from(w, h, [&](size_t i) { return alpha.data[i] <= 0.5f; });
  BoolMask near_clear = binary_dilate8(not_foreground);
  recycle(not_foreground);
  // A background-coloured area closed in on all sides by other foreground gets no seed here, so it
  // is not counted as shadow.
  BoolMask reaching = mask_from(
      w, h, [&](size_t i) { return shadow_candidates.data[i] && near_clear.data[i]; });
  recycle(near_clear);
  BoolMask shadow = binary_propagation(reaching, shadow_candidates);
  recycle(reaching);
  recycle(shadow_candidates);
  const uint64_t shadow_count = count_pixels(n, [&](size_t i) { return shadow.data[i] != 0; });
  // With 10,000 foreground pixels the limit is 3,000, so a shadow of 3,500 leaves alpha untouched.
  if (shadow_count == 0 ||
      static_cast<double>(shadow_count) > 0.3 * static_cast<double>(foreground)) {
    return;
  }
  each_pixel_with_blur_of(
      w, h, 1.0f, [&](size_t i) { return shadow.data[i] != 0; },
      [&](size_t i, float soft) {
        // An alpha of 0.8 with soft at 0.25 becomes 0.6. The blur's input is the shadow mask, not
        // alpha, so these writes do not feed back.
        const float a = alpha.data[i] * (1.0f - clamp01(soft));
        // Weak results anywhere in the image, not just beside the shadow, fade further the closer
        // they are to the local background: 0.4 at distance 0.1 becomes 0.2, and at 0.05 or less
        // 0.
        alpha.data[i] =
            a > 0.0f && a < 0.5f ? a * smoothstep(0.05f, 0.15f, local_distance.data[i]) : a;
      });
  recycle(shadow);
  recycle(local_distance);
}

}  // namespace morla
