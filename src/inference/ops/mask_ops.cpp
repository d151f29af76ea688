// Mask and row operations; see mask_ops.h for the conventions.
#include "inference/ops/mask_ops.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "inference/core/parallel.h"

namespace morla {
namespace {

struct TakeMax {
  static constexpr bool kMax = true;
  uint8_t operator()(uint8_t a, uint8_t b) const { return a > b ? a : b; }
};
struct TakeMin {
  static constexpr bool kMax = false;
  uint8_t operator()(uint8_t a, uint8_t b) const { return a < b ? a : b; }
};

// out[x] = pick(out[x], in[x]) over one row; the rows never overlap. Sixteen bytes at a time
// through the compiler's generic vector type, which becomes one SIMD max or min on x86-64 and
// Arm alike without relying on the optimiser's own vectorisation.
using Bytes16 = uint8_t __attribute__((vector_size(16)));

template <class Pick>
inline void combine_row(uint8_t* __restrict out, const uint8_t* __restrict in, size_t n,
                        Pick pick) {
  size_t x = 0;
  for (; x + 16 <= n; x += 16) {
    Bytes16 a;
    Bytes16 b;
    std::memcpy(&a, out + x, 16);
    std::memcpy(&b, in + x, 16);
    const Bytes16 v = Pick::kMax ? (a > b ? a : b) : (a < b ? a : b);
    std::memcpy(out + x, &v, 16);
  }
  for (; x < n; ++x) out[x] = pick(out[x], in[x]);
}

// Up to this radius the window is scanned tap by tap; above it the van Herk / Gil-Werman running
// extremum takes three comparisons per pixel whatever the radius. Both give the same values.
constexpr uint32_t kDirectRadius = 3;

// Horizontal pass: dst(x, y) = pick of src(clamp(x + i), y) for i = -r .. r. Rows are
// independent and split over threads.
template <class Pick>
void horizontal_pass(const uint8_t* src, uint8_t* dst, uint32_t w, uint32_t h, uint32_t r,
                     Pick pick) {
  const size_t k = 2 * size_t{r} + 1;
  const size_t n = w + 2 * size_t{r};
  parallel_bands(h, size_t{w} * k, [&](size_t y_begin, size_t y_end) {
    std::vector<uint8_t> line(n);
    std::vector<uint8_t> fwd;
    std::vector<uint8_t> bwd;
    if (r > kDirectRadius) {
      fwd.resize(n);
      bwd.resize(n);
    }
    for (size_t y = y_begin; y < y_end; ++y) {
      const uint8_t* row = src + y * w;
      uint8_t* out = dst + y * w;
      std::fill(line.begin(), line.begin() + r, row[0]);
      std::copy(row, row + w, line.begin() + r);
      std::fill(line.begin() + r + w, line.end(), row[w - 1]);
      if (r <= kDirectRadius) {
        // Tap by tap over the whole row, so that the inner loop runs along memory.
        std::copy(line.begin(), line.begin() + w, out);
        for (size_t i = 1; i < k; ++i) combine_row(out, line.data() + i, w, pick);
        continue;
      }
      for (size_t i = 0; i < n; ++i) fwd[i] = (i % k == 0) ? line[i] : pick(fwd[i - 1], line[i]);
      for (size_t i = n; i-- > 0;) {
        bwd[i] = (i == n - 1 || i % k == k - 1) ? line[i] : pick(bwd[i + 1], line[i]);
      }
      for (uint32_t x = 0; x < w; ++x) out[x] = pick(bwd[x], fwd[x + k - 1]);
    }
  });
}

// Vertical pass: dst(x, y) = pick of src(x, clamp(y + j)) for j = -r .. r, worked on whole rows
// (or, for the running extremum, on column bands) so that the inner loops run along memory.
template <class Pick>
void vertical_pass(const uint8_t* src, uint8_t* dst, uint32_t w, uint32_t h, uint32_t r,
                   Pick pick) {
  auto src_row = [&](int64_t padded) {
    const int64_t y = std::clamp<int64_t>(padded - r, 0, int64_t{h} - 1);
    return src + static_cast<size_t>(y) * w;
  };
  const size_t k = 2 * size_t{r} + 1;
  if (r <= kDirectRadius) {
    parallel_bands(h, size_t{w} * k, [&](size_t y_begin, size_t y_end) {
      for (size_t y = y_begin; y < y_end; ++y) {
        uint8_t* out = dst + y * w;
        std::copy(src_row(static_cast<int64_t>(y)), src_row(static_cast<int64_t>(y)) + w, out);
        for (size_t j = 1; j < k; ++j) {
          combine_row(out, src_row(static_cast<int64_t>(y + j)), w, pick);
        }
      }
    });
    return;
  }
  const size_t n = h + 2 * size_t{r};
  parallel_bands(w, n * 3, [&](size_t x_begin, size_t x_end) {
    const size_t bw = x_end - x_begin;
    std::vector<uint8_t> fwd(n * bw);
    std::vector<uint8_t> bwd(n * bw);
    for (size_t i = 0; i < n; ++i) {
      const uint8_t* in = src_row(static_cast<int64_t>(i)) + x_begin;
      uint8_t* f = fwd.data() + i * bw;
      if (i % k == 0) {
        std::copy(in, in + bw, f);
      } else {
        const uint8_t* prev = f - bw;
        for (size_t x = 0; x < bw; ++x) f[x] = pick(prev[x], in[x]);
      }
    }
    for (size_t i = n; i-- > 0;) {
      const uint8_t* in = src_row(static_cast<int64_t>(i)) + x_begin;
      uint8_t* b = bwd.data() + i * bw;
      if (i == n - 1 || i % k == k - 1) {
        std::copy(in, in + bw, b);
      } else {
        const uint8_t* next = b + bw;
        for (size_t x = 0; x < bw; ++x) b[x] = pick(next[x], in[x]);
      }
    }
    for (uint32_t y = 0; y < h; ++y) {
      const uint8_t* b = bwd.data() + size_t{y} * bw;
      const uint8_t* f = fwd.data() + (size_t{y} + k - 1) * bw;
      uint8_t* out = dst + size_t{y} * w + x_begin;
      for (size_t x = 0; x < bw; ++x) out[x] = pick(b[x], f[x]);
    }
  });
}

template <class Pick>
GrayMask filter_square(const GrayMask& mask, uint32_t radius, Pick pick) {
  if (radius == 0 || mask.width == 0 || mask.height == 0) return mask;
  GrayMask out{mask.width, mask.height, std::vector<uint8_t>(mask.data.size())};
  std::vector<uint8_t> tmp(mask.data.size());
  horizontal_pass(mask.data.data(), tmp.data(), mask.width, mask.height, radius, pick);
  vertical_pass(tmp.data(), out.data.data(), mask.width, mask.height, radius, pick);
  return out;
}

inline bool opaque_at(const RgbaPixels& image, size_t index) {
  return image.data[index * 4 + 3] >= kOpaqueAlpha;
}

}  // namespace

GrayMask dilate_mask(const GrayMask& mask, uint32_t radius) {
  return filter_square(mask, radius, TakeMax{});
}

GrayMask close_mask(const GrayMask& mask, uint32_t radius) {
  return filter_square(filter_square(mask, radius, TakeMax{}), radius, TakeMin{});
}

void union_mask(GrayMask& target, const GrayMask& other) {
  const size_t n = std::min(target.data.size(), other.data.size());
  for (size_t i = 0; i < n; ++i) {
    if (other.data[i] != 0) target.data[i] = 255;
  }
}

bool masks_overlap(const GrayMask& a, const GrayMask& b, uint32_t y0, uint32_t y1) {
  const uint32_t w = a.width;
  if (y0 >= y1 || w == 0) return false;
  const size_t begin = size_t{y0} * w;
  const size_t end = size_t{y1} * w;
  for (size_t i = begin; i < end; ++i) {
    if (a.data[i] != 0 && b.data[i] != 0) return true;
  }
  return false;
}

std::vector<Run> foreground_runs(const RgbaPixels& image, uint32_t y) {
  std::vector<Run> runs;
  const uint32_t w = image.width;
  const uint8_t* row = image.data.data() + size_t{y} * w * 4;
  uint32_t x = 0;
  while (x < w) {
    if (row[size_t{x} * 4 + 3] < kOpaqueAlpha) {
      ++x;
      continue;
    }
    const uint32_t start = x;
    while (x < w && row[size_t{x} * 4 + 3] >= kOpaqueAlpha) ++x;
    runs.push_back({start, x - 1});
  }
  return runs;
}

namespace {

// The first column from x on whose byte is zero (when `nonzero` is set) or nonzero (when it is
// not), or `width`; eight bytes at a time while they all qualify.
uint32_t skip_bytes(const uint8_t* row, uint32_t x, uint32_t width, bool nonzero) {
  constexpr uint64_t kLow = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  while (uint64_t{x} + 8 <= width) {
    uint64_t v;
    std::memcpy(&v, row + x, 8);
    const bool has_zero = ((v - kLow) & ~v & kHigh) != 0;
    if (nonzero ? has_zero : v != 0) break;
    x += 8;
  }
  while (x < width && (row[x] != 0) == nonzero) ++x;
  return x;
}

// propagate_primary_row; returns whether the target row holds any nonzero value afterwards.
// Every run of nonzero source values reaches the columns within t of it, so the target row is
// read only over the union of those runs widened by t, taken left to right.
bool propagate_row(const RgbaPixels& image, GrayMask& reach, uint32_t ys, uint32_t yt,
                   uint32_t t) {
  const uint32_t w = image.width;
  const uint8_t* src = reach.data.data() + size_t{ys} * w;
  uint8_t* dst = reach.data.data() + size_t{yt} * w;
  const uint8_t* alpha = image.data.data() + size_t{yt} * w * 4 + 3;
  bool reached = false;
  uint32_t done = 0;  // columns before this one have been looked at
  for (uint32_t x = skip_bytes(src, 0, w, false); x < w; x = skip_bytes(src, x, w, false)) {
    const uint32_t start = x;
    x = skip_bytes(src, x, w, true);
    const uint32_t lo = std::max(start > t ? start - t : 0u, done);
    const uint32_t hi = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{x} - 1 + t, w - 1));
    for (uint32_t c = lo; c <= hi; ++c) {
      if (alpha[size_t{c} * 4] >= kOpaqueAlpha) {
        dst[c] = 255;
        reached = true;
      }
    }
    done = hi + 1;
  }
  return reached || skip_bytes(dst, 0, w, false) < w;
}

}  // namespace

void propagate_primary_row(const RgbaPixels& image, GrayMask& reach, uint32_t source_row,
                           uint32_t target_row, uint32_t tolerance) {
  (void)propagate_row(image, reach, source_row, target_row, tolerance);
}

void reach_from_run_into(const RgbaPixels& image, uint32_t y, uint32_t start, uint32_t end,
                         uint32_t tolerance, GrayMask& q, uint32_t& top, uint32_t& bottom) {
  top = y;
  bottom = y;
  if (image.width == 0 || image.height == 0) return;
  for (uint32_t x = start; x <= end && x < image.width; ++x) q.data[size_t{y} * image.width + x] = 255;
  // A row that ends up empty can pass nothing on: every later row in that direction stays 0,
  // so the walk stops there.
  const auto climb = [&] {
    for (uint32_t k = y; k >= 1; --k) {
      top = k - 1;
      if (!propagate_row(image, q, k, k - 1, tolerance)) break;
    }
  };
  const auto descend = [&] {
    for (uint32_t k = y; k + 1 < image.height; ++k) {
      bottom = k + 1;
      if (!propagate_row(image, q, k, k + 1, tolerance)) break;
    }
  };
  // The two walks share only row y, which both read and neither writes: from about a megapixel
  // on they run as two bands side by side.
  const size_t walk_cost = size_t{image.width} * image.height / 8;
  parallel_bands(2, walk_cost, [&](size_t b, size_t e) {
    for (size_t walk = b; walk < e; ++walk) {
      if (walk == 0) climb();
      else descend();
    }
  });
}

GrayMask reach_from_run(const RgbaPixels& image, uint32_t y, uint32_t start, uint32_t end,
                        uint32_t tolerance) {
  GrayMask q{image.width, image.height,
             std::vector<uint8_t>(size_t{image.width} * image.height, 0)};
  uint32_t top = 0;
  uint32_t bottom = 0;
  reach_from_run_into(image, y, start, end, tolerance, q, top, bottom);
  return q;
}

std::optional<Rgb8> corner_background(const RgbPixels& image) {
  const uint32_t w = image.width;
  const uint32_t h = image.height;
  if (w == 0 || h == 0) return std::nullopt;
  const size_t corners[4] = {0, size_t{w} - 1, size_t{h - 1} * w, size_t{h - 1} * w + w - 1};
  int sum[3] = {0, 0, 0};
  for (size_t c : corners) {
    for (int ch = 0; ch < 3; ++ch) sum[ch] += image.data[c * 3 + ch];
  }
  const int mean[3] = {sum[0] / 4, sum[1] / 4, sum[2] / 4};
  for (size_t c : corners) {
    const uint8_t* p = image.data.data() + c * 3;
    if (squared_rgb_distance(p[0], p[1], p[2], mean[0], mean[1], mean[2]) > kCornerLimitSq) {
      return std::nullopt;
    }
  }
  return Rgb8{static_cast<uint8_t>(mean[0]), static_cast<uint8_t>(mean[1]),
              static_cast<uint8_t>(mean[2])};
}

bool has_varied_scene_corners(const RgbPixels& image) {
  const uint32_t w = image.width;
  const uint32_t h = image.height;
  if (w == 0 || h == 0) return false;
  const uint32_t dx = std::min(w - 1, w / 40);
  const uint32_t dy = std::min(h - 1, h / 40);
  const uint32_t xs[4] = {dx, w - 1 - dx, dx, w - 1 - dx};
  const uint32_t ys[4] = {dy, dy, h - 1 - dy, h - 1 - dy};
  int largest = 0;
  for (int i = 0; i < 4; ++i) {
    for (int j = i + 1; j < 4; ++j) {
      const uint8_t* a = image.data.data() + (size_t{ys[i]} * w + xs[i]) * 3;
      const uint8_t* b = image.data.data() + (size_t{ys[j]} * w + xs[j]) * 3;
      largest = std::max(largest, squared_rgb_distance(a[0], a[1], a[2], b[0], b[1], b[2]));
    }
  }
  return largest > kCornerLimitSq;
}

RunComponents eight_connected_runs(const std::vector<uint8_t>& field, uint32_t width,
                                   uint32_t height) {
  RunComponents out;
  std::vector<uint32_t> parent;
  const auto find = [&](uint32_t a) {
    while (parent[a] != a) {
      parent[a] = parent[parent[a]];
      a = parent[a];
    }
    return a;
  };
  size_t prev_begin = 0;
  size_t prev_end = 0;
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* row = field.data() + size_t{y} * width;
    const size_t row_begin = out.runs.size();
    uint32_t x = 0;
    while (x < width) {
      x = skip_bytes(row, x, width, false);
      if (x == width) break;
      const uint32_t start = x;
      x = skip_bytes(row, x, width, true);
      out.runs.push_back({y, start, x - 1});
      parent.push_back(static_cast<uint32_t>(out.runs.size() - 1));
    }
    const size_t row_end = out.runs.size();
    // Join with the runs of the row above whose ranges, widened by one column, overlap.
    size_t p = prev_begin;
    for (size_t c = row_begin; c < row_end; ++c) {
      const RowRun& cur = out.runs[c];
      while (p < prev_end && uint64_t{out.runs[p].end} + 1 < cur.start) ++p;
      for (size_t q = p; q < prev_end && out.runs[q].start <= uint64_t{cur.end} + 1; ++q) {
        const uint32_t a = find(static_cast<uint32_t>(q));
        const uint32_t b = find(static_cast<uint32_t>(c));
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
      }
    }
    prev_begin = row_begin;
    prev_end = row_end;
  }
  // Roots are the smallest run index of their component, so numbering roots in run order
  // numbers components in raster order of their first pixel.
  out.component.resize(out.runs.size());
  std::vector<uint32_t> number(out.runs.size(), 0);
  for (size_t i = 0; i < out.runs.size(); ++i) {
    const uint32_t root = find(static_cast<uint32_t>(i));
    if (root == i) {
      number[i] = static_cast<uint32_t>(out.sizes.size());
      out.sizes.push_back(0);
    }
    out.component[i] = number[root];
    out.sizes[number[root]] += out.runs[i].end - out.runs[i].start + 1;
  }
  return out;
}

RunComponents retain_primary_components_labelled(RgbaPixels& image) {
  const uint32_t w = image.width;
  const uint32_t h = image.height;
  const size_t n = size_t{w} * h;
  if (n == 0) return {};
  std::vector<uint8_t> opaque(n);
  parallel_bands(h, w, [&](size_t y0, size_t y1) {
    for (size_t i = y0 * w; i < y1 * w; ++i) opaque[i] = opaque_at(image, i) ? 1 : 0;
  });
  RunComponents comps = eight_connected_runs(opaque, w, h);
  if (comps.sizes.empty()) return comps;
  const uint64_t largest = *std::max_element(comps.sizes.begin(), comps.sizes.end());
  const uint64_t min_size = std::max<uint64_t>(
      48, static_cast<uint64_t>(std::round(0.12f * static_cast<float>(largest))));
  // The field becomes the keep mask: the runs of the components too small to keep are cleared
  // from it, and only whether a value is zero matters to the dilation and to what follows.
  GrayMask keep{w, h, std::move(opaque)};
  for (size_t i = 0; i < comps.runs.size(); ++i) {
    if (comps.sizes[comps.component[i]] >= min_size) continue;
    const RowRun& r = comps.runs[i];
    std::fill_n(keep.data.begin() + static_cast<std::ptrdiff_t>(size_t{r.y} * w + r.start),
                r.end - r.start + 1, 0);
  }
  const GrayMask grown = dilate_mask(keep, 2);
  parallel_bands(h, w, [&](size_t y0, size_t y1) {
    for (size_t i = y0 * w; i < y1 * w; ++i) {
      if (grown.data[i] == 0) {
        std::fill_n(image.data.begin() + static_cast<std::ptrdiff_t>(i * 4), 4, 0);
      }
    }
  });
  return comps;
}

void retain_primary_components(RgbaPixels& image) {
  (void)retain_primary_components_labelled(image);
}

}  // namespace morla
