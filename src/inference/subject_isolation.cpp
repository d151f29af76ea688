// Subject isolation and secondary-person removal; see subject_isolation.h.
#include "inference/subject_isolation.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>

namespace morla {
namespace {

// `i` counts pixels, not bytes. Colour is zeroed together with alpha, so nothing of the old pixel
// stays behind the transparency.
inline void clear_pixel(RgbaPixels& image, size_t i) {
  std::fill_n(image.data.begin() + static_cast<std::ptrdiff_t>(i * 4), 4, 0);
}

// Both ends of a run are inclusive, so a column inside it has distance 0. Comparing before
// subtracting keeps the unsigned results from wrapping: for a run 10..20, column 4 gives 6 and
// column 25 gives 5.
uint32_t run_distance(const Run& run, uint32_t cx) {
  if (run.start > cx) return run.start - cx;
  if (run.end < cx) return cx - run.end;
  return 0;
}

bool row_has_opaque(const RgbaPixels& image, uint32_t y) {
  const uint8_t* row = image.data.data() + size_t{y} * image.width * 4;
  for (uint32_t x = 0; x < image.width; ++x) {
    if (row[size_t{x} * 4 + 3] >= kOpaqueAlpha) return true;
  }
  return false;
}

struct SkinComponent {
  std::vector<uint32_t> pixels;  // indices y * W + x
  uint32_t min_x = 0;
  uint32_t max_x = 0;
  uint32_t min_y = 0;
  uint32_t max_y = 0;
  size_t size() const { return pixels.size(); }
};

// Groups skin pixels into 8-connected components by breadth-first flood fill. `input` must have
// the same dimensions as `result`, because one index addresses both, and pixel indices must fit in
// 32 bits.
std::vector<SkinComponent> skin_components(const RgbaPixels& result, const RgbPixels& input) {
  const uint32_t w = result.width;
  const uint32_t h = result.height;
  const size_t n = size_t{w} * h;
  std::vector<uint8_t> skin(n);
  for (size_t i = 0; i < n; ++i) skin[i] = is_skin(result, input, i) ? 1 : 0;
  std::vector<uint8_t> visited(n, 0);
  std::vector<SkinComponent> out;
  static constexpr int kDx[8] = {-1, 1, 0, 0, -1, 1, -1, 1};
  static constexpr int kDy[8] = {0, 0, -1, 1, -1, -1, 1, 1};
  for (size_t start = 0; start < n; ++start) {
    if (!skin[start] || visited[start]) continue;
    visited[start] = 1;
    SkinComponent comp;
    comp.pixels.push_back(static_cast<uint32_t>(start));
    comp.min_x = comp.max_x = static_cast<uint32_t>(start % w);
    comp.min_y = comp.max_y = static_cast<uint32_t>(start / w);
    // The pixel list doubles as the FIFO queue.
    for (size_t head = 0; head < comp.pixels.size(); ++head) {
      // Copied out, since push_back below may reallocate the list.
      const uint32_t p = comp.pixels[head];
      const int64_t x = p % w;
      const int64_t y = p / w;
      comp.min_x = std::min(comp.min_x, static_cast<uint32_t>(x));
      comp.max_x = std::max(comp.max_x, static_cast<uint32_t>(x));
      comp.min_y = std::min(comp.min_y, static_cast<uint32_t>(y));
      comp.max_y = std::max(comp.max_y, static_cast<uint32_t>(y));
      for (int d = 0; d < 8; ++d) {
        const int64_t nx = x + kDx[d];
        const int64_t ny = y + kDy[d];
        // Coordinates are signed so that -1 shows up here. Without this test the left neighbour of
        // column 0 would index the last pixel of the row above.
        if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
        const size_t q = static_cast<size_t>(ny) * w + static_cast<size_t>(nx);
        if (!skin[q] || visited[q]) continue;
        // Marked when queued, not when taken out; otherwise two neighbours could both queue the
        // pixel and inflate size().
        visited[q] = 1;
        comp.pixels.push_back(static_cast<uint32_t>(q));
      }
    }
    out.push_back(std::move(comp));
  }
  return out;
}

}  // namespace

// The strict comparison keeps the earlier run on a tie: with runs 0..10 and 30..40 and cx = 20,
// both are 10 away and the first is returned. An empty list gives no run.
std::optional<Run> central_run(const std::vector<Run>& runs, uint32_t cx) {
  std::optional<Run> best;
  uint32_t best_distance = 0;
  for (const Run& run : runs) {
    const uint32_t d = run_distance(run, cx);
    if (!best || d < best_distance) {
      best = run;
      best_distance = d;
    }
  }
  return best;
}

// Opacity is read from the cut-out, colour from the input picture. The colour is converted to luma
// and chroma and held against fixed bounds: (200, 150, 120) gives luma 161.5, cb 104.6 and cr
// 155.4 and passes, while a neutral grey has cr 128 and fails.
bool is_skin(const RgbaPixels& result, const RgbPixels& input, size_t index) {
  if (result.data[index * 4 + 3] < kOpaqueAlpha) return false;
  const float r = input.data[index * 3];
  const float g = input.data[index * 3 + 1];
  const float b = input.data[index * 3 + 2];
  const float luma = 0.299f * r + 0.587f * g + 0.114f * b;
  if (!(luma > 50.0f)) return false;
  const float cb = 128.0f - 0.168736f * r - 0.331264f * g + 0.5f * b;
  if (cb < 85.0f || cb > 135.0f) return false;
  const float cr = 128.0f + 0.5f * r - 0.418688f * g - 0.081312f * b;
  return cr >= 135.0f && cr <= 180.0f;
}

// Picks a reference row, takes the run nearest the centre column as the subject, and clears
// whatever is outside the region reached from it and from the runs that join it.
void isolate_primary_subject(RgbaPixels& result, const RgbPixels& /*input*/) {
  const uint32_t w = result.width;
  const uint32_t h = result.height;
  if (w == 0 || h == 0) return;
  const uint32_t mid = h / 2;
  // Nearest opaque row to the middle; the upper one wins a tie, so it is looked at first.
  std::optional<uint32_t> chosen;
  // For h = 4 the rows are tried in the order 2, 1, 3, 0.
  for (uint32_t d = 0; d <= std::max(mid, h - 1 - mid) && !chosen; ++d) {
    if (d <= mid && row_has_opaque(result, mid - d)) {
      chosen = mid - d;
    } else if (uint64_t{mid} + d < h && row_has_opaque(result, mid + d)) {
      chosen = mid + d;
    }
  }
  if (!chosen) return;
  const uint32_t y = *chosen;
  const std::vector<Run> runs = foreground_runs(result, y);
  // The dereference needs a non-empty list, so foreground_runs must find a run in any row that
  // row_has_opaque accepts.
  const Run centre = *central_run(runs, w / 2);
  // Scales with the width between fixed limits: 1100 columns give 275 / 55 = 5, widths below 880
  // give 3, and 1540 or more give 7.
  const uint32_t t = std::clamp<uint32_t>((w / 4) / 55, 3, 7);

  const GrayMask primary = reach_from_run(result, y, centre.start, centre.end, t);
  GrayMask keep{w, h, std::vector<uint8_t>(size_t{w} * h, 0)};
  union_mask(keep, primary);
  for (const Run& run : runs) {
    if (run == centre) continue;
    const GrayMask other = reach_from_run(result, y, run.start, run.end, t);
    // Another run of the row belongs to the subject if its region meets the primary one both above
    // and below row y, as an arm bent against the body would. Contact on one side alone is not
    // enough.
    if (masks_overlap(primary, other, 0, y) && masks_overlap(primary, other, y + 1, h)) {
      union_mask(keep, other);
    }
  }
  // The growth spares a margin around the kept region, such as faint edge pixels. Pixels inside
  // the grown mask keep their alpha unchanged.
  const GrayMask grown = dilate_mask(keep, 2);
  for (size_t i = 0; i < grown.data.size(); ++i) {
    if (grown.data[i] == 0) clear_pixel(result, i);
  }
}

void remove_secondary_person_fragments(RgbaPixels& result, const RgbPixels& input) {
  const uint32_t w = result.width;
  const uint32_t h = result.height;
  if (w == 0 || h == 0) return;
  // Components are measured before anything is cleared, so both removal steps below judge the same
  // skin areas.
  std::vector<SkinComponent> comps = skin_components(result, input);
  if (comps.empty()) return;
  std::stable_sort(comps.begin(), comps.end(), [](const SkinComponent& a, const SkinComponent& b) {
    return a.size() > b.size();
  });
  const float largest = static_cast<float>(comps.front().size());
  // Thresholds are relative to the largest component: 10000 pixels give sig = 200 and least = 25.
  // With a largest of 20, sig rounds to 0, so every component counts as significant and none can
  // be a fragment.
  const size_t sig = static_cast<size_t>(std::round(0.02f * largest));
  const size_t least = static_cast<size_t>(std::round(0.0025f * largest));
  size_t significant = 0;
  for (const SkinComponent& c : comps) {
    if (c.size() >= sig) ++significant;
  }
  if (significant <= 2) return;

  const int64_t cx = w / 2;
  // Off-centre fragments low in the picture.
  GrayMask fragments{w, h, std::vector<uint8_t>(size_t{w} * h, 0)};
  bool any_fragment = false;
  for (const SkinComponent& c : comps) {
    if (c.size() < least || c.size() >= sig) continue;
    const int64_t centre_x = (int64_t{c.min_x} + c.max_x) / 2;
    // For a 1200 x 900 picture, the component must start at row 300 or lower and its box centre
    // must be more than 200 columns from column 600.
    if (c.min_y >= h / 3 && std::llabs(centre_x - cx) > int64_t{w / 6}) {
      for (uint32_t p : c.pixels) fragments.data[p] = 255;
      any_fragment = true;
    }
  }
  if (any_fragment) {
    const GrayMask grown = dilate_mask(fragments, std::clamp<uint32_t>(w / 256, 2, 5));
    for (size_t i = 0; i < grown.data.size(); ++i) {
      if (grown.data[i] != 0) clear_pixel(result, i);
    }
  }

  // Another person entering from the right border.
  std::optional<uint32_t> cut;
  for (const SkinComponent& c : comps) {
    if (c.size() < sig) continue;
    // The component must lie wholly right of the centre and reach one of the last two columns. The
    // lowest bottom row among such components becomes the cut.
    if (c.min_x > cx && uint64_t{c.max_x} + 2 >= w) cut = std::max(cut.value_or(0), c.max_y);
  }
  if (!cut) return;
  for (uint32_t y = *cut + 1; y < h; ++y) {
    const std::vector<Run> runs = foreground_runs(result, y);
    const std::optional<Run> centre = central_run(runs, static_cast<uint32_t>(cx));
    if (!centre) continue;
    // A gap of w / 100 protects parts close to the central run: with w = 1000 and a central run
    // ending at 600, a run must start at 611 or later and reach column 998 to be cleared. It is
    // cleared whole, not just its skin.
    const uint64_t limit = uint64_t{centre->end} + w / 100;
    for (const Run& run : runs) {
      if (run.start > limit && uint64_t{run.end} + 2 >= w) {
        for (uint32_t x = run.start; x <= run.end; ++x) clear_pixel(result, size_t{y} * w + x);
      }
    }
  }
}

}  // namespace morla
