// Subject isolation and secondary-person removal; see subject_isolation.h.
#include "inference/modes/general/subject_isolation.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>

#include "inference/core/parallel.h"

namespace morla {
namespace {

inline void clear_pixel(RgbaPixels& image, size_t i) {
  std::fill_n(image.data.begin() + static_cast<std::ptrdiff_t>(i * 4), 4, 0);
}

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
  uint64_t size = 0;
  uint32_t min_x = UINT32_MAX;
  uint32_t max_x = 0;
  uint32_t min_y = UINT32_MAX;
  uint32_t max_y = 0;
  std::vector<RowRun> runs;
};

// The 8-connected components of skin pixels, in raster order of their first pixel, each with
// its extent and its runs.
std::vector<SkinComponent> skin_components(const RgbaPixels& result, const RgbPixels& input) {
  const uint32_t w = result.width;
  const uint32_t h = result.height;
  std::vector<uint8_t> skin(size_t{w} * h);
  parallel_bands(h, size_t{w} * 8, [&](size_t y0, size_t y1) {
    for (size_t i = y0 * w; i < y1 * w; ++i) skin[i] = is_skin(result, input, i) ? 1 : 0;
  });
  const RunComponents labelled = eight_connected_runs(skin, w, h);
  std::vector<SkinComponent> out(labelled.sizes.size());
  for (size_t i = 0; i < labelled.runs.size(); ++i) {
    const RowRun& r = labelled.runs[i];
    SkinComponent& c = out[labelled.component[i]];
    c.size += r.end - r.start + 1;
    c.min_x = std::min(c.min_x, r.start);
    c.max_x = std::max(c.max_x, r.end);
    c.min_y = std::min(c.min_y, r.y);
    c.max_y = std::max(c.max_y, r.y);
    c.runs.push_back(r);
  }
  return out;
}

// Widens the keep mask to every 8-connected opaque part that it touches. The reach masks climb
// and descend row by row only, so on their own they cut straight-edged wedges out of a subject
// whose outline turns back (a curled tail, a raised arm); the isolation is meant to drop other
// objects, never to cut the subject.
void keep_whole_parts(const RgbaPixels& result, GrayMask& keep) {
  const uint32_t w = result.width;
  const uint32_t h = result.height;
  std::vector<uint8_t> opaque(size_t{w} * h);
  parallel_bands(h, w, [&](size_t y0, size_t y1) {
    for (size_t i = y0 * w; i < y1 * w; ++i) opaque[i] = result.data[i * 4 + 3] >= kOpaqueAlpha;
  });
  const RunComponents parts = eight_connected_runs(opaque, w, h);
  std::vector<uint8_t> touched(parts.sizes.size(), 0);
  for (size_t k = 0; k < parts.runs.size(); ++k) {
    const RowRun& r = parts.runs[k];
    const uint8_t* row = keep.data.data() + size_t{r.y} * w;
    if (std::any_of(row + r.start, row + r.end + 1, [](uint8_t v) { return v != 0; })) {
      touched[parts.component[k]] = 1;
    }
  }
  for (size_t k = 0; k < parts.runs.size(); ++k) {
    if (!touched[parts.component[k]]) continue;
    const RowRun& r = parts.runs[k];
    std::fill_n(keep.data.begin() + static_cast<std::ptrdiff_t>(size_t{r.y} * w + r.start),
                r.end - r.start + 1, 255);
  }
}

}  // namespace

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

void isolate_primary_subject(RgbaPixels& result, const RgbPixels& /*input*/) {
  const uint32_t w = result.width;
  const uint32_t h = result.height;
  if (w == 0 || h == 0) return;
  const uint32_t mid = h / 2;
  // Nearest opaque row to the middle; the upper one wins a tie, so it is looked at first.
  std::optional<uint32_t> chosen;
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
  const Run centre = *central_run(runs, w / 2);
  const uint32_t t = std::clamp<uint32_t>((w / 4) / 55, 3, 7);

  // Reach masks are built into two buffers of the image's size; each remembers the rows it may
  // have written, so that testing, merging and clearing touch only those rows.
  const size_t n = size_t{w} * h;
  GrayMask primary{w, h, std::vector<uint8_t>(n, 0)};
  uint32_t p_top = 0;
  uint32_t p_bottom = 0;
  reach_from_run_into(result, y, centre.start, centre.end, t, primary, p_top, p_bottom);
  GrayMask keep = primary;
  GrayMask other{w, h, {}};
  if (runs.size() > 1) other.data.assign(n, 0);
  for (const Run& run : runs) {
    if (run == centre) continue;
    uint32_t top = 0;
    uint32_t bottom = 0;
    reach_from_run_into(result, y, run.start, run.end, t, other, top, bottom);
    const uint32_t lo = std::max(top, p_top);
    const uint32_t hi = std::min(bottom, p_bottom) + 1;
    if (masks_overlap(primary, other, lo, y) && masks_overlap(primary, other, y + 1, hi)) {
      for (size_t i = size_t{top} * w; i < (size_t{bottom} + 1) * w; ++i) {
        if (other.data[i] != 0) keep.data[i] = 255;
      }
    }
    std::fill(other.data.begin() + static_cast<std::ptrdiff_t>(size_t{top} * w),
              other.data.begin() + static_cast<std::ptrdiff_t>((size_t{bottom} + 1) * w), 0);
  }
  keep_whole_parts(result, keep);
  const GrayMask grown = dilate_mask(keep, 2);
  parallel_bands(h, w, [&](size_t row_begin, size_t row_end) {
    for (size_t i = row_begin * w; i < row_end * w; ++i) {
      if (grown.data[i] == 0) clear_pixel(result, i);
    }
  });
}

void remove_secondary_person_fragments(RgbaPixels& result, const RgbPixels& input) {
  const uint32_t w = result.width;
  const uint32_t h = result.height;
  if (w == 0 || h == 0) return;
  std::vector<SkinComponent> comps = skin_components(result, input);
  if (comps.empty()) return;
  std::stable_sort(comps.begin(), comps.end(), [](const SkinComponent& a, const SkinComponent& b) {
    return a.size > b.size;
  });
  const float largest = static_cast<float>(comps.front().size);
  const uint64_t sig = static_cast<uint64_t>(std::round(0.02f * largest));
  const uint64_t least = static_cast<uint64_t>(std::round(0.0025f * largest));
  uint64_t significant = 0;
  for (const SkinComponent& c : comps) {
    if (c.size >= sig) ++significant;
  }
  if (significant <= 2) return;

  const int64_t cx = w / 2;
  // Off-centre fragments low in the picture. The growth only reaches `radius` pixels beyond
  // them, so it is worked on their bounding box widened by that much (clipped to the image):
  // inside it the box's own border is 0 or the image's, so the result is the same.
  const uint32_t radius = std::clamp<uint32_t>(w / 256, 2, 5);
  std::vector<const SkinComponent*> fragments;
  uint32_t x0 = w;
  uint32_t x1 = 0;
  uint32_t y0 = h;
  uint32_t y1 = 0;
  for (const SkinComponent& c : comps) {
    if (c.size < least || c.size >= sig) continue;
    const int64_t centre_x = (int64_t{c.min_x} + c.max_x) / 2;
    if (c.min_y >= h / 3 && std::llabs(centre_x - cx) > int64_t{w / 6}) {
      fragments.push_back(&c);
      x0 = std::min(x0, c.min_x);
      x1 = std::max(x1, c.max_x);
      y0 = std::min(y0, c.min_y);
      y1 = std::max(y1, c.max_y);
    }
  }
  if (!fragments.empty()) {
    const uint32_t bx0 = x0 > radius ? x0 - radius : 0;
    const uint32_t by0 = y0 > radius ? y0 - radius : 0;
    const uint32_t bx1 = std::min<uint32_t>(w - 1, x1 + radius);
    const uint32_t by1 = std::min<uint32_t>(h - 1, y1 + radius);
    const uint32_t bw = bx1 - bx0 + 1;
    const uint32_t bh = by1 - by0 + 1;
    GrayMask box{bw, bh, std::vector<uint8_t>(size_t{bw} * bh, 0)};
    for (const SkinComponent* c : fragments) {
      for (const RowRun& r : c->runs) {
        std::fill_n(box.data.begin() +
                        static_cast<std::ptrdiff_t>(size_t{r.y - by0} * bw + (r.start - bx0)),
                    r.end - r.start + 1, 255);
      }
    }
    const GrayMask grown = dilate_mask(box, radius);
    for (uint32_t y = 0; y < bh; ++y) {
      for (uint32_t x = 0; x < bw; ++x) {
        if (grown.data[size_t{y} * bw + x] != 0) clear_pixel(result, size_t{y + by0} * w + x + bx0);
      }
    }
  }

  // Another person entering from the right border.
  std::optional<uint32_t> cut;
  for (const SkinComponent& c : comps) {
    if (c.size < sig) continue;
    if (c.min_x > cx && uint64_t{c.max_x} + 2 >= w) cut = std::max(cut.value_or(0), c.max_y);
  }
  if (!cut) return;
  for (uint32_t y = *cut + 1; y < h; ++y) {
    const std::vector<Run> runs = foreground_runs(result, y);
    const std::optional<Run> centre = central_run(runs, static_cast<uint32_t>(cx));
    if (!centre) continue;
    const uint64_t limit = uint64_t{centre->end} + w / 100;
    for (const Run& run : runs) {
      if (run.start > limit && uint64_t{run.end} + 2 >= w) {
        for (uint32_t x = run.start; x <= run.end; ++x) clear_pixel(result, size_t{y} * w + x);
      }
    }
  }
}

}  // namespace morla
