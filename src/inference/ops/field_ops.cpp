#include "inference/ops/field_ops.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "inference/core/parallel.h"

namespace morla {
namespace {

size_t pixel_count(uint32_t width, uint32_t height) { return size_t{width} * height; }

BoolMask empty_like(const BoolMask& mask) { return new_mask(mask.width, mask.height); }

// A plane of the given size every value of which the caller is about to write: left unset.
FloatPlane plane_to_fill(uint32_t width, uint32_t height) {
  return FloatPlane{width, height, UnsetVector<float>(pixel_count(width, height))};
}

// Symmetric reflection that repeats the edge pixel: -1 -> 0, n -> n - 1, applied again for
// offsets beyond the field.
inline size_t reflect(long long i, long long n) {
  const long long period = 2 * n;
  long long j = i % period;
  if (j < 0) j += period;
  return static_cast<size_t>(j < n ? j : period - 1 - j);
}

// Releases the memory of values no longer needed, before their owner goes out of scope.
template <class T, class A>
void give_back(std::vector<T, A>& v) {
  std::vector<T, A>().swap(v);
}

template <class T, class A>
void fill_values(std::vector<T, A>& v, T value) {
  parallel_bands(v.size(), 1, [&](size_t b, size_t e) { std::fill(v.begin() + b, v.begin() + e, value); });
}

}  // namespace

FloatPlane new_plane(uint32_t width, uint32_t height, float value) {
  FloatPlane p{width, height, UnsetVector<float>(pixel_count(width, height))};
  fill_values(p.data, value);
  return p;
}

BoolMask new_mask(uint32_t width, uint32_t height, uint8_t value) {
  BoolMask m{width, height, UnsetVector<uint8_t>(pixel_count(width, height))};
  fill_values(m.data, value);
  return m;
}

void recycle(FloatPlane& plane) { give_back(plane.data); }
void recycle(BoolMask& mask) { give_back(mask.data); }
void recycle(ComponentLabels& labels) { give_back(labels.labels); }

void edt_1d(const double* f, size_t n, double* d, size_t* v, double* z) {
  if (n == 0) return;
  constexpr double kLowest = std::numeric_limits<double>::lowest();
  constexpr double kHighest = std::numeric_limits<double>::max();
  size_t k = 0;
  v[0] = 0;
  z[0] = kLowest;
  z[1] = kHighest;
  for (size_t q = 1; q < n; ++q) {
    const double fq = f[q] + static_cast<double>(q) * static_cast<double>(q);
    double s = 0;
    for (;;) {
      const double vk = static_cast<double>(v[k]);
      const double qd = static_cast<double>(q);
      s = (fq - (f[v[k]] + vk * vk)) / ((qd - vk) + (qd - vk));
      if (s <= z[k] && k > 0) {
        --k;
        continue;
      }
      break;
    }
    ++k;
    v[k] = q;
    z[k] = s;
    z[k + 1] = kHighest;
  }
  k = 0;
  for (size_t q = 0; q < n; ++q) {
    const double qd = static_cast<double>(q);
    while (z[k + 1] < qd) ++k;
    const double dq = qd - static_cast<double>(v[k]);
    d[q] = dq * dq + f[v[k]];
  }
}

DistanceField distance_sq_to_set(const BoolMask& mask) {
  const uint32_t w = mask.width, h = mask.height;
  DistanceField out;
  out.width = w;
  out.height = h;
  if (w == 0 || h == 0) return out;
  out.data.resize(pixel_count(w, h));
  // Column pass into the result, a block of neighbouring columns at a time so that the mask and
  // the field are read and written along rows. Each band of columns has its own scratch,
  // allocated once.
  constexpr size_t kBlock = 16;
  parallel_bands(w, size_t{h} * 8, [&](size_t x0, size_t x1) {
    const size_t len = std::max(w, h);
    std::vector<double> f(kBlock * h), d(kBlock * h), z(len + 1);
    std::vector<size_t> v(len);
    for (size_t bx = x0; bx < x1; bx += kBlock) {
      const size_t bw = std::min(kBlock, x1 - bx);
      for (size_t y = 0; y < h; ++y) {
        const uint8_t* row = mask.data.data() + y * w + bx;
        for (size_t k = 0; k < bw; ++k) f[k * h + y] = row[k] ? 0.0 : kNoSetPixel;
      }
      for (size_t k = 0; k < bw; ++k) {
        edt_1d(f.data() + k * h, h, d.data() + k * h, v.data(), z.data());
      }
      for (size_t y = 0; y < h; ++y) {
        double* row = out.data.data() + y * w + bx;
        for (size_t k = 0; k < bw; ++k) row[k] = d[k * h + y];
      }
    }
  });
  // Row pass in place: each row is copied to the scratch and transformed back into the result.
  parallel_bands(h, size_t{w} * 8, [&](size_t y0, size_t y1) {
    const size_t len = std::max(w, h);
    std::vector<double> f(w), z(len + 1);
    std::vector<size_t> v(len);
    for (size_t y = y0; y < y1; ++y) {
      double* row = out.data.data() + y * w;
      std::copy(row, row + w, f.begin());
      edt_1d(f.data(), w, row, v.data(), z.data());
    }
  });
  return out;
}

namespace {

// Radii up to this are answered by a search limited to the disk; larger ones by the exact
// distance transform.
constexpr uint32_t kLocalDiskRadius = 48;
static_assert(kLocalDiskRadius < 255, "within_disk_of keeps its distances in bytes");

// For every pixel, whether a pixel whose mask value is `target` lies within `radius` of it
// (squared Euclidean distance at most radius^2); with `frame_counts`, every pixel beyond the image
// counts as such a pixel. Gives the same answers as the distance transform compared with
// radius^2: first, per column, the vertical distance to the nearest such pixel, capped at
// radius + 1; then, per pixel, the columns within radius. The work is 2 radius + 3 steps per
// pixel and the scratch a byte per pixel (the radius is at most kLocalDiskRadius), so that a
// step tests as many pixels at a time as fit a vector register.
BoolMask within_disk_of(const BoolMask& mask, uint8_t target, uint32_t radius, bool frame_counts) {
  const size_t w = mask.width, h = mask.height;
  const auto cap = static_cast<uint8_t>(radius + 1);
  UnsetVector<uint8_t> vertical(w * h);  // every value is written by the downward pass
  // Down, then up, a band of columns at a time so that rows are read along memory.
  // The step written without branches, so that a row of the band is done several columns at a
  // time: 0 on a pixel of the target value, else one more than the row before, at most the cap.
  const uint8_t set_is_target = target != 0 ? 1 : 0;
  parallel_bands(w, h * 2, [&](size_t x0, size_t x1) {
    // Made here, from copies, so that the bytes stored below cannot alias what it reads.
    const auto step = [cap, set_is_target](uint8_t before, uint8_t value) {
      const auto next = static_cast<uint8_t>(before + 1);
      const uint8_t capped = next < cap ? next : cap;
      return static_cast<uint8_t>(((value != 0 ? 1 : 0) == set_is_target) ? 0 : capped);
    };
    const size_t n = x1 - x0;
    std::vector<uint8_t> run(n, frame_counts ? 0 : cap);
    uint8_t* __restrict r = run.data();
    for (size_t y = 0; y < h; ++y) {
      const uint8_t* __restrict row = mask.data.data() + y * w + x0;
      uint8_t* __restrict out = vertical.data() + y * w + x0;
      for (size_t j = 0; j < n; ++j) {
        r[j] = step(r[j], row[j]);
        out[j] = r[j];
      }
    }
    std::fill(run.begin(), run.end(), frame_counts ? 0 : cap);
    for (size_t y = h; y-- > 0;) {
      const uint8_t* __restrict row = mask.data.data() + y * w + x0;
      uint8_t* __restrict out = vertical.data() + y * w + x0;
      for (size_t j = 0; j < n; ++j) {
        r[j] = step(r[j], row[j]);
        out[j] = out[j] < r[j] ? out[j] : r[j];
      }
    }
  });
  // A column dx away is within the disk when its vertical distance d has dx^2 + d^2 <= radius^2,
  // that is d <= reach[|dx|], which is at most radius and so below the cap.
  const int64_t r = radius, r2 = int64_t{radius} * radius, width = static_cast<int64_t>(w);
  std::vector<uint8_t> reach(radius + 1);
  for (int64_t dx = 0; dx <= r; ++dx) {
    int64_t d = 0;
    while ((d + 1) * (d + 1) + dx * dx <= r2) ++d;
    reach[static_cast<size_t>(dx)] = static_cast<uint8_t>(d);
  }
  BoolMask out = new_mask(mask.width, mask.height);
  // Column offset by column offset over the whole row, so that neighbouring pixels are tested
  // side by side.
  parallel_bands(h, w * (2 * radius + 1), [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) {
      const uint8_t* row = vertical.data() + y * w;
      uint8_t* o = out.data.data() + y * w;
      for (int64_t dx = -r; dx <= r; ++dx) {
        const uint8_t limit = reach[static_cast<size_t>(dx < 0 ? -dx : dx)];
        const int64_t begin = std::max<int64_t>(0, -dx), end = std::min(width, width - dx);
        for (int64_t x = begin; x < end; ++x) o[x] |= row[x + dx] <= limit ? 1 : 0;
      }
      if (frame_counts) {
        std::fill(o, o + std::min(r, width), uint8_t{1});
        std::fill(o + std::max<int64_t>(0, width - r), o + width, uint8_t{1});
      }
    }
  });
  return out;
}

// The offsets (dx, dy) of a small window: |dy| < half.size() and |dx| <= half[|dy|]. With
// `every`, a pixel is set when the mask is set at every offset and every offset lies inside the
// image; otherwise when the mask is set at any offset inside the image. Each output row is made
// offset by offset over the whole row, so that neighbouring pixels are formed side by side.
BoolMask window_test(const BoolMask& mask, const std::vector<uint32_t>& half, bool every) {
  const size_t w = mask.width, h = mask.height;
  BoolMask out{mask.width, mask.height, UnsetVector<uint8_t>(w * h)};  // every row is written
  const int64_t r = static_cast<int64_t>(half.size()) - 1;
  const int64_t width = static_cast<int64_t>(w), height = static_cast<int64_t>(h);
  size_t offsets = 0;
  for (int64_t dy = -r; dy <= r; ++dy) offsets += 2 * half[static_cast<size_t>(dy < 0 ? -dy : dy)] + 1;
  parallel_bands(h, w * offsets / 8 + 1, [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) {
      uint8_t* __restrict o = out.data.data() + y * w;
      std::fill(o, o + w, static_cast<uint8_t>(every ? 1 : 0));
      for (int64_t dy = -r; dy <= r; ++dy) {
        const int64_t yy = static_cast<int64_t>(y) + dy;
        if (yy < 0 || yy >= height) {
          if (every) std::fill(o, o + w, uint8_t{0});
          continue;
        }
        const uint8_t* __restrict row = mask.data.data() + static_cast<size_t>(yy) * w;
        const int64_t k = half[static_cast<size_t>(dy < 0 ? -dy : dy)];
        for (int64_t dx = -k; dx <= k; ++dx) {
          const int64_t begin = std::clamp<int64_t>(-dx, 0, width);
          const int64_t end = std::clamp<int64_t>(width - dx, begin, width);
          if (every) {
            for (int64_t x = 0; x < begin; ++x) o[x] = 0;
            for (int64_t x = end; x < width; ++x) o[x] = 0;
            for (int64_t x = begin; x < end; ++x) o[x] &= row[x + dx] != 0 ? 1 : 0;
          } else {
            for (int64_t x = begin; x < end; ++x) o[x] |= row[x + dx] != 0 ? 1 : 0;
          }
        }
      }
    }
  });
  return out;
}

// Up to this radius the disk is tested offset by offset (at most 49 offsets); beyond it through
// the distances of within_disk_of.
constexpr uint32_t kSmallDiskRadius = 4;

std::vector<uint32_t> disk_rows(uint32_t radius) {
  std::vector<uint32_t> half(size_t{radius} + 1);
  const uint64_t r2 = uint64_t{radius} * radius;
  for (uint64_t dy = 0; dy <= radius; ++dy) {
    uint64_t k = 0;
    while ((k + 1) * (k + 1) + dy * dy <= r2) ++k;
    half[dy] = static_cast<uint32_t>(k);
  }
  return half;
}

}  // namespace

BoolMask any_in_window(const BoolMask& mask, const std::vector<uint32_t>& half) {
  if (mask.data.empty() || half.empty()) return BoolMask{mask.width, mask.height, {}};
  return window_test(mask, half, false);
}

BoolMask every_in_window(const BoolMask& mask, const std::vector<uint32_t>& half) {
  if (mask.data.empty() || half.empty()) return BoolMask{mask.width, mask.height, {}};
  return window_test(mask, half, true);
}

BoolMask dilate_disk(const BoolMask& mask, uint32_t radius) {
  if (mask.data.empty()) return empty_like(mask);
  if (radius <= kSmallDiskRadius) return window_test(mask, disk_rows(radius), false);
  if (radius <= kLocalDiskRadius) return within_disk_of(mask, 1, radius, false);
  BoolMask out = empty_like(mask);
  const DistanceField dist = distance_sq_to_set(mask);
  const double r2 = static_cast<double>(uint64_t{radius} * radius);
  parallel_bands(out.data.size(), 2, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) out.data[i] = dist.data[i] <= r2 ? 1 : 0;
  });
  return out;
}

BoolMask erode_disk(const BoolMask& mask, uint32_t radius) {
  if (mask.data.empty()) return empty_like(mask);
  if (radius <= kSmallDiskRadius) return window_test(mask, disk_rows(radius), true);
  if (radius <= kLocalDiskRadius) {
    // A set pixel stays when no clear pixel and no pixel beyond the image is within the radius.
    BoolMask out = within_disk_of(mask, 0, radius, true);
    parallel_bands(out.data.size(), 2, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) out.data[i] = mask.data[i] && !out.data[i] ? 1 : 0;
    });
    return out;
  }
  const uint32_t w = mask.width, h = mask.height;
  BoolMask padded = new_mask(w + 2, h + 2, 1);
  parallel_bands(h, w, [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) {
      for (size_t x = 0; x < w; ++x) {
        padded.data[(y + 1) * (w + 2) + x + 1] = mask.data[y * w + x] ? 0 : 1;
      }
    }
  });
  const DistanceField dist = distance_sq_to_set(padded);
  recycle(padded);
  const double r2 = static_cast<double>(uint64_t{radius} * radius);
  BoolMask out = empty_like(mask);
  parallel_bands(h, w * 2, [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) {
      for (size_t x = 0; x < w; ++x) {
        const size_t i = y * w + x;
        out.data[i] = mask.data[i] && dist.data[(y + 1) * (w + 2) + x + 1] > r2 ? 1 : 0;
      }
    }
  });
  return out;
}

BoolMask binary_dilate8(const BoolMask& mask) {
  if (mask.data.empty()) return empty_like(mask);
  return window_test(mask, {1, 1}, false);
}

namespace {

// Rows of the image split into bands for the component search: enough bands for every thread,
// each at least 16 rows high.
struct RowBands {
  size_t count = 0;
  size_t rows = 0;  // rows per band (the last one may hold fewer)
  size_t begin(size_t band, size_t h) const { return std::min(h, band * rows); }
  size_t end(size_t band, size_t h) const { return std::min(h, (band + 1) * rows); }
};

RowBands row_bands(size_t h) {
  RowBands b;
  if (h == 0) return b;
  const size_t wanted = std::min<size_t>(size_t{worker_count()} * 4, std::max<size_t>(1, h / 16));
  b.rows = (h + wanted - 1) / wanted;
  b.count = (h + b.rows - 1) / b.rows;
  return b;
}

// The 4-connected components of the pixels for which `member(i)` holds, found over runs: a run is
// a stretch of member pixels in one row, and runs are numbered in raster order of their first
// pixel, so that the run a component starts with has the smallest number among its runs.
//
// Union-find, a band of rows at a time in parallel: within a band every run joins the runs of the
// row above that it touches, two components always merging into the one with the smaller run
// number. The bands are then joined along their first rows, one after the other. The results are
// the same as those of a flood fill; only the work is spread.
struct RunComponentSearch {
  size_t width = 0;
  std::vector<uint32_t> row_begin;  // runs of row y: [row_begin[y], row_begin[y + 1])
  std::vector<uint32_t> x0, x1;     // columns [x0, x1) of each run
  std::vector<uint32_t> root;       // each run's component: the number of its first run

  size_t runs() const { return x0.size(); }
  // fn(y, run) for the runs of rows [y0, y1).
  template <class Fn>
  void each_run(size_t y0, size_t y1, Fn&& fn) const {
    for (size_t y = y0; y < y1; ++y)
      for (uint32_t k = row_begin[y]; k < row_begin[y + 1]; ++k) fn(y, k);
  }
};

template <class Member>
RunComponentSearch find_run_components(uint32_t width, uint32_t height, Member&& member) {
  RunComponentSearch c;
  const size_t w = width, h = height;
  c.width = w;
  c.row_begin.assign(h + 1, 0);
  if (w == 0 || h == 0) return c;
  const RowBands bands = row_bands(h);
  // The runs of each band, found in parallel and then laid end to end in band order.
  struct BandRuns {
    std::vector<uint32_t> x0, x1;
  };
  std::vector<BandRuns> found(bands.count);
  std::vector<uint32_t> row_count(h, 0);
  parallel_bands(bands.count, bands.rows * w, [&](size_t b0, size_t b1) {
    for (size_t band = b0; band < b1; ++band) {
      BandRuns& r = found[band];
      for (size_t y = bands.begin(band, h); y < bands.end(band, h); ++y) {
        const size_t row = y * w;
        const size_t before = r.x0.size();
        for (size_t x = 0; x < w;) {
          if (!member(row + x)) {
            ++x;
            continue;
          }
          const size_t start = x;
          while (x < w && member(row + x)) ++x;
          r.x0.push_back(static_cast<uint32_t>(start));
          r.x1.push_back(static_cast<uint32_t>(x));
        }
        row_count[y] = static_cast<uint32_t>(r.x0.size() - before);
      }
    }
  });
  for (size_t y = 0; y < h; ++y) c.row_begin[y + 1] = c.row_begin[y] + row_count[y];
  const size_t total = c.row_begin[h];
  c.x0.resize(total);
  c.x1.resize(total);
  c.root.resize(total);
  uint32_t* parent = c.root.data();
  auto find = [&](uint32_t i) {
    while (parent[i] != i) {
      parent[i] = parent[parent[i]];
      i = parent[i];
    }
    return i;
  };
  auto join = [&](uint32_t a, uint32_t b) {
    a = find(a);
    b = find(b);
    if (a == b) return;
    if (a > b) std::swap(a, b);
    parent[b] = a;
  };
  // Joins the runs of row y with those of row y - 1 that they share a column with.
  auto join_rows = [&](size_t y) {
    uint32_t a = c.row_begin[y], b = c.row_begin[y - 1];
    const uint32_t a_end = c.row_begin[y + 1], b_end = c.row_begin[y];
    while (a < a_end && b < b_end) {
      if (c.x0[a] < c.x1[b] && c.x0[b] < c.x1[a]) join(a, b);
      if (c.x1[a] < c.x1[b]) ++a;
      else if (c.x1[b] < c.x1[a]) ++b;
      else ++a, ++b;
    }
  };
  // Within each band. A band only ever reads and writes its own runs.
  parallel_bands(bands.count, bands.rows * w, [&](size_t b0, size_t b1) {
    for (size_t band = b0; band < b1; ++band) {
      const size_t y0 = bands.begin(band, h), y1 = bands.end(band, h);
      const BandRuns& r = found[band];
      const uint32_t base = c.row_begin[y0];
      std::copy(r.x0.begin(), r.x0.end(), c.x0.begin() + base);
      std::copy(r.x1.begin(), r.x1.end(), c.x1.begin() + base);
      for (uint32_t k = base; k < c.row_begin[y1]; ++k) parent[k] = k;
      for (size_t y = y0 + 1; y < y1; ++y) join_rows(y);
    }
  });
  found = {};
  // Across the bands, one after the other.
  for (size_t band = 1; band < bands.count; ++band) join_rows(bands.begin(band, h));
  // Final components; a run's parent always has a smaller number, so one pass in order suffices.
  for (uint32_t k = 0; k < total; ++k) parent[k] = parent[parent[k]];
  return c;
}

// Writes, over rows [y0, y1) of `out`, `outside` on the pixels of no run and value(run) on each
// run's pixels.
template <class T, class A, class Value>
void paint_runs(const RunComponentSearch& c, size_t y0, size_t y1, std::vector<T, A>& out,
                T outside, Value&& value) {
  const size_t w = c.width;
  std::fill(out.begin() + y0 * w, out.begin() + y1 * w, outside);
  c.each_run(y0, y1, [&](size_t y, uint32_t k) {
    std::fill(out.begin() + y * w + c.x0[k], out.begin() + y * w + c.x1[k], value(k));
  });
}

}  // namespace

ComponentLabels label_components(const BoolMask& mask, std::vector<uint64_t>* sizes) {
  ComponentLabels out;
  out.width = mask.width;
  out.height = mask.height;
  const size_t w = mask.width, h = mask.height;
  RunComponentSearch c = find_run_components(mask.width, mask.height,
                                             [&](size_t i) { return mask.data[i] != 0; });
  // Components are numbered in raster order of their first pixels, which is the order of their
  // first runs.
  std::vector<uint32_t> label_of_root(c.runs(), 0);
  uint32_t count = 0;
  for (uint32_t k = 0; k < c.runs(); ++k) {
    if (c.root[k] == k) label_of_root[k] = ++count;
  }
  out.count = count;
  if (sizes) {
    // The sizes from the runs' lengths, not from a pass over the labels.
    sizes->assign(size_t{count} + 1, 0);
    uint64_t labelled = 0;
    for (uint32_t k = 0; k < c.runs(); ++k) {
      (*sizes)[label_of_root[c.root[k]]] += c.x1[k] - c.x0[k];
      labelled += c.x1[k] - c.x0[k];
    }
    (*sizes)[0] = uint64_t{w} * h - labelled;
  }
  out.labels.resize(w * h);  // unset until painted
  parallel_bands(h, w, [&](size_t y0, size_t y1) {
    paint_runs(c, y0, y1, out.labels, 0u, [&](uint32_t k) { return label_of_root[c.root[k]]; });
  });
  return out;
}

BoolMask remove_small_components(const BoolMask& mask, uint64_t min_size) {
  const uint32_t w = mask.width, h = mask.height;
  const RunComponentSearch c =
      find_run_components(w, h, [&](size_t i) { return mask.data[i] != 0; });
  if (c.runs() == 0) return mask;
  std::vector<uint64_t> size(c.runs(), 0);  // by component, at its first run
  for (uint32_t k = 0; k < c.runs(); ++k) size[c.root[k]] += c.x1[k] - c.x0[k];
  BoolMask out{w, h, UnsetVector<uint8_t>(pixel_count(w, h))};
  parallel_bands(h, w, [&](size_t y0, size_t y1) {
    paint_runs(c, y0, y1, out.data, uint8_t{0}, [&](uint32_t k) {
      return static_cast<uint8_t>(size[c.root[k]] >= min_size ? 1 : 0);
    });
  });
  return out;
}

LargestComponent largest_component(const BoolMask& mask) {
  const uint32_t w = mask.width, h = mask.height;
  LargestComponent out;
  const RunComponentSearch c =
      find_run_components(w, h, [&](size_t i) { return mask.data[i] != 0; });
  // Components are numbered in raster order of their first pixels, which is the order of their
  // first runs (as label_components numbers them).
  std::vector<uint32_t> label_of_root(c.runs(), 0);
  uint32_t count = 0;
  for (uint32_t k = 0; k < c.runs(); ++k) {
    if (c.root[k] == k) label_of_root[k] = ++count;
  }
  out.sizes.assign(size_t{count} + 1, 0);
  uint64_t labelled = 0;
  for (uint32_t k = 0; k < c.runs(); ++k) {
    out.sizes[label_of_root[c.root[k]]] += c.x1[k] - c.x0[k];
    labelled += c.x1[k] - c.x0[k];
  }
  out.sizes[0] = uint64_t{w} * h - labelled;
  for (uint32_t l = 1; l <= count; ++l) {
    if (out.label == 0 || out.sizes[l] >= out.sizes[out.label]) out.label = l;
  }
  out.mask = BoolMask{w, h, UnsetVector<uint8_t>(pixel_count(w, h))};
  if (out.label == 0) {
    std::fill(out.mask.data.begin(), out.mask.data.end(), uint8_t{0});
    return out;
  }
  const auto is_main = [&](uint32_t k) { return label_of_root[c.root[k]] == out.label; };
  out.x0 = w;
  out.y0 = h;
  c.each_run(0, h, [&](size_t y, uint32_t k) {
    if (!is_main(k)) return;
    out.x0 = std::min(out.x0, c.x0[k]);
    out.x1 = std::max(out.x1, c.x1[k] - 1);
    out.y0 = std::min(out.y0, static_cast<uint32_t>(y));
    out.y1 = std::max(out.y1, static_cast<uint32_t>(y));
  });
  parallel_bands(h, w, [&](size_t y0, size_t y1) {
    paint_runs(c, y0, y1, out.mask.data, uint8_t{0},
               [&](uint32_t k) { return static_cast<uint8_t>(is_main(k) ? 1 : 0); });
  });
  return out;
}

BoolMask border_components(const BoolMask& mask) {
  const uint32_t w = mask.width, h = mask.height;
  if (pixel_count(w, h) == 0) return mask;
  const RunComponentSearch c =
      find_run_components(w, h, [&](size_t i) { return mask.data[i] != 0; });
  std::vector<uint8_t> touching(c.runs(), 0);  // by component, at its first run
  c.each_run(0, h, [&](size_t y, uint32_t k) {
    if (y == 0 || y + 1 == h || c.x0[k] == 0 || c.x1[k] == w) touching[c.root[k]] = 1;
  });
  BoolMask out{w, h, UnsetVector<uint8_t>(pixel_count(w, h))};
  parallel_bands(h, w, [&](size_t y0, size_t y1) {
    paint_runs(c, y0, y1, out.data, uint8_t{0}, [&](uint32_t k) { return touching[c.root[k]]; });
  });
  return out;
}

BoolMask binary_fill_holes(const BoolMask& mask) {
  const uint32_t w = mask.width, h = mask.height;
  if (pixel_count(w, h) == 0) return mask;
  // A hole is a component of the background that reaches no pixel of the frame.
  const RunComponentSearch c =
      find_run_components(w, h, [&](size_t i) { return mask.data[i] == 0; });
  std::vector<uint8_t> open(c.runs(), 0);  // by component, at its first run
  for (size_t y = 0; y < h; ++y) {
    c.each_run(y, y + 1, [&](size_t, uint32_t k) {
      if (y == 0 || y + 1 == h || c.x0[k] == 0 || c.x1[k] == w) open[c.root[k]] = 1;
    });
  }
  BoolMask out{w, h, UnsetVector<uint8_t>(pixel_count(w, h))};
  parallel_bands(h, w, [&](size_t y0, size_t y1) {
    paint_runs(c, y0, y1, out.data, uint8_t{1},
               [&](uint32_t k) { return static_cast<uint8_t>(open[c.root[k]] ? 0 : 1); });
  });
  return out;
}

BoolMask binary_propagation(const BoolMask& seed, const BoolMask& constraint) {
  const uint32_t w = seed.width, h = seed.height;
  if (pixel_count(w, h) == 0) return seed;
  // Grown from the seeds through the constraint, a region is exactly a component of (seed or
  // constraint) that holds a seed pixel: along any path from a seed, the part after the last
  // seed pixel runs through constraint pixels only.
  const RunComponentSearch c =
      find_run_components(w, h, [&](size_t i) { return seed.data[i] || constraint.data[i]; });
  std::vector<uint8_t> seeded_run(c.runs(), 0);
  parallel_bands(h, w, [&](size_t y0, size_t y1) {
    c.each_run(y0, y1, [&](size_t y, uint32_t k) {
      const uint8_t* row = seed.data.data() + y * w;
      seeded_run[k] = std::any_of(row + c.x0[k], row + c.x1[k], [](uint8_t v) { return v != 0; });
    });
  });
  std::vector<uint8_t> seeded(c.runs(), 0);  // by component, at its first run
  for (uint32_t k = 0; k < c.runs(); ++k) {
    if (seeded_run[k]) seeded[c.root[k]] = 1;
  }
  BoolMask out{w, h, UnsetVector<uint8_t>(pixel_count(w, h))};
  parallel_bands(h, w, [&](size_t y0, size_t y1) {
    paint_runs(c, y0, y1, out.data, uint8_t{0}, [&](uint32_t k) { return seeded[c.root[k]]; });
  });
  return out;
}

namespace {

// Outputs begin .. end - 1 of one blur pass with 2R + 1 taps: output i is the sum, from 0 and
// from the first tap on, of weight k times tap k's value at i. Along a row (shift 1) tap k of
// output i is taps[0][i + k - R]; down the columns (shift 0) it is taps[k][i]. The taps of an
// output are added in a register, in the same order as a sum formed tap by tap.
template <int R>
void blur_row_span(const float* const* taps, long long shift, const float* weights,
                   float* __restrict out, long long begin, long long end) {
  float wk[2 * R + 1];
  const float* src[2 * R + 1];
  long long offset[2 * R + 1];
  for (int k = 0; k <= 2 * R; ++k) {
    wk[k] = weights[k];
    src[k] = taps[shift == 0 ? k : 0];
    offset[k] = shift == 0 ? 0 : k - R;
  }
  for (long long i = begin; i < end; ++i) {
    float acc = 0.0f;
    for (int k = 0; k <= 2 * R; ++k) {
      const float prod = wk[k] * src[k][i + offset[k]];
      acc += prod;
    }
    out[i] = acc;
  }
}

}  // namespace

GaussianRows::GaussianRows(uint32_t width, uint32_t height, float sigma)
    : width_(width), height_(height) {
  const float three_sigma = 3.0f * sigma;
  radius_ = static_cast<int>(std::max(std::ceil(three_sigma), 1.0f));
  weights_.resize(static_cast<size_t>(2 * radius_ + 1));
  const float denom = sigma * (sigma + sigma);
  float sum = 0.0f;
  for (int k = -radius_; k <= radius_; ++k) {
    const float wk = std::exp(-static_cast<float>(k * k) / denom);
    weights_[static_cast<size_t>(k + radius_)] = wk;
  }
  for (float wk : weights_) sum += wk;
  for (float& wk : weights_) wk /= sum;
}

// Outputs begin .. end - 1 of a pass; small radii have their taps unrolled (see blur_row_span).
void GaussianRows::span(const float* const* taps, long long shift, float* out, long long begin,
                        long long end) const {
  const int r = radius_;
  const float* weights = weights_.data();
  switch (r) {
    case 1: return blur_row_span<1>(taps, shift, weights, out, begin, end);
    case 2: return blur_row_span<2>(taps, shift, weights, out, begin, end);
    case 3: return blur_row_span<3>(taps, shift, weights, out, begin, end);
    case 4: return blur_row_span<4>(taps, shift, weights, out, begin, end);
    case 5: return blur_row_span<5>(taps, shift, weights, out, begin, end);
    case 6: return blur_row_span<6>(taps, shift, weights, out, begin, end);
    default: break;
  }
  std::fill(out + begin, out + end, 0.0f);
  for (int k = 0; k <= 2 * r; ++k) {
    const float wk = weights[static_cast<size_t>(k)];
    const float* src = taps[shift == 0 ? k : 0];
    const long long offset = shift == 0 ? 0 : k - r;
    for (long long i = begin; i < end; ++i) {
      const float prod = wk * src[i + offset];
      out[i] += prod;
    }
  }
}

// One pass along a row. Taps outside the row reflect. Every output starts at 0 and adds its
// taps' products from the leftmost tap on.
void GaussianRows::along_row(const float* in, float* out) const {
  const int r = radius_;
  const long long n = width_;
  const long long inner_begin = std::min<long long>(r, n);
  const long long inner_end = std::max(inner_begin, n - r);
  if (inner_begin < inner_end) span(&in, 1, out, inner_begin, inner_end);
  const auto edge = [&](long long i) {
    float acc = 0.0f;
    for (int k = -r; k <= r; ++k) {
      const float prod = weights_[static_cast<size_t>(k + r)] * in[reflect(i + k, n)];
      acc += prod;
    }
    out[i] = acc;
  };
  for (long long i = 0; i < inner_begin; ++i) edge(i);
  for (long long i = inner_end; i < n; ++i) edge(i);
}

// The results along the rows that an output row reads are kept in a ring of 2r + 1 rows (every
// row, for an image that short), so that they are read back from the cache. The rows an output
// row reads lie within r of it, so they never share a slot. A band makes the rows its first
// outputs read itself.
GaussianRows::Band::Band(const GaussianRows& blur)
    : blur_(blur),
      slots_(std::min<size_t>(blur.height_, static_cast<size_t>(2 * blur.radius_ + 1))),
      made_(slots_ * blur.width_),
      across_(slots_ * blur.width_),
      unblurred_(slots_, nullptr),
      held_(slots_, SIZE_MAX),
      taps_(static_cast<size_t>(2 * blur.radius_ + 1)) {}

const float* GaussianRows::Band::next(size_t y, const Make& make, float* out) {
  const int r = blur_.radius_;
  const size_t w = blur_.width_;
  for (int k = -r; k <= r; ++k) {
    const size_t source = reflect(static_cast<long long>(y) + k, blur_.height_);
    const size_t slot = source % slots_;
    float* across = across_.data() + slot * w;
    if (held_[slot] != source) {
      unblurred_[slot] = make(source, made_.data() + slot * w);
      blur_.along_row(unblurred_[slot], across);
      held_[slot] = source;
    }
    taps_[static_cast<size_t>(k + r)] = across;
  }
  blur_.span(taps_.data(), 0, out, 0, static_cast<long long>(w));
  return unblurred_[y % slots_];
}

void blur_rows(uint32_t width, uint32_t height, float sigma, const GaussianRows::Make& make,
               const std::function<void(size_t y, const float* blurred, const float* unblurred)>& use) {
  if (width == 0 || height == 0) return;
  if (!(sigma > 0.0f)) {
    parallel_bands(height, width, [&](size_t y0, size_t y1) {
      std::vector<float> scratch(width);
      for (size_t y = y0; y < y1; ++y) {
        const float* row = make(y, scratch.data());
        use(y, row, row);
      }
    });
    return;
  }
  const GaussianRows blur(width, height, sigma);
  parallel_bands(height, size_t{width} * static_cast<size_t>(4 * blur.radius() + 2),
                 [&](size_t y0, size_t y1) {
                   GaussianRows::Band band(blur);
                   std::vector<float> blurred(width);
                   for (size_t y = y0; y < y1; ++y) {
                     const float* unblurred = band.next(y, make, blurred.data());
                     use(y, blurred.data(), unblurred);
                   }
                 });
}

FloatPlane gaussian_blur(const FloatPlane& plane, float sigma) {
  const uint32_t w = plane.width, h = plane.height;
  if (w == 0 || h == 0 || !(sigma > 0.0f)) return plane;
  const GaussianRows blur(w, h, sigma);
  const GaussianRows::Make rows = [&](size_t y, float*) { return plane.data.data() + y * w; };
  FloatPlane out = plane_to_fill(w, h);
  parallel_bands(h, size_t{w} * static_cast<size_t>(4 * blur.radius() + 2),
                 [&](size_t y0, size_t y1) {
                   GaussianRows::Band band(blur);
                   for (size_t y = y0; y < y1; ++y) band.next(y, rows, out.data.data() + y * w);
                 });
  return out;
}

namespace {

// No second field: the plane's own values are averaged.
struct Alone {};

// box_mean of the plane; with a mask as `second` (Second = uint8_t) that of the plane whose values
// outside the mask are taken times 0.0 and inside times 1.0; with a plane (Second = float) that
// of the products of the two planes' values. `second` holds width x height values.
template <class Second>
FloatPlane window_means(const FloatPlane& plane, const Second* second, uint32_t radius) {
  const size_t w = plane.width, h = plane.height;
  FloatPlane out = plane_to_fill(plane.width, plane.height);
  if (w == 0 || h == 0) return out;
  // The means come from a summed-area table S of doubles: S(t, c) for t rows and c columns,
  // S(0, c) = S(t, 0) = 0, S(1, c) = P(0, c) and S(t, c) = P(t - 1, c) + S(t - 1, c) for t >= 2,
  // where P(y, c) is row y's running sum of its first c values, formed left to right.
  //
  // The table is never stored whole. The output is split into strips of columns, one per thread;
  // a strip walks the rows top to bottom, keeping only the 2r + 1 + kRows latest table rows of the
  // columns its windows read, and writes each output row as soon as its window's last table row
  // is there. A running sum that starts left of a strip continues from the value a first pass
  // recorded at the strip's first column, so every entry is the same two doubles added in the
  // same order as in a table filled in one pass. (The strips do not wait for one another, so
  // that threads taken by other work only slow their own strip.)
  const size_t r = radius;
  const size_t strips = std::min<size_t>(worker_count(), w);
  std::vector<size_t> first_col(strips);  // the first table column each strip reads
  for (size_t k = 0; k < strips; ++k) {
    const size_t xa = k * w / strips;
    first_col[k] = xa > r ? xa - r : 0;
  }
  // A running sum is a chain of dependent additions; kRows rows are summed side by side so that
  // their chains overlap.
  constexpr size_t kRows = 8;
  // The value that pixel x of a row enters the table with.
  const auto value_at = [](const float* row, const Second* kept, size_t x) {
    float value = row[x];
    if constexpr (std::is_same_v<Second, uint8_t>) {
      // The factor 1.0 or 0.0 converted from the byte's test rather than chosen by a branch,
      // which mispredicts along the mask's edges.
      value = value * static_cast<float>(kept[x] != 0);
    } else if constexpr (std::is_same_v<Second, float>) {
      value = value * kept[x];
    }
    return static_cast<double>(value);
  };
  const auto row_of = [&](size_t y) { return plane.data.data() + y * w; };
  const auto kept_of = [&](size_t y) { return second ? second + y * w : nullptr; };
  std::vector<double> start_sum(h * strips);  // P(y, first_col[k])
  const auto record_starts = [&]<size_t n>(size_t y) {
    const float* row[n];
    const Second* kept[n];
    double run[n];
    for (size_t i = 0; i < n; ++i) row[i] = row_of(y + i), kept[i] = kept_of(y + i), run[i] = 0.0;
    size_t x = 0;
    for (size_t k = 0; k < strips; ++k) {
      for (; x < first_col[k]; ++x)
        for (size_t i = 0; i < n; ++i) run[i] += value_at(row[i], kept[i], x);
      for (size_t i = 0; i < n; ++i) start_sum[(y + i) * strips + k] = run[i];
    }
  };
  parallel_bands(h, w, [&](size_t ya, size_t yb) {
    size_t y = ya;
    for (; y + kRows <= yb; y += kRows) record_starts.template operator()<kRows>(y);
    for (; y < yb; ++y) record_starts.template operator()<1>(y);
  });
  const size_t ring = std::min(2 * r + 1 + kRows, h + 1);  // table rows kept
  parallel_bands(strips, (w / strips + 2 * r) * h * 4, [&](size_t ka, size_t kb) {
    std::vector<double> table;
    for (size_t k = ka; k < kb; ++k) {
      const size_t xa = k * w / strips, xb = (k + 1) * w / strips;
      const size_t ca = first_col[k], cb = std::min(xb + r, w);  // table columns [ca, cb]
      const size_t cols = cb - ca + 1;
      table.assign(ring * cols, 0.0);  // table row 0 is all zero
      const auto table_row = [&](size_t t) { return table.data() + (t % ring) * cols; };
      const auto emit = [&](size_t y, size_t t_bottom) {
        const size_t y0 = y > r ? y - r : 0;
        const double* top = table_row(y0);  // column ca first
        const double* bottom = table_row(t_bottom);
        float* o = out.data.data() + y * w;
        const size_t height = t_bottom - y0;
        const auto edge = [&](size_t x) {
          const size_t x0 = x > r ? x - r : 0;
          const size_t x1 = std::min(x + r + 1, w);
          const double count = static_cast<double>((x1 - x0) * height);
          const size_t j0 = x0 - ca, j1 = x1 - ca;
          const double sum = ((bottom[j1] - top[j1]) - bottom[j0]) + top[j0];
          o[x] = static_cast<float>(sum / count);
        };
        // Where the window lies wholly inside the row it has the same width everywhere, and the
        // loop runs without the clipping.
        const size_t inner_begin = std::max(xa, std::min(r, w));
        const size_t inner_end = std::min(xb, w > r ? w - r : 0);  // x + r + 1 <= w below this
        size_t x = xa;
        for (; x < std::min(inner_begin, xb); ++x) edge(x);
        if (inner_begin < inner_end) {
          const double count = static_cast<double>((2 * r + 1) * height);
          for (; x < inner_end; ++x) {
            const size_t j0 = x - r - ca, j1 = x + r + 1 - ca;
            const double sum = ((bottom[j1] - top[j1]) - bottom[j0]) + top[j0];
            o[x] = static_cast<float>(sum / count);
          }
        }
        for (; x < xb; ++x) edge(x);
      };
      // Table rows y + 1 .. y + n from the running sums P of image rows y .. y + n - 1: each
      // entry S(t, c) = P(t - 1, c) + S(t - 1, c) is formed as soon as its P is, column by
      // column, the rows of a column one after the other. Row 0 of the table is zero, and P is
      // never -0, so S(1, c) = P(0, c) + 0 is P(0, c) itself.
      const auto table_rows = [&]<size_t n>(size_t y) {
        const float* src[n];
        const Second* kept[n];
        double* cur[n];
        double run[n];
        const double* above = table_row(y);
        for (size_t i = 0; i < n; ++i) {
          src[i] = row_of(y + i);
          kept[i] = kept_of(y + i);
          cur[i] = table_row(y + i + 1);
          run[i] = start_sum[(y + i) * strips + k];  // P(y + i, ca): 0 in column 0
        }
        {
          double sum = above[0];
          for (size_t i = 0; i < n; ++i) {
            sum = run[i] + sum;
            cur[i][0] = sum;
          }
        }
        for (size_t c = ca + 1; c <= cb; ++c) {
          double sum = above[c - ca];
          for (size_t i = 0; i < n; ++i) {
            run[i] += value_at(src[i], kept[i], c - 1);
            sum = run[i] + sum;
            cur[i][c - ca] = sum;
          }
        }
      };
      for (size_t t = 1; t <= h; ++t) {
        if ((t - 1) % kRows == 0) {
          if (t - 1 + kRows <= h) {
            table_rows.template operator()<kRows>(t - 1);
          } else {
            for (size_t y = t - 1; y < h; ++y) table_rows.template operator()<1>(y);
          }
        }
        // Output row y reads table rows max(y - r, 0) and min(y + r + 1, h).
        if (t < h) {
          if (t >= r + 1) emit(t - r - 1, t);
        } else {
          for (size_t y = h > r + 1 ? h - r - 1 : 0; y < h; ++y) emit(y, h);
        }
      }
    }
  });
  return out;
}

}  // namespace

FloatPlane box_mean(const FloatPlane& plane, uint32_t radius) {
  return window_means<Alone>(plane, nullptr, radius);
}

FloatPlane box_mean_where(const FloatPlane& plane, const BoolMask& where, uint32_t radius) {
  if (where.width != plane.width || where.height != plane.height ||
      where.data.size() != plane.data.size()) {
    throw std::invalid_argument("box_mean_where: the mask and the plane differ in size");
  }
  return window_means<uint8_t>(plane, where.data.data(), radius);
}

FloatPlane box_mean_of_product(const FloatPlane& a, const FloatPlane& b, uint32_t radius) {
  if (a.width != b.width || a.height != b.height || a.data.size() != b.data.size()) {
    throw std::invalid_argument("box_mean_of_product: the planes differ in size");
  }
  return window_means<float>(a, b.data.data(), radius);
}

FloatPlane box_fraction(const BoolMask& mask, uint32_t radius) {
  const size_t w = mask.width, h = mask.height;
  FloatPlane out = plane_to_fill(mask.width, mask.height);
  if (w == 0 || h == 0) return out;
  // A table of ones and zeros holds whole numbers, which doubles add exactly: the table's window
  // sum is the window's count of set pixels, whatever the order of the additions. So the count is
  // taken with sliding windows of integers, and divided by the window's size in doubles as there.
  const size_t r = radius;
  const size_t side = 2 * r + 1;
  // The quotients for windows wholly inside the image, looked up when the table stays small.
  std::vector<float> full_window;
  if (side <= 256 && side <= w && side <= h) {
    full_window.resize(side * side + 1);
    const double size = static_cast<double>(side * side);
    for (size_t c = 0; c < full_window.size(); ++c)
      full_window[c] = static_cast<float>(static_cast<double>(c) / size);
  }
  parallel_bands(h, w * 4, [&](size_t ya, size_t yb) {
    std::vector<uint32_t> column(w, 0);  // set pixels of each column in rows y0 .. y1 - 1
    const auto add_row = [&](size_t y, int sign) {
      const uint8_t* row = mask.data.data() + y * w;
      if (sign > 0) {
        for (size_t x = 0; x < w; ++x) column[x] += row[x] != 0;
      } else {
        for (size_t x = 0; x < w; ++x) column[x] -= row[x] != 0;
      }
    };
    for (size_t y = ya > r ? ya - r : 0; y < std::min(ya + r + 1, h); ++y) add_row(y, 1);
    for (size_t y = ya; y < yb; ++y) {
      if (y > ya) {
        if (y + r < h) add_row(y + r, 1);
        if (y > r) add_row(y - r - 1, -1);
      }
      const size_t y0 = y > r ? y - r : 0, y1 = std::min(y + r + 1, h);
      const size_t height = y1 - y0;
      float* o = out.data.data() + y * w;
      const auto edge = [&](size_t x, uint64_t count) {
        const size_t x0 = x > r ? x - r : 0, x1 = std::min(x + r + 1, w);
        o[x] = static_cast<float>(static_cast<double>(count) /
                                  static_cast<double>((x1 - x0) * height));
      };
      // count: the set pixels of columns x - r .. x + r, those inside the image.
      uint64_t count = 0;
      for (size_t x = 0; x < std::min(r, w); ++x) count += column[x];
      size_t x = 0;
      for (; x < w && (x <= r || x + r >= w); ++x) {  // windows clipped on the left
        if (x + r < w) count += column[x + r];
        if (x > r) count -= column[x - r - 1];
        edge(x, count);
      }
      if (!full_window.empty() && height == side) {
        for (; x + r < w; ++x) {  // windows wholly inside the image
          count += column[x + r];
          count -= column[x - r - 1];
          o[x] = full_window[count];
        }
      }
      for (; x < w; ++x) {
        if (x + r < w) count += column[x + r];
        count -= column[x - r - 1];
        edge(x, count);
      }
    }
  });
  return out;
}

}  // namespace morla
