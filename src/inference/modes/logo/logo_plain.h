// Logo cutout on plain backgrounds (removal mode "logo"): the test that recognises a logo on a
// uniform light background, the border flood that clears such a background from the model mask,
// and the colour clean-ups of semi-transparent pixels that follow the alpha composition.
//
// All colour tests read the input converted to 8-bit RGB (`rgb`), whose colours equal the colour
// channels of the composed result. Distances are squared RGB distances in integers.
#pragma once

#include <cstdint>
#include <vector>

#include "inference/core/image.h"
#include "inference/ops/mask_ops.h"
#include "inference/ops/model_confidence.h"

namespace morla {

// True for a uniform light background: `corner_background` gives a colour bg; the four corners
// agree pairwise within 72; fewer than 12% of the pixels of the border band (clamp(min(w, h) div
// 64, 4, 32) pixels wide) lie farther than 72 from bg; and bg's BT.601 luma exceeds 114.75.
bool has_plain_light_background(const RgbPixels& rgb);

// Sets `mask` to 0 on the pixels reached by a flood from the image border over colours within
// 128 of the corner background, through pixels the model is not sure of (mask below
// kModelSubject: a light part of the logo that the model found is not paper). Background-coloured
// areas enclosed by the logo (the inside of a letter) keep their model value. Without a corner
// background the mask is left unchanged. Returns the reached pixels (1, else 0; empty without a
// corner background), for `fill_outlined_shapes`.
std::vector<uint8_t> remove_connected_background(const RgbPixels& rgb, GrayMask& mask);

// Outlined icons: the model often keeps only the outline of a shape with a flat light fill. Each
// 4-connected region that the border flood of `remove_connected_background` does not reach
// (`reached`, what that call returned for this image and mask), where the model mask is below
// 128, of at least 16 pixels, whose mean colour lies more than 0.12 x 255 from the corner
// background, is a fill, not a hole: its mask becomes 255. A hole shows the paper and keeps its
// value. Without a corner background (an empty `reached`) the mask is left unchanged.
void fill_outlined_shapes(const RgbPixels& rgb, GrayMask& mask, std::vector<uint8_t> reached);

// Takes the corner background's colour out of the pixels of `result` with alpha 5 to 249 whose
// input colour lies within 180 of it: c' = (c - (1 - a) x bg) / a per channel, alpha unchanged.
void decontaminate_edge_colors(RgbaPixels& result, const RgbPixels& rgb);

// For a print found on a garment of colour `garment`: pixels with alpha 1 to 17, and every
// non-transparent pixel whose input colour lies closer than 33 to the garment's, become
// (0, 0, 0, 0); pixels with alpha 18 to 249 lose the garment colour (alpha taken as at least 0.16);
// pixels with alpha 0 or 250 and above are left as they are.
void decontaminate_print_colors(RgbaPixels& result, const RgbPixels& rgb, Rgb8 garment);

}  // namespace morla
