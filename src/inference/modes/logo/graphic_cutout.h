// The graphic cutout of logo mode: the cut-out for logos and graphics that sit neither on a plain
// light background nor on a garment. The model mask is joined with colour evidence, smoothed
// along luma edges, cleared of light border areas, substrates and drop shadows, and finished
// with colour cleaning of the semi-transparent pixels.
#pragma once

#include "inference/imaging/decode.h"
#include "inference/core/image.h"

namespace morla {

// Cuts the graphic out of `image` with the help of `model_mask` (a mask of the image's size from
// mask inference). Returns an RGBA image of the same size with straight alpha. Cannot fail.
RgbaPixels process_logo_hybrid(const DecodedImage& image, GrayMask model_mask);
// The same cut-out from the image's 8-bit colours (to_rgb8 of it), which the caller has already.
// Both are taken over and released as soon as the cutout has made its own planes from them, so
// that a caller that moves them in holds neither through the cutout.
RgbaPixels process_logo_hybrid(RgbPixels colours, GrayMask model_mask);

}  // namespace morla
