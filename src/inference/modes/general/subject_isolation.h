// Subject isolation and secondary-person removal: two stages of the general refinement that act
// only on photographs of varied scenes. Both change the result R in place and read the input C
// (8-bit RGB of the same size); a cleared pixel is (0, 0, 0, 0). Neither can fail.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "inference/core/image.h"
#include "inference/ops/mask_ops.h"

namespace morla {

// The run nearest the column cx: distance s - cx when s > cx, cx - e when e < cx, 0 when the run
// covers cx; on a tie the leftmost. Nothing for an empty list.
std::optional<Run> central_run(const std::vector<Run>& runs, uint32_t cx);

// Skin test at pixel i: the pixel of R is opaque and C's colour there has luma > 50,
// 85 <= Cb <= 135 and 135 <= Cr <= 180 (full-range JPEG YCbCr, 32-bit float).
bool is_skin(const RgbaPixels& result, const RgbPixels& input, size_t index);

// Keeps what is reached, row by row, from the central run of the opaque row nearest the middle
// row (the upper on a tie), plus the other runs of that row whose reach meets the central reach
// both above and below that row, widened to the whole 8-connected opaque parts it touches (so
// that the subject is never cut, only other objects dropped); the kept region is grown by 2
// pixels and the rest is cleared. Does nothing when R holds no opaque pixel.
void isolate_primary_subject(RgbaPixels& result, const RgbPixels& input);

// When more than two 8-connected skin components reach 2% of the largest one: clears small skin
// fragments (0.25% up to 2% of the largest) that start in the lower two thirds and lie more than
// W div 6 off the centre column (grown by clamp(W div 256, 2, 5)), then, below any large skin
// component entering from the right border, clears the runs that reach the right border and
// start more than W div 100 right of the row's central run.
void remove_secondary_person_fragments(RgbaPixels& result, const RgbPixels& input);

}  // namespace morla
