// Apparel print detection (removal mode "logo"): recognises a photo of a printed garment from the
// model mask and the colours, and gives the mask of the printed design with the fabric's colour.
//
// A garment is assumed when the model's confident foreground (mask >= 160) spans at least half
// the picture each way, covers at least 42% of it and fills less than 90% of its own box (a
// foreground that fills its box is a card or a sign, not a garment). The fabric colour is measured on the sides
// of the garment (the outer quarters, rows 14% to 88% of its box) and must be uniform; the print
// is what differs clearly from it in the central window of the garment, and is accepted when it
// covers 1.5% to 42% of the garment's box.
#pragma once

#include <optional>

#include "inference/imaging/decode.h"
#include "inference/core/image.h"
#include "inference/ops/mask_ops.h"

namespace morla {

struct ApparelPrint {
  GrayMask mask;   // the image's size; 0 = not print, 255 = print
  Rgb8 garment;    // the fabric's colour
};

// `mask` is the model mask of the image's size. Nothing when any test fails; never an error.
// A pure function of its arguments: evaluating it twice gives the same answer.
std::optional<ApparelPrint> extract_apparel_print_mask(const DecodedImage& image,
                                                       const GrayMask& mask);
// The same on the image already converted to 8-bit RGB.
std::optional<ApparelPrint> extract_apparel_print_mask(const RgbPixels& rgb, const GrayMask& mask);

// The final form of a raw print mask: isolated weak pixels dropped (kept when >= 112 or when at
// least 2 of the 8 neighbours are >= 72), a Gaussian blur of sigma 0.72, then a contrast stretch
// (v / 255 - 0.025) / 0.95 through a smoothstep.
GrayMask smooth_apparel_mask(const GrayMask& mask);

}  // namespace morla
