// Whole-image operations on boolean masks and float planes for the graphic cutout.
//
// Every operation is pure: it reads its input fields and returns a new field of the same width
// and height. Masks are `BoolMask`s (one byte per pixel, 0 or 1), planes are `FloatPlane`s.
// Connectivity is 4-neighbour (left, right, up, down) for labelling, hole filling and
// propagation, 8-neighbour for `binary_dilate8` and Euclidean for the disk morphology.
// Distance transforms and window sums run in 64-bit floats; the Gaussian blur in 32-bit floats.
// Region growing uses one first-in first-out queue of pixel indices, visiting left, right, up,
// down.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "inference/core/image.h"

namespace morla {

// Squared distance standing for "no set pixel at all"; larger than any squared distance inside
// an accepted image (20000^2 + 20000^2).
inline constexpr double kNoSetPixel = 1e12;

// One label per pixel: 0 outside the mask, 1..count for the 4-connected components, numbered in
// raster order of each component's first pixel.
struct ComponentLabels {
  uint32_t width = 0;
  uint32_t height = 0;
  UnsetVector<uint32_t> labels;  // width * height
  uint32_t count = 0;
};

// A plane or mask of the given size with every value set to `value`, filled on parallel bands.
FloatPlane new_plane(uint32_t width, uint32_t height, float value = 0.0f);
BoolMask new_mask(uint32_t width, uint32_t height, uint8_t value = 0);
// Releases the memory of a field that is no longer needed, so that the next field can take it
// (the allocator keeps freed memory for reuse); the field is left empty.
void recycle(FloatPlane& plane);
void recycle(BoolMask& mask);
void recycle(ComponentLabels& labels);

// Squared-distance field of `distance_sq_to_set`, one 64-bit float per pixel.
struct DistanceField {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<double> data;  // width * height
};

// One-dimensional squared distance transform (lower envelope of parabolas, Felzenszwalb and
// Huttenlocher): d[q] = min over p of (q - p)^2 + f[p], for n values. `v` must hold n locations
// and `z` n + 1 boundaries; both are scratch owned by the caller.
void edt_1d(const double* f, size_t n, double* d, size_t* v, double* z);

// Exact squared Euclidean distance of every pixel to the nearest set pixel; 0 on set pixels and
// kNoSetPixel everywhere when none is set.
DistanceField distance_sq_to_set(const BoolMask& mask);

// Union of the disks of radius r (boundary included) centred on set pixels.
BoolMask dilate_disk(const BoolMask& mask, uint32_t radius);
// Keeps a set pixel when every pixel within distance r of it is set and inside the image.
BoolMask erode_disk(const BoolMask& mask, uint32_t radius);
// A pixel is set when any pixel of its 3 x 3 window (clipped to the image) is set.
BoolMask binary_dilate8(const BoolMask& mask);
// Tests over a small window of offsets (dx, dy) with |dy| < half.size() and |dx| <= half[|dy|]:
// set where the mask is set at any offset inside the image, or where it is set at every offset
// and every offset lies inside the image.
BoolMask any_in_window(const BoolMask& mask, const std::vector<uint32_t>& half);
BoolMask every_in_window(const BoolMask& mask, const std::vector<uint32_t>& half);

// With `sizes`, also the pixel count of every label, indexed by label (index 0 counts the
// unlabelled pixels).
ComponentLabels label_components(const BoolMask& mask, std::vector<uint64_t>* sizes = nullptr);
// Keeps the components of at least `min_size` pixels.
BoolMask remove_small_components(const BoolMask& mask, uint64_t min_size);
// The pixels of the 4-connected components that reach the first or last row or column.
BoolMask border_components(const BoolMask& mask);
// The largest 4-connected component of a mask (of equal sizes the later label), with the sizes
// of all of them as label_components gives them, without a label field.
struct LargestComponent {
  BoolMask mask;                // its pixels
  std::vector<uint64_t> sizes;  // by label; index 0 counts the pixels outside every component
  uint32_t label = 0;           // 0 when the mask has no set pixel
  uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // its bounding box, last column and row included
};
LargestComponent largest_component(const BoolMask& mask);
// Sets every background region that is not 4-connected to the image border.
BoolMask binary_fill_holes(const BoolMask& mask);
// The seed plus every constraint pixel 4-connected to a seed pixel through constraint pixels.
BoolMask binary_propagation(const BoolMask& seed, const BoolMask& constraint);

// Separable Gaussian blur with radius max(ceil(3 sigma), 1) and symmetric reflection at the
// borders. sigma <= 0 or an empty plane gives a copy.
FloatPlane gaussian_blur(const FloatPlane& plane, float sigma);

// The same blur, bit for bit, of a plane whose rows are made on demand, handed on a row at a
// time, so that neither the plane nor its blur need be held whole.
class GaussianRows {
 public:
  // Gives unblurred row `row`: `scratch` (room for a row) after writing the row there, or values
  // elsewhere that stay as they are while the band runs.
  using Make = std::function<const float*(size_t row, float* scratch)>;

  // sigma > 0, width and height above 0.
  GaussianRows(uint32_t width, uint32_t height, float sigma);
  int radius() const { return radius_; }

  // The rows that one band of output rows holds; its rows are asked for in increasing order.
  class Band {
   public:
    explicit Band(const GaussianRows& blur);
    // Writes blurred row y to `out` (width values) and gives unblurred row y, which stays until
    // the next call.
    const float* next(size_t y, const Make& make, float* out);

   private:
    const GaussianRows& blur_;
    size_t slots_;
    UnsetVector<float> made_, across_;  // rings: rows made, and those rows blurred along
    std::vector<const float*> unblurred_;
    std::vector<size_t> held_;  // the row each slot holds
    std::vector<const float*> taps_;
  };

 private:
  void span(const float* const* taps, long long shift, float* out, long long begin,
            long long end) const;
  void along_row(const float* in, float* out) const;

  uint32_t width_, height_;
  int radius_ = 1;
  std::vector<float> weights_;
};

// For every row y, on parallel threads a band of rows at a time (in increasing order within a
// band): use(y, blurred row y, unblurred row y), the rows made by `make`, blurred as
// gaussian_blur does. With sigma <= 0 the blurred rows are the unblurred ones.
void blur_rows(uint32_t width, uint32_t height, float sigma, const GaussianRows::Make& make,
               const std::function<void(size_t y, const float* blurred, const float* unblurred)>& use);
// Mean over the (2r + 1)^2 window clipped to the image, from a 64-bit summed-area table.
FloatPlane box_mean(const FloatPlane& plane, uint32_t radius);

// box_mean of the plane with its values outside `where` multiplied by 0.0 and those inside by
// 1.0, value for value, without that plane being made. The two must be of one size.
FloatPlane box_mean_where(const FloatPlane& plane, const BoolMask& where, uint32_t radius);
// box_mean of the plane of products a x b (in float), value for value, without that plane being
// made. The two must be of one size.
FloatPlane box_mean_of_product(const FloatPlane& a, const FloatPlane& b, uint32_t radius);
// box_mean of the mask taken as 1.0 on its set pixels and 0.0 elsewhere, value for value, from
// whole-number window counts (every entry of that plane's table is a whole number).
FloatPlane box_fraction(const BoolMask& mask, uint32_t radius);

}  // namespace morla
