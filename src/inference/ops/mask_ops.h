// Mask and row operations shared by the removal pipelines.
//
// Conventions:
// - A `GrayMask` holds 0 (background) .. 255 (foreground); reach masks and keep masks hold only 0
//   and 255.
// - A pixel of an `RgbaPixels` result is opaque when its alpha is `kOpaqueAlpha` (24) or more; runs,
//   row propagation, reach masks and the component filter all use this one threshold.
// - The squared RGB distance of two colours is (R1 - R2)^2 + (G1 - G2)^2 + (B1 - B2)^2, in integers.
// - Coordinates are (x, y), x the column and y the row; W and H are an image's width and height.
// - Callers guarantee the preconditions (masks combined have one size, rows and runs lie inside
//   the image); the operations have no failure of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "inference/core/image.h"

namespace morla {

inline constexpr uint8_t kOpaqueAlpha = 24;

// Squared RGB distance under which a corner agrees with the corners' mean (72^2).
inline constexpr int kCornerLimitSq = 5184;

struct Rgb8 {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
  friend bool operator==(const Rgb8&, const Rgb8&) = default;
};

// One run of opaque pixels on a row: columns start .. end, both inclusive, start <= end.
struct Run {
  uint32_t start = 0;
  uint32_t end = 0;
  friend bool operator==(const Run&, const Run&) = default;
};

inline int squared_rgb_distance(int r1, int g1, int b1, int r2, int g2, int b2) {
  return (r1 - r2) * (r1 - r2) + (g1 - g2) * (g1 - g2) + (b1 - b2) * (b1 - b2);
}

// Grey dilation with the square of side 2r + 1, in two separable passes (horizontal, then
// vertical). Coordinates outside the image are clamped to the nearest row or column, so the border
// pixels are replicated. r = 0 returns a copy. Large radii cost the same per pixel as small ones.
GrayMask dilate_mask(const GrayMask& mask, uint32_t radius);

// Grey closing with the square of side 2r + 1: `dilate_mask`, then the same two passes taking the
// minimum, with the same clamped border.
GrayMask close_mask(const GrayMask& mask, uint32_t radius);

// Sets to 255 every pixel of `target` whose pixel in `other` is nonzero; the rest stays.
void union_mask(GrayMask& target, const GrayMask& other);

// True when some pixel on the rows y0 <= y < y1 is nonzero in both masks. False when y0 >= y1 or
// the masks are empty; y1 is at most H.
bool masks_overlap(const GrayMask& a, const GrayMask& b, uint32_t y0, uint32_t y1);

// The runs of opaque pixels of row y (y < H), left to right.
std::vector<Run> foreground_runs(const RgbaPixels& image, uint32_t y);

// For every opaque pixel x of the target row: when the reach mask holds a nonzero value on the
// source row within columns x - t .. x + t (clipped to the image), the reach mask gets 255 at
// (x, target row). Values already set on the target row stay; the source row is only read.
void propagate_primary_row(const RgbaPixels& image, GrayMask& reach, uint32_t source_row,
                           uint32_t target_row, uint32_t tolerance);

// The reach mask of the run (start, end) on row y: the seed run, then the rows above reached by
// climbing one row at a time, then the rows below reached by descending one row at a time (each
// step landing on an opaque pixel at most `tolerance` columns from a reached pixel). A region
// that can only be reached by going up and down again stays out.
GrayMask reach_from_run(const RgbaPixels& image, uint32_t y, uint32_t start, uint32_t end,
                        uint32_t tolerance);

// `reach_from_run` into a caller-owned mask of the image's size that is 0 everywhere; sets `top`
// and `bottom` to the first and last row that may hold nonzero values, so that callers can test,
// merge and clear only those rows.
void reach_from_run_into(const RgbaPixels& image, uint32_t y, uint32_t start, uint32_t end,
                         uint32_t tolerance, GrayMask& reach, uint32_t& top, uint32_t& bottom);

// The mean colour of the four corner pixels (integer part of each channel's sum / 4) when every
// corner lies within `kCornerLimitSq` of it; nothing otherwise, and nothing for an empty image.
std::optional<Rgb8> corner_background(const RgbPixels& image);

// True when the four points inset by W div 40 and H div 40 from the corners hold colours of which
// some pair is farther apart than `kCornerLimitSq`. Needs an image of at least 1 x 1 pixels.
bool has_varied_scene_corners(const RgbPixels& image);

// The runs of set bytes (nonzero) of a W x H field, grouped into 8-connected components. Runs
// are listed in raster order; components are numbered 0, 1, ... in raster order of their first
// pixel. Two runs on neighbouring rows belong together when their column ranges overlap or
// touch diagonally.
struct RowRun {
  uint32_t y = 0;
  uint32_t start = 0;
  uint32_t end = 0;  // inclusive
};
struct RunComponents {
  std::vector<RowRun> runs;
  std::vector<uint32_t> component;  // per run
  std::vector<uint64_t> sizes;      // pixels per component
};
RunComponents eight_connected_runs(const std::vector<uint8_t>& field, uint32_t width,
                                   uint32_t height);

// Keeps the 8-connected opaque components of at least max(48, round(0.12 x largest)) pixels,
// grown by `dilate_mask` radius 2, and clears every other pixel to (0, 0, 0, 0). An image without
// any opaque pixel is left unchanged. The second form also gives the components as it found
// them (`eight_connected_runs` of the opaque pixels before the call).
void retain_primary_components(RgbaPixels& image);
RunComponents retain_primary_components_labelled(RgbaPixels& image);

}  // namespace morla
