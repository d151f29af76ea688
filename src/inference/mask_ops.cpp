// Mask and row operations; see mask_ops.h for the conventions.
#include "inference/mask_ops.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace morla {
namespace {

// Works on row-major masks and pixel buffers: square dilation and closing, union and overlap of
// masks, opaque runs, reach spread from row to row, corner colour tests and removal of small
// opaque components. The square filters run a horizontal and then a vertical pass, and the pick
// they are given, larger or smaller, decides whether the mask grows or shrinks. Reach starts from
// one run and is carried up and down a row at a time, each row fed by the one before it. The
// component filter ends with the same dilation, to keep a margin around what it retains.
struct TakeMax {
  uint8_t operator()(uint8_t a, uint8_t b) const { return a > b ? a : b; }
};
struct TakeMin {
  uint8_t operator()(uint8_t a, uint8_t b) const { return a < b ? a : b; }
};

// Up to this radius the window is scanned tap by tap; above it the van Herk / Gil-Werman running
// extremum takes three comparisons per pixel whatever the radius. Both give the same values.
constexpr uint32_t kDirectRadius = 3;

// Horizontal pass: dst(x, y) = pick of src(clamp(x + i), y) for i = -r .. r.
template <class Pick>
void horizontal_pass(const uint8_t* src, uint8_t* dst, uint32_t w, uint32_t h, uint32_t r,
                     Pick pick) {
  // Each row is padded with r copies of its end pixels, so the window of column x is padded
  // indices x to x + k - 1 and the loops need no clamping. The width must be at least 1, which
  // filter_square checks before it calls.
  const size_t k = 2 * size_t{r} + 1;
  const size_t n = w + 2 * size_t{r};
  std::vector<uint8_t> line(n);
  std::vector<uint8_t> fwd;
  std::vector<uint8_t> bwd;
  if (r > kDirectRadius) {
    fwd.resize(n);
    bwd.resize(n);
  }
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* row = src + size_t{y} * w;
    uint8_t* out = dst + size_t{y} * w;
    std::fill(line.begin(), line.begin() + r, row[0]);
    std::copy(row, row + w, line.begin() + r);
    std::fill(line.begin() + r + w, line.end(), row[w - 1]);
    if (r <= kDirectRadius) {
      for (uint32_t x = 0; x < w; ++x) {
        uint8_t v = line[x];
        for (size_t i = 1; i < k; ++i) v = pick(v, line[x + i]);
        out[x] = v;
      }
      continue;
    }
    // fwd[i] is the extremum from the start of i's block of k up to i, and bwd[i] the one from i
    // to the block's end. With r = 4 and k = 9 the window of x = 2 is 2 to 10: bwd[2] covers 2 to
    // 8 and fwd[10] covers 9 and 10.
    for (size_t i = 0; i < n; ++i) fwd[i] = (i % k == 0) ? line[i] : pick(fwd[i - 1], line[i]);
    for (size_t i = n; i-- > 0;) {
      // The last block may be shorter than k, so the backward scan also has to restart at n - 1.
      bwd[i] = (i == n - 1 || i % k == k - 1) ? line[i] : pick(bwd[i + 1], line[i]);
    }
    for (uint32_t x = 0; x < w; ++x) out[x] = pick(bwd[x], fwd[x + k - 1]);
  }
}

// Vertical pass: dst(x, y) = pick of src(x, clamp(y + j)) for j = -r .. r, worked on whole rows
// so that the inner loops run along memory.
template <class Pick>
void vertical_pass(const uint8_t* src, uint8_t* dst, uint32_t w, uint32_t h, uint32_t r,
                   Pick pick) {
  auto src_row = [&](int64_t padded) {
    // Padded row p stands for image row p - r. The subtraction is signed, so the rows above the
    // image come out negative and clamp to row 0.
    const int64_t y = std::clamp<int64_t>(padded - r, 0, int64_t{h} - 1);
    return src + static_cast<size_t>(y) * w;
  };
  if (r <= kDirectRadius) {
    for (uint32_t y = 0; y < h; ++y) {
      uint8_t* out = dst + size_t{y} * w;
      // dst must not be src: rows up to r above y are read here after their output has been
      // written.
      std::copy(src_row(y), src_row(y) + w, out);
      for (uint32_t j = 1; j <= 2 * r; ++j) {
        const uint8_t* in = src_row(int64_t{y} + j);
        for (uint32_t x = 0; x < w; ++x) out[x] = pick(out[x], in[x]);
      }
    }
    return;
  }
  const size_t k = 2 * size_t{r} + 1;
  const size_t n = h + 2 * size_t{r};
  // Both buffers hold h + 2r full rows, so this branch's memory grows with the radius as well as
  // with the image.
  std::vector<uint8_t> fwd(n * w);
  std::vector<uint8_t> bwd(n * w);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* in = src_row(static_cast<int64_t>(i));
    uint8_t* f = fwd.data() + i * w;
    if (i % k == 0) {
      std::copy(in, in + w, f);
    } else {
      const uint8_t* prev = f - w;
      for (uint32_t x = 0; x < w; ++x) f[x] = pick(prev[x], in[x]);
    }
  }
  for (size_t i = n; i-- > 0;) {
    const uint8_t* in = src_row(static_cast<int64_t>(i));
    uint8_t* b = bwd.data() + i * w;
    if (i == n - 1 || i % k == k - 1) {
      std::copy(in, in + w, b);
    } else {
      const uint8_t* next = b + w;
      for (uint32_t x = 0; x < w; ++x) b[x] = pick(next[x], in[x]);
    }
  }
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* b = bwd.data() + size_t{y} * w;
    const uint8_t* f = fwd.data() + (size_t{y} + k - 1) * w;
    uint8_t* out = dst + size_t{y} * w;
    for (uint32_t x = 0; x < w; ++x) out[x] = pick(b[x], f[x]);
  }
}

// The extremum over a square equals the extremum along rows followed by the one along columns, so
// two line passes replace a two-dimensional scan. Radius 0 or an empty mask returns a plain copy.
// Because edges are repeated instead of read as 0, TakeMin does not eat into a mask that touches
// the image border.
template <class Pick>
GrayMask filter_square(const GrayMask& mask, uint32_t radius, Pick pick) {
  GrayMask out = mask;
  if (radius == 0 || mask.width == 0 || mask.height == 0) return out;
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

// Growing and then shrinking by the same square fills gaps up to 2 x radius wide and puts straight
// outer edges back. With radius 1 a gap of two columns closes; in a gap of three the middle column
// survives the growth and the shrinking widens it to three again.
GrayMask close_mask(const GrayMask& mask, uint32_t radius) {
  return filter_square(filter_square(mask, radius, TakeMax{}), radius, TakeMin{});
}

// Pixels are paired by flat index up to the shorter buffer, so the masks line up only if their
// widths agree. Target values where `other` is 0 stay as they are.
void union_mask(GrayMask& target, const GrayMask& other) {
  const size_t n = std::min(target.data.size(), other.data.size());
  for (size_t i = 0; i < n; ++i) {
    if (other.data[i] != 0) target.data[i] = 255;
  }
}

// Rows y0 up to but not including y1 are compared, and a's width serves both masks. Both must
// therefore share that width and have at least y1 rows; an empty range gives false.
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
    // x stands one past the run while Run holds its last column: opaque columns 2 to 4 leave x at
    // 5 and give {2, 4}.
    runs.push_back({start, x - 1});
  }
  return runs;
}

namespace {

// Columns [lo, hi] of the nonzero pixels of one mask row; false when the row is empty.
bool row_extent(const uint8_t* row, uint32_t w, uint32_t& lo, uint32_t& hi) {
  uint32_t x = 0;
  while (x < w && row[x] == 0) ++x;
  if (x == w) return false;
  lo = x;
  // Column lo is known to be nonzero, so this scan stops there at the latest and e cannot pass
  // below 0.
  uint32_t e = w - 1;
  while (row[e] == 0) --e;
  hi = e;
  return true;
}

// propagate_primary_row with a caller-owned prefix-count buffer; returns whether the target row
// holds any nonzero value afterwards.
bool propagate_row(const RgbaPixels& image, GrayMask& reach, uint32_t ys, uint32_t yt, uint32_t t,
                   std::vector<uint32_t>& prefix) {
  const uint32_t w = image.width;
  const uint8_t* src = reach.data.data() + size_t{ys} * w;
  uint8_t* dst = reach.data.data() + size_t{yt} * w;
  const uint8_t* alpha_row = image.data.data() + size_t{yt} * w * 4;
  uint32_t lo = 0;
  uint32_t hi = 0;
  bool any_target = false;
  // Values already in the target row count too, so an empty source row still reports true when its
  // target holds something.
  for (uint32_t x = 0; x < w && !any_target; ++x) any_target = dst[x] != 0;
  if (!row_extent(src, w, lo, hi)) return any_target;
  // prefix[i] = number of nonzero source pixels in columns lo .. lo + i - 1.
  const uint32_t span = hi - lo + 1;
  prefix.assign(size_t{span} + 1, 0);
  for (uint32_t i = 0; i < span; ++i) prefix[i + 1] = prefix[i] + (src[lo + i] != 0 ? 1 : 0);
  // Columns further than t from lo .. hi have no source pixel in range. The comparison comes
  // before the subtraction because the values are unsigned, and the upper sum is taken in 64 bits
  // so that a large t cannot wrap.
  const uint32_t x_begin = lo > t ? lo - t : 0;
  const uint32_t x_end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{hi} + t, w - 1));
  for (uint32_t x = x_begin; x <= x_end; ++x) {
    if (alpha_row[size_t{x} * 4 + 3] < kOpaqueAlpha) continue;
    const int64_t a = std::max<int64_t>(int64_t{x} - t, lo);
    const int64_t b = std::min<int64_t>(int64_t{x} + t, hi);
    if (a > b) continue;
    // Tells in one subtraction whether any source pixel lies in a .. b. Source columns 10 and 14
    // give lo = 10 and prefix 0, 1, 1, 1, 1, 2. With t = 1, x = 12 looks at 11 to 13, prefix[4] -
    // prefix[1] = 0, and stays unset; x = 13 looks at 12 to 14, prefix[5] - prefix[2] = 1, and is
    // set.
    if (prefix[static_cast<size_t>(b - lo + 1)] - prefix[static_cast<size_t>(a - lo)] != 0) {
      dst[x] = 255;
      any_target = true;
    }
  }
  return any_target;
}

}  // namespace

void propagate_primary_row(const RgbaPixels& image, GrayMask& reach, uint32_t source_row,
                           uint32_t target_row, uint32_t tolerance) {
  std::vector<uint32_t> prefix;
  (void)propagate_row(image, reach, source_row, target_row, tolerance, prefix);
}

GrayMask reach_from_run(const RgbaPixels& image, uint32_t y, uint32_t start, uint32_t end,
                        uint32_t tolerance) {
  GrayMask q{image.width, image.height,
             std::vector<uint8_t>(size_t{image.width} * image.height, 0)};
  if (image.width == 0 || image.height == 0) return q;
  // `end` is inclusive and is cut at the image width. The starting run is marked without a look at
  // its alpha, unlike the pixels reached from it. Row y must lie inside the image.
  for (uint32_t x = start; x <= end && x < image.width; ++x) q.data[size_t{y} * image.width + x] = 255;
  std::vector<uint32_t> prefix;
  // A row that ends up empty can pass nothing on: every later row in that direction stays 0,
  // so the walk stops there.
  for (uint32_t k = y; k >= 1; --k) {
    if (!propagate_row(image, q, k, k - 1, tolerance, prefix)) break;
  }
  for (uint32_t k = y; k + 1 < image.height; ++k) {
    if (!propagate_row(image, q, k, k + 1, tolerance, prefix)) break;
  }
  return q;
}

// Gives the mean of the four corner pixels only when each corner lies within the limit of that
// mean, so one odd corner is enough for no result. In an image one pixel wide or high the corners
// coincide and are counted twice.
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
  // The samples sit a fortieth of each side in from the corners: a width of 400 gives columns 10
  // and 389. They are compared pair by pair, not with their mean as in corner_background, and a
  // single pair beyond the limit makes the scene varied.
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

void retain_primary_components(RgbaPixels& image) {
  const uint32_t w = image.width;
  const uint32_t h = image.height;
  const size_t n = size_t{w} * h;
  if (n == 0) return;
  // One FIFO queue whose consumed part is kept: each component is the contiguous slice of
  // pixel indices that its flood appended.
  std::vector<uint8_t> visited(n, 0);
  // Pixel indices are stored in 32 bits, which bounds the image at 2^32 pixels.
  std::vector<uint32_t> order;
  struct Slice {
    size_t begin;
    size_t end;
  };
  std::vector<Slice> components;
  static constexpr int kDx[8] = {-1, 1, 0, 0, -1, 1, -1, 1};
  static constexpr int kDy[8] = {0, 0, -1, 1, -1, -1, 1, 1};
  for (size_t start = 0; start < n; ++start) {
    if (visited[start] || !opaque_at(image, start)) continue;
    visited[start] = 1;
    const size_t begin = order.size();
    order.push_back(static_cast<uint32_t>(start));
    // The size is read again on each turn because the body appends to `order`. The index is copied
    // into p since an append may move the storage. Pixels are marked when queued, so none enters
    // twice.
    for (size_t head = begin; head < order.size(); ++head) {
      const uint32_t p = order[head];
      const int64_t x = p % w;
      const int64_t y = p / w;
      for (int d = 0; d < 8; ++d) {
        const int64_t nx = x + kDx[d];
        const int64_t ny = y + kDy[d];
        if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
        const size_t q = static_cast<size_t>(ny) * w + static_cast<size_t>(nx);
        if (visited[q] || !opaque_at(image, q)) continue;
        visited[q] = 1;
        order.push_back(static_cast<uint32_t>(q));
      }
    }
    components.push_back({begin, order.size()});
  }
  // With no opaque pixel at all the image is left alone, faint pixels included.
  if (components.empty()) return;
  size_t largest = 0;
  for (const Slice& c : components) largest = std::max(largest, c.end - c.begin);
  // A largest component of 1000 pixels sets the bar at 120; one of 200 would give 24, so 48
  // applies. If even the largest has fewer than 48 pixels, nothing is kept and the whole image is
  // cleared.
  const size_t min_size = std::max<size_t>(
      48, static_cast<size_t>(std::round(0.12f * static_cast<float>(largest))));
  GrayMask keep{w, h, std::vector<uint8_t>(n, 0)};
  for (const Slice& c : components) {
    if (c.end - c.begin < min_size) continue;
    for (size_t i = c.begin; i < c.end; ++i) keep.data[order[i]] = 255;
  }
  // The two-pixel margin spares the faint edge pixels around kept components, which are below the
  // opaque limit and so belong to no component.
  const GrayMask grown = dilate_mask(keep, 2);
  for (size_t i = 0; i < n; ++i) {
    if (grown.data[i] == 0) std::fill_n(image.data.begin() + static_cast<std::ptrdiff_t>(i * 4), 4, 0);
  }
}

}  // namespace morla
